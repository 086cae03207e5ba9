#include "krosdk/util/utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace cppsdk = halvo::vek::cppsdk;

namespace {

// Fixes the process's time zone for one test and puts the previous one back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// 2024-01-02T03:04:05Z, a Tuesday.
const int64_t kSample = 1704164645;
// Two hours east of UTC, no daylight saving.
const char* const kEastTz = "XST-2";

}  // namespace

TEST(UtilsTest, DefaultUserAgent) { EXPECT_STREQ(cppsdk::default_user_agent(), "halvo/vek/cppsdk@0.8.11.2"); }

TEST(UtilsTest, UriEncode) {
  struct Case {
    std::string in;
    bool encode_slash;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"a/b~c", false, "a/b~c"},
      {"a/b~c", true, "a%2Fb~c"},
      {" ", false, "%20"},
      {" ", true, "%20"},
      {"\xC3\xA9", false, "%C3%A9"},
      {"AZaz09-._~", true, "AZaz09-._~"},
      {"a+b=c&d?", false, "a%2Bb%3Dc%26d%3F"},
      {std::string("\x00\x7f\xff", 3), false, "%00%7F%FF"},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cppsdk::uri_encode(c.in, c.encode_slash), c.out) << c.in << " slash=" << c.encode_slash;
  }
}

TEST(UtilsTest, UriDecode) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"a%2Fb~c", "a/b~c"},
      {"%c3%A9", "\xC3\xA9"},
      {"%20+", " +"},
      {"%00", std::string(1, '\0')},
      // A '%' without two hex digits after it stays as it is.
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz%41", "%zzA"},
      {"%%41", "%A"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cppsdk::uri_decode(c.in), c.out) << c.in;

  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(cppsdk::uri_decode(cppsdk::uri_encode(all, true)), all);
}

TEST(UtilsTest, Trim) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"\t key \n", "key"},
      {"   ", ""},
      {"", ""},
      {" \n\t\r\v\f", ""},
      {"\f\va b\tc\r\n", "a b\tc"},
      {"x", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(cppsdk::trim(c.in), c.out) << "[" << c.in << "]";
}

TEST(UtilsTest, Base64BothWays) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {std::string(1, '\0'), "AA=="},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {"abcd", "YWJjZA=="},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cppsdk::base64_encode(c.bytes), c.text);
    EXPECT_EQ(cppsdk::base64_decode(c.text), c.bytes) << c.text;
  }

  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(255 - i));
  EXPECT_EQ(cppsdk::base64_decode(cppsdk::base64_encode(all)), all);
}

TEST(UtilsTest, Base64DecodeStopsAtPaddingOrForeignCharacter) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"YQ==YWJj", "a"},
      {"YWI=YWJj", "ab"},
      {"YQ=x", "a"},
      {"YWJj*YWJj", "abc"},
      {"YW*j", "a"},
      // A short final group gives the whole bytes it holds.
      {"YWJjZA", "abcd"},
      {"YWJjZGU", "abcde"},
      {"YWJjZ", "abc"},
      {"=", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cppsdk::base64_decode(c.text), c.bytes) << c.text;
}

TEST(UtilsTest, IntToString) {
  EXPECT_EQ(cppsdk::int_to_string(-5), "-5");
  EXPECT_EQ(cppsdk::int_to_string(0), "0");
  EXPECT_EQ(cppsdk::int_to_string(1000), "1000");
  EXPECT_EQ(cppsdk::int_to_string(INT32_MIN), "-2147483648");
  EXPECT_EQ(cppsdk::int_to_string(INT32_MAX), "2147483647");
}

TEST(UtilsTest, ParseSize) {
  struct Case {
    std::string text;
    bool ok;
    double value;
  };
  const std::vector<Case> cases = {
      {"1.5KB", true, 1536},
      {"10m", true, 10485760},
      {"7", true, 7},
      {"", true, 0},
      {"2b", true, 2},
      {"3k", true, 3072},
      {"0.5Mb", true, 524288},
      // The unscaled number is stored before the unit is checked.
      {"1G", false, 1},
      {"5 KB", false, 5},
      // strtod reads these differently from the run of digits and dots.
      {"-5", false, -5},
      {"1e3", false, 1000},
      {"1.2.3", false, 1.2},
      {".", false, 0},
  };
  for (const Case& c : cases) {
    double value = -99;
    EXPECT_EQ(cppsdk::parse_size(c.text, value), c.ok) << c.text;
    EXPECT_DOUBLE_EQ(value, c.value) << c.text;
  }
}

