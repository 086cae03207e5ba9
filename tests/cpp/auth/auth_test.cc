#include "krosdk/auth/auth.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "krosdk/auth/digest.h"
#include "krosdk/http/http_request.h"
#include "krosdk/util/log.h"
#include "krosdk/util/utils.h"
#include "test_support.h"

using vek_test::LogCapture;
using namespace halvo::vek::cppsdk;

namespace {

// 2023-11-14T22:13:20Z
const int64_t kFixedTime = 1700000000;

std::vector<std::string> header_lines(const HttpRequest& request) {
  std::vector<std::string> lines;
  for (const curl_slist* item = request.headers; item != nullptr; item = item->next) lines.push_back(item->data);
  return lines;
}

void fill(HttpRequest& request, HttpMethod method, const std::string& host, const std::string& path,
          const std::map<std::string, std::string>& query) {
  request.method = method;
  request.host = host;
  request.path = path;
  request.query = query;
}

// The two HMAC steps of the scheme, spelled out independently of the signer.
std::string expected_signature(const std::string& secret, const std::string& prefix, const std::string& canonical) {
  return hmac_sha256_hex(hmac_sha256_hex(secret, prefix), canonical);
}


TEST(CanonicalRequestTest, LinesAndEncoding) {
  struct Case {
    const char* name;
    int32_t method;
    std::string host;
    std::string path;
    std::map<std::string, std::string> query;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"get without query", HTTP_GET, "h1", "/b/k", {}, "GET\n/b/k\n\nhost:h1"},
      {"blank in path, port in host", HTTP_HEAD, "h:8080", "/b/k 1", {}, "HEAD\n/b/k%201\n\nhost:h%3A8080"},
      {"query in name order", HTTP_PUT, "h", "/b/k", {{"uploadId", "ab"}, {"partNumber", "1"}},
       "PUT\n/b/k\npartNumber=1&uploadId=ab\nhost:h"},
      {"empty value keeps the equals sign", HTTP_POST, "h", "/b", {{"uploads", ""}}, "POST\n/b\nuploads=\nhost:h"},
      // Whole entries compare, and '-' sorts before '='.
      {"entry order", HTTP_GET, "h", "/", {{"a", "1"}, {"a-b", "2"}}, "GET\n/\na-b=2&a=1\nhost:h"},
      {"names and values trimmed", HTTP_GET, "h", "/", {{" \tx\n", " v w\r\n"}}, "GET\n/\nx=v%20w\nhost:h"},
      {"slash encoded in query, kept in path", HTTP_DELETE, "h", "/b/d/e", {{"p/q", "a/b"}},
       "DELETE\n/b/d/e\np%2Fq=a%2Fb\nhost:h"},
      {"unknown method", 9, "", "", {}, "UNKNOWN\n\n\nhost:"},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    fill(request, static_cast<HttpMethod>(c.method), c.host, c.path, c.query);
    EXPECT_EQ(canonical_request(request, "", false), c.expected) << c.name;
    // Presign without a token changes nothing.
    EXPECT_EQ(canonical_request(request, "", true), c.expected) << c.name;
  }
}

TEST(CanonicalRequestTest, EqualEntriesCollapse) {
  // " a" and "a" are different names that trim to the same entry.
  EXPECT_EQ(canonical_query({{" a", "1"}, {"a", "1"}, {"b", "2"}}), "a=1&b=2");
  EXPECT_EQ(canonical_query({}), "");
}

TEST(DefaultSignerTest, GoldenSignatureAtFixedTime) {
  DefaultSigner signer(1200, Credential{"AKIDEXAMPLE", "secret/Key+1", ""});
  HttpRequest request;
  fill(request, HTTP_PUT, "b1.cn-default.vekstore.example", "/b1/dir/k 1", {{"partNumber", "3"}, {"uploadId", "a/b"}});

  const std::string auth = signer.generate_auth_string_at(request, 1200, false, kFixedTime);

  // Computed once outside the SDK (Python's hmac module) from the scheme's definition.
  EXPECT_EQ(auth,
            "kro-auth-v1/AKIDEXAMPLE/2023-11-14T22:13:20Z/1200/host/"
            "2e34668cc4f4b2ae1142a8357b98cf69a449def2354121b114ffd9630fa93f0a");
  const std::string prefix = "kro-auth-v1/AKIDEXAMPLE/2023-11-14T22:13:20Z/1200";
  const std::string canonical = "PUT\n/b1/dir/k%201\npartNumber=3&uploadId=a%2Fb\nhost:b1.cn-default.vekstore.example";
  EXPECT_EQ(auth, prefix + "/host/" + expected_signature("secret/Key+1", prefix, canonical));
  // Without a token nothing is added to the request.
  EXPECT_TRUE(header_lines(request).empty());
  EXPECT_EQ(request.query.size(), 2u);
}

