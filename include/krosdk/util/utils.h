// Stateless text, time and encoding helpers; all reentrant.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace halvo {
namespace vek {
namespace cppsdk {

const char* default_user_agent();

std::string trim(const std::string& text);
std::string int_to_string(int32_t value);
// Decimal number with an optional unit B, K/KB, M/MB (case-insensitive).
bool parse_size(const std::string& text, double& out);
bool parse_size(const std::string& text, uint64_t& out);

std::string uri_encode(const std::string& text, bool encode_slash);
std::string uri_decode(const std::string& text);

std::string base64_encode(const std::string& bytes);
std::string base64_decode(const std::string& text);

// Lower-case hexadecimal of raw bytes, high nibble first.
std::string to_hex(const unsigned char* data, size_t length);

int64_t now_s();
int64_t now_ms();
int64_t now_us();
struct tm* now_gmtime(struct tm* out);

// gmtime_r and timegm by calendar arithmetic, without the C library's time-zone lock: a child forked
// while another thread held it would wait for it for ever. utc_time fills every field as gmtime_r
// does (tm_zone "GMT") and fails where it fails, when tm_year cannot hold the year; utc_seconds
// carries fields past their ranges over as timegm does.
bool utc_time(int64_t seconds, struct tm* out);
int64_t utc_seconds(const struct tm& tm);

// strftime into a 128-byte buffer; a result that does not fit gives an empty text. format_time
// takes the local time from localtime_r, so it takes the C library's time-zone lock; the UTC forms
// below, and their parsers, take no lock.
std::string format_time(const char* format, int64_t seconds);  // local time
std::string to_iso8601(int64_t seconds);
std::string now_iso8601();
std::string format_iso8601_time(int64_t seconds);
std::string to_gmt_string(int64_t seconds);
std::string now_gmt_string();
std::string format_rfc1123_time(int64_t seconds);

int64_t parse_iso8601_time(const std::string& text);
int64_t parse_rfc1123_time(const std::string& text);
int64_t parse_iso8601_local(const std::string& text);
int64_t parse_gmt_string(const std::string& text);

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
