#include "krosdk/vek/stream_window.h"

#include <algorithm>

namespace halvo {
namespace vek {
namespace cppsdk {

InputStreamWindow::InputStreamWindow(InputStream* parent, int64_t offset, int64_t length)
    : parent(parent), offset(offset < 0 ? 0 : offset), length(length < 0 ? 0 : length) {}

int InputStreamWindow::error_code() const { return parent != nullptr ? parent->error_code() : 0; }

std::string InputStreamWindow::error_message() const {
  return parent != nullptr ? parent->error_message() : std::string();
}

int64_t InputStreamWindow::seek(int64_t new_position) {
  if (new_position < 0 || new_position > length) return -1;
  position = new_position;
  return 0;
}

int64_t InputStreamWindow::read(char* buffer, int64_t count) {
  if (count < 0 || parent == nullptr) return -1;
  const int64_t m = std::min(count, length - position);
  if (m <= 0) return 0;
  // Another window of the same parent may have moved it since our last read.
  if (parent->seek(offset + position) < 0) return -1;
  const int64_t got = parent->read(buffer, m);
  if (got < 0) return -1;
  position += got;
  return got;
}

OutputStreamWindow::OutputStreamWindow(OutputStream* parent, int64_t offset, int64_t length)
    : parent(parent), offset(offset < 0 ? 0 : offset), length(length < 0 ? 0 : length) {}

int OutputStreamWindow::error_code() const { return parent != nullptr ? parent->error_code() : 0; }

std::string OutputStreamWindow::error_message() const {
  return parent != nullptr ? parent->error_message() : std::string();
}

int64_t OutputStreamWindow::seek(int64_t new_position) {
  if (new_position < 0 || new_position > length) return -1;
  position = new_position;
  return 0;
}

int64_t OutputStreamWindow::write(const char* data, int64_t count) {
  if (count < 0 || parent == nullptr) return -1;
  if (count == 0) return 0;
  if (count > length - position) return -1;
  if (parent->seek(offset + position) < 0) return -1;
  const int64_t put = parent->write(data, count);
  if (put < 0) return -1;
  position += put;
  return put;
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
