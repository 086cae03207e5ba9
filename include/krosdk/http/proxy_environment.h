// The proxies that libcurl would take from the environment, read once. Without CURLOPT_PROXY and
// CURLOPT_NOPROXY libcurl reads the proxy variables again on every transfer, with getenv, on whatever
// thread runs it; a thread that calls setenv meanwhile may move the array being walked. So a client
// reads them when it is made and hands the outcome to libcurl on every transfer. A plain value,
// copied freely.
#pragma once

#include <functional>
#include <string>

namespace halvo {
namespace vek {
namespace cppsdk {

struct ProxyEnvironment {
  // libcurl's rules: for a URL of scheme S (lower case), the first of S_proxy, the upper-case
  // S_PROXY (never HTTP_PROXY, which CGI scripts get from a request's Proxy header), all_proxy and
  // ALL_PROXY that is set and not empty; hosts exempt from it in no_proxy, else NO_PROXY. "" means
  // none.
  std::string http;
  std::string https;
  // all_proxy or ALL_PROXY alone, for any other scheme.
  std::string other;
  std::string no_proxy;

  // The proxy for a URL of the scheme, in any case; "" for none.
  const std::string& for_scheme(const std::string& scheme) const;

  // From `lookup`, which gives a variable's value or null when it is unset.
  static ProxyEnvironment read(const std::function<const char*(const char* name)>& lookup);
  // From the process's environment, with getenv: call it where no other thread may change it.
  static ProxyEnvironment read();
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
