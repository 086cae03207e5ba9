#include "krosdk/util/utils.h"

#include <sys/time.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace halvo {
namespace vek {
namespace cppsdk {

namespace {

// Days from 1970-01-01 to the first of the month (proleptic Gregorian, month 1 to 12), as timegm
// counts them.
int64_t days_from_civil(int64_t year, int64_t month) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// The inverse: the date (month 1 to 12, day 1 to 31) of a day counted from 1970-01-01.
void civil_from_days(int64_t days, int64_t* year, int* month, int* day) {
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t day_of_era = z - era * 146097;
  const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t shifted_month = (5 * day_of_year + 2) / 153;
  *day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  *month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  *year = year_of_era + era * 400 + (*month <= 2 ? 1 : 0);
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }

const char* const kUserAgent = "halvo/vek/cppsdk@0.8.11.2";
const char* const trim_chars = " \n\t\r\v\f";
const char* const kIso8601Format = "%Y-%m-%dT%H:%M:%SZ";
const char* const kGmtFormat = "%a, %d %b %Y %H:%M:%S GMT";
const char* const kHttpDateFormat = "%a, %d %b %Y %H:%M:%S %Z";
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
const char kHexUpper[] = "0123456789ABCDEF";
const char kHexLower[] = "0123456789abcdef";

const size_t kTimeBufferSize = 128;

std::string format_tm(const char* format, const struct tm& tm) {
  char buffer[kTimeBufferSize];
  size_t n = strftime(buffer, sizeof(buffer), format, &tm);
  return std::string(buffer, n);
}

std::string format_utc(const char* format, int64_t seconds) {
  struct tm tm;
  if (!utc_time(seconds, &tm)) return std::string();
  return format_tm(format, tm);
}

void append_two_digits(std::string& out, int value) {
  out.push_back(static_cast<char>('0' + value / 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

// "%Y-%m-%dT%H:%M:%SZ" as strftime writes it: the year in as many digits as it takes, worked out in
// an int, so the last 1900 years a tm_year holds wrap round to negative numbers there.
std::string format_iso8601(int64_t seconds) {
  struct tm tm;
  if (!utc_time(seconds, &tm)) return std::string();
  std::string out = std::to_string(static_cast<int32_t>(static_cast<uint32_t>(tm.tm_year) + 1900u));
  out.push_back('-');
  append_two_digits(out, tm.tm_mon + 1);
  out.push_back('-');
  append_two_digits(out, tm.tm_mday);
  out.push_back('T');
  append_two_digits(out, tm.tm_hour);
  out.push_back(':');
  append_two_digits(out, tm.tm_min);
  out.push_back(':');
  append_two_digits(out, tm.tm_sec);
  out.push_back('Z');
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Zero fields, so a text that matches nothing never leaves garbage behind.
struct tm empty_tm() {
  struct tm tm;
  memset(&tm, 0, sizeof(tm));
  return tm;
}

}  // namespace

const char* default_user_agent() { return kUserAgent; }

std::string trim(const std::string& text) {
  size_t first = text.find_first_not_of(trim_chars);
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(trim_chars);
  return text.substr(first, last - first + 1);
}

std::string int_to_string(int32_t value) { return std::to_string(value); }

bool parse_size(const std::string& text, double& out) {
  size_t run = 0;
  while (run < text.size() && ((text[run] >= '0' && text[run] <= '9') || text[run] == '.')) ++run;

  const char* start = text.c_str();
  char* end = nullptr;
  out = strtod(start, &end);
  // strtod also reads signs, exponents, hex and blanks; only a plain run of digits and dots counts.
  if (end != start + run) return false;

  std::string unit = text.substr(run);
  for (char& c : unit) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  if (unit.empty() || unit == "B") return true;
  if (unit == "K" || unit == "KB") {
    out *= 1024;
    return true;
  }
  if (unit == "M" || unit == "MB") {
    out *= 1048576;
    return true;
  }
  return false;
}

bool parse_size(const std::string& text, uint64_t& out) {
  double value = 0;
  if (!parse_size(text, value)) return false;
  // 2^64 and beyond (or a run of digits strtod turned into infinity) has no unsigned 64-bit value.
  if (!(value < 18446744073709551616.0)) return false;
  out = static_cast<uint64_t>(value);
  return true;
}

std::string uri_encode(const std::string& text, bool encode_slash) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(ch);
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else if (c == '/' && !encode_slash) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 0x0F]);
    }
  }
  return out;
}

std::string uri_decode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      // A '%' without two hex digits after it is kept as it stands.
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string base64_encode(const std::string& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  const size_t n = bytes.size();
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kBase64Alphabet[(v >> 18) & 0x3F]);
    out.push_back(kBase64Alphabet[(v >> 12) & 0x3F]);
    out.push_back(kBase64Alphabet[(v >> 6) & 0x3F]);
    out.push_back(kBase64Alphabet[v & 0x3F]);
  }
  if (n - i == 1) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out.push_back(kBase64Alphabet[(v >> 18) & 0x3F]);
    out.push_back(kBase64Alphabet[(v >> 12) & 0x3F]);
    out.push_back(kBase64Alphabet[64]);
    out.push_back(kBase64Alphabet[64]);
  } else if (n - i == 2) {
    uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out.push_back(kBase64Alphabet[(v >> 18) & 0x3F]);
    out.push_back(kBase64Alphabet[(v >> 12) & 0x3F]);
    out.push_back(kBase64Alphabet[(v >> 6) & 0x3F]);
    out.push_back(kBase64Alphabet[64]);
  }
  return out;
}

