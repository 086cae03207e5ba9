#include "krosdk/http/http_request.h"

#include <cstring>

#include "krosdk/common.h"
#include "krosdk/util/utils.h"
#include "krosdk/vek/client_options.h"

namespace halvo {
namespace vek {
namespace cppsdk {

namespace {

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_dns_label_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// A bucket goes into a host name only as a sequence of valid DNS labels; anything else (capitals,
// underscores, dots at the ends, empty labels) would make a different or a broken host.
bool is_dns_compatible_bucket(const std::string& bucket) {
  if (bucket.empty()) return false;
  size_t label_start = 0;
  for (size_t i = 0; i <= bucket.size(); ++i) {
    if (i == bucket.size() || bucket[i] == '.') {
      const size_t length = i - label_start;
      if (length == 0 || length > 63) return false;
      if (bucket[label_start] == '-' || bucket[i - 1] == '-') return false;
      label_start = i + 1;
    } else if (!is_dns_label_char(bucket[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

const char* http_method_text(int32_t method) {
  switch (method) {
    case HTTP_PUT:
      return "PUT";
    case HTTP_GET:
      return "GET";
    case HTTP_POST:
      return "POST";
    case HTTP_HEAD:
      return "HEAD";
    case HTTP_DELETE:
      return "DELETE";
    default:
      return "UNKNOWN";
  }
}

HttpRequest::~HttpRequest() {
  if (headers != nullptr) curl_slist_free_all(headers);
}

void HttpRequest::append_header(const char* line) {
  // On allocation failure libcurl returns null and leaves the old list intact; keep it rather than
  // leaking it, the line is then simply missing.
  curl_slist* grown = curl_slist_append(headers, line);
  if (grown != nullptr) headers = grown;
}

void HttpRequest::add_header(const std::string& name, const std::string& value) {
  std::string line = name;
  if (value.empty()) {
    line += ';';
  } else {
    line += ':';
    line += value;
  }
  append_header(line.c_str());
}

void HttpRequest::add_header_int(const std::string& name, int64_t value) {
  append_header((name + ":" + std::to_string(value)).c_str());
}

void HttpRequest::add_param(const std::string& name, int64_t value) { query[name] = std::to_string(value); }

bool HttpRequest::has_unsafe_header() const {
  for (const curl_slist* item = headers; item != nullptr; item = item->next) {
    if (item->data != nullptr && std::strpbrk(item->data, "\r\n") != nullptr) return true;
  }
  return false;
}

bool HttpRequest::set_endpoint(const std::string& endpoint, const ClientOptions& options, const std::string& bucket) {
  const size_t sep = endpoint.find("://");
  if (sep == std::string::npos) {
    scheme = "http";
    host = endpoint;
  } else {
    scheme = endpoint.substr(0, sep);
    host = endpoint.substr(sep + 3);
  }
  const size_t slash = host.find('/');
  if (slash != std::string::npos) host.resize(slash);
  // A user name or password in the endpoint is never sent: the service authenticates by signature,
  // and the Host header would carry them in the clear.
  const size_t at = host.rfind('@');
  if (at != std::string::npos) host.erase(0, at + 1);

  if (options.bucket_in_host) return true;
  if (!options.auto_virtual_host || bucket.empty()) return false;

  size_t labels = 1;
  for (char c : host) {
    if (c == '.') ++labels;
  }
  const bool in_domain = ends_with(host, kServiceDomain);

  if (bucket == kMockBucket) {
    if (labels == 4 && in_domain) host = host.substr(host.find('.') + 1);
    return false;
  }
  if (!is_dns_compatible_bucket(bucket)) return false;
  if (labels == 3) {
    if (!in_domain) return false;
    host = bucket + "." + host;
    return true;
  }
  if (labels == 4) {
    // The host must name this very bucket: a bare prefix test would send bucket "b" to the host of "b1".
    return in_domain && host.compare(0, bucket.size() + 1, bucket + ".") == 0;
  }
  return false;
}

std::string HttpRequest::build_url() const {
  std::string url = scheme + "://" + host + uri_encode(path, false);
  if (query.empty()) return url;
  char sep = '?';
  for (const auto& entry : query) {
    url += sep;
    sep = '&';
    url += entry.first;
    if (!entry.second.empty()) {
      url += '=';
      url += uri_encode(entry.second, true);
    }
  }
  return url;
}

std::string HttpRequest::method_and_url() const { return std::string(http_method_text(method)) + " " + build_url(); }

void HttpRequest::reset() {
  if (body != nullptr) body->seek(0);
  body = nullptr;
  if (headers != nullptr) curl_slist_free_all(headers);
  headers = nullptr;
  query.clear();
  scheme.clear();
  host.clear();
  path.clear();
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
