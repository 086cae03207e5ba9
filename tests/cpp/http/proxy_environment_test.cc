#include "krosdk/http/proxy_environment.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using halvo::vek::cppsdk::ProxyEnvironment;

// Every variable the rules may read; each stands for a proxy of its own port, so the port a transfer
// goes to tells which variable won.
const std::map<std::string, int> kPorts = {
    {"http_proxy", 8001}, {"HTTP_PROXY", 8002},  {"https_proxy", 8003}, {"HTTPS_PROXY", 8004},
    {"all_proxy", 8005},  {"ALL_PROXY", 8006},   {"ftp_proxy", 8007},   {"FTP_PROXY", 8008},
};
const char* const kNoProxyNames[] = {"no_proxy", "NO_PROXY"};

std::string proxy_of(const std::string& name) { return "http://127.0.0.1:" + std::to_string(kPorts.at(name)); }

struct Case {
  const char* name;
  // Variables set: a proxy variable to its own proxy (or "" for an empty value), no_proxy to its text.
  std::map<std::string, std::string> set;
  // The variable whose proxy each scheme takes, "" for none.
  std::string http;
  std::string https;
  std::string other;
  std::string no_proxy;
};

const std::string kOwn = "<own>";

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"nothing set", {}, "", "", "", ""},
      {"lower-case http", {{"http_proxy", kOwn}}, "http_proxy", "", "", ""},
      {"upper-case HTTP_PROXY is never read", {{"HTTP_PROXY", kOwn}}, "", "", "", ""},
      {"upper-case HTTPS_PROXY is", {{"HTTPS_PROXY", kOwn}}, "", "HTTPS_PROXY", "", ""},
      {"lower case before upper", {{"https_proxy", kOwn}, {"HTTPS_PROXY", kOwn}}, "", "https_proxy", "", ""},
      {"all_proxy for every scheme", {{"all_proxy", kOwn}}, "all_proxy", "all_proxy", "all_proxy", ""},
      {"ALL_PROXY too", {{"ALL_PROXY", kOwn}}, "ALL_PROXY", "ALL_PROXY", "ALL_PROXY", ""},
      {"all_proxy before ALL_PROXY", {{"all_proxy", kOwn}, {"ALL_PROXY", kOwn}}, "all_proxy", "all_proxy",
       "all_proxy", ""},
      {"the scheme's own before all_proxy", {{"http_proxy", kOwn}, {"HTTPS_PROXY", kOwn}, {"all_proxy", kOwn}},
       "http_proxy", "HTTPS_PROXY", "all_proxy", ""},
      {"HTTP_PROXY does not hide all_proxy", {{"HTTP_PROXY", kOwn}, {"ALL_PROXY", kOwn}}, "ALL_PROXY",
       "ALL_PROXY", "ALL_PROXY", ""},
      {"an empty value counts as unset", {{"http_proxy", ""}, {"https_proxy", ""}, {"HTTPS_PROXY", kOwn},
                                          {"all_proxy", ""}, {"ALL_PROXY", kOwn}},
       "ALL_PROXY", "HTTPS_PROXY", "ALL_PROXY", ""},
      {"another scheme's variables stay unread", {{"ftp_proxy", kOwn}, {"FTP_PROXY", kOwn}}, "", "", "", ""},
      {"no_proxy", {{"http_proxy", kOwn}, {"no_proxy", "127.0.0.1"}}, "http_proxy", "", "", "127.0.0.1"},
      {"NO_PROXY", {{"http_proxy", kOwn}, {"NO_PROXY", "*"}}, "http_proxy", "", "", "*"},
      {"no_proxy before NO_PROXY", {{"all_proxy", kOwn}, {"no_proxy", "other.example"}, {"NO_PROXY", "*"}},
       "all_proxy", "all_proxy", "all_proxy", "other.example"},
      {"an empty no_proxy counts as unset", {{"all_proxy", kOwn}, {"no_proxy", ""}, {"NO_PROXY", "127.0.0.1"}},
       "all_proxy", "all_proxy", "all_proxy", "127.0.0.1"},
  };
  return table;
}

