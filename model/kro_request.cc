#include "krosdk/model/kro_request.h"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <cerrno>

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

namespace {

// A random (version 4) UUID in lower case, 8-4-4-4-12. libuuid's uuid_generate costs six system
// calls; this takes one. Nothing is buffered, so a forked child never repeats its parent's ids.
std::string random_request_id() {
  unsigned char id[16];
  size_t got = 0;
  while (got < sizeof(id)) {
    const ssize_t n = getrandom(id + got, sizeof(id) - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < sizeof(id)) {
    uuid_generate(id);
  } else {
    id[6] = static_cast<unsigned char>((id[6] & 0x0F) | 0x40);
    id[8] = static_cast<unsigned char>((id[8] & 0x3F) | 0x80);
  }
  static const char kDigits[] = "0123456789abcdef";
  char text[36];
  size_t at = 0;
  for (size_t i = 0; i < sizeof(id); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
    text[at++] = kDigits[id[i] >> 4];
    text[at++] = kDigits[id[i] & 0x0F];
  }
  return std::string(text, sizeof(text));
}

}  // namespace

std::string KroRequest::resource_path(bool) const { return "/"; }

int KroRequest::fill_request(HttpRequest&, bool) { return 0; }

int KroRequest::build(HttpRequest& request, bool bucket_in_host) {
  // The base forms of fill_request and resource_path do nothing and give "/", so calling them
  // unconditionally matches calling only overrides.
  const int r = fill_request(request, bucket_in_host);
  if (r != 0) return r;
  if (request_id.empty()) request_id = random_request_id();
  request.add_header("x-kro-request-id", request_id);
  request.path = resource_path(bucket_in_host);
  for (const auto& entry : extra_headers) request.add_header(entry.first, entry.second);
  // A CR or LF in a header name or value (metadata, extra headers, keys) would let outside text
  // forge header lines on the wire.
  if (request.has_unsafe_header()) return RET_ILLEGAL_ARGUMENT;
  return 0;
}

void KroRequest::set_header(const std::string& name, const std::string& value) { extra_headers[name] = value; }

bool names_an_object(const std::string& key) { return key.find_first_not_of('/') != std::string::npos; }

ObjectRequest::ObjectRequest(const std::string& bucket_name, const std::string& object_key) : key(object_key) {
  bucket = bucket_name;
}

std::string ObjectRequest::resource_path(bool bucket_in_host) const {
  return bucket_in_host ? "/" + key : "/" + bucket + "/" + key;
}

const char* ObjectRequest::key_naming_no_object() const { return names_an_object(key) ? nullptr : "key"; }

std::string BucketRequest::resource_path(bool bucket_in_host) const { return bucket_in_host ? "/" : "/" + bucket; }

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
