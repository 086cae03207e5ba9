// ClientImpl::send_requests against the local stand-in service: bounded parallelism, per-item retries
// with one request id per item, mixed outcomes, clean retries, cancellation and build failures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "krosdk/model/kro_request.h"
#include "krosdk/model/kro_response.h"
#include "krosdk/util/log.h"
#include "krosdk/util/memory_input_stream.h"
#include "krosdk/util/return_code.h"
#include "krosdk/vek/client_impl.h"
#include "krosdk/vek/request/get_object_request.h"
#include "krosdk/vek/request/get_object_response.h"
#include "krosdk/vek/request/put_object_request.h"
#include "krosdk/vek/request/put_object_response.h"
#include "krosdk/vek/request_context.h"
#include "stand_in.h"

using vek_test::LogCapture;
using namespace halvo::vek::cppsdk;
using vek_test::StandIn;

namespace {

const char* const kBucket = vek_test::kStandInBucket;


// A request whose build always fails, as an operation's own argument check would.
class UnbuildableRequest : public ObjectRequest {
 public:
  UnbuildableRequest() : ObjectRequest(kBucket, "never") {}
  int fill_request(HttpRequest&, bool) override { return RET_ILLEGAL_ARGUMENT; }
};

// Owning contexts of gets (each into its own text) and puts, in the order added.
class Batch {
 public:
  void get(const std::string& key) {
    texts.push_back(std::make_unique<std::string>());
    contexts.emplace_back(new GetObjectRequest(kBucket, key), new GetObjectResponse(texts.back().get()), true);
  }
  void put(const std::string& key, InputStream* stream) {
    texts.push_back(nullptr);
    auto* request = new PutObjectRequest(kBucket, key);
    request->set_stream(stream, false);
    contexts.emplace_back(request, new PutObjectResponse(), true);
  }
  void add(KroRequest* request, KroResponse* response) {
    texts.push_back(nullptr);
    contexts.emplace_back(request, response, true);
  }
  int send(const ClientImpl& impl, int max_parallel = 0, const std::atomic<bool>* cancel = nullptr) {
    return impl.send_requests(static_cast<int>(contexts.size()), contexts.data(), max_parallel, cancel);
  }
  KroRequest& request(size_t i) { return *contexts[i].request; }
  KroResponse& response(size_t i) { return *contexts[i].response; }
  const std::string& text(size_t i) { return *texts[i]; }
  size_t size() const { return contexts.size(); }

 private:
  // Declared first: the responses that write into them go before them.
  std::vector<std::unique_ptr<std::string>> texts;
  std::vector<RequestContext> contexts;
};

class SendRequestsTest : public ::testing::Test {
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
    ASSERT_TRUE(service->running());
    ASSERT_TRUE(service->reset());
    saved_level = sdk_log_level.load();
    sdk_log_level.store(LOG_ERROR);
  }
  void TearDown() override { sdk_log_level.store(saved_level); }

