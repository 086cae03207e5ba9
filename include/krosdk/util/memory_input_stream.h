// A body read from the stream's own copy of some bytes.
#pragma once

#include "krosdk/util/stream.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class MemoryInputStream : public InputStream {
 public:
  MemoryInputStream(const char* data, int64_t size);
  // data points into data_copy, so a copy would point into the source's bytes.
  MemoryInputStream(const MemoryInputStream&) = delete;
  MemoryInputStream& operator=(const MemoryInputStream&) = delete;

  int64_t seek(int64_t position) override;
  int64_t tell() override { return position; }
  int64_t read(char* buffer, int64_t count) override;
  int64_t get_size() override { return size; }
  // Replaces out with the next bytes (emptied at the end).
  virtual int64_t read_string(int64_t count, std::string* out);
  // The stream's own copy, get_size() bytes; for checksums that need no read.
  const char* get_data() const { return data; }

 private:
  std::string data_copy;
  const char* data;
  int64_t size;
  int64_t position = 0;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
