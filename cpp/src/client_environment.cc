#include "client_environment.h"

#include <cstdlib>

#include "krosdk/http/unix_curl_global.h"
#include "krosdk/util/log.h"

namespace vek_connector {

namespace sdk = halvo::vek::cppsdk;

namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

ClientEnvironment ClientEnvironment::read() {
  sdk::CurlGlobal::initialize();
  sdk::log_learn_zone();
  ClientEnvironment environment;
  environment.home = variable("HOME");
  environment.access_key_id = variable("KRO_ACCESS_KEY_ID").value_or("");
  environment.secret_access_key = variable("KRO_SECRET_ACCESS_KEY").value_or("");
  environment.proxies = sdk::ProxyEnvironment::read();
  return environment;
}

}  // namespace vek_connector