  static Credential credential() { return Credential{service->access_key(), service->secret_key(), ""}; }
  static ClientOptions options() {
    ClientOptions o;
    o.endpoint = service->endpoint();
    o.timeout_s = 20;
    return o;
  }
  static void fault(const std::string& json) { ASSERT_GE(service->add_fault(json), 0) << json; }
  static Json::Value records() { return service->requests(); }
  // Records by object key.
  static std::map<std::string, std::vector<Json::Value>> records_by_key() {
    std::map<std::string, std::vector<Json::Value>> out;
    for (const Json::Value& record : records()) out[record["key"].asString()].push_back(record);
    return out;
  }
  // Requests the service has received but not answered yet.
  static Json::ArrayIndex unanswered() {
    Json::ArrayIndex n = 0;
    for (const Json::Value& record : records()) n += record["status"].isNull() ? 1 : 0;
    return n;
  }
  // Waits (10 s at most) until the service has recorded n requests.
  static bool wait_for_records(Json::ArrayIndex n) {
    for (int i = 0; i < 1000; ++i) {
      if (records().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Time enough for a transfer that should not start to show up at the service.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

  static StandIn* service;
  int32_t saved_level = 0;
};

StandIn* SendRequestsTest::service = nullptr;

TEST_F(SendRequestsTest, EmptyBatchMalformedInputAndBuildFailures) {
  ClientImpl impl(credential(), options());
  {
    LogCapture log(LOG_ERROR);
    EXPECT_EQ(impl.send_requests(0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(impl.send_requests(-1, nullptr, 0, nullptr), RET_ILLEGAL_ARGUMENT);
    RequestContext half(new GetObjectRequest(kBucket, "k"), nullptr, true);
    EXPECT_EQ(impl.send_requests(1, &half, 0, nullptr), RET_ILLEGAL_ARGUMENT);
    EXPECT_EQ(log.count("[ERROR] "), 2u) << log.text();
    EXPECT_EQ(records().size(), 0u);
  }

  // A build failure, at the start or for an item started later, ends the batch with its code.
  for (size_t failing : {0u, 2u}) {
    SCOPED_TRACE(failing);
    ASSERT_TRUE(service->clear_requests());
    LogCapture log(LOG_ERROR);
    Batch batch;
    for (size_t i = 0; i < 3; ++i) {
      if (i == failing) {
        batch.add(new UnbuildableRequest(), new KroResponse());
      } else {
        batch.get("k" + std::to_string(i));
      }
    }
    EXPECT_EQ(batch.send(impl, 2), RET_ILLEGAL_ARGUMENT);
    EXPECT_EQ(log.count("build http request failed: 1007\n"), 1u) << log.text();
    EXPECT_FALSE(batch.response(failing).is_fail());
  }
}

TEST_F(SendRequestsTest, ParallelismIsBoundedAndAFinishedItemFreesItsPlaceAtOnce) {
  struct Case {
    int max_parallel;  // of the call
    int option;        // ClientOptions::max_parallel
    int n;
    Json::ArrayIndex in_flight;
  };
  const std::vector<Case> cases = {{0, 10, 3, 3}, {0, 0, 12, 10}, {2, 10, 5, 2}, {-1, 4, 6, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE("max_parallel " + std::to_string(c.max_parallel) + ", option " + std::to_string(c.option) +
                 ", n " + std::to_string(c.n));
    ASSERT_TRUE(service->reset());
    for (int i = 0; i < c.n; ++i) {
      const std::string key = "g" + std::to_string(i);
      ASSERT_TRUE(service->put_raw(kBucket, key, "v" + std::to_string(i)));
      fault(R"({"path": "/)" + key + R"($", "gate": ")" + key + R"("})");
    }
    ClientOptions o = options();
    o.max_parallel = c.option;
    ClientImpl impl(credential(), o);
    Batch batch;
    for (int i = 0; i < c.n; ++i) batch.get("g" + std::to_string(i));
    int result = -1;
    std::thread sender([&] { result = batch.send(impl, c.max_parallel); });

    ASSERT_TRUE(wait_for_records(c.in_flight));
    settle();
    EXPECT_EQ(records().size(), c.in_flight);
    EXPECT_EQ(unanswered(), c.in_flight);
    // The first item done: the next element starts, and only it.
    ASSERT_TRUE(service->open_gate("g0"));
    const Json::ArrayIndex next = std::min<Json::ArrayIndex>(c.in_flight + 1, c.n);
    ASSERT_TRUE(wait_for_records(next));
    settle();
    EXPECT_EQ(records().size(), next);
    for (int i = 1; i < c.n; ++i) ASSERT_TRUE(service->open_gate("g" + std::to_string(i)));
    sender.join();

    EXPECT_EQ(result, 0);
    EXPECT_EQ(records().size(), static_cast<Json::ArrayIndex>(c.n));
    for (int i = 0; i < c.n; ++i) {
      EXPECT_FALSE(batch.response(i).is_fail()) << i;
      EXPECT_EQ(batch.text(i), "v" + std::to_string(i));
    }
  }
}

TEST_F(SendRequestsTest, MixedOutcomesAreLeftOnEachResponseWithPerItemRetries) {
  struct Case {
    std::string key;
    std::string fault;  // "" = none
    int32_t status;
    std::string code;  // "" = no error record
    size_t attempts;
  };
  const std::vector<Case> cases = {
      {"ok", "", 0, "", 1},
      {"busy-once", R"("status": 503, "count": 1)", 0, "", 2},
      {"busy", R"("status": 503, "count": -1)", 503, "InjectedFault", 3},
      {"throttled", R"("status": 429, "count": -1)", 429, "InjectedFault", 1},
      {"denied", R"("status": 403, "count": -1)", 403, "InjectedFault", 1},
      {"missing", "", 404, "NoSuchKey", 1},
      {"not-implemented", R"("status": 501, "count": -1)", 501, "InjectedFault", 1},
      {"garbled", R"("status": 500, "body": "<html>busy</html>", "count": -1)", 1000, "MalformedJson", 3},
      // A body that breaks off: a failed transfer (a reset before the headers would make libcurl
      // itself resend on a fresh connection when the first one was reused).
      {"broken", R"("status": 200, "body": "0123456789", "truncate_body": 4, "count": -1)", 1001,
       "HttpExecuteFailure", 3},
  };
  Batch batch;
  for (const Case& c : cases) {
    if (c.key != "missing") {
      ASSERT_TRUE(service->put_raw(kBucket, c.key, "data of " + c.key));
    }
    if (!c.fault.empty()) fault(R"({"path": "/)" + c.key + R"($", )" + c.fault + "}");
    batch.get(c.key);
  }
  ClientOptions o = options();
  o.max_retries = 2;
  ClientImpl impl(credential(), o);
  LogCapture log(LOG_WARN);
  EXPECT_EQ(batch.send(impl, 4), 0);

  const auto by_key = records_by_key();
  std::set<std::string> ids;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.key);
    KroResponse& response = batch.response(i);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.is_fail(), !c.code.empty());
    EXPECT_EQ(response.error().code, c.code);
    EXPECT_TRUE(response.error().detail.empty());
    // Only the broken body's attempts went out without their answer arriving.
    EXPECT_EQ(response.lost_answers, c.key == "broken" ? 3 : 0);
    // A broken body keeps what its last attempt delivered, and only that.
    EXPECT_EQ(batch.text(i), c.status == 0 ? "data of " + c.key : (c.key == "broken" ? "0123" : ""));
    ASSERT_EQ(by_key.count(c.key), 1u);
    const std::vector<Json::Value>& attempts = by_key.at(c.key);
    EXPECT_EQ(attempts.size(), c.attempts);
    const std::string& id = batch.request(i).request_id;
    EXPECT_FALSE(id.empty());
    ids.insert(id);
    for (const Json::Value& record : attempts) EXPECT_EQ(StandIn::record_header(record, "x-kro-request-id"), id);
  }
  EXPECT_EQ(ids.size(), cases.size());  // one id per item, kept over its attempts

  // The retry line shows the count left after the retry.
  EXPECT_EQ(log.count("send_request do retry. last ret status:503 retry count:1\n"), 2u) << log.text();
  EXPECT_EQ(log.count("send_request do retry. last ret status:503 retry count:0\n"), 1u);
  EXPECT_EQ(log.count("send_request do retry. last ret status:1000 retry count:"), 2u);
  EXPECT_EQ(log.count("send_request do retry. last ret status:1001 retry count:"), 2u);
  // A failed transfer's only own line is the transfer layer's.
  EXPECT_EQ(log.count(" failed, code: ("), 3u);
  EXPECT_EQ(log.count("http execute error"), 0u);
}

TEST_F(SendRequestsTest, RetriesResendTheSameBytesIntoAnEmptySink) {
  // The put's body starts inside its stream; every attempt sends (and checksums) the same bytes.
  const std::string source = "HEAD:payload bytes";
  MemoryInputStream stream(source.data(), static_cast<int64_t>(source.size()));
  ASSERT_EQ(stream.seek(5), 5);
  fault(R"({"method": "PUT", "status": 503, "count": 1})");
  // The get's first answer is long and breaks off; the retry's is the shorter stored object.
  ASSERT_TRUE(service->put_raw(kBucket, "short", "short and complete"));
  fault(R"({"method": "GET", "status": 200, "body": ")" + std::string(200000, 'L') +
        R"(", "truncate_body": 150000, "count": 1})");

  Batch batch;
  batch.put("upload", &stream);
  batch.get("short");
  ClientImpl impl(credential(), options());
  EXPECT_EQ(batch.send(impl), 0);
  EXPECT_FALSE(batch.response(0).is_fail()) << batch.response(0).error().code;
  EXPECT_FALSE(batch.response(1).is_fail()) << batch.response(1).error().code;

  std::string stored;
  ASSERT_TRUE(service->get_raw(kBucket, "upload", &stored));
  EXPECT_EQ(stored, "payload bytes");
  const auto by_key = records_by_key();
  ASSERT_EQ(by_key.at("upload").size(), 2u);
  for (const Json::Value& record : by_key.at("upload")) EXPECT_EQ(record["body_size"].asInt64(), 13);
  EXPECT_EQ(by_key.at("short").size(), 2u);
  EXPECT_EQ(batch.text(1), "short and complete");
}

// Responses sent again in a second batch take their new answers on the first attempt.
TEST_F(SendRequestsTest, ResponsesSentAgainTakeTheirNewAnswers) {
  ASSERT_TRUE(service->put_raw(kBucket, "a", "first object"));
  ASSERT_TRUE(service->put_raw(kBucket, "b", "second"));
  ClientOptions o = options();
  o.max_retries = 0;
  ClientImpl impl(credential(), o);
  Batch batch;
  batch.get("a");
  batch.get("b");
  for (int send = 1; send <= 3; ++send) {
    SCOPED_TRACE(send);
    ASSERT_TRUE(service->clear_requests());
    ASSERT_EQ(batch.send(impl), 0);
    for (size_t i = 0; i < batch.size(); ++i) {
      EXPECT_FALSE(batch.response(i).is_fail()) << i << ": " << batch.response(i).error().code;
    }
    EXPECT_EQ(batch.text(0), "first object");
    EXPECT_EQ(batch.text(1), "second");
    EXPECT_EQ(records().size(), 2u);
  }
}

TEST_F(SendRequestsTest, CancelFlagEndsTheBatch) {
  fault(R"({"gate": "hold", "count": -1})");
  ClientImpl impl(credential(), options());
  {
    SCOPED_TRACE("set while transfers run");
    Batch batch;
    for (int i = 0; i < 4; ++i) batch.get("c" + std::to_string(i));
    std::atomic<bool> cancel{false};
    int result = -1;
    std::thread sender([&] { result = batch.send(impl, 2, &cancel); });
    ASSERT_TRUE(wait_for_records(2));
    cancel.store(true);
    sender.join();
    EXPECT_EQ(result, RET_CANCELED);
    settle();
    EXPECT_EQ(records().size(), 2u);  // the elements not yet started never go out
  }
  {
    SCOPED_TRACE("set before the call");
    Batch batch;
    batch.get("c0");
    std::atomic<bool> cancel{true};
    EXPECT_EQ(batch.send(impl, 0, &cancel), RET_CANCELED);
  }
  ASSERT_TRUE(service->open_gate("hold"));
}

TEST_F(SendRequestsTest, ItemWhoseRetryCheckSaysNoIsNotRetried) {
  fault(R"({"method": "GET", "path": "/k0$", "status": 503, "count": -1})");
  fault(R"({"method": "GET", "path": "/k1$", "status": 503, "count": -1})");
  ClientOptions o = options();
  o.max_retries = 2;
  ClientImpl impl(credential(), o);
  Batch batch;
  batch.get("k0");
  batch.get("k1");
  batch.request(0).retry_check = [] { return false; };
  batch.send(impl, 0, nullptr);
  auto by_key = records_by_key();
  EXPECT_EQ(by_key["k0"].size(), 1u);
  EXPECT_EQ(by_key["k1"].size(), 3u);
  EXPECT_EQ(batch.response(0).status, 503);
}

TEST_F(SendRequestsTest, TransferEndedByItsCancelCheckIsNotRetried) {
  fault(R"({"method": "GET", "gate": "never", "gate_timeout_ms": 10000, "count": -1})");
  ClientOptions o = options();
  o.enable_cancel = true;
  o.max_retries = 3;
  ClientImpl impl(credential(), o);
  Batch batch;
  batch.get("k");
  // True once an attempt has been under way for a while, so that every attempt reaches the service.
  bool next_attempt = true;
  std::chrono::steady_clock::time_point began;
  batch.request(0).cancelable = true;
  batch.request(0).cancel_check = [&](int64_t, int64_t) {
    const auto now = std::chrono::steady_clock::now();
    if (next_attempt) began = now;
    next_attempt = now - began >= std::chrono::milliseconds(300);
    return next_attempt;
  };
  batch.send(impl, 0, nullptr);
  EXPECT_TRUE(batch.response(0).is_fail());
  settle();
  EXPECT_EQ(records().size(), 1u) << "a transfer its caller stopped went out again";
  ASSERT_TRUE(service->open_gate("never"));
}

}  // namespace
