/*
 * Reads a window of a file that starts at base_offset, using pread at a tracked absolute offset,
 * so the descriptor's own file position is never moved. The window's size is the given length or,
 * when that is negative, the rest of the file found by fstat. Failures return -1 and leave their
 * errno in error_number. Only a descriptor opened here from a path is marked owned and closed by
 * the destructor.
 */
#include "krosdk/util/file_input_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <stdexcept>

namespace halvo {
namespace vek {
namespace cppsdk {

FileInputStream::FileInputStream(const std::string& path, int64_t offset, int64_t length) {
  int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (opened < 0) {
    error_number = errno;
    return;
  }
  fd = opened;
  owns_fd = true;
  base_offset = offset;
  this->offset = offset;
  init_size(length);
}

FileInputStream::FileInputStream(int32_t fd, int64_t offset, int64_t length)
    : fd(fd), base_offset(offset), offset(offset) {
  init_size(length);
}

FileInputStream::~FileInputStream() {
  if (fd >= 0 && owns_fd) ::close(fd);
}

void FileInputStream::init_size(int64_t length) {
  if (length >= 0) {
    size = length;
    return;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    error_number = errno;
    size = 0;
    return;
  }
  // A window starting past the end of the file is empty.
  size = std::max<int64_t>(0, static_cast<int64_t>(st.st_size) - base_offset);
}

int64_t FileInputStream::seek(int64_t position) {
  // Before the window would read bytes that belong to someone else's range.
  if (position < 0 || position > INT64_MAX - base_offset) return -1;
  offset = base_offset + position;
  return 0;
}

int64_t FileInputStream::read(char* buffer, int64_t count) {
  if (count < 0) {
    error_number = EINVAL;
    return -1;
  }
  const int64_t left = size - (offset - base_offset);
  // seek accepts positions past the window, so left can be negative; the clamp turns that into a
  // read of 0. For example, with size 100 and seek(150), left is -50 and m is 0.
  const int64_t m = std::max<int64_t>(0, std::min(count, left));
  if (m == 0) return 0;
  ssize_t got;
  do {
    got = ::pread(fd, buffer, static_cast<size_t>(m), static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    error_number = errno;
    return -1;
  }
  offset += got;
  return got;
}

int64_t FileInputStream::read_string(int64_t count, std::string* out) {
  if (out == nullptr || count < 0) {
    error_number = EINVAL;
    return -1;
  }
  // No need for a buffer larger than what is left of the window.
  const int64_t left = size - (offset - base_offset);
  const int64_t want = std::max<int64_t>(0, std::min(count, left));
  std::string buffer;
  try {
    buffer.resize(static_cast<size_t>(want));
  } catch (const std::length_error&) {
    error_number = ENOMEM;
    return -1;
  } catch (const std::bad_alloc&) {
    error_number = ENOMEM;
    return -1;
  }
  const int64_t got = read(&buffer[0], want);
  // out is replaced only when bytes arrived, so on 0 or on error it keeps its earlier contents.
  if (got > 0) {
    buffer.resize(static_cast<size_t>(got));
    out->swap(buffer);
  }
  return got;
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
