#include "krosdk/util/string_output_stream.h"

#include <new>
#include <stdexcept>

namespace halvo {
namespace vek {
namespace cppsdk {

int64_t StringOutputStream::seek(int64_t pos) {
  if (pos < 0 || target == nullptr) return -1;
  if (static_cast<uint64_t>(pos) > target->max_size()) return -1;
  const size_t want = static_cast<size_t>(pos);
  if (target->size() < want) {
    try {
      target->resize(want, '\0');
    } catch (const std::length_error&) {
      return -1;
    } catch (const std::bad_alloc&) {
      return -1;
    }
  }
  position = pos;
  return pos;
}

int64_t StringOutputStream::write(const char* data, int64_t count) {
  if (target == nullptr || count < 0) return -1;
  if (count == 0) return 0;
  if (data == nullptr) return -1;
  const size_t n = static_cast<size_t>(count);
  const size_t p = static_cast<size_t>(position);
  try {
    // The target may have been shortened behind our back; fill the gap as a seek would have.
    if (target->size() < p) target->resize(p, '\0');
    const size_t len = target->size();
    if (p >= len) {
      target->append(data, n);
    } else {
      const size_t r = len - p;
      if (n > r) {
        target->replace(p, r, data, r);
        target->append(data + r, n - r);
      } else {
        target->replace(p, n, data, n);
      }
    }
  } catch (const std::length_error&) {
    return -1;
  } catch (const std::bad_alloc&) {
    return -1;
  }
  position += count;
  return count;
}

int StringOutputStream::reserve(int64_t expected) {
  if (target == nullptr) return 1;
  if (expected <= 0) return 0;
  // Room is needed for the body from where it will be written.
  if (expected > INT64_MAX - position) return 1;
  const uint64_t want = static_cast<uint64_t>(position + expected);
  if (want > target->max_size()) return 1;
  if (want <= target->capacity()) return 0;
  try {
    target->reserve(static_cast<size_t>(want));
  } catch (const std::length_error&) {
    return 1;
  } catch (const std::bad_alloc&) {
    return 1;
  }
  return 0;
}

void StringOutputStream::truncate_to_position() {
  if (target != nullptr && target->size() > static_cast<size_t>(position)) {
    target->resize(static_cast<size_t>(position));
  }
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