// The data ends at the first character outside the alphabet, "=" included, so a padded group
// ends the decoding; a final group of two or three characters still gives its one or two bytes.
std::string base64_decode(const std::string& text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = base64_value(c);
    if (v < 0) break;
    bits = ((bits << 6) | static_cast<uint32_t>(v)) & 0xFFFFFF;
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

std::string to_hex(const unsigned char* data, size_t length) {
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    out.push_back(kHexLower[data[i] >> 4]);
    out.push_back(kHexLower[data[i] & 0x0F]);
  }
  return out;
}

int64_t now_s() { return static_cast<int64_t>(time(nullptr)); }

int64_t now_ms() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int64_t now_us() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

struct tm* now_gmtime(struct tm* out) {
  if (out == nullptr) return nullptr;
  return utc_time(now_s(), out) ? out : nullptr;
}

bool utc_time(int64_t seconds, struct tm* out) {
  const int64_t days = floor_div(seconds, 86400);
  // Not seconds - days * 86400, which overflows near the least int64_t.
  const int64_t second_of_day = seconds % 86400 + (seconds % 86400 < 0 ? 86400 : 0);
  int64_t year = 0;
  int month = 0, day = 0;
  civil_from_days(days, &year, &month, &day);
  // As gmtime_r, which fails with EOVERFLOW when tm_year cannot hold the year.
  if (year - 1900 > INT_MAX || year - 1900 < INT_MIN) return false;
  out->tm_sec = static_cast<int>(second_of_day % 60);
  out->tm_min = static_cast<int>(second_of_day / 60 % 60);
  out->tm_hour = static_cast<int>(second_of_day / 3600);
  out->tm_mday = day;
  out->tm_mon = month - 1;
  out->tm_year = static_cast<int>(year - 1900);
  // 1970-01-01 was a Thursday.
  out->tm_wday = static_cast<int>(days - floor_div(days + 4, 7) * 7 + 4);
  out->tm_yday = static_cast<int>(days - days_from_civil(year, 1));
  out->tm_isdst = 0;
  out->tm_gmtoff = 0;
  out->tm_zone = "GMT";
  return true;
}