bool is_no_proxy_name(const std::string& name) { return name == kNoProxyNames[0] || name == kNoProxyNames[1]; }

std::string value_of(const std::string& name, const std::string& text) {
  return !is_no_proxy_name(name) && text == kOwn ? proxy_of(name) : text;
}

std::string expected_proxy(const std::string& variable) { return variable.empty() ? "" : proxy_of(variable); }

TEST(ProxyEnvironmentTest, ReadByLibcurlsRules) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    const ProxyEnvironment read = ProxyEnvironment::read([&](const char* name) -> const char* {
      asked.push_back(name);
      auto it = c.set.find(name);
      if (it == c.set.end()) return nullptr;
      static std::string value;
      value = value_of(it->first, it->second);
      return value.c_str();
    });
    EXPECT_EQ(read.http, expected_proxy(c.http));
    EXPECT_EQ(read.https, expected_proxy(c.https));
    EXPECT_EQ(read.other, expected_proxy(c.other));
    EXPECT_EQ(read.no_proxy, c.no_proxy);
    for (const char* scheme : {"http", "HTTP"}) EXPECT_EQ(read.for_scheme(scheme), read.http);
    for (const char* scheme : {"https", "Https"}) EXPECT_EQ(read.for_scheme(scheme), read.https);
    EXPECT_EQ(read.for_scheme("ftp"), read.other);
    for (const std::string& name : asked) EXPECT_NE(name, "HTTP_PROXY");
  }
}

// Where libcurl would connect for the URL: the port it opens a socket to, which the callback refuses,
// so nothing leaves the process.
curl_socket_t refuse(void* port, curlsocktype, curl_sockaddr* address) {
  if (address->family == AF_INET) {
    *static_cast<int*>(port) = ntohs(reinterpret_cast<sockaddr_in*>(&address->addr)->sin_port);
  }
  return CURL_SOCKET_BAD;
}

int port_libcurl_opens(const std::string& url, const ProxyEnvironment* given) {
  CURL* handle = curl_easy_init();
  int port = 0;
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, refuse);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &port);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  if (given != nullptr) {
    const std::string scheme = url.substr(0, url.find(':'));
    curl_easy_setopt(handle, CURLOPT_PROXY, given->for_scheme(scheme).c_str());
    curl_easy_setopt(handle, CURLOPT_NOPROXY, given->no_proxy.c_str());
  }
  curl_easy_perform(handle);
  curl_easy_cleanup(handle);
  return port;
}

// The rules above are the installed libcurl's own: with the variables in the environment, libcurl
// left to itself and libcurl given what was read go to the same place, the one the table names.
TEST(ProxyEnvironmentTest, SameChoiceAsLibcurlReadingTheEnvironment) {
  curl_global_init(CURL_GLOBAL_ALL);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : kPorts) unsetenv(entry.first.c_str());
    for (const char* name : kNoProxyNames) unsetenv(name);
    for (const auto& entry : c.set) setenv(entry.first.c_str(), value_of(entry.first, entry.second).c_str(), 1);
    const ProxyEnvironment read = ProxyEnvironment::read();
    for (const auto& scheme : {std::make_pair("http", c.http), std::make_pair("https", c.https)}) {
      SCOPED_TRACE(scheme.first);
      const std::string url = std::string(scheme.first) + "://127.0.0.1:9/b/k";
      const bool exempt = c.no_proxy == "*" || c.no_proxy == "127.0.0.1";
      const int expected = scheme.second.empty() || exempt ? 9 : kPorts.at(scheme.second);
      EXPECT_EQ(port_libcurl_opens(url, nullptr), expected);
      EXPECT_EQ(port_libcurl_opens(url, &read), expected);
    }
  }
  for (const auto& entry : kPorts) unsetenv(entry.first.c_str());
  for (const char* name : kNoProxyNames) unsetenv(name);
}

}  // namespace