TEST(UtilsTest, ParseSizeUnsigned) {
  uint64_t value = 99;
  EXPECT_TRUE(cppsdk::parse_size("1.9K", value));
  EXPECT_EQ(value, 1945u);
  EXPECT_TRUE(cppsdk::parse_size("4096", value));
  EXPECT_EQ(value, 4096u);

  // A failure leaves the out value alone.
  value = 99;
  EXPECT_FALSE(cppsdk::parse_size("1G", value));
  EXPECT_EQ(value, 99u);
  // No unsigned 64-bit value for these.
  EXPECT_FALSE(cppsdk::parse_size("18446744073709551616", value));
  EXPECT_FALSE(cppsdk::parse_size(std::string(400, '9'), value));
  EXPECT_EQ(value, 99u);
}

TEST(UtilsTest, ToHex) {
  const unsigned char bytes[] = {0x00, 0xff, 0x1a, 0xA0};
  EXPECT_EQ(cppsdk::to_hex(bytes, sizeof(bytes)), "00ff1aa0");
  EXPECT_EQ(cppsdk::to_hex(bytes, 0), "");
}

TEST(UtilsTest, UtcFormats) {
  ScopedTz tz(kEastTz);
  EXPECT_EQ(cppsdk::to_iso8601(kSample), "2024-01-02T03:04:05Z");
  EXPECT_EQ(cppsdk::format_iso8601_time(kSample), "2024-01-02T03:04:05Z");
  EXPECT_EQ(cppsdk::format_rfc1123_time(kSample), "Tue, 02 Jan 2024 03:04:05 GMT");
  EXPECT_EQ(cppsdk::to_gmt_string(kSample), "Tue, 02 Jan 2024 03:04:05 GMT");
}

// Seconds for comparing the calendar arithmetic against the C library: steps of a prime number of
// seconds over 1601 to 2400, each second around the ends of years, of February and of the epoch, the
// years 0, 2038, 9999 and 10000, and the ends of what a 32-bit tm_year can hold.
std::vector<int64_t> table_seconds() {
  std::vector<int64_t> out;
  for (int64_t t = -11644473600LL; t < 13569465600LL; t += 13 * 86400 + 7 * 3600 + 61) out.push_back(t);
  for (int year : {-1, 0, 1, 4, 100, 1600, 1899, 1900, 1968, 1969, 1970, 1971, 1972, 1999, 2000, 2001, 2024, 2037,
                   2038, 2039, 2100, 2104, 2400, 9999, 10000}) {
    for (int month : {0, 1, 2, 11}) {
      struct tm tm = {};
      tm.tm_year = year - 1900;
      tm.tm_mon = month;
      tm.tm_mday = 1;
      const int64_t first = timegm(&tm);
      for (int64_t d : {-86401LL, -86400LL, -3601LL, -61LL, -1LL, 0LL, 1LL, 59LL, 60LL, 86399LL, 86400LL}) {
        out.push_back(first + d);
      }
    }
  }
  for (int64_t t : {2147483647LL, 2147483648LL, 4294967295LL, 4294967296LL, -2147483648LL, -2147483649LL,
                    67768036191676799LL, -67768040609740800LL}) {
    out.push_back(t);
  }
  return out;
}

std::string tm_text(const struct tm& tm) {
  char text[200];
  snprintf(text, sizeof(text), "%d-%d-%d %d:%d:%d wday %d yday %d dst %d off %ld zone %s", tm.tm_year, tm.tm_mon,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_wday, tm.tm_yday, tm.tm_isdst, tm.tm_gmtoff,
           tm.tm_zone != nullptr ? tm.tm_zone : "(null)");
  return text;
}

