// ClientImpl::send_request against the local stand-in service: signature, error mapping, retries,
// endpoint switch, time-outs, refused connections and broken answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "krosdk/http/http_request.h"
#include "krosdk/model/json_response.h"
#include "krosdk/model/kro_request.h"
#include "krosdk/model/kro_response.h"
#include "krosdk/util/file_output_stream.h"
#include "krosdk/util/log.h"
#include "krosdk/util/memory_input_stream.h"
#include "krosdk/util/return_code.h"
#include "krosdk/util/string_output_stream.h"
#include "krosdk/vek/client_impl.h"
#include "krosdk/vek/request_context.h"
#include "krosdk/vek/request/list_objects_request.h"
#include "krosdk/vek/request/list_objects_response.h"
#include "stand_in_fixture.h"
#include "test_support.h"

using namespace halvo::vek::cppsdk;
using vek_test::StandIn;

namespace {

const char* const kBucket = vek_test::kStandInBucket;

// Sends the SDK log to a file in its own temporary directory at warning level, so tests can count
// lines. The destructor restores stderr and the log level that was saved.
class LogCapture {
 public:
  LogCapture() : saved_level(sdk_log_level.load()) {
    open_log_file(dir.file("sdk.log"));
    set_log_level(LOG_WARN);
  }
  ~LogCapture() {
    FILE* own = sdk_log_stream.load();
    // The log is pointed back at stderr before the file is closed, so no later log write can reach
    // a closed FILE.
    set_log_file(stderr);
    if (own != stderr) fclose(own);
    set_log_level(saved_level);
  }
  std::string text() const { return vek_test::read_file(dir.file("sdk.log")); }
  size_t count(const std::string& needle) const {
    const std::string all = text();
    size_t n = 0;
    // The search restarts one character past each match, so overlapping matches count. For
    // example, needle "aa" in "aaa" gives 2.
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  vek_test::TempDir dir;
  int32_t saved_level;
};

// Minimal operations until the real ones exist: a get into the response's sink, a put of a stream.
class TestGetRequest : public ObjectRequest {
 public:
  TestGetRequest(const std::string& bucket, const std::string& key) : ObjectRequest(bucket, key) {}
  // Sets only the method. Path, signing and the common headers come from send_request. The body
  // goes to whatever sink the response's raw_response has.
  int fill_request(HttpRequest& request, bool) override {
    request.method = HTTP_GET;
    return 0;
  }
};

class TestPutRequest : public ObjectRequest {
 public:
  TestPutRequest(const std::string& key, InputStream* stream) : ObjectRequest(kBucket, key), stream(stream) {}
  // The stream is not owned and is attached again on every fill. The upload test shows each
  // attempt sends it whole.
  int fill_request(HttpRequest& request, bool) override {
    request.method = HTTP_PUT;
    request.body = stream;
    return 0;
  }
  InputStream* stream;
};

class TestCopyRequest : public ObjectRequest {
 public:
  TestCopyRequest(const std::string& source, const std::string& key) : ObjectRequest(kBucket, key), source(source) {}
  int fill_request(HttpRequest& request, bool) override {
    request.method = HTTP_PUT;
    // The copy source is "/" + bucket + "/" + source, for example "/<bucket>/src" for source
    // "src".
    request.add_header("x-kro-copy-source", "/" + bucket + "/" + source);
    return 0;
  }
  std::string source;
};

class TestStringResponse : public KroResponse {
 public:
  // Every body byte of the answer goes through sink into data. data is declared before sink, so
  // its address is taken after it is constructed.
  TestStringResponse() { raw_response.body = &sink; }
  std::string data;
  StringOutputStream sink{&data};
};

class TestJsonResponse : public JsonResponse {
 public:
  int deserialize(const Json::Value& root) override {
    // Reads only the "name" member of the parsed JSON, and always reports success. Parse failures
    // therefore come from JsonResponse itself, not from this method.
    name = root["name"].asString();
    return 0;
  }
  std::string name;
};

// A port with a socket bound to it that never listens: connecting is refused, and nothing else can
// take the port while the test runs.
class ClosedPort {
 public:
  ClosedPort() {
    // Binding to port 0 lets the kernel pick a free loopback port, and getsockname reads back
    // which one. Without listen(), connects to it are refused.
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~ClosedPort() { close(fd); }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port); }

