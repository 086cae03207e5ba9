// What a connector client takes from the environment, read in one go before the client is built.
// The binding reads it while it holds the interpreter lock: the client is built without the lock,
// and meanwhile another Python thread may set a variable (os.environ calls setenv), which may move the
// array that a getenv of this thread walks. A plain value.
#pragma once

#include <optional>
#include <string>

#include "krosdk/http/proxy_environment.h"

namespace vek_connector {

struct ClientEnvironment {
  // Unset when the variable is.
  std::optional<std::string> home;
  // Empty when the variable is unset.
  std::string access_key_id;
  std::string secret_access_key;
  halvo::vek::cppsdk::ProxyEnvironment proxies;

  // Reads the variables. First it does what reads the environment once per process (libcurl's and
  // OpenSSL's initialisation, the fork handlers) and learns the log's local zone from TZ, so the
  // client built from the result reads nothing more, nor do its transfers and log lines.
  static ClientEnvironment read();
};

}  // namespace vek_connector
