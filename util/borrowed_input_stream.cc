/*
 * Serves reads from a byte range that the caller keeps alive, copying from a cursor that seek
 * moves within [0, size]. A null pointer or a non-positive count gives an empty range.
 */
#include "krosdk/util/borrowed_input_stream.h"

#include <algorithm>
#include <cstring>

namespace halvo {
namespace vek {
namespace cppsdk {

BorrowedInputStream::BorrowedInputStream(const char* bytes, int64_t count)
    : data(bytes != nullptr && count > 0 ? bytes : ""), size(bytes != nullptr && count > 0 ? count : 0) {}

int64_t BorrowedInputStream::seek(int64_t pos) {
  if (pos < 0 || pos > size) return -1;
  position = pos;
  return pos;
}

int64_t BorrowedInputStream::read(char* buffer, int64_t count) {
  if (count < 0) return -1;
  const int64_t m = std::min(count, size - position);
  if (m <= 0) return 0;
  // This is checked after the empty case, so a null buffer with nothing left to read returns 0,
  // not -1.
  if (buffer == nullptr) return -1;
  std::memcpy(buffer, data + position, static_cast<size_t>(m));
  position += m;
  return m;
}

int64_t BorrowedInputStream::read_string(int64_t count, std::string* out) {
  if (out == nullptr || count < 0) return -1;
  const int64_t m = std::max<int64_t>(0, std::min(count, size - position));
  out->assign(data + position, static_cast<size_t>(m));
  position += m;
  return m;
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
