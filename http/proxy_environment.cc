/*
 * Reads proxy settings through a name lookup, by default the process environment, into one value
 * that holds an http proxy, an https proxy, a fallback for other schemes and the no_proxy list.
 * Each scheme's proxy is its own variable if set, else all_proxy. Lower-case names win over
 * upper-case. for_scheme then picks the stored entry for a scheme.
 */
#include "krosdk/http/proxy_environment.h"

#include <cctype>
#include <cstdlib>

namespace halvo {
namespace vek {
namespace cppsdk {

namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

using Lookup = std::function<const char*(const char*)>;

// As libcurl reads a variable: an empty value counts as unset.
bool take(const Lookup& lookup, const std::string& name, std::string* out) {
  const char* value = lookup(name.c_str());
  if (value == nullptr || *value == '\0') return false;
  *out = value;
  return true;
}

std::string all_proxy(const Lookup& lookup) {
  std::string value;
  if (!take(lookup, "all_proxy", &value)) take(lookup, "ALL_PROXY", &value);
  return value;
}

std::string scheme_proxy(const Lookup& lookup, const std::string& scheme) {
  const std::string name = scheme + "_proxy";
  std::string value;
  if (take(lookup, name, &value)) return value;
  // For "http" only lower-case http_proxy counts. For "https", https_proxy wins, then HTTPS_PROXY,
  // then all_proxy and ALL_PROXY; an unset https_proxy with HTTPS_PROXY=x gives x.
  if (scheme != "http" && take(lookup, upper(name), &value)) return value;
  return all_proxy(lookup);
}

}  // namespace

const std::string& ProxyEnvironment::for_scheme(const std::string& scheme) const {
  // Case is ignored, so "HTTPS" gives https, and any other scheme, such as "ftp", gives the
  // all_proxy value.
  const std::string folded = lower(scheme);
  if (folded == "http") return http;
  if (folded == "https") return https;
  return other;
}

ProxyEnvironment ProxyEnvironment::read(const Lookup& lookup) {
  ProxyEnvironment proxies;
  proxies.http = scheme_proxy(lookup, "http");
  proxies.https = scheme_proxy(lookup, "https");
  proxies.other = all_proxy(lookup);
  if (!take(lookup, "no_proxy", &proxies.no_proxy)) take(lookup, "NO_PROXY", &proxies.no_proxy);
  return proxies;
}

ProxyEnvironment ProxyEnvironment::read() {
  // getenv gives null for an unset variable, which take reads as unset.
  return read([](const char* name) -> const char* { return std::getenv(name); });
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
