// One HTTP exchange over a libcurl easy handle on the caller's thread, the transfer callbacks, the
// optional pool of reusable easy handles, and the batch form that runs many exchanges over one multi
// handle.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "krosdk/util/fork.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class HttpRequest;
class HttpResponse;
struct BatchItem;
struct ClientOptions;

// Easy handles shared by every thread sending through one client. Handles are taken from the front
// and returned at the back, so they rotate first in, first out and keep their connections. In a
// forked child the pool starts empty on first use: the parent's handles, idle or in use by threads the
// child lacks, are abandoned without cleanup.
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
  // In a forked child, forgets every handle and lock of the parent; first thing of every member.
  void renew_if_inherited();

  ProcessStamp stamp;
  std::deque<CURL*> idle;
  std::mutex mutex;
  std::condition_variable available;
  std::atomic<bool> _shutdown{false};
  int64_t capacity;
  int64_t total_created = 0;
  // Always taken before mutex, never the reverse.
  std::mutex growth_mutex;
};

// The single-request form lives on the stack of one send. The batch form (init_multi) lives on the
// stack of one batch and is driven by that one thread: add, collect, wait and destroy_multi, with the
// transfer callbacks running inside collect. Nothing is locked.
class HttpClient {
 public:
  HttpClient();
  // Ends the batch form's transfers and frees its handles when destroy_multi was not called.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  void set_pool(CurlPool* curl_pool) { pool = curl_pool; }
  // Without options TLS is still verified; every other option-driven setting is skipped, and libcurl
  // reads the proxy variables itself on every transfer.
  void set_options(const ClientOptions* client_options) { options = client_options; }

  // One complete exchange: 0 when libcurl completed it (whatever the HTTP status), 1003 when no easy
  // handle could be had, else 2000 + the CURLcode.
  int execute(HttpRequest& request, HttpResponse& response);
  // An easy handle with every option set, or null.
  CURL* prepare(HttpRequest& request, HttpResponse& response);
  // Sets every option of the exchange on the handle and returns it.
  CURL* setup(CURL* handle, HttpRequest& request, HttpResponse& response);

  // Batch form. No pool, no options, no handles; creates the multi handle (a null one stays: every
  // later multi call then fails with CURLM_BAD_HANDLE, so the first add reports it).
  void init_multi();
  // Starts the item's transfer on an idle easy handle, or a new one when none is idle; sets its
  // start_ms. 0, 1003 when no easy handle could be had, or the CURLMcode of adding it.
  // The caller has built the item's request (and reset request and response before a retry).
  int add(BatchItem& item);
  // Drives the transfers and returns one finished item with curl_result set (its easy handle is
  // reset and kept for the next add), or null when none has finished. Redirects, when the options
  // allow them, are followed here as execute follows them, never by libcurl.
  BatchItem* collect();
  // Blocks until there is activity on a transfer's socket or libcurl's time-out comes due, one
  // second at most (also when libcurl names none), so the caller gets to look at its cancel flag.
  void wait();
  // Removes the transfers still in flight and cleans up every easy handle and the multi handle.
  // Safe to call twice.
  void destroy_multi();

  // Easy handles the batch form has created so far (in flight or idle).
  size_t handle_count() const { return handles.size(); }
  size_t idle_handle_count() const { return free_handles.size(); }

 private:
  struct RedirectChain;

  // Arms the handle for the next hop of a redirect chain: true when it is to be performed again;
  // false when the chain ends, with result holding its outcome.
  bool next_redirect(CURL* handle, HttpRequest& request, RedirectChain& chain, CURLcode& result);
  // Follows the redirect the finished transfer names, when there is one and the options allow it.
  // body_start: where the request body stood before the first attempt; a resent body starts there.
  CURLcode follow_redirects(CURL* handle, HttpRequest& request, CURLcode result, int64_t start_ms,
                            int64_t body_start);

  bool follows_redirects() const;

  CurlPool* pool = nullptr;
  const ClientOptions* options = nullptr;

  // Batch form only.
  CURLM* multi = nullptr;
  bool multi_initialised = false;
  // Every easy handle created, by address; the item running on it, or null while it is idle.
  std::map<CURL*, BatchItem*> handles;
  // Idle handles: taken from the front, returned at the back.
  std::deque<CURL*> free_handles;
  // The redirect chain of each transfer that may follow redirects.
  std::map<CURL*, std::unique_ptr<RedirectChain>> chains;
};

// The URL with any user name and password replaced by "***", for log lines.
std::string mask_url_userinfo(const std::string& url);
// A block of header lines with the values of "Authorization", "x-kro-security-token" and
// "Proxy-Authorization" replaced by "***".
std::string mask_credential_headers(const std::string& block);
// The values of the query parameters "authorization" and "x-kro-security-token" (a presigned
// request's signature and token) replaced by "***", wherever such a parameter stands in the text.
std::string mask_query_credentials(const std::string& text);
// A URL as it may be logged: user name and password, signature and token masked.
std::string mask_url_for_log(const std::string& url);

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
