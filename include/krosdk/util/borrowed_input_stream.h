// A body read straight from the caller's bytes, without a copy. The bytes belong to the caller and
// must stay alive and unchanged while the stream is in use.
#pragma once

#include <string>

#include "krosdk/util/stream.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class BorrowedInputStream : public InputStream {
 public:
  // A null pointer or a size of 0 or less gives an empty stream.
  BorrowedInputStream(const char* data, int64_t size);
  BorrowedInputStream(const BorrowedInputStream&) = delete;
  BorrowedInputStream& operator=(const BorrowedInputStream&) = delete;

  int64_t seek(int64_t position) override;
  int64_t tell() override { return position; }
  int64_t read(char* buffer, int64_t count) override;
  int64_t get_size() override { return size; }
  // Replaces out with the next bytes (emptied at the end).
  virtual int64_t read_string(int64_t count, std::string* out);

  // The caller's bytes, get_size() of them; for checksums that need no copy.
  const char* get_data() const { return data; }

 private:
  const char* data;
  int64_t size;
  int64_t position = 0;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
