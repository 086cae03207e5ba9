// Bases of every request object. A request is used by one sending thread at a time; only `canceled`
// is written from another thread (atomically, by the canceller). `cancel_check` runs on the sending
// thread, from the transfer's progress callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "krosdk/http/http_request.h"

namespace halvo {
namespace vek {
namespace cppsdk {

// Empty common base of responses and of the upload mix-in.
class ServiceRequest {};

// Whether the key names an object: not empty and not only '/'. A request path built from any other
// key addresses the bucket itself (a listing, a bucket creation or deletion).
bool names_an_object(const std::string& key);

class KroRequest {
 public:
  KroRequest() = default;
  KroRequest(const KroRequest& other);
  KroRequest& operator=(const KroRequest& other);
  virtual ~KroRequest() = default;

  virtual std::string path() const { return "/"; }
  virtual std::string resource_path(bool bucket_in_host) const;
  // Operation classes set their method, query parameters, headers and body here.
  virtual int fill_request(HttpRequest& request, bool bucket_in_host);
  virtual bool is_object_request() const { return false; }
  // Null when every object key of the request names an object; else which one does not ("key",
  // "source key"). Nothing is sent for such a request.
  virtual const char* key_naming_no_object() const { return nullptr; }

  // The request-specific part of one attempt: fill_request, "x-kro-request-id", path, extra headers.
  // 0, the non-zero result of fill_request, or RET_ILLEGAL_ARGUMENT when a header line holds CR or LF.
  int build(HttpRequest& request, bool bucket_in_host);
  void set_header(const std::string& name, const std::string& value);

  std::map<std::string, std::string> extra_headers;
  // Generated on the first build and then kept, so every attempt carries the same id.
  std::string request_id;
  std::string bucket;
  bool cancelable = false;
  // Read by the transfer's progress callback; non-zero (true) aborts a running transfer.
  std::atomic<bool> canceled{false};
  // Also called by the progress callback, with the bytes received and sent so far by the attempt:
  // true aborts the running transfer, as `canceled` does. Lets the sending thread itself notice that
  // its caller gave up. Not copied with the request.
  std::function<bool(int64_t received, int64_t sent)> cancel_check;
  // Asked on the sending thread before each further attempt, once an attempt failed in a way that is
  // retried: false makes that attempt's outcome the request's. Lets a caller that gave up, but still
  // waits for an attempt's answer, keep the request from going out again. Not copied with the request.
  std::function<bool()> retry_check;
};

class ObjectRequest : public KroRequest {
 public:
  ObjectRequest() = default;
  ObjectRequest(const std::string& bucket, const std::string& key);
  ~ObjectRequest() override = default;

  std::string path() const override { return resource_path(false); }
  std::string resource_path(bool bucket_in_host) const override;
  bool is_object_request() const override { return true; }
  const char* key_naming_no_object() const override;

  std::string key;
};

class BucketRequest : public KroRequest {
 public:
  ~BucketRequest() override = default;

  std::string path() const override { return "/" + bucket; }
  std::string resource_path(bool bucket_in_host) const override;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