TEST(DefaultSignerTest, TokenModes) {
  const std::string token = "tok/en+1";
  DefaultSigner signer(1200, Credential{"ak", "sk", token});
  const std::string prefix = "kro-auth-v1/ak/2023-11-14T22:13:20Z/60";

  // Header mode: the token is a signed header line and is sent as a header.
  {
    HttpRequest request;
    fill(request, HTTP_GET, "h", "/b/k", {});
    const std::string auth = signer.generate_auth_string_at(request, 60, false, kFixedTime);
    const std::string canonical = "GET\n/b/k\n\nhost:h\nx-kro-security-token:tok%2Fen%2B1";
    EXPECT_EQ(canonical_request(request, token, false), canonical);
    EXPECT_EQ(auth, prefix + "/host;x-kro-security-token/" + expected_signature("sk", prefix, canonical));
    EXPECT_EQ(header_lines(request), std::vector<std::string>{"x-kro-security-token:tok/en+1"});
    EXPECT_TRUE(request.query.empty());
  }
  // Presign mode: the token travels, signed, in the query; no header.
  {
    HttpRequest request;
    fill(request, HTTP_GET, "h", "/b/k", {{"x-kro-security-token", "old"}, {"z", "1"}});
    const std::string auth = signer.generate_auth_string_at(request, 60, true, kFixedTime);
    const std::string canonical = "GET\n/b/k\nx-kro-security-token=tok%2Fen%2B1&z=1\nhost:h";
    EXPECT_EQ(auth, prefix + "/host/" + expected_signature("sk", prefix, canonical));
    EXPECT_EQ(request.query.at("x-kro-security-token"), token);
    EXPECT_TRUE(header_lines(request).empty());
  }
}

TEST(DefaultSignerTest, ExpirationWrittenInDecimal) {
  DefaultSigner signer(1200, Credential{"ak", "sk", ""});
  for (int32_t expiration : {0, -5, 604800}) {
    HttpRequest request;
    fill(request, HTTP_GET, "h", "/", {});
    const std::string auth = signer.generate_auth_string_at(request, expiration, true, kFixedTime);
    const std::string prefix = "kro-auth-v1/ak/2023-11-14T22:13:20Z/" + std::to_string(expiration);
    EXPECT_EQ(auth, prefix + "/host/" + expected_signature("sk", prefix, "GET\n/\n\nhost:h")) << expiration;
  }
}

// A thread keeps the signing key of the signer and second it signed for last: other signers (another
// secret, possibly at the same address) and other seconds never get it.
TEST(DefaultSignerTest, SigningKeyKeptPerSignerAndSecond) {
  const std::string canonical = "GET\n/b/k\n\nhost:h";
  auto prefix_at = [](int64_t t) { return "kro-auth-v1/ak/" + format_iso8601_time(t) + "/60"; };
  auto sign_at = [](DefaultSigner& signer, int64_t t) {
    HttpRequest request;
    fill(request, HTTP_GET, "h", "/b/k", {});
    return signer.generate_auth_string_at(request, 60, false, t);
  };
  auto expected = [&](const std::string& secret, int64_t t) {
    return prefix_at(t) + "/host/" + expected_signature(secret, prefix_at(t), canonical);
  };
  DefaultSigner first(1200, Credential{"ak", "sk-1", ""});
  DefaultSigner second(1200, Credential{"ak", "sk-2", ""});
  for (int64_t t : {kFixedTime, kFixedTime, kFixedTime + 1, kFixedTime}) {
    EXPECT_EQ(sign_at(first, t), expected("sk-1", t)) << t;
    EXPECT_EQ(sign_at(second, t), expected("sk-2", t)) << t;
    EXPECT_EQ(sign_at(second, t), expected("sk-2", t)) << t;
    EXPECT_EQ(sign_at(first, t), expected("sk-1", t)) << t;
  }
  for (int i = 0; i < 3; ++i) {
    auto made = std::make_unique<DefaultSigner>(1200, Credential{"ak", "sk-" + std::to_string(10 + i), ""});
    EXPECT_EQ(sign_at(*made, kFixedTime), expected("sk-" + std::to_string(10 + i), kFixedTime)) << i;
  }
}

