#include "krosdk/util/memory_input_stream.h"

#include <algorithm>
#include <cstring>

namespace halvo {
namespace vek {
namespace cppsdk {

namespace {

std::string copy_bytes(const char* bytes, int64_t count) {
  if (bytes == nullptr || count <= 0) return std::string();
  return std::string(bytes, static_cast<size_t>(count));
}

}  // namespace

MemoryInputStream::MemoryInputStream(const char* data, int64_t size)
    : data_copy(copy_bytes(data, size)),
      data(data_copy.data()),
      size(static_cast<int64_t>(data_copy.size())) {}

int64_t MemoryInputStream::seek(int64_t pos) {
  if (pos < 0 || pos > size) return -1;
  position = pos;
  return pos;
}

int64_t MemoryInputStream::read(char* buffer, int64_t count) {
  if (count < 0) return -1;
  int64_t m = std::min(count, size - position);
  if (m <= 0) return 0;
  if (buffer == nullptr) return -1;
  std::memcpy(buffer, data + position, static_cast<size_t>(m));
  position += m;
  return m;
}

int64_t MemoryInputStream::read_string(int64_t count, std::string* out) {
  if (out == nullptr || count < 0) return -1;
  int64_t m = std::max<int64_t>(0, std::min(count, size - position));
  out->assign(data + position, static_cast<size_t>(m));
  position += m;
  return m;
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
