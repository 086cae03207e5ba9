#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krosdk/auth/credential.h"
#include "krosdk/vek/client_options.h"

namespace {

using halvo::vek::cppsdk::ClientOptions;
using halvo::vek::cppsdk::Credential;
using halvo::vek::cppsdk::kDefaultEndpointHost;

// Each field read as text, so one table covers fields of every type.
struct Field {
  const char* name;
  std::string (*get)(const ClientOptions&);
  std::string want;
};

std::string b(bool v) { return v ? "true" : "false"; }

#define VEK_TEXT_FIELD(f, w) {#f, [](const ClientOptions& o) { return o.f; }, w}
#define VEK_INT_FIELD(f, w) {#f, [](const ClientOptions& o) { return std::to_string(o.f); }, std::to_string(w)}
#define VEK_BOOL_FIELD(f, w) {#f, [](const ClientOptions& o) { return b(o.f); }, b(w)}

const std::vector<Field>& default_fields() {
  static const std::vector<Field> fields = {
      VEK_TEXT_FIELD(endpoint, "http://cn-default.vekstore.example"),
      VEK_TEXT_FIELD(user_agent, ""),
      VEK_INT_FIELD(sign_expiration_s, 1200),
      VEK_INT_FIELD(timeout_s, 120),
      VEK_INT_FIELD(first_attempt_timeout_ms, 0),
      VEK_INT_FIELD(connect_timeout_ms, 10000),
      VEK_INT_FIELD(max_retries, 2),
      VEK_INT_FIELD(max_parallel, 10),
      VEK_INT_FIELD(multipart_part_size, 10485760),
      VEK_BOOL_FIELD(calc_content_md5, false),
      VEK_BOOL_FIELD(bucket_in_host, false),
      VEK_BOOL_FIELD(auto_virtual_host, true),
      VEK_BOOL_FIELD(verify_ssl, true),
      VEK_TEXT_FIELD(ca_path, ""),
      VEK_TEXT_FIELD(ca_file, ""),
      VEK_BOOL_FIELD(use_curl_pool, false),
      VEK_INT_FIELD(curl_pool_size, 32),
      VEK_INT_FIELD(max_redirects, 0),
      VEK_TEXT_FIELD(proxy_scheme, "http"),
      VEK_TEXT_FIELD(proxy_host, ""),
      VEK_INT_FIELD(proxy_port, 0),
      VEK_TEXT_FIELD(proxy_user, ""),
      VEK_TEXT_FIELD(proxy_password, ""),
      VEK_BOOL_FIELD(enable_cancel, false),
      VEK_BOOL_FIELD(switch_endpoint_on_failure, false),
      VEK_TEXT_FIELD(backup_endpoint, ""),
      VEK_TEXT_FIELD(interface, ""),
      VEK_INT_FIELD(local_port, 0),
      VEK_INT_FIELD(local_port_range, 0),
      VEK_BOOL_FIELD(reuse_socket, false),
      {"proxy_environment",
       [](const ClientOptions& o) {
         return o.proxy_environment ? o.proxy_environment->http + " " + o.proxy_environment->no_proxy
                                    : std::string("unset");
       },
       "unset"},
      VEK_BOOL_FIELD(learn_log_zone, true),
  };
  return fields;
}

TEST(ClientOptionsTest, Defaults) {
  const ClientOptions options;
  for (const Field& f : default_fields()) {
    EXPECT_EQ(f.get(options), f.want) << f.name;
  }
  EXPECT_EQ(options.endpoint, std::string("http://") + kDefaultEndpointHost);
}

TEST(ClientOptionsTest, CopyTakesEveryField) {
  ClientOptions changed;
  changed.endpoint = "https://other.example";
  changed.user_agent = "agent";
  changed.sign_expiration_s = 1;
  changed.timeout_s = 2;
  changed.first_attempt_timeout_ms = 3;
  changed.connect_timeout_ms = 4;
  changed.max_retries = 5;
  changed.max_parallel = 6;
  changed.multipart_part_size = 7;
  changed.calc_content_md5 = true;
  changed.bucket_in_host = true;
  changed.auto_virtual_host = false;
  changed.verify_ssl = false;
  changed.ca_path = "/ca";
  changed.ca_file = "/ca/file";
  changed.use_curl_pool = true;
  changed.curl_pool_size = 8;
  changed.max_redirects = 9;
  changed.proxy_scheme = "https";
  changed.proxy_host = "proxy";
  changed.proxy_port = 10;
  changed.proxy_user = "user";
  changed.proxy_password = "password";
  changed.enable_cancel = true;
  changed.switch_endpoint_on_failure = true;
  changed.backup_endpoint = "http://backup.example";
  changed.interface = "lo";
  changed.local_port = 11;
  changed.local_port_range = 12;
  changed.reuse_socket = true;
  changed.proxy_environment = halvo::vek::cppsdk::ProxyEnvironment{"http://p:1", "", "", "example.com"};
  changed.learn_log_zone = false;

  const ClientOptions copied(changed);
  ClientOptions assigned;
  assigned = changed;
  for (const Field& f : default_fields()) {
    // Every field was changed above, so a field left at its default was not copied.
    ASSERT_NE(f.get(changed), f.want) << f.name << " is not changed by this test";
    EXPECT_EQ(f.get(copied), f.get(changed)) << f.name;
    EXPECT_EQ(f.get(assigned), f.get(changed)) << f.name;
  }
}

TEST(CredentialTest, Initialisation) {
  struct Case {
    const char* name;
    Credential credential;
    const char* ak;
    const char* sk;
    const char* token;
  };
  const std::vector<Case> cases = {
      {"default", Credential{}, "", "", ""},
      {"no token", Credential{"ak", "sk", ""}, "ak", "sk", ""},
      {"with token", Credential{"ak", "sk", "token"}, "ak", "sk", "token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Credential copy = c.credential;
    for (const Credential* cred : {&c.credential, &copy}) {
      EXPECT_EQ(cred->access_key_id, c.ak);
      EXPECT_EQ(cred->secret_access_key, c.sk);
      EXPECT_EQ(cred->security_token, c.token);
    }
  }
}

}  // namespace
