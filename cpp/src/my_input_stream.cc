#include "my_input_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vek_connector {

MyInputStream::MyInputStream(std::string&& bytes)
    : data(std::move(bytes)), base(data.data()), size(static_cast<int64_t>(data.size())) {}

MyInputStream::~MyInputStream() = default;

int64_t MyInputStream::seek(int64_t pos) {
  if (pos < 0 || pos > size) return -1;
  position = pos;
  return pos;
}

int64_t MyInputStream::tell() { return position; }

int64_t MyInputStream::available(int64_t n) const {
  if (n <= 0) return 0;
  return std::min(n, size - position);
}

int64_t MyInputStream::read(char* buf, int64_t n) {
  int64_t count = available(n);
  if (count > 0) std::memcpy(buf, base + position, static_cast<size_t>(count));
  position += count;
  return count;
}

int64_t MyInputStream::get_size() { return size; }

std::string MyInputStream::release() {
  std::string bytes = std::move(data);
  data.clear();
  base = data.data();
  size = 0;
  position = 0;
  return bytes;
}

int64_t MyInputStream::read_string(int64_t n, std::string& out) {
  int64_t count = available(n);
  out.assign(base + position, static_cast<size_t>(count));
  position += count;
  return count;
}

}  // namespace vek_connector