  int fd = -1;
  int port = 0;
};

class SendRequestTest : public vek_test::StandInTest {
 protected:
  static Credential credential() { return Credential{service->access_key(), service->secret_key(), ""}; }
  static ClientOptions options() {
    ClientOptions o;
    o.endpoint = service->endpoint();
    // A 20-second limit keeps slow machines from timing out the ordinary tests. The time-out test
    // lowers it on purpose.
    o.timeout_s = 20;
    return o;
  }
  static Json::Value records() { return service->requests(); }
  static void fault(const std::string& json) { ASSERT_GE(service->add_fault(json), 0) << json; }
  // Every record carries the request's id, and there are as many as expected.
  static void expect_attempts(const KroRequest& request, Json::ArrayIndex attempts) {
    const Json::Value all = records();
    ASSERT_EQ(all.size(), attempts);
    for (const Json::Value& record : all) {
      EXPECT_EQ(StandIn::record_header(record, "x-kro-request-id"), request.request_id);
    }
  }
};

TEST_F(SendRequestTest, SignedRequestIsAcceptedWithItsCommonHeaders) {
  ASSERT_TRUE(service->put_raw(kBucket, "dir/a b.txt", "hello world"));
  ClientImpl impl(credential(), options());
  TestGetRequest request(kBucket, "dir/a b.txt");
  TestStringResponse response;

  ASSERT_EQ(impl.send_request(request, &response), 0) << response.error().code << " " << response.error().message;
  EXPECT_EQ(response.data, "hello world");
  EXPECT_EQ(response.status, 0);
  EXPECT_FALSE(response.is_fail());
  EXPECT_EQ(response.request_id, request.request_id);  // echoed by the service
  EXPECT_FALSE(response.debug_id.empty());

  // Exactly one record shows the signed request went through on its first attempt, with no retry.
  const Json::Value all = records();
  ASSERT_EQ(all.size(), 1u);
  const Json::Value& record = all[0];
  EXPECT_EQ(record["auth"].asString(), "header");
  EXPECT_EQ(record["status"].asInt(), 200);
  EXPECT_EQ(record["bucket"].asString(), kBucket);
  EXPECT_EQ(record["key"].asString(), "dir/a b.txt");
  EXPECT_EQ(record["style"].asString(), "path");
  EXPECT_EQ(StandIn::record_header(record, "User-Agent"), impl.get_options().user_agent);
  EXPECT_EQ(StandIn::record_header(record, "Host"), service->host());
  // The SDK's headers arrive in the order they were built.
  std::vector<std::string> ours;
  for (const Json::Value& header : record["headers"]) {
    const std::string name = header[0].asString();
    // rfind(prefix, 0) == 0 is a prefix test. This keeps Host, User-Agent, Authorization and every
    // x-kro- header, and drops the headers added below the SDK.
    if (name == "Host" || name == "User-Agent" || name.rfind("x-kro-", 0) == 0 || name == "Authorization") {
      ours.push_back(name);
    }
  }
  const std::vector<std::string> expected = {"Host", "User-Agent", "x-kro-request-id", "x-kro-date", "Authorization"};
  EXPECT_EQ(ours, expected);
}

TEST_F(SendRequestTest, SecurityTokenIsSignedAndWrongKeysAreRefused) {
  ASSERT_TRUE(service->put_raw(kBucket, "k", "v"));
  // Registers a temporary key pair with a security token at the service, so the signed token
  // header can be checked.
  ASSERT_TRUE(service->control_json("POST", "/credentials",
                                    R"({"access_key": "tmp-ak", "secret_key": "tmp-sk", "security_token": "tok"})")
                  .isObject());
  {
    ClientImpl impl(Credential{"tmp-ak", "tmp-sk", "tok"}, options());
    TestGetRequest request(kBucket, "k");
    TestStringResponse response;
    EXPECT_EQ(impl.send_request(request, &response), 0) << response.error().code;
    EXPECT_EQ(response.data, "v");
  }
  ASSERT_TRUE(service->clear_requests());

  // A wrong secret is a 403, which is retried: every attempt fails the same way.
  ClientOptions o = options();
  // One retry, so the retried 403 gives exactly 2 attempts, both carrying the same request id.
  o.max_retries = 1;
  ClientImpl impl(Credential{service->access_key(), "wrong", ""}, o);
  TestGetRequest request(kBucket, "k");
  TestStringResponse response;
  EXPECT_EQ(impl.send_request(request, &response), 403);
  EXPECT_EQ(response.status, 403);
  EXPECT_EQ(response.error().code, "SignatureDoesNotMatch");
  EXPECT_EQ(response.error().request_id, request.request_id);
  EXPECT_TRUE(response.data.empty());
  expect_attempts(request, 2);
}

// A credential value holding CR or LF would split the line that carries it on the wire: the send is
// refused before any byte goes out, in a single send and in a batch, and the log never shows it.
TEST_F(SendRequestTest, CredentialsWithLineBreaksNeverReachTheWire) {
  struct Case {
    const char* name;
    Credential credential;
    // The header the refusal log line names. The injected text must never appear in the log.
    const char* header;
  };
  const std::vector<Case> cases = {
      {"access key id", Credential{"test-ak\r\nX-Injected: yes", "test-sk", ""}, "Authorization"},
      {"security token", Credential{"test-ak", "test-sk", "tok\r\nX-Injected: yes"}, "x-kro-security-token"},
      {"bare line feed in the token", Credential{"test-ak", "test-sk", "tok\nX-Injected: yes"}, "x-kro-security-token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->clear_requests());
    ClientImpl impl(c.credential, options());
    LogCapture log;
    TestGetRequest request(kBucket, "k");
    TestStringResponse response;
    EXPECT_EQ(impl.send_request(request, &response), RET_ILLEGAL_ARGUMENT);

    // owned is true, so the context deletes the request and the response when the array goes out
    // of scope.
    RequestContext batch[1];
    batch[0].request = new TestGetRequest(kBucket, "k");
    batch[0].response = new TestStringResponse();
    batch[0].owned = true;
    EXPECT_EQ(impl.send_requests(1, batch, 0, nullptr), RET_ILLEGAL_ARGUMENT);

    EXPECT_EQ(records().size(), 0u);
    const std::string text = log.text();
    // Two refusal lines: one from send_request and one from send_requests. Each refuses before
    // connecting, so records() stays empty.
    EXPECT_EQ(log.count(std::string("refused credential header with CR or LF: '") + c.header + "'"), 2u) << text;
    EXPECT_EQ(text.find("X-Injected"), std::string::npos) << text;
  }
}

TEST_F(SendRequestTest, ErrorBodiesAreMappedIntoTheRecord) {
  struct Case {
    std::string fault;
    int result;
    std::string code;
    std::string message;
    std::string request_id;  // "*" = the request's own id
    Json::ArrayIndex attempts;
  };
  // Non-string code and message values are turned into text (7 becomes "7", true becomes "true").
  // An empty body gives UnknownError. With no body at all, the service's InjectedFault code is
  // used, and the request id falls back to the request's own.
  const std::vector<Case> cases = {
      {R"({"status": 404, "count": -1, "body": {"code": "NoSuchKey", "message": "gone", "requestId": "rid-1"}})", 404,
       "NoSuchKey", "gone", "rid-1", 1},
      {R"({"status": 409, "count": -1, "body": {"code": 7, "message": true}})", 409, "7", "true", "", 1},
      {R"({"status": 404, "count": -1, "body": ""})", 404, "UnknownError", "", "", 1},
      {R"({"status": 400, "count": -1})", 400, "InjectedFault", "", "*", 1},
      {R"({"status": 501, "count": -1})", 501, "InjectedFault", "", "*", 1},
      // Unreadable error bodies are the SDK's own rejection (1000), which is retried.
      {R"({"status": 503, "count": -1, "body": "<html>busy</html>"})", 1000, "MalformedJson", "", "*", 3},
      {R"({"status": 500, "count": -1, "body": "[1, 2]"})", 1000, "MalformedJson", "", "*", 3},
      // A success body the response class cannot parse: rejected and retried as well.
      {R"({"status": 200, "count": -1, "body": "not json", "headers": {"Content-Type": "application/json"}})", 1000,
       "MalformedJson", "", "*", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_TRUE(service->reset());
    fault(c.fault);
    ClientImpl impl(credential(), options());
    TestGetRequest request(kBucket, "missing");
    TestJsonResponse response;
    EXPECT_EQ(impl.send_request(request, &response), c.result);
    EXPECT_EQ(response.status, c.result);
    ASSERT_TRUE(response.is_fail());
    EXPECT_EQ(response.error().code, c.code);
    if (c.code != "InjectedFault") {
      EXPECT_EQ(response.error().message, c.message);
    }
    EXPECT_EQ(response.error().request_id, c.request_id == "*" ? request.request_id : c.request_id);
    EXPECT_TRUE(response.error().detail.empty());
    // With no max_retries set, the retried MalformedJson cases reach three attempts and the others
    // stop at one.
    expect_attempts(request, c.attempts);
  }
}

// A large error body costs neither the memory of its whole text nor a log line of its size: each
// attempt logs its first 1 KiB, escaped, with the full length.
TEST_F(SendRequestTest, LargeErrorBodiesAreBoundedInMemoryAndLog) {
  // A 4 MiB body of 'A' is big enough that keeping or logging it whole would be plain in the size
  // check at the end.
  const int64_t size = 4 * 1024 * 1024;
  std::string body(static_cast<size_t>(size), 'A');
  body.replace(10, 2, "\\n");  // the fault's JSON turns this into a line feed
  fault(R"({"status": 503, "count": -1, "body": ")" + body + R"("})");
  ClientImpl impl(credential(), options());
  LogCapture log;
  // Raised after the capture sets warning level, so only lines at error level or above reach the
  // file. Retry lines are left out, and the size check counts mostly the malformed-json lines.
  sdk_log_level.store(LOG_ERROR);
  TestGetRequest request(kBucket, "k");
  TestStringResponse response;
  EXPECT_EQ(impl.send_request(request, &response), RET_SERVICE_ERROR);
  EXPECT_EQ(response.error().code, "MalformedJson");
  expect_attempts(request, 3);
  const std::string text = log.text();
  EXPECT_EQ(log.count("malformed json: '"), 3u);
  // The two characters "\\n" become one byte, so the logged length is 4194304 - 1 = 4194303.
  EXPECT_EQ(log.count("... (" + std::to_string(size - 1) + " bytes)"), 3u) << text.substr(0, 2000);
  // The line feed 10 bytes in appears escaped as \n inside the logged 1 KiB prefix.
  EXPECT_NE(text.find("AAAAAAAAAA\\nAAA"), std::string::npos) << text.substr(0, 2000);
  // Three attempts at about 1 KiB of prefix each stay under 3600 bytes. A log holding the whole
  // body would be megabytes.
  EXPECT_LT(text.size(), 3u * 1200u);
}

TEST_F(SendRequestTest, RetryCountsFollowTheStatusAndMaxRetries) {
  struct Case {
    int status;
    int max_retries;
    Json::ArrayIndex attempts;
  };
  // 503, 500, 502, 429 and 403 are retried up to max_retries. 404, 400 and 501 are sent once.
  // max_retries -1 also allows only one attempt.
  const std::vector<Case> cases = {
      {503, 2, 3}, {500, 0, 1}, {502, 1, 2}, {429, 1, 2}, {403, 2, 3},
      {404, 2, 1}, {400, 2, 1}, {501, 2, 1}, {503, -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " with max_retries " + std::to_string(c.max_retries));
    ASSERT_TRUE(service->reset());
    ASSERT_TRUE(service->put_raw(kBucket, "k", "v"));
    fault(R"({"status": )" + std::to_string(c.status) + R"(, "count": -1})");
    LogCapture log;
    ClientOptions o = options();
    o.max_retries = c.max_retries;
    ClientImpl impl(credential(), o);
    TestGetRequest request(kBucket, "k");
    TestStringResponse response;
    EXPECT_EQ(impl.send_request(request, &response), c.status);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.error().code, "InjectedFault");
    expect_attempts(request, c.attempts);
    // One retry line per retry, so attempts - 1 lines.
    EXPECT_EQ(log.count("send_request do retry. last ret status:" + std::to_string(c.status)), c.attempts - 1);
    if (c.attempts == 3) {
      const std::string text = log.text();
      // The count in the retry line goes down: the first retry logs 2 and the second logs 1, so
      // the "2" line comes first.
      const size_t first = text.find(" retry count:2\n");
      const size_t second = text.find(" retry count:1\n");
      EXPECT_NE(first, std::string::npos) << text;
      EXPECT_NE(second, std::string::npos) << text;
      EXPECT_LT(first, second);
    }
  }
}

// The caller's retry check is asked before each retry; once it says no, the failed attempt's outcome
// is the request's.
TEST_F(SendRequestTest, RetryCheckThatSaysNoEndsTheRetries) {
  struct Case {
    int allowed;  // retries the check allows
    Json::ArrayIndex attempts;
  };
  for (const Case& c : {Case{0, 1}, Case{1, 2}, Case{5, 3}}) {
    SCOPED_TRACE("check allows " + std::to_string(c.allowed));
    ASSERT_TRUE(service->reset());
    ASSERT_TRUE(service->put_raw(kBucket, "k", "v"));
    fault(R"({"status": 503, "count": -1})");
    ClientOptions o = options();
    o.max_retries = 2;
    ClientImpl impl(credential(), o);
    TestGetRequest request(kBucket, "k");
    int asked = 0;
    // Counts each call and says yes for the first c.allowed of them. With allowed 1: the first ask
    // allows a retry, the second refuses, so there are 2 attempts and 2 asks.
    request.retry_check = [&] { return asked++ < c.allowed; };
    TestStringResponse response;
    EXPECT_EQ(impl.send_request(request, &response), 503);
    expect_attempts(request, c.attempts);
    // Asked before each retry, and never once the retries are used up.
    EXPECT_EQ(asked, static_cast<int>(std::min<Json::ArrayIndex>(c.attempts, 2)));
  }
}

// The 503 comes only once, with an extra header. The retry's clean answer must replace everything
// the failed attempt left in the response.
TEST_F(SendRequestTest, RetryThatSucceedsLeavesNoTraceOfTheFailure) {
  ASSERT_TRUE(service->put_raw(kBucket, "k", "final"));
  fault(R"({"status": 503, "count": 1, "headers": {"x-kro-request-code-str": "busy"}})");
  ClientImpl impl(credential(), options());
  TestGetRequest request(kBucket, "k");
  TestStringResponse response;
  EXPECT_EQ(impl.send_request(request, &response), 0);
  EXPECT_EQ(response.status, 0);
  EXPECT_FALSE(response.is_fail());
  EXPECT_EQ(response.data, "final");
  // An empty request_code shows the headers of the failed answer were dropped before the retry's
  // answer was read.
  EXPECT_EQ(response.request_code, "");  // the headers are those of the last answer
  EXPECT_EQ(response.request_id, request.request_id);
  expect_attempts(request, 2);

  // The same object sent again keeps its id.
  ASSERT_TRUE(service->clear_requests());
  TestStringResponse again;
  EXPECT_EQ(impl.send_request(request, &again), 0);
  expect_attempts(request, 1);
}

// A retry goes out on a new connection, never on the one that just failed; first attempts keep
// reusing the thread's connections.
TEST_F(SendRequestTest, RetriesGoOutOnFreshConnections) {
  ASSERT_TRUE(service->put_raw(kBucket, "k", "v"));
  ClientImpl impl(credential(), options());
  {
    TestGetRequest warm(kBucket, "k");
    TestStringResponse response;
    ASSERT_EQ(impl.send_request(warm, &response), 0);
  }
  // The first two GETs get 503 and the third succeeds. That gives records: warm-up, two failed
  // attempts, the successful retry, then the later request, five in all.
  fault(R"({"method": "GET", "status": 503, "count": 2})");
  TestGetRequest request(kBucket, "k");
  TestStringResponse response;
  ASSERT_EQ(impl.send_request(request, &response), 0);
  EXPECT_EQ(response.data, "v");
  {
    TestGetRequest after(kBucket, "k");
    TestStringResponse again;
    ASSERT_EQ(impl.send_request(after, &again), 0);
  }
  const Json::Value all = records();
  ASSERT_EQ(all.size(), 5u);
  std::vector<int> ports;
  for (const Json::Value& record : all) ports.push_back(record["peer_port"].asInt());
  EXPECT_EQ(ports[1], ports[0]) << "a first attempt reuses the connection";
  // Each retry arrives from a different client port than the attempt before it. The successful
  // retry's port also differs from the first failed attempt's.
  EXPECT_NE(ports[2], ports[1]);
  EXPECT_NE(ports[3], ports[2]);
  EXPECT_NE(ports[3], ports[1]);
  // The next request's first attempt may reuse any connection still open, so any earlier port is
  // accepted.
  EXPECT_TRUE(ports[4] == ports[3] || ports[4] == ports[1] || ports[4] == ports[2]) << "first attempt, reused";

  // In a batch too: the retry of an item is not sent on the connection of its failed attempt.
  ASSERT_TRUE(service->clear_requests());
  fault(R"({"method": "GET", "status": 503, "count": 1})");
  RequestContext batch[1];
  batch[0].request = new TestGetRequest(kBucket, "k");
  batch[0].response = new TestStringResponse();
  batch[0].owned = true;
  ASSERT_EQ(impl.send_requests(1, batch, 0, nullptr), 0);
  EXPECT_FALSE(batch[0].response->is_fail());
  const Json::Value items = records();
  ASSERT_EQ(items.size(), 2u);
  // Two records for the one batch item: the failed attempt and its retry, from different client
  // ports.
  EXPECT_NE(items[1]["peer_port"].asInt(), items[0]["peer_port"].asInt());
}

TEST_F(SendRequestTest, CopyFailuresAreRetriedOnlyForInternalError) {
  struct Case {
    std::string fault;
    int result;
    Json::ArrayIndex attempts;
    size_t retry_lines;
  };
  // A copy that fails with 500 is retried only for InternalError, and without a "do retry" log
  // line. SlowDown with 500 is sent once. A 503 is retried the ordinary way, with its log line.
  const std::vector<Case> cases = {
      {R"({"method": "PUT", "status": 500, "code": "InternalError", "count": 1})", 0, 2, 0},
      // Spent retries end the copy without the endpoint switch.
      {R"({"method": "PUT", "status": 500, "code": "InternalError", "count": -1})", 500, 3, 0},
      {R"({"method": "PUT", "status": 500, "code": "SlowDown", "count": -1})", 500, 1, 0},
      {R"({"method": "PUT", "status": 503, "count": 1})", 0, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_TRUE(service->reset());
    ASSERT_TRUE(service->put_raw(kBucket, "src", "copied"));
    fault(c.fault);
    LogCapture log;
    ClientOptions o = options();
    o.switch_endpoint_on_failure = true;
    // The backup points at the same service under another host name, so any switch would show up
    // in the Host headers checked below.
    o.backup_endpoint = "http://localhost:" + std::to_string(service->port());
    ClientImpl impl(credential(), o);
    TestCopyRequest request("src", "dst");
    KroResponse response;
    EXPECT_EQ(impl.send_request(request, &response), c.result);
    EXPECT_EQ(response.status, c.result);
    expect_attempts(request, c.attempts);
    for (const Json::Value& record : records()) {
      EXPECT_EQ(StandIn::record_header(record, "Host"), service->host());
    }
    EXPECT_EQ(log.count("send_request do retry."), c.retry_lines);
    EXPECT_EQ(log.count("switch endpoint"), 0u);
    std::string stored;
    // get_raw must find the destination exactly when the copy returned 0.
    EXPECT_EQ(service->get_raw(kBucket, "dst", &stored), c.result == 0);
    if (c.result == 0) {
      EXPECT_EQ(stored, "copied");
    }
  }
}

TEST_F(SendRequestTest, UploadBodyIsSentWholeOnEveryAttempt) {
  const std::string data(100000, 'q');
  // The stream is read by the first attempt, which fails with 500. The retry must read it from the
  // start again to send all 100000 bytes.
  MemoryInputStream stream(data.data(), static_cast<int64_t>(data.size()));
  fault(R"({"method": "PUT", "status": 500, "count": 1})");
  ClientImpl impl(credential(), options());
  TestPutRequest request("upload", &stream);
  KroResponse response;
  EXPECT_EQ(impl.send_request(request, &response), 0) << response.error().code;
  const Json::Value all = records();
  ASSERT_EQ(all.size(), 2u);
  for (const Json::Value& record : all) EXPECT_EQ(record["body_size"].asInt64(), 100000);
  std::string stored;
  ASSERT_TRUE(service->get_raw(kBucket, "upload", &stored));
  EXPECT_EQ(stored, data);
}

TEST_F(SendRequestTest, EndpointSwitchMovesToTheBackupEndpoint) {
  const std::string main_host = service->host();
  const std::string backup_host = "localhost:" + std::to_string(service->port());
  fault(R"({"status": 503, "count": -1})");
  LogCapture log;
  ClientOptions o = options();
  o.max_retries = 2;
  o.switch_endpoint_on_failure = true;
  o.backup_endpoint = "http://" + backup_host;
  ClientImpl impl(credential(), o);
  TestGetRequest request(kBucket, "k");
  TestStringResponse response;
  EXPECT_EQ(impl.send_request(request, &response), 503);

  const Json::Value all = records();
  // max_retries 2 gives 3 attempts on the main endpoint, then the switch, then 3 more on the
  // backup: 6 records.
  ASSERT_EQ(all.size(), 6u);
  for (Json::ArrayIndex i = 0; i < all.size(); ++i) {
    EXPECT_EQ(StandIn::record_header(all[i], "Host"), i < 3 ? main_host : backup_host) << i;
    EXPECT_EQ(StandIn::record_header(all[i], "x-kro-request-id"), request.request_id);
  }
  EXPECT_EQ(log.count("send_request do switch endpoint retry. last ret status:503 retry count:0\n"), 1u);
  // Two retry lines per endpoint. The move between endpoints is logged as the switch line, with
  // retry count 0.
  EXPECT_EQ(log.count("send_request do retry. last ret status:503"), 4u);
}

TEST_F(SendRequestTest, EndpointSwitchAfterRefusedConnections) {
  ClosedPort closed;
  ASSERT_TRUE(service->put_raw(kBucket, "k", "backup data"));
  struct Case {
    int max_retries;
    int result;
    Json::ArrayIndex backup_attempts;
  };
  // max_retries -1: one attempt on the main endpoint, the switch line, and none on the backup.
  for (const Case& c : std::vector<Case>{{1, 0, 1}, {-1, 1001, 0}}) {
    SCOPED_TRACE(c.max_retries);
    ASSERT_TRUE(service->clear_requests());
    LogCapture log;
    ClientOptions o = options();
    o.endpoint = closed.endpoint();
    o.max_retries = c.max_retries;
    o.switch_endpoint_on_failure = true;
    o.backup_endpoint = service->endpoint();
    ClientImpl impl(credential(), o);
    TestGetRequest request(kBucket, "k");
    TestStringResponse response;
    EXPECT_EQ(impl.send_request(request, &response), c.result);
    EXPECT_EQ(response.data, c.result == 0 ? "backup data" : "");
    // With max_retries 1, two refused attempts are logged on the main endpoint before the switch.
    // The backup then answers at once, so backup_attempts is 1.
    EXPECT_EQ(log.count("http execute error: (2007)"), c.max_retries < 0 ? 1u : 1u + c.max_retries);
    EXPECT_EQ(log.count("send_request do switch endpoint retry. last ret status:1001 retry count:"), 1u);
    expect_attempts(request, c.backup_attempts);
  }
}

TEST_F(SendRequestTest, RefusedConnectionIsATransferFailure) {
  ClosedPort closed;
  LogCapture log;
  ClientOptions o = options();
  o.endpoint = closed.endpoint();
  o.max_retries = 1;
  ClientImpl impl(credential(), o);
  TestGetRequest request(kBucket, "k");
  TestStringResponse response;
  EXPECT_EQ(impl.send_request(request, &response), RET_CLIENT_ERROR);
  EXPECT_EQ(response.status, RET_CLIENT_ERROR);
  EXPECT_EQ(response.error().code, "HttpExecuteFailure");
  EXPECT_EQ(response.error().message, "");
  // The transfer's own error goes into detail. The message stays empty because no service
  // answered.
  EXPECT_EQ(response.error().detail, error_message(RET_CURL_BASE + CURLE_COULDNT_CONNECT));
  EXPECT_FALSE(response.error().detail.empty());
  EXPECT_EQ(log.count("./vek/client_impl:"), 3u) << log.text();  // two failures, one retry line
  EXPECT_EQ(log.count(std::string("http execute error: (2007)") + error_message(2007) + "\n"), 2u) << log.text();
  EXPECT_EQ(log.count("send_request do retry. last ret status:1001 retry count:1\n"), 1u);
}

TEST_F(SendRequestTest, TimeOuts) {
  ASSERT_TRUE(service->put_raw(kBucket, "k", "late"));
  {
    // The first attempt's own limit: it is held past it, the retry gets the ordinary limit.
    fault(R"({"gate": "first", "gate_timeout_ms": 15000, "count": 1})");
    LogCapture log;
    ClientOptions o = options();
    // The first attempt may wait only 300 ms while the gate holds its answer for 15 s. The retry
    // runs under the 20-second timeout_s, and the gate fault has count 1, so it gets the stored
    // object.
    o.first_attempt_timeout_ms = 300;
    o.timeout_s = 20;
    ClientImpl impl(credential(), o);
    TestGetRequest request(kBucket, "k");
    TestStringResponse response;
    EXPECT_EQ(impl.send_request(request, &response), 0) << response.error().code;
    EXPECT_EQ(response.data, "late");
    EXPECT_EQ(log.count("http execute error: (2028)"), 1u) << log.text();
    // Releases the held answer, so the service is not left waiting out gate_timeout_ms.
    ASSERT_TRUE(service->open_gate("first"));
    expect_attempts(request, 2);
  }
  ASSERT_TRUE(service->reset());
  {
    // Every attempt held past timeout_s.
    fault(R"({"gate": "never", "gate_timeout_ms": 15000, "count": -1})");
    ClientOptions o = options();
    // Both attempts, with max_retries 1, are held longer than 1 s, and the detail is the libcurl
    // time-out.
    o.timeout_s = 1;
    o.max_retries = 1;
    ClientImpl impl(credential(), o);
    TestGetRequest request(kBucket, "k");
    TestStringResponse response;
    EXPECT_EQ(impl.send_request(request, &response), RET_CLIENT_ERROR);
    EXPECT_EQ(response.error().code, "HttpExecuteFailure");
    EXPECT_EQ(response.error().detail, error_message(RET_CURL_BASE + CURLE_OPERATION_TIMEDOUT));
    ASSERT_TRUE(service->open_gate("never"));
    expect_attempts(request, 2);
  }
}

TEST_F(SendRequestTest, RetryStartsFromAnEmptySink) {
  const std::string final_body = "short and complete";
  ASSERT_TRUE(service->put_raw(kBucket, "k", final_body));
  // The first answer is long and breaks off midway; the retry's is the stored, shorter object.
  fault(R"({"status": 200, "body": ")" + std::string(200000, 'L') + R"(", "truncate_body": 150000, "count": 1})");
  ClientImpl impl(credential(), options());
  TestGetRequest request(kBucket, "k");
  TestStringResponse response;
  EXPECT_EQ(impl.send_request(request, &response), 0) << response.error().code;
  EXPECT_EQ(response.data, final_body);
  expect_attempts(request, 2);
}

// A response object sent again parses its new answer from scratch: its first attempt succeeds and
// nothing of the earlier exchange stays in it.
TEST_F(SendRequestTest, AResponseSentAgainTakesItsNewAnswer) {
  ASSERT_TRUE(service->put_raw(kBucket, "k", "object bytes"));
  ClientOptions o = options();
  o.max_retries = 0;
  ClientImpl impl(credential(), o);
  struct Case {
    const char* name;
    std::function<int()> send;
    std::function<std::string()> result;
  };
  TestGetRequest get(kBucket, "k");
  TestStringResponse text;
  ListObjectsRequest list(kBucket);
  ListObjectsResponse page;
  const std::vector<Case> cases = {
      {"get into a string", [&] { return impl.send_request(get, &text); }, [&] { return text.data; }},
      {"listing page", [&] { return impl.send_request(list, &page); },
       [&] { return std::to_string(page.contents.size()) + ":" + page.contents.at(0).key; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each of three sends on the same response must finish in one attempt. A response that carried
    // over earlier state would fail to parse, or would show doubled entries.
    for (int send = 1; send <= 3; ++send) {
      ASSERT_TRUE(service->clear_requests());
      vek_test::LogCapture log(LOG_WARN);
      ASSERT_EQ(c.send(), 0) << "send " << send << ": " << log.text();
      EXPECT_EQ(records().size(), 1u) << "send " << send;
      // The first letter of the case name picks the expected text. "1:k" means a single entry
      // whose key is k.
      EXPECT_EQ(c.result(), std::string(c.name[0] == 'g' ? "object bytes" : "1:k")) << "send " << send;
    }
  }
}

// Nothing of a failed attempt stays in a listing page: neither the entries its body gave before it
// broke nor its truncation.
TEST_F(SendRequestTest, RetriedListPageKeepsNothingOfTheFailedAttempt) {
  // A 200 whose listing claims truncation and a ghost entry, with a second entry whose size "x"
  // does not parse. The response rejects it, so it is retried.
  const std::string broken = R"({"status": 200, "count": 1, "body": "{\"isTruncated\":true,\"nextMarker\":\"ghost\",)"
                             R"(\"contents\":[{\"key\":\"ghost\"},{\"key\":\"b\",\"size\":\"x\"}]}"})";
  struct Case {
    const char* name;
    const char* second;  // the retry's answer
    int expected;
    std::string code;
  };
  // Whichever way the retry fails, the page must show none of the broken first body's entries,
  // truncation flag or marker.
  const std::vector<Case> cases = {
      {"retry answered with an empty page", R"({"status": 200, "body": "", "count": 1})", RET_SERVICE_ERROR,
       "InvalidContent"},
      {"retry refused", R"({"status": 503, "count": 1})", 503, "InjectedFault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->reset());
    fault(broken);
    fault(c.second);
    ClientOptions o = options();
    o.max_retries = 1;
    ClientImpl impl(credential(), o);
    vek_test::LogCapture log(LOG_FATAL);
    ListObjectsRequest request(kBucket);
    ListObjectsResponse response;
    EXPECT_EQ(impl.send_request(request, &response), c.expected);
    EXPECT_EQ(response.error().code, c.code);
    EXPECT_TRUE(response.contents.empty());
    EXPECT_FALSE(response.is_truncated);
    EXPECT_EQ(response.next_marker, "");
    expect_attempts(request, 2);
  }
}

TEST_F(SendRequestTest, RetryRewritesAFileSinkFromItsWindow) {
  vek_test::TempDir dir;
  const std::string path = dir.file("out.bin");
  vek_test::write_file(path, "HEAD");
  const std::string object = "0123456789abcdefghij";
  ASSERT_TRUE(service->put_raw(kBucket, "k", object));
  // The first answer gives 10 of its 25 X bytes and then breaks off.
  fault(R"({"status": 200, "body": "XXXXXXXXXXXXXXXXXXXXXXXXX", "truncate_body": 10, "count": 1})");

  ClientImpl impl(credential(), options());
  TestGetRequest request(kBucket, "k");
  KroResponse response;
  // Given the file that starts with "HEAD", the expected "HEAD" + object shows the sink writes
  // from offset 4. The retry writes its 20 bytes over the 10 X bytes from the same place, and
  // leaves the first 4 bytes alone.
  FileOutputStream sink(path, 4);
  ASSERT_EQ(sink.last_errno(), 0);
  response.raw_response.body = &sink;
  EXPECT_EQ(impl.send_request(request, &response), 0) << response.error().code;
  EXPECT_EQ(vek_test::read_file(path), "HEAD" + object);
  expect_attempts(request, 2);
}

TEST_F(SendRequestTest, BrokenAnswersAreTransferFailures) {
  struct Case {
    std::string fault;
    int max_retries;
    int result;
    Json::ArrayIndex attempts;
  };
  // A reset before the headers is retried and succeeds. A reset after the headers, every time,
  // fails both attempts. A truncated body with no retries fails its only attempt. Each failure
  // comes back as HttpExecuteFailure with a detail.
  const std::vector<Case> cases = {
      {R"({"reset": "before_headers", "count": 1})", 1, 0, 2},
      {R"({"reset": "after_headers", "count": -1})", 1, RET_CLIENT_ERROR, 2},
      {R"({"status": 200, "body": "0123456789", "truncate_body": 4, "count": -1})", 0, RET_CLIENT_ERROR, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_TRUE(service->reset());
    ASSERT_TRUE(service->put_raw(kBucket, "k", "fine"));
    fault(c.fault);
    ClientOptions o = options();
    o.max_retries = c.max_retries;
    ClientImpl impl(credential(), o);
    TestGetRequest request(kBucket, "k");
    TestStringResponse response;
    EXPECT_EQ(impl.send_request(request, &response), c.result);
    if (c.result == 0) {
      EXPECT_EQ(response.data, "fine");
    } else {
      EXPECT_EQ(response.error().code, "HttpExecuteFailure");
      EXPECT_FALSE(response.error().detail.empty());
    }
    expect_attempts(request, c.attempts);
  }
}

// An attempt whose request went out but whose answer never arrived whole, or came as a success the
// response rejected, may have been acted on: the send counts it, over all its attempts, and so it
// counts a send that libcurl made again by itself when the kept connection it used died unanswered.
TEST_F(SendRequestTest, LostAnswersCountTheAttemptsTheServiceMayHaveActedOn) {
  ClosedPort closed;
  struct Case {
    std::string fault;  // "refused": the endpoint refuses connections
    int max_retries;
    int result;
    int32_t lost;
  };
  // lost counts attempts that went out and got no whole answer, or got a success the response
  // rejected. A 503, a 404 or a refused connection is an answer, or never went out, so they count
  // 0.
  const std::vector<Case> cases = {
      // On the kept connection: libcurl itself sends again, on a new one.
      {R"({"reset": "before_headers", "count": 1})", 0, 0, 1},
      {R"({"reset": "after_headers", "count": -1})", 1, RET_CLIENT_ERROR, 2},
      {R"({"truncate_body": 0, "count": 1})", 2, 0, 1},
      {R"({"truncate_body": 4, "count": -1})", 0, RET_CLIENT_ERROR, 1},
      {R"({"status": 200, "body": "not json", "count": 1})", 1, 0, 1},
      {R"({"status": 503, "count": -1})", 2, 503, 0},
      {R"({"status": 404, "count": 1})", 2, 404, 0},
      {"refused", 1, RET_CLIENT_ERROR, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_TRUE(service->reset());
    ASSERT_TRUE(service->put_raw(kBucket, "k", R"({"name": "n"})"));
    ClientOptions o = options();
    o.max_retries = c.max_retries;
    if (c.fault == "refused") o.endpoint = closed.endpoint();
    ClientImpl impl(credential(), o);
    if (c.fault != "refused") {
      // Every case starts on a kept connection.
      TestGetRequest warm(kBucket, "k");
      TestJsonResponse warmed;
      ASSERT_EQ(impl.send_request(warm, &warmed), 0);
      EXPECT_EQ(warmed.lost_answers, 0);
      fault(c.fault);
    }
    TestGetRequest request(kBucket, "k");
    TestJsonResponse response;
    // A count left from an earlier send of the same response is not carried over.
    response.lost_answers = 7;
    EXPECT_EQ(impl.send_request(request, &response), c.result);
    EXPECT_EQ(response.lost_answers, c.lost);
    if (c.result == 0) {
      EXPECT_EQ(response.name, "n");
    }
  }
}

// A redirect's answer is an answer: only a hop that lost its own counts.
TEST_F(SendRequestTest, LostAnswersAcrossFollowedRedirects) {
  const std::string moved = R"({"status": 302, "headers": {"Location": "/test-bucket/k"}, "body": "moved"})";
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    int max_redirects;
    bool warm;  // the request starts on a kept connection
    bool stored;
    int32_t lost;
  };
  // A 302 is an answer and does not count. A hop that is cut counts 1, as does a hop that libcurl
  // itself sends again on a kept connection. Running out of redirects loses nothing.
  const std::vector<Case> cases = {
      {"followed", {moved}, 3, false, true, 0},
      {"last hop cut", {moved, R"({"reset": "after_headers", "count": -1})"}, 3, false, false, 1},
      {"last hop sent again by libcurl", {moved, R"({"reset": "before_headers"})"}, 3, true, true, 1},
      {"too many redirects",
       {R"({"status": 302, "count": -1, "headers": {"Location": "/test-bucket/k"}, "body": "moved"})"}, 1, false, false,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->reset());
    ASSERT_TRUE(service->put_raw(kBucket, "k", R"({"name": "n"})"));
    ClientOptions o = options();
    o.max_retries = 0;
    o.max_redirects = c.max_redirects;
    ClientImpl impl(credential(), o);
    if (c.warm) {
      TestGetRequest warm(kBucket, "k");
      TestJsonResponse warmed;
      ASSERT_EQ(impl.send_request(warm, &warmed), 0);
    }
    for (const std::string& f : c.faults) fault(f);
    TestGetRequest request(kBucket, "k");
    TestJsonResponse response;
    const int ret = impl.send_request(request, &response);
    EXPECT_EQ(ret == 0, c.stored) << ret;
    EXPECT_EQ(response.lost_answers, c.lost);
  }
}

TEST_F(SendRequestTest, UnfollowedRedirectIsAFailureWithItsStatus) {
  ASSERT_TRUE(service->put_raw(kBucket, "k", "target"));
  fault(R"({"status": 302, "count": -1, "headers": {"Location": "/test-bucket/k"}, "body": "moved"})");
  // With max_redirects left at 0, the 302 is not followed. It is returned as the status on the
  // first attempt, without a retry.
  ClientImpl impl(credential(), options());  // max_redirects 0
  TestGetRequest request(kBucket, "k");
  TestStringResponse response;
  EXPECT_EQ(impl.send_request(request, &response), 302);
  EXPECT_EQ(response.status, 302);
  EXPECT_TRUE(response.is_fail());
  EXPECT_TRUE(response.data.empty());  // the redirect page never reaches the caller's sink
  expect_attempts(request, 1);
}

TEST_F(SendRequestTest, UnsafeHeaderIsRefusedWithoutTransfer) {
  ClientImpl impl(credential(), options());
  TestGetRequest request(kBucket, "k");
  request.set_header("x-kro-meta-note", "a\r\nx-kro-evil: 1");
  TestStringResponse response;
  // Refused before any transfer. The response is left untouched, neither marked failed nor given a
  // status, and nothing reaches the service.
  EXPECT_EQ(impl.send_request(request, &response), RET_ILLEGAL_ARGUMENT);
  EXPECT_FALSE(response.is_fail());
  EXPECT_EQ(records().size(), 0u);
}

TEST_F(SendRequestTest, CanceledRequestFailsEveryAttempt) {
  ClientOptions o = options();
  o.enable_cancel = true;
  o.max_retries = 1;
  ClientImpl impl(credential(), o);
  TestGetRequest request(kBucket, "k");
  request.cancelable = true;
  // Canceled before the send starts. The cancel path ends the transfer through libcurl's abort, so
  // at most one record can show up.
  request.canceled.store(true);
  TestStringResponse response;
  EXPECT_EQ(impl.send_request(request, &response), RET_CLIENT_ERROR);
  EXPECT_EQ(response.error().code, "HttpExecuteFailure");
  EXPECT_EQ(response.error().detail, error_message(RET_CURL_BASE + CURLE_ABORTED_BY_CALLBACK));
  // A canceled request is not attempted again.
  EXPECT_LE(records().size(), 1u);
}

// The check runs on the sending thread while the service says nothing, and its true ends the
// transfer long before the held answer would come.
TEST_F(SendRequestTest, CancelCheckAbortsATransferTheServiceHolds) {
  ASSERT_TRUE(service->put_raw(kBucket, "k", "held"));
  fault(R"({"method": "GET", "path": "/k$", "gate": "never", "gate_timeout_ms": 10000})");
  ClientOptions o = options();
  o.enable_cancel = true;
  ClientImpl impl(credential(), o);
  TestGetRequest request(kBucket, "k");
  request.cancelable = true;
  const std::thread::id sender = std::this_thread::get_id();
  int calls = 0;
  bool other_thread = false;  // or with bytes the service never sent
  // Returns true on the third call. It also records whether any call came from another thread, or
  // reported received bytes while the service sent none.
  request.cancel_check = [&](int64_t received, int64_t) {
    if (std::this_thread::get_id() != sender || received != 0) other_thread = true;
    return ++calls >= 3;
  };
  TestStringResponse response;
  EXPECT_EQ(impl.send_request(request, &response), RET_CLIENT_ERROR);
  EXPECT_EQ(response.error().detail, error_message(RET_CURL_BASE + CURLE_ABORTED_BY_CALLBACK));
  EXPECT_GE(calls, 3);
  EXPECT_FALSE(other_thread);
  EXPECT_TRUE(response.data.empty());
  // Releases the held answer, so the service does not wait out the 10-second gate after the
  // aborted transfer.
  ASSERT_TRUE(service->open_gate("never"));
}

// A transfer its caller's check ended is not retried, though its failure is of a retried kind.
TEST_F(SendRequestTest, TransferEndedByTheCancelCheckIsNotRetried) {
  ASSERT_TRUE(service->put_raw(kBucket, "k", "held"));
  fault(R"({"method": "GET", "path": "/k$", "gate": "never", "gate_timeout_ms": 10000, "count": -1})");
  ClientOptions o = options();
  o.enable_cancel = true;
  o.max_retries = 3;
  ClientImpl impl(credential(), o);
  TestGetRequest request(kBucket, "k");
  request.cancelable = true;
  // True once an attempt has been under way for a while, so that every attempt reaches the service.
  bool next_attempt = true;
  std::chrono::steady_clock::time_point began;
  // The first call of an attempt records its start time. Calls return false until 300 ms have
  // passed, then true, which aborts the attempt. Returning true also makes the next call start a
  // new timing.
  request.cancel_check = [&](int64_t, int64_t) {
    const auto now = std::chrono::steady_clock::now();
    if (next_attempt) began = now;
    next_attempt = now - began >= std::chrono::milliseconds(300);
    return next_attempt;
  };
  TestStringResponse response;
  EXPECT_EQ(impl.send_request(request, &response), RET_CLIENT_ERROR);
  EXPECT_EQ(response.error().detail, error_message(RET_CURL_BASE + CURLE_ABORTED_BY_CALLBACK));
  // Gives any retry that went out time to reach the service's records before the count of one
  // attempt is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  expect_attempts(request, 1);
  ASSERT_TRUE(service->open_gate("never"));
}

TEST_F(SendRequestTest, PooledHandlesServeConcurrentSenders) {
  ASSERT_TRUE(service->put_raw(kBucket, "k", "shared"));
  ClientOptions o = options();
  o.use_curl_pool = true;
  ClientImpl impl(credential(), o);
  const int threads = 4;
  const int sends = 5;
  // Each thread writes only its own slot, so the counts need no lock.
  std::vector<int> failures(threads, 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < sends; ++i) {
        TestGetRequest request(kBucket, "k");
        TestStringResponse response;
        if (impl.send_request(request, &response) != 0 || response.data != "shared") ++failures[t];
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[t], 0) << t;
  // 4 threads × 5 sends give 20 records, one per send, so no send needed a retry.
  EXPECT_EQ(records().size(), static_cast<Json::ArrayIndex>(threads * sends));
}

}  // namespace
