#include "krosdk/http/content_range.h"

#include <limits>

namespace halvo {
namespace vek {
namespace cppsdk {

namespace {

// Reads the digits at *p, moving *p past them; false when there are none or they overflow.
bool read_digits(const char** p, int64_t* value) {
  const char* at = *p;
  int64_t n = 0;
  for (; *at >= '0' && *at <= '9'; ++at) {
    const int digit = *at - '0';
    if (n > (std::numeric_limits<int64_t>::max() - digit) / 10) return false;
    n = n * 10 + digit;
  }
  if (at == *p) return false;
  *p = at;
  *value = n;
  return true;
}

}  // namespace

bool parse_byte_count(const std::string& text, int64_t* count) {
  const char* p = text.c_str();
  int64_t value = 0;
  if (!read_digits(&p, &value) || *p != '\0') return false;
  *count = value;
  return true;
}

bool parse_content_range(const std::string& text, int64_t* first, int64_t* last, int64_t* total) {
  static const char kUnit[] = "bytes ";
  if (text.compare(0, sizeof(kUnit) - 1, kUnit) != 0) return false;
  const char* p = text.c_str() + sizeof(kUnit) - 1;
  int64_t a = 0;
  int64_t b = 0;
  int64_t t = -1;
  if (!read_digits(&p, &a) || *p++ != '-' || !read_digits(&p, &b) || *p++ != '/' || b < a) return false;
  if (*p == '*') {
    ++p;
  } else if (!read_digits(&p, &t)) {
    return false;
  }
  if (*p != '\0') return false;
  *first = a;
  *last = b;
  *total = t;
  return true;
}

int64_t span_length(int64_t first, int64_t last) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  return last - first < max ? last - first + 1 : max;
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
