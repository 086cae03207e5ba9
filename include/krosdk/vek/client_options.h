// Settings of the SDK client: a plain value record. ClientImpl keeps its own copy, read-only, for its life.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "krosdk/http/proxy_environment.h"

namespace halvo {
namespace vek {
namespace cppsdk {

// Host of the service's default endpoint.
extern const char* const kDefaultEndpointHost;

struct ClientOptions {
  ClientOptions();

  std::string endpoint;
  std::string user_agent;
  int32_t sign_expiration_s = 1200;
  int32_t timeout_s = 120;
  int32_t first_attempt_timeout_ms = 0;
  int32_t connect_timeout_ms = 10000;
  int32_t max_retries = 2;
  int32_t max_parallel = 10;
  int32_t multipart_part_size = 10485760;
  bool calc_content_md5 = false;
  bool bucket_in_host = false;
  bool auto_virtual_host = true;
  bool verify_ssl = true;
  std::string ca_path;
  std::string ca_file;
  bool use_curl_pool = false;
  int32_t curl_pool_size = 32;
  int32_t max_redirects = 0;
  std::string proxy_scheme = "http";
  std::string proxy_host;
  int32_t proxy_port = 0;
  std::string proxy_user;
  std::string proxy_password;
  bool enable_cancel = false;
  bool switch_endpoint_on_failure = false;
  std::string backup_endpoint;
  std::string interface;
  int32_t local_port = 0;
  int32_t local_port_range = 0;
  bool reuse_socket = false;
  // The proxy variables as the caller read them. Unset: the client reads them when it is made. Either
  // way every transfer is given them (under proxy_host, which wins), so libcurl reads no environment
  // then, and later changes of the variables do not apply to the client.
  std::optional<ProxyEnvironment> proxy_environment;
  // Whether making the client learns the log's local zone from TZ (log_learn_zone). Off for a caller
  // that learns it itself, where reading the environment cannot race with a change of it.
  bool learn_log_zone = true;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
