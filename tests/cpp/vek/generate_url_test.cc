// ClientImpl::generate_url: the presigned URL's form and signature, its acceptance by the stand-in
// service, and the masking of its signature in the transfer layer's log lines.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"
#include "krosdk/auth/auth.h"
#include "krosdk/auth/digest.h"
#include "krosdk/http/http_client.h"
#include "krosdk/http/http_request.h"
#include "krosdk/http/http_response.h"
#include "krosdk/model/kro_request.h"
#include "krosdk/util/log.h"
#include "krosdk/util/return_code.h"
#include "krosdk/util/string_output_stream.h"
#include "krosdk/util/utils.h"
#include "krosdk/vek/client_impl.h"
#include "krosdk/vek/request/get_object_request.h"
#include "stand_in.h"

using vek_test::LogCapture;
using namespace halvo::vek::cppsdk;
using vek_test::StandIn;

namespace {

const char* const kBucket = vek_test::kStandInBucket;

// The signer's DEBUG trace of every signature is only wanted where a test reads it.
class QuietLog : public ::testing::Environment {
 public:
  // Runs once before the first test; the tests that read debug lines construct a LogCapture with
  // LOG_DEBUG.
  void SetUp() override { set_log_level(LOG_WARN); }
};
::testing::Environment* const quiet_log = ::testing::AddGlobalTestEnvironment(new QuietLog);


// fill_request always fails and ignores both of its arguments, so generate_url stops at building
// the request, before any signing happens.
class UnbuildableRequest : public ObjectRequest {
 public:
  UnbuildableRequest() : ObjectRequest("b1", "k") {}
  int fill_request(HttpRequest&, bool) override { return RET_ILLEGAL_ARGUMENT; }
};

// The raw value of query parameter name, or "" when absent.
std::string query_value(const std::string& url, const std::string& name) {
  // The scan starts at '?', and each entry runs from just after a separator to the next '&'. The
  // prefix compared includes '=', so "auth" cannot match "authorization=…". For example,
  // "x?a=1&authorization=q" with the name "authorization" gives "q", still percent-encoded.
  const size_t query = url.find('?');
  if (query == std::string::npos) return "";
  size_t pos = query;
  // After the last entry, end is npos, and that ends the loop.
  while (pos != std::string::npos && pos < url.size()) {
    const size_t start = pos + 1;
    const size_t end = url.find('&', start);
    const std::string entry = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (entry.compare(0, name.size() + 1, name + "=") == 0) return entry.substr(name.size() + 1);
    pos = end;
  }
  return "";
}

// Empty pieces are kept, so "a//b" gives {"a","","b"}, and the result always has at least one
// element; a '/' inside any field of the auth string would change the count the tests check.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t at; (at = text.find(sep, start)) != std::string::npos; start = at + 1) {
    out.push_back(text.substr(start, at - start));
  }
  out.push_back(text.substr(start));
  return out;
}

// Returning size*count tells libcurl that every byte was taken; any other value makes libcurl
// abort the transfer.
size_t append_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A plain libcurl GET, as another program would perform the URL; the HTTP status, 0 on failure.
long fetch(const std::string& url, std::string* body) {
  // No SDK code takes part in this request. status stays 0 when curl_easy_perform fails, for
  // example when the 20 s timeout runs out.
  CURL* handle = curl_easy_init();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, body);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, 20L);
  long status = 0;
  if (curl_easy_perform(handle) == CURLE_OK) curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(handle);
  return status;
}

