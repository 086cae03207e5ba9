#include "krosdk/http/http_response.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "krosdk/util/log.h"
#include "krosdk/util/log_text.h"
#include "krosdk/util/return_code.h"
#include "krosdk/util/string_output_stream.h"
#include "krosdk/util/utils.h"

namespace halvo {
namespace vek {
namespace cppsdk {

namespace {

const char* const kLogPath = "./http/http_response";

// Signed decimal prefix: optional sign, then the leading digits; no digits read as 0.
int64_t leading_int64(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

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
  }
  headers[name] = value;
  return 0;
}

int HttpResponse::parse_status_line(const std::string& line) {
  std::vector<std::string> parts;
  split_string(line, parts, " ", 3);
  if (parts.size() < 3) {
    KRO_LOG(LOG_ERROR, kLogPath, "status_line format error, status_line: '%s'", escape_for_log(line).c_str());
    return RET_SERVICE_ERROR;
  }
  version = trim(parts[0]);
  const std::string code = trim(parts[1]);
  int32_t parsed = 0;
  if (!code.empty()) {
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(code.c_str(), &end, 10);
    // strtol would also skip leading blanks; trim already removed them, and anything left over,
    // or a number outside int32, is a malformed status.
    if (end != code.c_str() + code.size() || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
      KRO_LOG(LOG_ERROR, kLogPath, "status_line format error, status_line: '%s'", escape_for_log(line).c_str());
      return RET_SERVICE_ERROR;
    }
    parsed = static_cast<int32_t>(value);
  }
  status = parsed;
  reason = trim(parts[2]);
  return 0;
}

int HttpResponse::parse_header_line(const std::string& line, std::string& name, std::string& value) {
  std::vector<std::string> parts;
  split_string(line, parts, ":", 2);
  if (parts.size() == 2) {
    name = trim(parts[0]);
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    value = trim(parts[1]);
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
    error_body.write(data, n);
    return n;
  }
  if (body != nullptr) {
    if (marked_body != body) mark_body_start();
    return body->write(data, n);
  }
  return n;
}

const std::string& HttpResponse::get_header(const std::string& name) const {
  // Never destroyed, so a lookup during process exit stays valid.
  static const std::string* const empty = new std::string();
  auto it = headers.find(name);
  return it == headers.end() ? *empty : it->second;
}

void HttpResponse::reset() {
  if (body != nullptr && marked_body == body) {
    body->seek(body_start);
    // A shorter body on the next attempt must not keep the tail of this one.
    if (auto* sink = dynamic_cast<StringOutputStream*>(body)) sink->truncate_to_position();
  }
  error_body.str(std::string());
  error_body.clear();
  version.clear();
  reason.clear();
  status = 0;
  headers.clear();
  status_line_seen = false;
}

size_t HttpResponse::header_callback(char* buffer, size_t size, size_t count, void* response) {
  const size_t total = size * count;
  size_t length = total;
  // Normally the line ends in CR LF; a bare LF from a non-conforming peer loses only that byte.
  if (length > 0 && buffer[length - 1] == '\n') --length;
  if (length > 0 && buffer[length - 1] == '\r') --length;
  auto* self = static_cast<HttpResponse*>(response);
  return self->on_header_line(std::string(buffer, length)) == 0 ? total : 0;
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