TEST(DefaultSignerTest, SignAddsTokenThenAuthorizationWithOwnExpiration) {
  DefaultSigner signer(1200, Credential{"ak", "sk", "tk"});
  EXPECT_EQ(signer.get_access_key_id(), "ak");
  EXPECT_EQ(signer.get_secret_access_key(), "sk");
  HttpRequest request;
  fill(request, HTTP_HEAD, "h", "/b/k", {});
  request.add_header("Host", "h");
  const int64_t before = now_s();
  signer.sign(request);
  const int64_t after = now_s();

  const std::vector<std::string> lines = header_lines(request);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Host:h");
  EXPECT_EQ(lines[1], "x-kro-security-token:tk");
  const std::string auth_prefix = "Authorization:kro-auth-v1/ak/";
  ASSERT_EQ(lines[2].compare(0, auth_prefix.size(), auth_prefix), 0) << lines[2];

  // The time is read from the clock: recompute the whole text from the time it names.
  const std::string timestamp = lines[2].substr(auth_prefix.size(), 20);
  const int64_t signed_at = parse_iso8601_time(timestamp);
  EXPECT_GE(signed_at, before);
  EXPECT_LE(signed_at, after);
  const std::string prefix = "kro-auth-v1/ak/" + timestamp + "/1200";
  const std::string canonical = "HEAD\n/b/k\n\nhost:h\nx-kro-security-token:tk";
  const std::string signature = expected_signature("sk", prefix, canonical);
  EXPECT_EQ(lines[2], "Authorization:" + prefix + "/host;x-kro-security-token/" + signature);
  EXPECT_EQ(signature.size(), 64u);
  EXPECT_EQ(signature.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(DefaultSignerTest, DebugTraceNeverShowsTheToken) {
  const std::string token = "SeCrEtToKeN";
  DefaultSigner signer(1200, Credential{"ak", "sk", token});
  {
    LogCapture capture(LOG_DEBUG);
    HttpRequest request;
    fill(request, HTTP_GET, "h", "/b/k", {{"a", "1"}});
    signer.generate_auth_string_at(request, 1200, false, kFixedTime);
    const std::string log = capture.text();
    EXPECT_NE(log.find("./auth/auth:"), std::string::npos) << log;
    EXPECT_NE(log.find("canonical request: [GET\n/b/k\na=1\nhost:h\nx-kro-security-token:]"), std::string::npos)
        << log;
    EXPECT_EQ(log.find(token), std::string::npos) << log;
  }
  {
    LogCapture capture(LOG_DEBUG);
    HttpRequest request;
    fill(request, HTTP_GET, "h", "/b/k", {{"z", "1"}});
    signer.generate_auth_string_at(request, 1200, true, kFixedTime);
    const std::string log = capture.text();
    EXPECT_NE(log.find("canonical request: [GET\n/b/k\nx-kro-security-token=&z=1\nhost:h]"), std::string::npos)
        << log;
    EXPECT_EQ(log.find(token), std::string::npos) << log;
  }
  {
    // Below DEBUG nothing is traced.
    LogCapture capture(LOG_DEBUG);
    sdk_log_level.store(LOG_INFO);
    HttpRequest request;
    fill(request, HTTP_GET, "h", "/", {});
    signer.generate_auth_string_at(request, 1200, false, kFixedTime);
    EXPECT_EQ(capture.text(), "");
  }
}

}  // namespace