// Each case rebuilds the canonical text and the signature independently, then compares the whole
// URL, once for a bucket in the host and once for path style.
TEST(GenerateUrlTest, UrlCarriesTheSignatureOfMethodPathQueryAndHost) {
  struct Case {
    std::string endpoint;
    std::string token;
    std::string version_id;
    std::string base;       // scheme, host and encoded path
    std::string host;       // as signed
    std::string path;       // as signed
    std::string canonical_query;
  };
  const std::vector<Case> cases = {
      // Bucket in the host; the range header never reaches the URL.
      {"https://cn-default.vekstore.example", "", "", "https://b1.cn-default.vekstore.example/dir/k%201",
       "b1.cn-default.vekstore.example", "/dir/k%201", ""},
      // Path style; the token and the operation's own query are signed and carried.
      {"http://127.0.0.1:9000", "tok/en", "v/1", "http://127.0.0.1:9000/b1/dir/k%201", "127.0.0.1%3A9000",
       "/b1/dir/k%201", "versionId=v%2F1&x-kro-security-token=tok%2Fen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    ClientOptions o;
    o.endpoint = c.endpoint;
    ClientImpl impl(Credential{"ak", "sk", c.token}, o);
    GetObjectRequest request("b1", "dir/k 1");
    // The range is set only to show that it changes neither the URL nor the signature.
    request.range_start = 0;
    request.range_end = 9;
    request.version_id = c.version_id;
    // before and after bracket the second of signing, so the timestamp inside the URL can be
    // checked without controlling the clock.
    const int64_t before = now_s();
    const std::string url = impl.generate_url(request, 3600);
    const int64_t after = now_s();

    // The decoded value has six '/'-separated fields: the version tag, the access key, the ISO
    // 8601 time, the expiry, the signed header names and the signature.
    const std::string auth = uri_decode(query_value(url, "authorization"));
    const std::vector<std::string> parts = split(auth, '/');
    ASSERT_EQ(parts.size(), 6u) << url;
    EXPECT_EQ(parts[0], "kro-auth-v1");
    EXPECT_EQ(parts[1], "ak");
    const int64_t signed_at = parse_iso8601_time(parts[2]);
    EXPECT_GE(signed_at, before);
    EXPECT_LE(signed_at, after);
    EXPECT_EQ(parts[3], "3600");
    EXPECT_EQ(parts[4], "host");

    // In the path-style case the signed host keeps the port with ':' encoded as %3A, and the query
    // appears in key order with encoded values.
    const std::string canonical = "GET\n" + c.path + "\n" + c.canonical_query + "\nhost:" + c.host;
    // The signature takes two steps: an HMAC of the auth prefix under the secret gives a hex key,
    // and that key signs the canonical text.
    const std::string signing_key = hmac_sha256_hex("sk", "kro-auth-v1/ak/" + parts[2] + "/3600");
    EXPECT_EQ(parts[5], hmac_sha256_hex(signing_key, canonical));

    // The whole URL: the query in key order, values encoded, nothing else.
    std::string expected = c.base + "?authorization=" + uri_encode(auth, true);
    if (!c.version_id.empty()) expected += "&versionId=" + uri_encode(c.version_id, true);
    if (!c.token.empty()) expected += "&x-kro-security-token=" + uri_encode(c.token, true);
    EXPECT_EQ(url, expected);

    // The same text as the signer's own presigned form at that second.
    HttpRequest again;
    // The returned flag says whether the bucket went into the host, and build needs it to choose
    // the path form.
    const bool in_host = again.set_endpoint(o.endpoint, o, "b1");
    ASSERT_EQ(request.build(again, in_host), 0);
    DefaultSigner signer(1200, Credential{"ak", "sk", c.token});
    // Signing again at signed_at with the same credential must reproduce the exact string taken
    // from the URL.
    EXPECT_EQ(signer.generate_auth_string_at(again, 3600, true, signed_at), auth);
  }
}

TEST(GenerateUrlTest, BuildFailureGivesAnEmptyUrlAndOneErrorLine) {
  ClientOptions o;
  o.endpoint = "http://127.0.0.1:9000";
  ClientImpl impl(Credential{"ak", "sk", ""}, o);
  UnbuildableRequest request;
  LogCapture log(LOG_DEBUG);
  EXPECT_EQ(impl.generate_url(request, 60), "");
  // find equals rfind only when the client_impl tag appears at most once; the next two checks then
  // require that one error line to be present.
  EXPECT_EQ(log.text().find("] ./vek/client_impl:"), log.text().rfind("] ./vek/client_impl:")) << log.text();
  EXPECT_NE(log.text().find("[ERROR] "), std::string::npos);
  EXPECT_NE(log.text().find("generate url failed due to build http request failed, ret:1007\n"), std::string::npos)
      << log.text();
}

// This suite has its own service instance, started once for the whole suite; SetUp resets it and
// stores the object again before every test.
class GenerateUrlServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service = new StandIn();
    ASSERT_TRUE(service->start());
  }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(service->reset());
    // The space in the key makes the URL path carry %20, which exercises path encoding on both the
    // signing side and the service side.
    ASSERT_TRUE(service->put_raw(kBucket, "dir/k 1", "presigned body"));
  }
  static ClientOptions options() {
    ClientOptions o;
    o.endpoint = service->endpoint();
    return o;
  }

  static StandIn* service;
};

