#include "krosdk/util/file_output_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace halvo {
namespace vek {
namespace cppsdk {

FileOutputStream::FileOutputStream(const std::string& path, int64_t offset) {
  // No O_TRUNC and no O_APPEND: several streams may fill their own ranges of one file.
  int opened = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (opened < 0) {
    error_number = errno;
    return;
  }
  fd = opened;
  owns_fd = true;
  base_offset = offset;
  this->offset = offset;
}

FileOutputStream::FileOutputStream(int32_t fd, int64_t offset) : fd(fd), base_offset(offset), offset(offset) {}

FileOutputStream::~FileOutputStream() {
  if (fd >= 0 && owns_fd) ::close(fd);
}

int64_t FileOutputStream::seek(int64_t position) {
  // Before the window would overwrite bytes that belong to someone else's range.
  if (position < 0 || position > INT64_MAX - base_offset) return -1;
  offset = base_offset + position;
  return 0;
}

int64_t FileOutputStream::write(const char* data, int64_t count) {
  if (count < 0) {
    error_number = EINVAL;
    return -1;
  }
  if (count == 0) return 0;
  ssize_t put;
  do {
    put = ::pwrite(fd, data, static_cast<size_t>(count), static_cast<off_t>(offset));
  } while (put < 0 && errno == EINTR);
  if (put < 0) {
    error_number = errno;
    return -1;
  }
  offset += put;
  return put;
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