std::string glibc_text(const char* format, int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  if (gmtime_r(&t, &tm) == nullptr) return "";
  char text[128];
  return std::string(text, strftime(text, sizeof(text), format, &tm));
}

// The arithmetic fills every field as gmtime_r does and goes back as timegm does; the texts are
// byte for byte strftime's of gmtime_r; every UTC text parses back to its second.
TEST(UtilsTest, CalendarArithmeticMatchesTheCLibrary) {
  ScopedTz tz(kEastTz);
  const std::vector<int64_t> seconds = table_seconds();
  ASSERT_GT(seconds.size(), 20000u);
  for (int64_t s : seconds) {
    const time_t t = static_cast<time_t>(s);
    struct tm expected;
    ASSERT_NE(gmtime_r(&t, &expected), nullptr) << s;
    struct tm got;
    memset(&got, 0x5a, sizeof(got));
    ASSERT_TRUE(cppsdk::utc_time(s, &got)) << s;
    ASSERT_EQ(tm_text(got), tm_text(expected)) << s;
    ASSERT_EQ(cppsdk::utc_seconds(got), static_cast<int64_t>(timegm(&expected))) << s;
    ASSERT_EQ(cppsdk::utc_seconds(got), s);

    const std::string iso = cppsdk::to_iso8601(s);
    ASSERT_EQ(iso, glibc_text("%Y-%m-%dT%H:%M:%SZ", s)) << s;
    ASSERT_EQ(cppsdk::format_iso8601_time(s), iso);
    const std::string http = cppsdk::format_rfc1123_time(s);
    ASSERT_EQ(http, glibc_text("%a, %d %b %Y %H:%M:%S %Z", s)) << s;
    ASSERT_EQ(cppsdk::to_gmt_string(s), glibc_text("%a, %d %b %Y %H:%M:%S GMT", s)) << s;
    // strptime reads at most four digits of a year.
    const int64_t year = static_cast<int64_t>(expected.tm_year) + 1900;
    if (year >= 0 && year <= 9999) {
      ASSERT_EQ(cppsdk::parse_iso8601_time(iso), s) << iso;
      ASSERT_EQ(cppsdk::parse_rfc1123_time(http), s) << http;
    }
  }
  // Past what tm_year holds, both fail.
  for (int64_t s : std::vector<int64_t>{67768036191676800LL, -67768040609740801LL, INT64_MAX, INT64_MIN}) {
    const time_t t = static_cast<time_t>(s);
    struct tm tm;
    EXPECT_EQ(gmtime_r(&t, &tm), nullptr) << s;
    EXPECT_FALSE(cppsdk::utc_time(s, &tm)) << s;
    EXPECT_EQ(cppsdk::to_iso8601(s), "") << s;
    EXPECT_EQ(cppsdk::format_rfc1123_time(s), "") << s;
  }
}

// Fields out of their ranges, as callers of timegm may hand them over, carry over the same way.
TEST(UtilsTest, UtcSecondsCarriesOverAsTimegm) {
  const std::vector<std::vector<int>> fields = {
      // year - 1900, month, day, hour, minute, second
      {124, 0, 1, 0, 0, 0},      {124, 1, 30, 0, 0, 0},   {123, 1, 29, 0, 0, 0},    {124, 12, 1, 0, 0, 0},
      {124, -1, 1, 0, 0, 0},     {124, -13, 1, 0, 0, 0},  {124, 25, 31, 0, 0, 0},   {124, 0, 0, 0, 0, 0},
      {124, 0, -400, 0, 0, 0},   {124, 0, 1, 24, 0, 0},   {124, 0, 1, -1, 0, 0},    {124, 0, 1, 0, 60, 0},
      {124, 0, 1, 0, -61, 0},    {124, 0, 1, 0, 0, 60},   {124, 0, 1, 0, 0, 61},    {124, 0, 1, 0, 0, -1},
      {70, 0, 1, 0, 0, 0},       {69, 11, 31, 23, 59, 59}, {-1900, 0, 1, 0, 0, 0},   {8099, 11, 31, 23, 59, 59},
      {138, 0, 19, 3, 14, 8},    {100, 1, 29, 12, 0, 0},  {200, 1, 29, 12, 0, 0},   {124, 1000, 1000, 1000, 1000, 1000},
  };
  for (const auto& f : fields) {
    struct tm tm = {};
    tm.tm_year = f[0];
    tm.tm_mon = f[1];
    tm.tm_mday = f[2];
    tm.tm_hour = f[3];
    tm.tm_min = f[4];
    tm.tm_sec = f[5];
    const int64_t got = cppsdk::utc_seconds(tm);
    EXPECT_EQ(got, static_cast<int64_t>(timegm(&tm))) << f[0] << " " << f[1] << " " << f[2] << " " << f[3] << " "
                                                       << f[4] << " " << f[5];
  }
}

