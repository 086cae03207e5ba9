// The launcher of the stand-in service and its control client.
#include "stand_in.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "test_support.h"

namespace vek_test {
namespace {

// Status of an unsigned GET of url; 0 when the transfer failed.
long plain_get(const std::string& url, const std::string& ca_file = "") {
  // Proxies are skipped and the body is thrown away. The lambda returns s * n because curl stops
  // the transfer if a write callback takes fewer bytes. ca_file lets curl trust a self-signed
  // server certificate.
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  long status = 0;
  // status stays 0 when the transfer fails, for example when nothing listens on the port or the
  // certificate check fails.
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  return status;
}

TEST(StandInTest, StartsControlsRecordsAndStops) {
  StandIn service;
  ASSERT_TRUE(service.start());
  EXPECT_EQ(service.endpoint(), "http://127.0.0.1:" + std::to_string(service.port()));

  // The key holds a slash and a space, and the data holds a NUL byte. These check percent-encoding
  // of the key and a byte-exact body transfer.
  ASSERT_TRUE(service.put_raw(kStandInBucket, "dir/a b", std::string("x\0y", 3)));
  std::string data;
  ASSERT_TRUE(service.get_raw(kStandInBucket, "dir/a b", &data));
  EXPECT_EQ(data, std::string("x\0y", 3));
  EXPECT_FALSE(service.get_raw(kStandInBucket, "missing", &data));

  // The fault matches GET requests whose path ends in "/k". The test expects it to answer only the
  // first request with 503; the second reaches normal handling and is refused with 403 because it
  // carries no signature.
  int id = service.add_fault(R"({"method": "GET", "path": "/k$", "status": 503})");
  ASSERT_GT(id, 0);
  EXPECT_EQ(plain_get(service.endpoint() + "/test-bucket/k"), 503);
  EXPECT_EQ(plain_get(service.endpoint() + "/test-bucket/k"), 403);  // unsigned

  // Both requests are logged in order. The faulted one carries the fault's id and the refused one
  // the error name. record_header finds "HOST" although the stored name may differ in case.
  Json::Value records = service.requests();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["fault"].asInt(), id);
  EXPECT_EQ(records[1]["error"].asString(), "AccessDenied");
  EXPECT_EQ(StandIn::record_header(records[0], "HOST"), service.host());
  EXPECT_EQ(StandIn::record_body(records[0]), "");

  // reset clears both the request log and the stored objects.
  ASSERT_TRUE(service.reset());
  EXPECT_EQ(service.requests().size(), 0u);
  EXPECT_FALSE(service.get_raw(kStandInBucket, "dir/a b", &data));

  const std::string endpoint = service.endpoint();
  service.stop();
  EXPECT_FALSE(service.running());
  // After stop nothing listens on the old port, so the transfer fails and plain_get returns 0.
  EXPECT_EQ(plain_get(endpoint + "/__control__/ping"), 0);
}

// Base64 cases cover the empty text, one and two bytes with padding, and three bytes without; a
// body that is not a string decodes to "".
TEST(StandInTest, RecordBodyDecodesBase64) {
  Json::Value record;
  for (const auto& [b64, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"AA==", std::string(1, '\0')}, {"YWJj", "abc"}, {"YWI=", "ab"}}) {
    record["body"] = b64;
    EXPECT_EQ(StandIn::record_body(record), bytes) << b64;
  }
  record["body"] = Json::Value();
  EXPECT_EQ(StandIn::record_body(record), "");
}

TEST(StandInTest, ServesHttpsWithTheGivenCertificate) {
  TempDir dir;
  const std::string cert = dir.file("c.crt"), key = dir.file("c.key");
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                          "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert +
                          " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  StandInOptions options;
  options.tls_cert = cert;
  options.tls_key = key;
  StandIn service(options);
  ASSERT_TRUE(service.start());
  EXPECT_EQ(service.endpoint().rfind("https://", 0), 0u);
  EXPECT_FALSE(service.control_json("GET", "/ping").isNull());
  EXPECT_EQ(plain_get(service.endpoint() + "/__control__/ping", cert), 200);
  // Without the certificate as CA file, curl cannot verify the server, the transfer fails and the
  // result is 0.
  EXPECT_EQ(plain_get(service.endpoint() + "/__control__/ping"), 0);  // unknown certificate
}

}  // namespace
}  // namespace vek_test
