// The strict readings of Content-Length and Content-Range.
#include "krosdk/http/content_range.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace halvo::vek::cppsdk;

namespace {

// Each count is seeded with -7, so the second check proves a refused text leaves the output
// untouched and an accepted one writes its value. The largest accepted text is INT64_MAX; the next
// digit string up overflows and is refused, like signs, spaces, hex and empty text.
TEST(ContentRangeTest, ByteCountIsDigitsOnly) {
  struct Case {
    std::string text;
    int64_t count;  // -1: refused
  };
  const std::vector<Case> cases = {
      {"0", 0}, {"1234", 1234}, {"9223372036854775807", INT64_MAX}, {"", -1}, {"-1", -1}, {"+5", -1},
      {" 5", -1}, {"5 ", -1}, {"12ab", -1}, {"0x10", -1}, {"9223372036854775808", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    int64_t count = -7;
    EXPECT_EQ(parse_byte_count(c.text, &count), c.count >= 0);
    EXPECT_EQ(count, c.count >= 0 ? c.count : -7);
  }
}

// The outputs start at -7, so a refused text must leave first and total alone. A "*" total comes
// back as -1. A missing total, a last below first, any extra or doubled space, another unit and a
// non-digit total are all refused.
TEST(ContentRangeTest, RangeInItsStrictForm) {
  struct Case {
    std::string text;
    bool ok;
    int64_t first, last, total;
  };
  const std::vector<Case> cases = {
      {"bytes 0-99/1000", true, 0, 99, 1000},
      {"bytes 100-100/101", true, 100, 100, 101},
      {"bytes 0-99/*", true, 0, 99, -1},
      {"bytes 5000000000-5000000009/6000000000", true, 5000000000, 5000000009, 6000000000},
      {"bytes */1000", false, 0, 0, 0},
      {"bytes 0-99", false, 0, 0, 0},
      {"bytes 99-0/1000", false, 0, 0, 0},
      {"bytes -1-99/1000", false, 0, 0, 0},
      {"bytes 0-99/1000 ", false, 0, 0, 0},
      {"bytes  0-99/1000", false, 0, 0, 0},
      {"items 0-99/1000", false, 0, 0, 0},
      {"bytes 0-99/10x0", false, 0, 0, 0},
      {"bytes 0-9223372036854775807/*", true, 0, INT64_MAX, -1},
      {"bytes 0-9223372036854775808/*", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    int64_t first = -7;
    int64_t last = -7;
    int64_t total = -7;
    ASSERT_EQ(parse_content_range(c.text, &first, &last, &total), c.ok);
    if (c.ok) {
      EXPECT_EQ(first, c.first);
      EXPECT_EQ(last, c.last);
      EXPECT_EQ(total, c.total);
    } else {
      EXPECT_EQ(first, -7);
      EXPECT_EQ(total, -7);
    }
  }
}

// The length counts both ends: 5 to 9 gives 9 - 5 + 1 = 5. Only 0 to INT64_MAX would need 2^63,
// which no int64_t holds, so that one case is clamped to INT64_MAX.
TEST(ContentRangeTest, SpanLengthCountsBothEnds) {
  struct Case {
    int64_t first, last, length;
  };
  const std::vector<Case> cases = {
      {0, 0, 1},
      {5, 9, 5},
      {INT64_MAX, INT64_MAX, 1},
      {1, INT64_MAX, INT64_MAX},
      {0, INT64_MAX - 1, INT64_MAX},
      // 2^63 bytes: the largest count stands for them.
      {0, INT64_MAX, INT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "-" + std::to_string(c.last));
    EXPECT_EQ(span_length(c.first, c.last), c.length);
  }
}

}  // namespace
