#include "krosdk/model/kro_request.h"

#include <uuid/uuid.h>

#include <cctype>

#include "krosdk/util/return_code.h"

namespace halvo {
namespace vek {
namespace cppsdk {

KroRequest::KroRequest(const KroRequest& other)
    : extra_headers(other.extra_headers),
      request_id(other.request_id),
      bucket(other.bucket),
      cancelable(other.cancelable),
      canceled(other.canceled.load()) {}

KroRequest& KroRequest::operator=(const KroRequest& other) {
  if (this != &other) {
    extra_headers = other.extra_headers;
    request_id = other.request_id;
    bucket = other.bucket;
    cancelable = other.cancelable;
    canceled.store(other.canceled.load());
  }
  return *this;
}

std::string KroRequest::resource_path(bool) const { return "/"; }

int KroRequest::fill_request(HttpRequest&, bool) { return 0; }

int KroRequest::build(HttpRequest& request, bool bucket_in_host) {
  // The base forms of fill_request and resource_path do nothing and give "/", so calling them
  // unconditionally matches calling only overrides.
  const int r = fill_request(request, bucket_in_host);
  if (r != 0) return r;
  if (request_id.empty()) {
    uuid_t id;
    char text[37];
    uuid_generate(id);
    uuid_unparse(id, text);
    request_id = text;
    for (char& c : request_id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  request.add_header("x-kro-request-id", request_id);
  request.path = resource_path(bucket_in_host);
  for (const auto& entry : extra_headers) request.add_header(entry.first, entry.second);
  // A CR or LF in a header name or value (metadata, extra headers, keys) would let outside text
  // forge header lines on the wire.
  if (request.has_unsafe_header()) return RET_ILLEGAL_ARGUMENT;
  return 0;
}

void KroRequest::set_header(const std::string& name, const std::string& value) { extra_headers[name] = value; }

ObjectRequest::ObjectRequest(const std::string& bucket_name, const std::string& object_key) : key(object_key) {
  bucket = bucket_name;
}

std::string ObjectRequest::resource_path(bool bucket_in_host) const {
  return bucket_in_host ? "/" + key : "/" + bucket + "/" + key;
}

std::string BucketRequest::resource_path(bool bucket_in_host) const { return bucket_in_host ? "/" : "/" + bucket; }

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
