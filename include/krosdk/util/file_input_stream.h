// A window of a file read with pread, so several windows may share one descriptor across threads.
#pragma once

#include "krosdk/util/stream.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class FileInputStream : public InputStream {
 public:
  // length below 0: to the end of the file. Check last_errno() after construction.
  FileInputStream(const std::string& path, int64_t offset, int64_t length);
  FileInputStream(int32_t fd, int64_t offset, int64_t length);
  ~FileInputStream() override;
  FileInputStream(const FileInputStream&) = delete;
  FileInputStream& operator=(const FileInputStream&) = delete;

  int64_t seek(int64_t position) override;
  int64_t tell() override { return offset - base_offset; }
  int64_t read(char* buffer, int64_t count) override;
  int64_t get_size() override { return size; }
  virtual int last_errno() const { return error_number; }
  // Sets out only when bytes were read.
  virtual int64_t read_string(int64_t count, std::string* out);

 private:
  void init_size(int64_t length);

  int32_t fd = -1;
  int64_t size = 0;
  int64_t base_offset = 0;
  int64_t offset = 0;
  int32_t error_number = 0;
  bool owns_fd = false;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