StandIn* GenerateUrlServiceTest::service = nullptr;

TEST_F(GenerateUrlServiceTest, ServiceAcceptsThePresignedGetUntilItExpires) {
  // Registers a second key pair with a security token, so the "with token" case has a credential
  // the service accepts.
  ASSERT_TRUE(service->control_json("POST", "/credentials",
                                    R"({"access_key": "tmp-ak", "secret_key": "tmp-sk", "security_token": "tok"})")
                  .isObject());
  struct Case {
    std::string name;
    Credential credential;
    int32_t expiration_s;
    bool tamper;
    long status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"plain", Credential{service->access_key(), service->secret_key(), ""}, 600, false, 200, ""},
      {"with token", Credential{"tmp-ak", "tmp-sk", "tok"}, 600, false, 200, ""},
      {"expired", Credential{service->access_key(), service->secret_key(), ""}, -60, false, 403, "RequestExpired"},
      {"tampered", Credential{service->access_key(), service->secret_key(), ""}, 600, true, 403,
       "SignatureDoesNotMatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the log leaves exactly this case's single request in the records checked below.
    ASSERT_TRUE(service->clear_requests());
    ClientImpl impl(c.credential, options());
    GetObjectRequest request(kBucket, "dir/k 1");
    std::string url = impl.generate_url(request, c.expiration_s);
    ASSERT_FALSE(url.empty());
    if (c.tamper) {
      // The signature ends the URL here: its last hex digit.
      url.back() = url.back() == '0' ? '1' : '0';
    }
    std::string body;
    EXPECT_EQ(fetch(url, &body), c.status);
    const Json::Value records = service->requests();
    ASSERT_EQ(records.size(), 1u);
    // A presigned request carries no Authorization header; the service marks such a request with
    // the auth mode "presigned".
    EXPECT_TRUE(StandIn::record_header(records[0], "Authorization").empty());
    if (c.status == 200) {
      EXPECT_EQ(body, "presigned body");
      EXPECT_EQ(records[0]["auth"].asString(), "presigned");
    } else {
      EXPECT_EQ(records[0]["error"].asString(), c.error);
    }
  }
}

TEST_F(GenerateUrlServiceTest, SignatureIsMaskedInTheTransferLog) {
  ClientOptions o = options();
  ClientImpl impl(Credential{service->access_key(), service->secret_key(), ""}, o);
  GetObjectRequest request(kBucket, "dir/k 1");
  LogCapture log(LOG_DEBUG);
  const std::string url = impl.generate_url(request, 600);
  const std::string auth = uri_decode(query_value(url, "authorization"));
  // The signature is the last '/' field; 64 characters is the hex length of an HMAC-SHA256.
  const std::string signature = auth.substr(auth.rfind('/') + 1);
  ASSERT_EQ(signature.size(), 64u);

  // The URL performed through the SDK's own transfer, with the debug trace on.
  HttpRequest http;
  http.scheme = "http";
  http.host = service->host();
  // The path is given unencoded here, while the expected log lines show %20, so the transfer layer
  // encodes it.
  http.path = "/" + std::string(kBucket) + "/dir/k 1";
  http.method = HTTP_GET;
  http.query["authorization"] = auth;
  http.add_header("Host", http.host);
  HttpResponse response;
  std::string body;
  StringOutputStream sink(&body);
  // The sink appends the response body to body, so both must stay alive until execute returns.
  response.body = &sink;
  HttpClient client;
  client.set_options(&o);
  ASSERT_EQ(client.execute(http, response), 0);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(body, "presigned body");

  const std::string text = log.text();
  // The signature must be absent from the whole log; both the request line and the finish line
  // show *** in its place.
  EXPECT_EQ(text.find(signature), std::string::npos) << text;
  EXPECT_NE(text.find("=> Send header, GET /test-bucket/dir/k%201?authorization=*** HTTP/1.1"), std::string::npos)
      << text;
  EXPECT_NE(text.find("request finished, GET " + service->endpoint() + "/test-bucket/dir/k%201?authorization=***"),
            std::string::npos)
      << text;
}

}  // namespace
