#include "krosdk/http/http_response.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "krosdk/util/log.h"
#include "krosdk/util/log_text.h"
#include "krosdk/util/return_code.h"
#include "krosdk/util/string_output_stream.h"
#include "krosdk/util/utils.h"

namespace halvo {
namespace vek {
namespace cppsdk {

namespace {

// Made at load and never destroyed, so a lookup during process exit stays valid; not a function-local
// static, whose guard a child forked while another thread built it would wait on for ever.
const std::string* const kNoHeader = new std::string();

const char* const kLogPath = "./http/http_response";

// Signed decimal prefix: optional sign, then the leading digits; no digits read as 0.
int64_t leading_int64(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// The characters trim() removes.
bool is_trimmed(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// out = trim(text[begin, end)), without the intermediate copies.
void assign_trimmed(const std::string& text, size_t begin, size_t end, std::string& out) {
  while (begin < end && is_trimmed(text[begin])) ++begin;
  while (end > begin && is_trimmed(text[end - 1])) --end;
  out.assign(text, begin, end - begin);
}

// A whole base-10 int32 with an optional sign, as strtol reads it when it must use up the text.
bool parse_int32(const std::string& text, size_t begin, size_t end, int32_t* out) {
  bool negative = false;
  if (begin < end && (text[begin] == '+' || text[begin] == '-')) {
    negative = text[begin] == '-';
    ++begin;
  }
  if (begin == end) return false;
  int64_t value = 0;
  for (size_t i = begin; i < end; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > static_cast<int64_t>(INT32_MAX) + 1) return false;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

}  // namespace

void split_string(const std::string& text, std::vector<std::string>& out, const char* sep, int max_parts) {
  out.clear();
  const char c = (sep != nullptr) ? sep[0] : '\0';
  size_t start = 0;
  while (max_parts == 0 || static_cast<int>(out.size()) < max_parts - 1) {
    const size_t found = text.find(c, start);
    if (found == std::string::npos) break;
    out.push_back(text.substr(start, found - start));
    start = found + 1;
  }
  out.push_back(text.substr(start));
}

int HttpResponse::on_header_line(const std::string& line) {
  if (line.empty()) return 0;
  if (!status_line_seen) {
    status_line_seen = true;
    return parse_status_line(line);
  }
  std::string name;
  std::string value;
  const int r = parse_header_line(line, name, value);
  if (r != 0) return r;
  if (name == "content-length" && body != nullptr) {
    const int64_t n = leading_int64(value);
    // A server's length is a hint, not a promise: reserve only a bounded amount, the sink grows as
    // the body arrives.
    const int64_t want = n < 0 ? 0 : (n > kMaxBodyReserve ? kMaxBodyReserve : n);
    if (body->reserve(want) != 0) {
      KRO_LOG(LOG_ERROR, kLogPath, "%s", error_message(RET_CLIENT_ERROR));
      return 0;
    }
    content_length = n;
    announced_body = n > kMaxBodyReserve ? n : 0;
  }
  headers.insert_or_assign(std::move(name), std::move(value));
  return 0;
}

int HttpResponse::parse_status_line(const std::string& line) {
  // Three blank-separated parts at most, so the reason phrase keeps its inner blanks.
  const size_t first = line.find(' ');
  const size_t second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
  if (second == std::string::npos) {
    KRO_LOG(LOG_ERROR, kLogPath, "status_line format error, status_line: '%s'", escape_for_log(line).c_str());
    return RET_SERVICE_ERROR;
  }
  assign_trimmed(line, 0, first, version);
  size_t code_begin = first + 1;
  size_t code_end = second;
  while (code_begin < code_end && is_trimmed(line[code_begin])) ++code_begin;
  while (code_end > code_begin && is_trimmed(line[code_end - 1])) --code_end;
  int32_t parsed = 0;
  // An empty code reads as 0; anything left over, or a number outside int32, is a malformed status.
  if (code_begin < code_end && !parse_int32(line, code_begin, code_end, &parsed)) {
    KRO_LOG(LOG_ERROR, kLogPath, "status_line format error, status_line: '%s'", escape_for_log(line).c_str());
    return RET_SERVICE_ERROR;
  }
  status = parsed;
  assign_trimmed(line, second + 1, line.size(), reason);
  return 0;
}

int HttpResponse::parse_header_line(const std::string& line, std::string& name, std::string& value) {
  // Split at the first colon only: a value may hold more.
  const size_t colon = line.find(':');
  if (colon != std::string::npos) {
    assign_trimmed(line, 0, colon, name);
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    assign_trimmed(line, colon + 1, line.size(), value);
    return 0;
  }
  if (status >= 300 && status <= 399) {
    // A followed redirect: this line is the status line of the next response.
    name = "mock-parse-header-as-status";
    value = "mock";
    KRO_LOG(LOG_DEBUG, kLogPath, "last request has been 3xx, and try re-get status, header line: '%s'",
            escape_for_log(line).c_str());
    return parse_status_line(line);
  }
  KRO_LOG(LOG_ERROR, kLogPath, "parse_header_line error, header_line: '%s'", escape_for_log(line).c_str());
  return RET_SERVICE_ERROR;
}

void HttpResponse::mark_body_start() {
  marked_body = body;
  body_start = body->tell();
  if (body_start < 0) body_start = 0;
}

int64_t HttpResponse::write_body(const char* data, int64_t n) {
  // A redirect that reaches us was not followed and counts as a failure, so its page must not land
  // in the caller's sink either.
  if (status >= 300) {
    // The rest is taken from the transfer and dropped, so the connection stays usable.
    const int64_t kept = error_body_length < kMaxErrorBody ? error_body_length : kMaxErrorBody;
    const int64_t room = kMaxErrorBody - kept;
    if (room > 0) error_body.write(data, n < room ? n : room);
    error_body_length += n;
    return n;
  }
  if (body != nullptr) {
    if (marked_body != body) mark_body_start();
    if (announced_body > 0) reserve_rest_of_body(n);
    return body->write(data, n);
  }
  return n;
}

void HttpResponse::reserve_rest_of_body(int64_t arriving) {
  const int64_t written = body->tell() - body_start;
  if (written < 0 || written + arriving < kMaxBodyReserve) return;
  // The announced length held up for the first 64 MiB, so the rest is taken in one step instead of
  // the sink doubling its way up. Soft: a refused reserve leaves the sink growing as before.
  if (announced_body > written) body->reserve(announced_body - written);
  announced_body = 0;
}

const std::string& HttpResponse::get_header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? *kNoHeader : it->second;
}

void HttpResponse::reset() {
  if (body != nullptr && marked_body == body) {
    body->seek(body_start);
    // A shorter body on the next attempt must not keep the tail of this one.
    if (auto* sink = dynamic_cast<StringOutputStream*>(body)) sink->truncate_to_position();
  }
  error_body.str(std::string());
  error_body.clear();
  error_body_length = 0;
  version.clear();
  reason.clear();
  status = 0;
  headers.clear();
  status_line_seen = false;
  request_bytes = 0;
  resends = 0;
  awaiting_answer = false;
  announced_body = 0;
}

size_t HttpResponse::header_callback(char* buffer, size_t size, size_t count, void* response) {
  const size_t total = size * count;
  size_t length = total;
  // Normally the line ends in CR LF; a bare LF from a non-conforming peer loses only that byte.
  if (length > 0 && buffer[length - 1] == '\n') --length;
  if (length > 0 && buffer[length - 1] == '\r') --length;
  auto* self = static_cast<HttpResponse*>(response);
  self->awaiting_answer = false;
  return self->on_header_line(std::string(buffer, length)) == 0 ? total : 0;
}

int HttpResponse::send_callback(void* response, char*, char*, int, int) {
  auto* self = static_cast<HttpResponse*>(response);
  if (self->awaiting_answer) ++self->resends;
  self->awaiting_answer = true;
  return CURL_PREREQFUNC_OK;
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