int64_t utc_seconds(const struct tm& tm) {
  const int64_t year = static_cast<int64_t>(tm.tm_year) + 1900 + floor_div(tm.tm_mon, 12);
  const int64_t month = tm.tm_mon - floor_div(tm.tm_mon, 12) * 12 + 1;
  const int64_t days = days_from_civil(year, month) + tm.tm_mday - 1;
  return days * 86400 + static_cast<int64_t>(tm.tm_hour) * 3600 + static_cast<int64_t>(tm.tm_min) * 60 + tm.tm_sec;
}

std::string format_time(const char* format, int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return std::string();
  return format_tm(format, tm);
}

std::string to_iso8601(int64_t seconds) { return format_iso8601(seconds); }

std::string now_iso8601() { return to_iso8601(now_s()); }

std::string format_iso8601_time(int64_t seconds) { return format_iso8601(seconds); }

std::string to_gmt_string(int64_t seconds) { return format_utc(kGmtFormat, seconds); }

std::string now_gmt_string() { return to_gmt_string(now_s()); }

std::string format_rfc1123_time(int64_t seconds) { return format_utc(kHttpDateFormat, seconds); }

// A text that does not match gives 0.
int64_t parse_iso8601_time(const std::string& text) {
  struct tm tm = empty_tm();
  if (strptime(text.c_str(), kIso8601Format, &tm) == nullptr) return 0;
  return utc_seconds(tm);
}

namespace {

bool two_digits(const char* p, int* out) {
  if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return false;
  *out = (p[0] - '0') * 10 + (p[1] - '0');
  return true;
}

// The one form servers send, "Tue, 02 Jan 2024 03:04:05 GMT": English names, fixed widths. Fields in
// strptime's ranges only; a day past the month's end and seconds 60 and 61 carry over as in timegm.
// Anything else is left to strptime.
bool parse_fixed_http_date(const std::string& text, int64_t* out) {
  static const char kDays[] = "SunMonTueWedThuFriSat";
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (text.size() != 29) return false;
  const char* p = text.data();
  if (p[3] != ',' || p[4] != ' ' || p[7] != ' ' || p[11] != ' ' || p[16] != ' ' || p[19] != ':' || p[22] != ':' ||
      p[25] != ' ' || memcmp(p + 26, "GMT", 3) != 0) {
    return false;
  }
  bool day_name = false;
  for (int i = 0; i < 7 && !day_name; ++i) day_name = memcmp(p, kDays + 3 * i, 3) == 0;
  int month = 0;
  for (int i = 0; i < 12 && month == 0; ++i) {
    if (memcmp(p + 8, kMonths + 3 * i, 3) == 0) month = i + 1;
  }
  int day = 0, century = 0, year_in_century = 0, hour = 0, minute = 0, second = 0;
  if (!day_name || month == 0 || !two_digits(p + 5, &day) || !two_digits(p + 12, &century) ||
      !two_digits(p + 14, &year_in_century) || !two_digits(p + 17, &hour) || !two_digits(p + 20, &minute) ||
      !two_digits(p + 23, &second)) {
    return false;
  }
  if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 61) return false;
  const int64_t days = days_from_civil(century * 100 + year_in_century, month) + day - 1;
  *out = days * 86400 + hour * 3600 + minute * 60 + second;
  return true;
}

}  // namespace

int64_t parse_rfc1123_time(const std::string& text) {
  int64_t fast = 0;
  if (parse_fixed_http_date(text, &fast)) return fast;
  struct tm tm = empty_tm();
  if (strptime(text.c_str(), kHttpDateFormat, &tm) == nullptr) return 0;
  return utc_seconds(tm);
}

// The text carries no daylight-saving flag, so mktime decides it from the zone's rules.
int64_t parse_iso8601_local(const std::string& text) {
  struct tm tm = empty_tm();
  const char* start = text.c_str();
  const char* end = strptime(start, kIso8601Format, &tm);
  if (end == nullptr || end - start != 20) return -1;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

int64_t parse_gmt_string(const std::string& text) {
  struct tm tm = empty_tm();
  if (strptime(text.c_str(), kGmtFormat, &tm) == nullptr) return -1;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
