// The response side of one HTTP exchange: status line, headers and the routing of body chunks.
// Fed by the transfer's callbacks on one thread at a time; nothing here is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "krosdk/http/http_request.h"
#include "krosdk/util/stream.h"

namespace halvo {
namespace vek {
namespace cppsdk {

// Largest reservation a Content-Length from the server may cause in the body sink up front.
constexpr int64_t kMaxBodyReserve = 64LL * 1024 * 1024;
// Bytes of an error body kept; far more than any service error document.
constexpr int64_t kMaxErrorBody = 64 * 1024;

// Clears out, then cuts text at the first max_parts - 1 occurrences of the one-character separator
// (every occurrence when max_parts is 0); the last part keeps the rest; empty parts stay.
void split_string(const std::string& text, std::vector<std::string>& out, const char* sep, int max_parts);

class HttpResponse : public HttpServiceData {
 public:
  HttpResponse() = default;
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  // One header line without its line end; 0 = accepted, else an SDK return code.
  int on_header_line(const std::string& line);
  int parse_status_line(const std::string& line);
  int parse_header_line(const std::string& line, std::string& name, std::string& value);
  // Routes one body chunk; the result is the count reported back to libcurl.
  int64_t write_body(const char* data, int64_t n);
  // Lookup by lower-case name; a shared empty string when absent.
  const std::string& get_header(const std::string& name) const;
  // Before another attempt on the same response: the body sink goes back to where the first attempt
  // started writing (a string sink is also cut there), the error body, status, headers and parse state
  // are cleared, so nothing of an earlier attempt survives.
  void reset();

  // CURLOPT_HEADERFUNCTION with the response as its data.
  static size_t header_callback(char* buffer, size_t size, size_t count, void* response);
  // CURLOPT_PREREQFUNCTION with the response as its data: called as each send of the request goes out.
  static int send_callback(void* response, char* primary_ip, char* local_ip, int primary_port, int local_port);

  // Sink of a body with status below 300; null = discarded. Not owned.
  OutputStream* body = nullptr;
  // Body of an answer that is not a success (status 300 or more), its first kMaxErrorBody bytes.
  std::stringstream error_body;
  // Full length of that body, kept bytes or not.
  int64_t error_body_length = 0;
  std::string version;
  int32_t status = 0;
  std::string reason;
  // Names lower case; names and values trimmed.
  std::map<std::string, std::string> headers;
  bool status_line_seen = false;
  // Bytes of the request that libcurl sent in the exchange's last transfer (a followed redirect's
  // hop starts another): 0 when it never went out, so the service cannot have acted on it.
  int64_t request_bytes = 0;
  // Sends of the request that got no answer before libcurl sent it again by itself, on a fresh
  // connection after the one it had reused died: the service may have acted on each.
  int32_t resends = 0;
  // Set as a send goes out, cleared by the first header line of an answer.
  bool awaiting_answer = false;

 private:
  // Where the body sink stood when the first attempt began writing to it.
  void mark_body_start();
  // Once the body that arrived reaches kMaxBodyReserve, reserves the rest of announced_body.
  void reserve_rest_of_body(int64_t arriving);

  OutputStream* marked_body = nullptr;
  int64_t body_start = 0;
  // A Content-Length above kMaxBodyReserve whose rest is not reserved yet; 0 when none is pending.
  int64_t announced_body = 0;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
