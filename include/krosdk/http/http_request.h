// The request side of one HTTP exchange: what the transfer sends, built afresh for every attempt.
// Used by one thread at a time.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <map>
#include <string>

#include "krosdk/util/stream.h"

namespace halvo {
namespace vek {
namespace cppsdk {

struct ClientOptions;
class KroRequest;

// Called after every chunk with (bytes of this chunk, bytes so far, expected total, user data);
// the result is ignored.
typedef int (*TransferProgressCallback)(int64_t chunk, int64_t transferred, int64_t total, void* user_data);

// Progress record shared by the request and the response side; the transfer callbacks update it.
struct HttpServiceData {
  TransferProgressCallback progress_callback = nullptr;
  void* user_data = nullptr;
  int64_t transferred = 0;
  int64_t content_length = 0;
};

enum HttpMethod : int32_t {
  HTTP_UNKNOWN = 0,
  HTTP_PUT = 1,
  HTTP_GET = 2,
  HTTP_POST = 3,
  HTTP_HEAD = 4,
  HTTP_DELETE = 5,
};

// "PUT", "GET", ...; "UNKNOWN" for 0 and for any value outside the enumeration.
const char* http_method_text(int32_t method);

// Owns its header list, strings and query map; never owns the body stream or the cancel owner.
// libcurl keeps a pointer to the header list while a transfer runs, so the request must outlive it.
class HttpRequest final : public HttpServiceData {
 public:
  HttpRequest() = default;
  ~HttpRequest();
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  virtual void set_skip_sign(bool skip) { skip_sign = skip; }

  // Header lines are only ever appended, in call order; a name added twice is sent twice.
  void append_header(const char* line);
  // "name:value", or "name;" for an empty value (libcurl's form for a header without value).
  void add_header(const std::string& name, const std::string& value);
  void add_header_int(const std::string& name, int64_t value);
  // Replaces an earlier value under the same name.
  void add_param(const std::string& name, int64_t value);

  // True when some header line holds CR or LF: such a request must not be signed or sent.
  bool has_unsafe_header() const;

  // Fills scheme and host; returns whether the bucket name is part of the host name.
  bool set_endpoint(const std::string& endpoint, const ClientOptions& options, const std::string& bucket);
  std::string build_url() const;
  std::string method_and_url() const;
  // Prepares the object for the next attempt of a batch item.
  void reset();

  InputStream* body = nullptr;
  std::string scheme;
  std::string host;
  // Not encoded; build_url encodes it.
  std::string path;
  curl_slist* headers = nullptr;
  // Names and values not encoded.
  std::map<std::string, std::string> query;
  HttpMethod method = HTTP_UNKNOWN;
  int32_t timeout_ms = 30000;
  int32_t connect_timeout_ms = 0;
  bool skip_sign = false;
  bool cancelable = false;
  KroRequest* cancel_owner = nullptr;
  std::string interface;
  uint32_t local_port = 0;
  int32_t local_port_range = 0;
  bool reuse_socket = false;
  // Send on a new connection rather than a cached one: set for retries, so a retry never goes out
  // on the keep-alive connection (and the server behind it) that just failed.
  bool fresh_connection = false;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
