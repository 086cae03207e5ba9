// The Client facade: constructors, the key check of get_object, the Content-MD5 option of put and
// upload part, the put of a string, the delete by key, and cancel.
#include "krosdk/vek/client.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "client_test_fixture.h"
#include "krosdk/auth/auth.h"
#include "krosdk/http/http_request.h"
#include "krosdk/util/memory_input_stream.h"
#include "krosdk/util/return_code.h"
#include "krosdk/vek/client_impl.h"
#include "krosdk/vek/request/get_object_request.h"
#include "krosdk/vek/request/get_object_response.h"
#include "krosdk/vek/request/init_multi_upload_request.h"
#include "krosdk/vek/request/init_multi_upload_response.h"
#include "krosdk/vek/request/put_object_request.h"
#include "krosdk/vek/request/put_object_response.h"
#include "krosdk/vek/request/upload_part_request.h"
#include "krosdk/vek/request/upload_part_response.h"

using namespace halvo::vek::cppsdk;

namespace vek_test {
namespace {

using ClientTest = ClientServiceTest;

TEST(ClientConstructionTest, KeysAloneGoToTheDefaultHostOverHttpWithDefaultOptions) {
  Client client("ak-only", "sk-only");
  ASSERT_NE(client.get_impl(), nullptr);
  const ClientOptions& got = client.get_impl()->get_options();
  const ClientOptions defaults;
  EXPECT_EQ(got.endpoint, kDefaultEndpointHost);
  // The endpoint is stored as a bare host with no scheme, so the scheme of an outgoing request is
  // chosen when the request is built rather than taken from the stored endpoint.
  EXPECT_EQ(got.endpoint.find("://"), std::string::npos);
  // Everything else stays at its default (the core fills in the default agent).
  EXPECT_FALSE(got.user_agent.empty());
  EXPECT_EQ(got.sign_expiration_s, defaults.sign_expiration_s);
  EXPECT_EQ(got.timeout_s, defaults.timeout_s);
  EXPECT_EQ(got.connect_timeout_ms, defaults.connect_timeout_ms);
  EXPECT_EQ(got.max_retries, defaults.max_retries);
  EXPECT_EQ(got.max_parallel, defaults.max_parallel);
  EXPECT_EQ(got.multipart_part_size, defaults.multipart_part_size);
  EXPECT_EQ(got.calc_content_md5, defaults.calc_content_md5);
  EXPECT_EQ(got.bucket_in_host, defaults.bucket_in_host);
  EXPECT_EQ(got.auto_virtual_host, defaults.auto_virtual_host);
  EXPECT_EQ(got.verify_ssl, defaults.verify_ssl);
  EXPECT_EQ(got.use_curl_pool, defaults.use_curl_pool);
  EXPECT_EQ(got.max_redirects, defaults.max_redirects);
  EXPECT_EQ(got.proxy_host, defaults.proxy_host);
  EXPECT_EQ(got.enable_cancel, defaults.enable_cancel);
  EXPECT_EQ(got.switch_endpoint_on_failure, defaults.switch_endpoint_on_failure);
  EXPECT_EQ(got.backup_endpoint, defaults.backup_endpoint);
  // With default options the test expects no curl pool to be created.
  EXPECT_EQ(client.get_impl()->get_curl_pool(), nullptr);
  // The two keys passed to this constructor reach the signer unchanged.
  EXPECT_EQ(client.get_impl()->get_signer()->get_access_key_id(), "ak-only");
  EXPECT_EQ(client.get_impl()->get_signer()->get_secret_access_key(), "sk-only");

  // The request that would go out: plain HTTP to the default host (with the bucket in front of it).
  GetObjectRequest request("bucket-x", "k");
  HttpRequest http_request;
  // A return of 0 means the request was built; nothing is sent.
  ASSERT_EQ(client.get_impl()->build_http_request(request, http_request, false), 0);
  EXPECT_EQ(http_request.scheme, "http");
  const std::string host = kDefaultEndpointHost;
  // Guards the suffix check below: if the host were shorter, the unsigned subtraction would wrap
  // around and substr would throw std::out_of_range.
  ASSERT_GE(http_request.host.size(), host.size());
  // Only the end of the host is compared, because a bucket name may come in front of the default
  // host.
  EXPECT_EQ(http_request.host.substr(http_request.host.size() - host.size()), host);
  // rfind with position 0 matches only at the start, so this checks that the full URL begins with
  // plain http.
  EXPECT_EQ(http_request.build_url().rfind("http://", 0), 0u);
}

TEST_F(ClientTest, ConstructorsHandTheCredentialToTheSigner) {
  Json::Value credential;
  credential["access_key"] = "tok-ak";
  credential["secret_key"] = "tok-sk";
  credential["security_token"] = "tok-1";
  // Registers a key pair that needs a security token; a null reply means the control call failed,
  // so the cases below would test nothing.
  ASSERT_FALSE(service->control_json("POST", "/credentials", Json::FastWriter().write(credential)).isNull());

  struct Case {
    const char* name;
    std::unique_ptr<Client> client;
    int expected;
    const char* token_sent;
  };
  std::vector<Case> cases;
  {
    // The caller's records may go away once the client is made.
    ClientOptions o = options();
    o.max_retries = 0;  // a 403 would be tried again
    Credential with_token{"tok-ak", "tok-sk", "tok-1"};
    cases.push_back({"credential with token", std::make_unique<Client>(with_token, o), 0, "tok-1"});
    // The registered keys are refused when the token is missing, so the send result is the
    // service's 403.
    cases.push_back({"keys without the token", std::make_unique<Client>("tok-ak", "tok-sk", o), 403, ""});
    cases.push_back({"wrong secret", std::make_unique<Client>(service->access_key(), "nope", o), 403, ""});
    // The service's own keys need no token, so the request succeeds with an empty token header.
    cases.push_back({"stand-in keys", std::make_unique<Client>(service->access_key(), service->secret_key(), o), 0, ""});
  }
  // The clients were built inside the block above, so they run here after the options and
  // credential used to make them have gone out of scope.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->clear_requests());
    EXPECT_EQ(c.client->put_object(kBucket, "k", "v"), c.expected);
    const Json::Value all = records();
    // Each case sends exactly one request, which shows the 403 cases were not retried.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(header(all[0], "x-kro-security-token"), c.token_sent);
  }
}

TEST_F(ClientTest, PutOfAStringSendsItsBytesWithTheirChecksums) {
  struct Case {
    const char* name;
    std::string data;
    bool md5_option;
    std::string crc32;
  };
  // Both empty-body cases expect a CRC32 of "0"; the binary case works out its value with the same
  // helper it checks against.
  const std::vector<Case> cases = {
      {"empty", "", false, "0"},
      {"empty with md5", "", true, "0"},
      {"digits", "123456789", false, "3421780262"},
      {"digits with md5", "123456789", true, "3421780262"},
      {"binary", pattern(70000), true, crc32_text(pattern(70000))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting the service for each case leaves exactly one record and one stored object for that
    // case.
    ASSERT_TRUE(service->reset());
    ClientOptions o = options();
    o.calc_content_md5 = c.md5_option;
    auto client = make_client(o);
    std::string data = c.data;
    ASSERT_EQ(client->put_object(kBucket, "obj", data), 0);
    data.assign("changed");  // the request holds its own copy; nothing refers to the caller's string

    const Json::Value all = records();
    ASSERT_EQ(all.size(), 1u);
    const Json::Value& record = all[0];
    EXPECT_EQ(record["method"].asString(), "PUT");
    EXPECT_EQ(record["key"].asString(), "obj");
    EXPECT_TRUE(record["error"].isNull());
    // The recorded size, body and Content-Length must all equal the caller's bytes, including zero
    // for the empty cases.
    EXPECT_EQ(record["body_size"].asUInt64(), c.data.size());
    EXPECT_EQ(StandIn::record_body(record), c.data);
    EXPECT_EQ(header(record, "Content-Length"), std::to_string(c.data.size()));
    EXPECT_EQ(header(record, "x-kro-content-crc32"), c.crc32);
    // A string put sends CRC32 only, never CRC32C.
    EXPECT_FALSE(has_header(record, "x-kro-content-crc32c"));
    // The MD5 header appears exactly when the client option is on, whatever the data.
    EXPECT_EQ(has_header(record, "Content-MD5"), c.md5_option);
    if (c.md5_option) {
      EXPECT_EQ(header(record, "Content-MD5"), md5_base64(c.data));
    }
    EXPECT_FALSE(has_header(record, "x-kro-traffic-limit"));
    EXPECT_FALSE(has_header(record, "x-kro-tagging"));
    EXPECT_FALSE(has_header(record, "x-kro-acl"));

    // Starting from "x" lets the empty-data case show that get_raw really replaced the value with
    // an empty object.
    std::string stored = "x";
    ASSERT_TRUE(service->get_raw(kBucket, "obj", &stored));
    EXPECT_EQ(stored, c.data);
  }
}

TEST_F(ClientTest, PutOfAStringReturnsTheSendResult) {
  auto client = make_client();
  // The missing bucket gives the service's 404 as the return value.
  EXPECT_EQ(client->put_object("no-such-bucket", "k", "v"), 404);
  // The injected fault makes the service answer the next PUT with 400 "Refused", and the client
  // returns that status.
  fault(R"({"method": "PUT", "status": 400, "code": "Refused"})");
  EXPECT_EQ(client->put_object(kBucket, "k", "v"), 400);
  // Two calls give two records, so neither failed put was sent a second time.
  EXPECT_EQ(records().size(), 2u);
}

TEST_F(ClientTest, DeleteByKeyReturnsTheSendResult) {
  auto client = make_client();
  ASSERT_TRUE(service->put_raw(kBucket, "dir/gone", "x"));
  EXPECT_EQ(client->delete_object(kBucket, "dir/gone"), 0);
  std::string data;
  // The first delete removed the stored object.
  EXPECT_FALSE(service->get_raw(kBucket, "dir/gone", &data));
  // A missing key is the service's 404, passed on unchanged.
  EXPECT_EQ(client->delete_object(kBucket, "dir/gone"), 404);
  const Json::Value all = records();
  ASSERT_EQ(all.size(), 2u);
  for (const Json::Value& record : all) {
    EXPECT_EQ(record["method"].asString(), "DELETE");
    EXPECT_EQ(record["key"].asString(), "dir/gone");
    // A delete by key sends no recursive or token header and no query string.
    EXPECT_FALSE(has_header(record, "x-kro-delete-recursive"));
    EXPECT_FALSE(has_header(record, "x-kro-delete-token"));
    EXPECT_EQ(record["raw_query"].asString(), "");
  }
  EXPECT_EQ(all[1]["error"].asString(), "NoSuchKey");
}

TEST_F(ClientTest, GetObjectRefusesKeysOfSlashesOnlyAndSendsTheRest) {
  auto client = make_client();
  // Each of these keys is empty or made only of slashes.
  for (const std::string key : {"", "/", "///"}) {
    SCOPED_TRACE("key '" + key + "'");
    GetObjectRequest request(kBucket, key);
    // Setting a range would normally change the response's range fields, so expected_range_start
    // staying at -1 shows the response was never filled.
    request.range_start = 0;
    request.range_end = 9;
    std::string body = "untouched";
    GetObjectResponse response(&body);
    // The key is refused before any send, so the caller's body, status and error state stay as
    // they were.
    EXPECT_EQ(client->get_object(request, &response), RET_ILLEGAL_ARGUMENT);
    EXPECT_EQ(response.status, 0);
    EXPECT_FALSE(response.is_fail());
    EXPECT_EQ(body, "untouched");
    EXPECT_EQ(response.expected_range_start, -1);  // the response is not touched at all
  }
  // None of the refused keys produced a request.
  EXPECT_EQ(records().size(), 0u);

  // Every key with at least one character that is not a slash is sent, and its slashes are kept.
  for (const std::string key : {"a/", "/a", "a", "//a//"}) {
    SCOPED_TRACE("key '" + key + "'");
    ASSERT_TRUE(service->clear_requests());
    ASSERT_TRUE(service->put_raw(kBucket, key, "bytes of " + key));
    GetObjectRequest request(kBucket, key);
    std::string body;
    GetObjectResponse response(&body);
    EXPECT_EQ(client->get_object(request, &response), 0) << response.error().code;
    EXPECT_EQ(body, "bytes of " + key);
    const Json::Value all = records();
    ASSERT_EQ(all.size(), 1u);
    // The service sees the key exactly as given, with leading, trailing and doubled slashes
    // intact.
    EXPECT_EQ(all[0]["key"].asString(), key);
  }
}

TEST_F(ClientTest, ContentMd5FollowsTheClientOptionNotTheCaller) {
  const std::string data = pattern(1000, 7);
  for (bool option : {false, true}) {
    for (bool caller : {false, true}) {
      SCOPED_TRACE(std::string("option ") + (option ? "on" : "off") + ", caller " + (caller ? "on" : "off"));
      ASSERT_TRUE(service->reset());
      ClientOptions o = options();
      o.calc_content_md5 = option;
      auto client = make_client(o);

      // The init request is record 0; it carries no body, so the MD5 loop below starts at record
      // 1.
      InitMultiUploadRequest init(kBucket, "mp");
      InitMultiUploadResponse init_response;
      ASSERT_EQ(client->init_multipart_upload(init, &init_response), 0);
      for (int32_t number : {1, 2}) {
        UploadPartRequest part(kBucket, "mp", init_response.upload_id, number);
        part.set_stream(new MemoryInputStream(data.data(), static_cast<int64_t>(data.size())), true);
        // The caller's choice is set here, and the client replaces it.
        part.calc_md5 = caller;
        UploadPartResponse part_response;
        ASSERT_EQ(client->upload_part(part, &part_response), 0) << part_response.error().code;
        // After the call, the request's calc_md5 holds the client option, not the caller's value.
        EXPECT_EQ(part.calc_md5, option);
      }

      PutObjectRequest put(kBucket, "single");
      put.set_stream(new MemoryInputStream(data.data(), static_cast<int64_t>(data.size())), true);
      put.calc_md5 = caller;
      put.calc_crc32 = false;  // the other checksum choices stay as the caller set them
      put.calc_crc32c = true;
      PutObjectResponse put_response;
      ASSERT_EQ(client->put_object(put, &put_response), 0) << put_response.error().code;
      // The client overwrites the MD5 choice only; the two CRC choices keep the caller's values,
      // as the next two checks show.
      EXPECT_EQ(put.calc_md5, option);
      EXPECT_FALSE(put.calc_crc32);
      EXPECT_TRUE(put.calc_crc32c);

      const Json::Value all = records();
      // The four records are the init, two parts and the single put.
      ASSERT_EQ(all.size(), 4u);
      // Each request that carries data has an MD5 header exactly when the client option is on, and
      // its value is the base64 MD5 of the same 1000 bytes.
      for (Json::ArrayIndex i = 1; i < all.size(); ++i) {
        EXPECT_EQ(has_header(all[i], "Content-MD5"), option) << i;
        if (option) {
          EXPECT_EQ(header(all[i], "Content-MD5"), md5_base64(data));
        }
      }
      // Part 1 carries a CRC32 header. The put has none because its calc_crc32 was cleared, and it
      // sends a CRC32C header instead.
      EXPECT_TRUE(has_header(all[1], "x-kro-content-crc32"));
      EXPECT_FALSE(has_header(all[3], "x-kro-content-crc32"));
      EXPECT_EQ(header(all[3], "x-kro-content-crc32c"), crc32c_text(data));
    }
  }
}

TEST_F(ClientTest, CancelSetsTheFlagForTheLifeOfTheRequest) {
  ASSERT_TRUE(service->put_raw(kBucket, "k", "value"));

  // Not being sent: the flag is set at once, and a later send neither minds nor resets it.
  {
    auto client = make_client();
    GetObjectRequest request(kBucket, "k");
    // This request is not in flight, so cancel only sets its flag.
    client->cancel(request);
    EXPECT_TRUE(request.canceled.load());
    std::string body;
    GetObjectResponse response(&body);
    // With the default options and request, the set flag does not stop the send, and the object is
    // read in full.
    EXPECT_EQ(client->get_object(request, &response), 0);
    EXPECT_EQ(body, "value");
    EXPECT_TRUE(request.canceled.load());
    client->cancel(request);
    EXPECT_TRUE(request.canceled.load());
  }

  // Being sent, with cancellation enabled: the running transfer is aborted.
  ASSERT_TRUE(service->clear_requests());
  // Every GET whose path ends in /k is held at the "hold" gate, with no limit on the count, so the
  // transfer stays open until the gate is opened.
  fault(R"({"method": "GET", "path": "/k$", "gate": "hold", "count": -1})");
  ClientOptions o = options();
  o.enable_cancel = true;
  // With no retries, the aborted transfer is reported once instead of being sent again.
  o.max_retries = 0;
  auto client = make_client(o);
  GetObjectRequest request(kBucket, "k");
  // Both the client option and the request's own cancelable flag are set for this case.
  request.cancelable = true;
  std::string body;
  GetObjectResponse response(&body);
  // The get blocks at the gate, so it runs on its own thread while this thread cancels it.
  auto sent = std::async(std::launch::async, [&] { return client->get_object(request, &response); });
  // Waiting until the service has recorded the request makes sure cancel hits a transfer that is
  // already running.
  ASSERT_TRUE(wait_for_records(1));
  client->cancel(request);
  // The get returns while the gate is still closed, so it was the cancel that ended the transfer.
  const int result = sent.get();
  // Opening the gate afterwards releases the request the service is still holding.
  EXPECT_TRUE(service->open_gate("hold"));
  // A canceled transfer is reported as a client error with code HttpExecuteFailure, not as an HTTP
  // status.
  EXPECT_EQ(result, RET_CLIENT_ERROR);
  EXPECT_EQ(response.status, RET_CLIENT_ERROR);
  EXPECT_EQ(response.error().code, "HttpExecuteFailure");
  EXPECT_TRUE(request.canceled.load());
  // No bytes were written to the caller's body.
  EXPECT_TRUE(body.empty());
}

}  // namespace
}  // namespace vek_test
