// The sending core of the SDK: settings, signer and optional handle pool of one client, the send of
// one request with its retries and the switch to the backup endpoint, the batch send over one multi
// handle, and presigned URLs.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "krosdk/auth/credential.h"
#include "krosdk/vek/client_options.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class CurlPool;
class HttpRequest;
class KroRequest;
class KroResponse;
class Signer;
struct RequestContext;

// Nothing in a ClientImpl changes after construction (the pool guards its own state), so any number
// of threads may send through one object at once, each with its own request and response.
class ClientImpl {
 public:
  ClientImpl(const Credential& credential, const ClientOptions& client_options);
  // Waits until every pooled handle has come back; no send may still be running.
  virtual ~ClientImpl();
  ClientImpl(const ClientImpl&) = delete;
  ClientImpl& operator=(const ClientImpl&) = delete;

  // Fills one attempt's HttpRequest: endpoint, time-outs, common headers, the request's own part,
  // "x-kro-date" and the signature. 0, the non-zero code of KroRequest::build, or RET_ILLEGAL_ARGUMENT
  // when a header line holds CR or LF (nothing is signed then).
  int build_http_request(KroRequest& request, HttpRequest& http_request, bool switched) const;

  // Sends the request with retries; the response keeps the outcome of the last attempt. 0 on success,
  // else the status left on the response or the code of a failed build. A request whose key or
  // source key is empty or only '/' gives RET_ILLEGAL_ARGUMENT with nothing sent and the response
  // untouched. An attempt that the request's cancel flag or check ended is the last one.
  int send_request(KroRequest& request, KroResponse* response) const;

  // Sends n independent requests at once over one multi handle on the calling thread, at most
  // max_parallel in flight (0 or less: the option max_parallel, or 10 when that is 0 or less too),
  // each retried on its own at once (500 and above but 501, so 1000 and 1001 too; never 403 or 429)
  // and each attempt of an item with the same request id. The batch never frees the contexts'
  // requests and responses; a negative n, a context without either, or a request whose key or source
  // key names no object gives RET_ILLEGAL_ARGUMENT before anything is sent. 0 once every item has
  // finished, each item's outcome left on its own response; RET_CANCELED when *cancel was seen set
  // (read once per loop turn; may be set from another thread); or the first non-zero code of a build
  // or of adding a transfer. On an early return the unfinished items' responses keep what the
  // interrupted exchange left in them.
  int send_requests(int n, RequestContext* contexts, int max_parallel, const std::atomic<bool>* cancel) const;

  // A URL that carries the request's signature for expiration_s seconds in its query
  // ("authorization", and "x-kro-security-token" with a token), so another program can perform the
  // request; nothing is sent. Empty when the request cannot be built or its key names no object.
  std::string generate_url(KroRequest& request, int32_t expiration_s) const;

  // Whether a failed attempt's status calls for another attempt: 403, 429, and 500 and above but 501
  // (so the SDK's own 1000 and 1001 too).
  static bool is_retry_status(int32_t status);
  // Whether a header line of the request names "x-kro-copy-source", i.e. a copy whose failures the
  // service reports inside a 200 answer.
  static bool is_copy_request(const HttpRequest& http_request);
  // Whether a batch item's status calls for another attempt: 500 and above but 501.
  static bool is_batch_retry_status(int32_t status);

  const ClientOptions& get_options() const { return options; }
  Signer* get_signer() const { return signer; }
  // Null unless use_curl_pool is set.
  CurlPool* get_curl_pool() const { return curl_pool; }

 private:
  ClientOptions options;
  // Owned; always a DefaultSigner.
  Signer* signer = nullptr;
  // Owned, or null.
  CurlPool* curl_pool = nullptr;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
