// A sink writing into a file from an offset with pwrite; the file is never truncated.
#pragma once

#include "krosdk/util/stream.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class FileOutputStream : public OutputStream {
 public:
  // Check last_errno() after construction.
  FileOutputStream(const std::string& path, int64_t offset);
  FileOutputStream(int32_t fd, int64_t offset);
  ~FileOutputStream() override;
  FileOutputStream(const FileOutputStream&) = delete;
  FileOutputStream& operator=(const FileOutputStream&) = delete;

  int64_t seek(int64_t position) override;
  int64_t tell() override { return offset - base_offset; }
  int64_t write(const char* data, int64_t count) override;
  int reserve(int64_t) override { return 0; }
  int last_errno() const { return error_number; }
  int32_t descriptor() const { return fd; }

 private:
  int32_t fd = -1;
  int64_t base_offset = 0;
  int64_t offset = 0;
  int32_t error_number = 0;
  bool owns_fd = false;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