TEST(UtilsTest, LocalFormat) {
  ScopedTz tz(kEastTz);
  EXPECT_EQ(cppsdk::format_time("%Y%m%d%H%M%S", kSample), "20240102050405");
  EXPECT_EQ(cppsdk::format_time("%Y%m%d %H:%M:%S.", kSample), "20240102 05:04:05.");
  // 127 characters fit the buffer with its terminator; 128 do not.
  EXPECT_EQ(cppsdk::format_time(std::string(127, 'x').c_str(), kSample), std::string(127, 'x'));
  EXPECT_EQ(cppsdk::format_time(std::string(128, 'x').c_str(), kSample), "");
}

TEST(UtilsTest, NowFormsFollowTheClock) {
  int64_t before = cppsdk::now_s();
  std::string iso = cppsdk::now_iso8601();
  std::string gmt = cppsdk::now_gmt_string();
  int64_t ms = cppsdk::now_ms();
  int64_t us = cppsdk::now_us();
  struct tm tm;
  EXPECT_EQ(cppsdk::now_gmtime(&tm), &tm);
  int64_t after = cppsdk::now_s();

  // The texts are the formats of a second between the two readings of the clock.
  bool iso_found = false;
  bool gmt_found = false;
  for (int64_t s = before; s <= after; ++s) {
    iso_found = iso_found || iso == cppsdk::to_iso8601(s);
    gmt_found = gmt_found || gmt == cppsdk::to_gmt_string(s);
  }
  EXPECT_TRUE(iso_found) << iso;
  EXPECT_TRUE(gmt_found) << gmt;
  // time() reads a coarse clock that may lag gettimeofday() by one tick across a second boundary.
  EXPECT_GE(ms / 1000, before);
  EXPECT_LE(ms / 1000, after + 1);
  EXPECT_GE(us / 1000, ms);
  EXPECT_LE(us / 1000000, after + 1);
  int64_t from_tm = timegm(&tm);
  EXPECT_GE(from_tm, before);
  EXPECT_LE(from_tm, after);
}

TEST(UtilsTest, UtcParsersIgnoreTheZone) {
  for (const char* zone : {"UTC0", kEastTz, "ABC+5"}) {
    ScopedTz tz(zone);
    EXPECT_EQ(cppsdk::parse_iso8601_time("2024-01-02T03:04:05Z"), kSample) << zone;
    EXPECT_EQ(cppsdk::parse_rfc1123_time("Tue, 02 Jan 2024 03:04:05 GMT"), kSample) << zone;
  }
  // Texts that do not match give 0.
  EXPECT_EQ(cppsdk::parse_iso8601_time("yesterday"), 0);
  EXPECT_EQ(cppsdk::parse_rfc1123_time(""), 0);
}

