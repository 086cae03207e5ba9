#include "krosdk/vek/parallel_download.h"

#include <cstdlib>

#include "krosdk/http/content_range.h"

namespace halvo {
namespace vek {
namespace cppsdk {

namespace {

int64_t read_digits(const std::string& digits) {
  if (digits.empty()) return 0;
  // strtoll saturates on overflow, which never names a real byte.
  return static_cast<int64_t>(std::strtoll(digits.c_str(), nullptr, 10));
}

}  // namespace

void content_range_span(const std::string& content_range, int64_t* offset, int64_t* length) {
  std::string digits;
  int64_t a = 0;
  int64_t span = 0;
  for (char c : content_range) {
    if (c >= '0' && c <= '9') {
      digits += c;
    } else if (c == '-') {
      a = read_digits(digits);
      digits.clear();
    } else if (c == '/') {
      const int64_t b = read_digits(digits);
      // Reversed ends give a count below 1.
      span = b >= a ? span_length(a, b) : b - a + 1;
      break;
    }
  }
  if (offset != nullptr) *offset = a;
  if (length != nullptr) *length = span;
}

std::string check_part_answer(const std::string& content_range, int64_t first, int64_t length, int64_t received) {
  int64_t expected = length;
  if (!content_range.empty()) {
    int64_t a = 0;
    int64_t b = 0;
    int64_t total = -1;
    if (!parse_content_range(content_range, &a, &b, &total)) {
      return "unreadable Content-Range '" + content_range + "'";
    }
    // Bytes of another range would land at this part's offsets.
    if (a != first) return "answer starts at byte " + std::to_string(a) + ", not " + std::to_string(first);
    if (total >= 0 && total - first < length) expected = total - first > 0 ? total - first : 0;
    if (b != first + expected - 1) {
      return "answer ends at byte " + std::to_string(b) + ", not " + std::to_string(first + expected - 1);
    }
  } else if (first != 0) {
    // Without a Content-Range the body is the object from its first byte.
    return "answer without Content-Range for bytes from " + std::to_string(first);
  }
  if (received != expected) {
    return "part received " + std::to_string(received) + " of " + std::to_string(expected) + " bytes";
  }
  return std::string();
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
