// One HTTP exchange over a libcurl easy handle on the caller's thread, the transfer callbacks, and the
// optional pool of reusable easy handles.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace halvo {
namespace vek {
namespace cppsdk {

class HttpRequest;
class HttpResponse;
struct ClientOptions;

// Easy handles shared by every thread sending through one client. Handles are taken from the front
// and returned at the back, so they rotate first in, first out and keep their connections.
class CurlPool {
 public:
  // Capacity is max(pool_size, 1024); the handles are all created here, stopping at the first failure.
  explicit CurlPool(int32_t pool_size);
  // Cleans up the handles still idle; the owner normally takes them all back with shutdown first.
  ~CurlPool();
  CurlPool(const CurlPool&) = delete;
  CurlPool& operator=(const CurlPool&) = delete;

  // The front idle handle, waiting while there is none; null once shutdown has begun.
  CURL* get();
  // Returns a handle at the back and wakes a waiter.
  void put(CURL* handle);
  // Stops handing out handles, waits until n handles are idle and gives them all to the caller.
  std::vector<CURL*> shutdown(int64_t n);

  // True when no handle is idle or shutdown has begun; the caller then grows the pool before get.
  bool should_grow();
  // Creates more handles when construction stopped short of the capacity; nothing after shutdown.
  void grow();

  int64_t get_capacity() const { return capacity; }
  int64_t get_total_created();

 private:
  std::deque<CURL*> idle;
  std::mutex mutex;
  std::condition_variable available;
  std::atomic<bool> _shutdown{false};
  int64_t capacity;
  int64_t total_created = 0;
  // Always taken before mutex, never the reverse.
  std::mutex growth_mutex;
};

// The single-request form: lives on the stack of one send.
class HttpClient {
 public:
  HttpClient() = default;

  void set_pool(CurlPool* curl_pool) { pool = curl_pool; }
  // Without options TLS is still verified; every other option-driven setting is skipped.
  void set_options(const ClientOptions* client_options) { options = client_options; }

  // One complete exchange: 0 when libcurl completed it (whatever the HTTP status), 1003 when no easy
  // handle could be had, else 2000 + the CURLcode.
  int execute(HttpRequest& request, HttpResponse& response);
  // An easy handle with every option set, or null.
  CURL* prepare(HttpRequest& request, HttpResponse& response);
  // Sets every option of the exchange on the handle and returns it.
  CURL* setup(CURL* handle, HttpRequest& request, HttpResponse& response);

 private:
  // Follows the redirect the finished transfer names, when there is one and the options allow it.
  // body_start: where the request body stood before the first attempt; a resent body starts there.
  CURLcode follow_redirects(CURL* handle, HttpRequest& request, CURLcode result, int64_t start_ms,
                            int64_t body_start);

  CurlPool* pool = nullptr;
  const ClientOptions* options = nullptr;
};

// The URL with any user name and password replaced by "***", for log lines.
std::string mask_url_userinfo(const std::string& url);
// A block of header lines with the values of "Authorization", "x-kro-security-token" and
// "Proxy-Authorization" replaced by "***".
std::string mask_credential_headers(const std::string& block);

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