// The HTTP date as strptime and timegm read it, for comparing parse_rfc1123_time against.
int64_t strptime_http_date(const std::string& text) {
  struct tm tm = {};
  if (strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S %Z", &tm) == nullptr) return 0;
  return static_cast<int64_t>(timegm(&tm));
}

TEST(UtilsTest, HttpDateParseMatchesStrptime) {
  std::vector<std::string> texts;
  // Every 13th day and 7th hour from 1601 to 2400, leap days and year ends included.
  for (int64_t t = -11644473600LL; t < 13569465600LL; t += 13 * 86400 + 7 * 3600 + 61) {
    texts.push_back(cppsdk::format_rfc1123_time(t));
  }
  for (int64_t t : {0LL, -1LL, 951782400LL, 951868799LL, 4107542399LL, 253402300799LL, -62167219200LL}) {
    texts.push_back(cppsdk::format_rfc1123_time(t));
  }
  // Fields the fast form must hand on or carry over exactly as strptime and timegm do.
  const std::vector<std::string> odd = {
      "Tue, 31 Feb 2023 03:04:05 GMT", "Tue, 30 Feb 2024 23:59:60 GMT", "Tue, 02 Jan 2024 03:04:61 GMT",
      "Tue, 00 Jan 2024 03:04:05 GMT", "Tue, 32 Jan 2024 03:04:05 GMT", "Tue, 02 Jan 2024 24:04:05 GMT",
      "Tue, 02 Jan 2024 03:60:05 GMT", "Tue, 02 Jan 2024 03:04:62 GMT", "Sun, 02 Jan 2024 03:04:05 GMT",
      "tue, 02 jan 2024 03:04:05 GMT", "TUE, 02 JAN 2024 03:04:05 GMT", "Tue, 02 Jan 2024 03:04:05 UTC",
      "Tue, 02 Jan 2024 03:04:05 GMT+1", "Tue,  2 Jan 2024 03:04:05 GMT", "Tue, 2 Jan 2024 03:04:05 GMT",
      "Tue, 02 Jan 0000 00:00:00 GMT", "Fri, 31 Dec 9999 23:59:59 GMT", "Tue, 02 Jan 2024 3:04:05 GMT",
      "Tue, 02 Jan 2024 03:04:05", "Tue 02 Jan 2024 03:04:05 GMT", "Tuesday, 02 January 2024 03:04:05 GMT",
      "Xyz, 02 Jan 2024 03:04:05 GMT", "Tue, 02 Jab 2024 03:04:05 GMT", "Tue, 0x Jan 2024 03:04:05 GMT",
      "Tue, 02 Jan 2024 03:04:05 gmt", "Tue, 02 Jan 2024 03-04-05 GMT", "", "garbage",
  };
  texts.insert(texts.end(), odd.begin(), odd.end());
  ASSERT_GT(texts.size(), 20000u);
  for (const char* zone : {"UTC0", kEastTz}) {
    ScopedTz tz(zone);
    for (const auto& text : texts) {
      ASSERT_EQ(cppsdk::parse_rfc1123_time(text), strptime_http_date(text)) << "'" << text << "' " << zone;
    }
  }
}

TEST(UtilsTest, LocalParsers) {
  ScopedTz tz(kEastTz);
  struct Case {
    std::string text;
    int64_t seconds;
  };
  const std::vector<Case> iso_cases = {
      {"2024-01-02T03:04:05Z", kSample - 7200},
      // Characters after a full 20-character match are ignored.
      {"2024-01-02T03:04:05Z.123", kSample - 7200},
      // Fields without zero padding end the match early.
      {"2024-1-2T3:4:5Z", -1},
      {"2024-01-02T03:04:05", -1},
      {"garbage", -1},
      {"", -1},
  };
  for (const Case& c : iso_cases) EXPECT_EQ(cppsdk::parse_iso8601_local(c.text), c.seconds) << c.text;

  EXPECT_EQ(cppsdk::parse_gmt_string("Tue, 02 Jan 2024 03:04:05 GMT"), kSample - 7200);
  EXPECT_EQ(cppsdk::parse_gmt_string("Tue, 02 Jan 2024 03:04:05"), -1);
  EXPECT_EQ(cppsdk::parse_gmt_string("2024-01-02"), -1);
}

TEST(UtilsTest, LocalParsersApplyDaylightSaving) {
  // One hour east of UTC in winter, two in summer.
  ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  // 2024-07-01T10:00:00Z and 2024-01-02T11:00:00Z.
  EXPECT_EQ(cppsdk::parse_iso8601_local("2024-07-01T12:00:00Z"), 1719828000);
  EXPECT_EQ(cppsdk::parse_iso8601_local("2024-01-02T12:00:00Z"), 1704193200);
  EXPECT_EQ(cppsdk::parse_gmt_string("Mon, 01 Jul 2024 12:00:00 GMT"), 1719828000);
}
