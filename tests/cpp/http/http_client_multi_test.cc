// The batch form of HttpClient: many exchanges over one multi handle, against the stand-in service.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "krosdk/http/batch_item.h"
#include "krosdk/http/http_client.h"
#include "krosdk/http/http_request.h"
#include "krosdk/http/http_response.h"
#include "krosdk/util/log.h"
#include "krosdk/util/memory_input_stream.h"
#include "krosdk/util/string_output_stream.h"
#include "krosdk/util/utils.h"
#include "krosdk/vek/client_impl.h"
#include "krosdk/vek/request/get_object_request.h"
#include "krosdk/vek/request/put_object_request.h"
#include "stand_in.h"
#include "test_support.h"

using vek_test::LogCapture;
using namespace halvo::vek::cppsdk;
using vek_test::StandIn;

namespace {

const char* const kBucket = vek_test::kStandInBucket;


// One exchange of a batch: the HTTP request and response and the item that ties them together.
struct Exchange {
  // These pointers refer to this object's own members. That is why the tests hold exchanges
  // through unique_ptr: a growing vector of plain Exchange values would move them and leave the
  // item and response pointing at old addresses.
  Exchange() {
    response.body = &sink;
    item.request = &http;
    item.response = &response;
  }
  HttpRequest http;
  HttpResponse response;
  std::string data;
  // Declared after data, so data already exists when sink is built around its address.
  StringOutputStream sink{&data};
  BatchItem item;
};

// Collects finished items until count have come back (30 s at most).
std::vector<BatchItem*> drive(HttpClient& client, size_t count) {
  std::vector<BatchItem*> done;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The loop stops at count items or at the deadline, whichever comes first. Callers compare the
  // returned size with count, so a lost transfer fails the test instead of hanging it.
  while (done.size() < count && std::chrono::steady_clock::now() < deadline) {
    // collect returns one finished item or nullptr. The loop waits on the sockets only when
    // nothing is ready, so items already finished are drained before any wait.
    BatchItem* item = client.collect();
    if (item != nullptr) {
      done.push_back(item);
    } else {
      client.wait();
    }
  }
  return done;
}

class HttpClientMultiTest : public ::testing::Test {
 protected:
  // One service serves the whole suite. Each test resets it in SetUp rather than starting a new
  // one.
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
    // The level is saved before it is lowered to errors and put back in TearDown. Tests that read
    // the log raise it for their own scope through LogCapture.
    saved_level = sdk_log_level.load();
    sdk_log_level.store(LOG_ERROR);
  }
  void TearDown() override { sdk_log_level.store(saved_level); }

  static ClientOptions options() {
    // The 20 s time-out lies well inside drive's 30 s deadline, so a stuck transfer comes back as
    // a failure before drive gives up on it.
    ClientOptions o;
    o.endpoint = service->endpoint();
    o.timeout_s = 20;
    return o;
  }
  // No token is given here; the redirect test passes one explicitly to see whether it follows.
  static Credential credential() { return Credential{service->access_key(), service->secret_key(), ""}; }
  // Waits (10 s at most) until the service has recorded n requests.
  static bool wait_for_records(Json::ArrayIndex n) {
    for (int i = 0; i < 1000; ++i) {
      if (service->requests().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  static StandIn* service;
  int32_t saved_level = 0;
};

StandIn* HttpClientMultiTest::service = nullptr;

TEST_F(HttpClientMultiTest, PutAndGetBodiesRunTogetherAndFinishedHandlesAreReused) {
  ClientOptions o = options();
  ClientImpl impl(credential(), o);
  // The bodies are an empty upload, a single byte, and 300003 bytes, which take many reads of the
  // stream, all sent at once over one multi handle.
  const std::vector<std::string> bodies = {"", "x", std::string(300000, 'p') + "end"};

  HttpClient client;
  // The multi handle is set up before set_options, the order every batch set-up in these tests
  // keeps.
  client.init_multi();
  client.set_options(&impl.get_options());
  {
    std::vector<std::unique_ptr<PutObjectRequest>> requests;
    std::vector<std::unique_ptr<MemoryInputStream>> streams;
    std::vector<std::unique_ptr<Exchange>> exchanges;
    for (size_t i = 0; i < bodies.size(); ++i) {
      streams.push_back(std::make_unique<MemoryInputStream>(bodies[i].data(), static_cast<int64_t>(bodies[i].size())));
      requests.push_back(std::make_unique<PutObjectRequest>(kBucket, "obj-" + std::to_string(i)));
      requests.back()->set_stream(streams.back().get(), false);
      exchanges.push_back(std::make_unique<Exchange>());
      ASSERT_EQ(impl.build_http_request(*requests.back(), exchanges.back()->http, false), 0);
      ASSERT_EQ(client.add(exchanges.back()->item), 0);
    }
    // Each added item took a handle of its own: three in flight and none idle.
    EXPECT_EQ(client.handle_count(), 3u);
    EXPECT_EQ(client.idle_handle_count(), 0u);
    ASSERT_EQ(drive(client, 3).size(), 3u);
    for (size_t i = 0; i < bodies.size(); ++i) {
      EXPECT_EQ(exchanges[i]->item.curl_result, 0) << i;
      EXPECT_EQ(exchanges[i]->response.status, 200) << i << " " << exchanges[i]->response.error_body.str();
      EXPECT_GT(exchanges[i]->item.start_ms, 0);
      std::string stored;
      ASSERT_TRUE(service->get_raw(kBucket, "obj-" + std::to_string(i), &stored));
      EXPECT_EQ(stored, bodies[i]) << i;
    }
    // Collecting all three put every handle back idle, ready for the GETs below to reuse.
    EXPECT_EQ(client.idle_handle_count(), 3u);
  }

  // The gets reuse the three idle handles, each finishing one after the other.
  LogCapture log(LOG_INFO);
  for (size_t i = 0; i < bodies.size(); ++i) {
    GetObjectRequest request(kBucket, "obj-" + std::to_string(i));
    Exchange exchange;
    ASSERT_EQ(impl.build_http_request(request, exchange.http, false), 0);
    ASSERT_EQ(client.add(exchange.item), 0);
    ASSERT_EQ(drive(client, 1).size(), 1u);
    EXPECT_EQ(exchange.item.curl_result, 0);
    EXPECT_EQ(exchange.response.status, 200);
    EXPECT_EQ(exchange.data, bodies[i]);
    // The count stays at three across every GET, so no new handle was created for them.
    EXPECT_EQ(client.handle_count(), 3u);
  }
  // The last GET's finished line is matched in full, including method, URL and status.
  const std::string line = "request finished, GET " + service->endpoint() + "/" + kBucket + "/obj-2 status:200 cost:";
  EXPECT_EQ(log.count(line), 1u) << log.text();
  // Three GETs give three lines tagged with the client's source path, so no other INFO line comes
  // from it.
  EXPECT_EQ(log.count("./http/http_client:"), 3u) << log.text();

  client.destroy_multi();
  EXPECT_EQ(client.handle_count(), 0u);
  // The first call already released every handle, as the zero count above shows.
  client.destroy_multi();  // a second call finds nothing to do
}

TEST_F(HttpClientMultiTest, CollectAndWaitWithoutFinishedTransfers) {
  HttpClient client;
  client.init_multi();
  EXPECT_EQ(client.collect(), nullptr);
  EXPECT_EQ(client.handle_count(), 0u);
  // Without transfers libcurl names no time-out: the wait lasts one second, without spinning.
  const int64_t before = now_ms();
  client.wait();
  const int64_t waited = now_ms() - before;
  EXPECT_GE(waited, 500);
  EXPECT_LT(waited, 5000);

  // A transfer the service holds back: collecting changes nothing while it runs.
  ASSERT_GE(service->add_fault(R"({"gate": "hold", "count": -1})"), 0);
  ClientOptions o = options();
  ClientImpl impl(credential(), o);
  client.set_options(&impl.get_options());
  GetObjectRequest request(kBucket, "k");
  Exchange exchange;
  ASSERT_EQ(impl.build_http_request(request, exchange.http, false), 0);
  ASSERT_EQ(client.add(exchange.item), 0);
  // Five rounds of collect and wait show that a running transfer is never handed back and keeps
  // its handle busy.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(client.collect(), nullptr);
    client.wait();
  }
  EXPECT_EQ(client.handle_count(), 1u);
  EXPECT_EQ(client.idle_handle_count(), 0u);
  ASSERT_TRUE(service->open_gate("hold"));
  const std::vector<BatchItem*> done = drive(client, 1);
  ASSERT_EQ(done.size(), 1u);
  // The very item that was added comes back, not a copy of it.
  EXPECT_EQ(done[0], &exchange.item);
  EXPECT_EQ(exchange.response.status, 404);  // no such key, answered once released
}

TEST_F(HttpClientMultiTest, FailedTransferComesBackWithItsCodeAndNoFinishedLine) {
  // A bound socket that never listens: connecting is refused.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  // sin_port was left at 0, so the kernel chose the port, and getsockname reads it back for the
  // endpoint.
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);

  ClientOptions o = options();
  o.endpoint = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  ClientImpl impl(credential(), o);
  HttpClient client;
  client.init_multi();
  client.set_options(&impl.get_options());
  GetObjectRequest request(kBucket, "k");
  Exchange exchange;
  ASSERT_EQ(impl.build_http_request(request, exchange.http, false), 0);
  LogCapture log(LOG_INFO);
  ASSERT_EQ(client.add(exchange.item), 0);
  ASSERT_EQ(drive(client, 1).size(), 1u);
  // The socket is closed only after the transfer ended, so the port stays held and refused for the
  // whole attempt.
  close(fd);
  // The log shows this same CURLcode in parentheses. A failed transfer logs no finished line, and
  // its handle still goes back idle.
  EXPECT_EQ(exchange.item.curl_result, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(log.count(" failed, code: (7)"), 1u) << log.text();
  EXPECT_EQ(log.count("request finished"), 0u) << log.text();
  EXPECT_EQ(client.idle_handle_count(), 1u);
}

TEST_F(HttpClientMultiTest, DestroyEndsTransfersStillInFlight) {
  // The gate stays shut, so all three requests remain in flight when the multi handle is
  // destroyed.
  ASSERT_GE(service->add_fault(R"({"gate": "never", "count": -1})"), 0);
  ClientOptions o = options();
  ClientImpl impl(credential(), o);
  // Requests and exchanges are declared outside the client's scope, so they outlive both
  // destroy_multi and the client's destructor.
  std::vector<std::unique_ptr<GetObjectRequest>> requests;
  std::vector<std::unique_ptr<Exchange>> exchanges;
  {
    HttpClient client;
    client.init_multi();
    client.set_options(&impl.get_options());
    for (int i = 0; i < 3; ++i) {
      requests.push_back(std::make_unique<GetObjectRequest>(kBucket, "k" + std::to_string(i)));
      exchanges.push_back(std::make_unique<Exchange>());
      ASSERT_EQ(impl.build_http_request(*requests.back(), exchanges.back()->http, false), 0);
      ASSERT_EQ(client.add(exchanges.back()->item), 0);
    }
    // Drive until the service holds all three requests.
    for (int i = 0; i < 200 && service->requests().size() < 3; ++i) {
      EXPECT_EQ(client.collect(), nullptr);
      client.wait();
    }
    ASSERT_EQ(service->requests().size(), 3u);
    client.destroy_multi();
    EXPECT_EQ(client.handle_count(), 0u);
    // The object can be set up again for another batch; its destructor then cleans up once more.
    client.init_multi();
    EXPECT_EQ(client.collect(), nullptr);
  }
  // Opening the gate releases the three requests the service still holds, so it is not left
  // waiting on them into the next test.
  ASSERT_TRUE(service->open_gate("never"));
}

TEST_F(HttpClientMultiTest, RedirectsAreFollowedByTheSdkWithoutCredentialsToOtherHosts) {
  ASSERT_TRUE(service->put_raw(kBucket, "target", "target body"));
  // The same port under the name localhost counts as another host, so the redirect to it must drop
  // the credentials.
  const std::string other_host = "localhost:" + std::to_string(service->port());
  // r-same answers with a relative Location on the same host. r-other below answers with an
  // absolute URL naming other_host.
  ASSERT_GE(service->add_fault(R"({"path": "/r-same$", "status": 302, "body": "moved",
                                  "headers": {"Location": "/test-bucket/target"}, "count": -1})"),
            0);
  ASSERT_GE(service->add_fault(R"({"path": "/r-other$", "status": 302, "count": -1,
                                  "headers": {"Location": "http://)" +
                                other_host + R"(/test-bucket/target"}})"),
            0);
  struct Case {
    std::string key;
    int32_t max_redirects;
    int32_t status;             // of the last answer
    Json::ArrayIndex records;   // requests the service saw
    bool credentials_followed;  // the second request carries the signature and the token
  };
  const std::vector<Case> cases = {
      {"r-same", 0, 302, 1, false},
      // Signed for the first path, so the service refuses the second, but the credentials went along.
      {"r-same", 3, 403, 2, true},
      {"r-other", 3, 403, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " with max_redirects " + std::to_string(c.max_redirects));
    ASSERT_TRUE(service->clear_requests());
    ClientOptions o = options();
    o.max_redirects = c.max_redirects;
    // A token is set so that x-kro-security-token can be checked on the followed request.
    ClientImpl impl(Credential{service->access_key(), service->secret_key(), "tok"}, o);
    HttpClient client;
    client.init_multi();
    client.set_options(&impl.get_options());
    GetObjectRequest request(kBucket, c.key);
    Exchange exchange;
    ASSERT_EQ(impl.build_http_request(request, exchange.http, false), 0);
    ASSERT_EQ(client.add(exchange.item), 0);
    ASSERT_EQ(drive(client, 1).size(), 1u);
    EXPECT_EQ(exchange.item.curl_result, 0);
    EXPECT_EQ(exchange.response.status, c.status);
    EXPECT_TRUE(exchange.data.empty());  // neither the redirect page nor the refusal reaches the sink
    // A followed redirect's page is dropped; one left unfollowed is the failure's body.
    EXPECT_EQ(exchange.response.error_body.str().find("moved") != std::string::npos, c.records == 1);
    const Json::Value records = service->requests();
    ASSERT_EQ(records.size(), c.records);
    if (c.records == 2) {
      const Json::Value& second = records[1];
      EXPECT_EQ(second["key"].asString(), "target");
      // The second request goes out with both credential headers only on the same-host redirect.
      // Its Host header names either the service or the other name.
      EXPECT_EQ(!StandIn::record_header(second, "Authorization").empty(), c.credentials_followed);
      EXPECT_EQ(!StandIn::record_header(second, "x-kro-security-token").empty(), c.credentials_followed);
      EXPECT_EQ(StandIn::record_header(second, "Host"), c.credentials_followed ? service->host() : other_host);
    }
  }
}

TEST_F(HttpClientMultiTest, SocketsPastFdSetSizeAreWaitedOn) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The test needs room for FD_SETSIZE descriptors plus some spare, or it is skipped.
  if (limit.rlim_cur < FD_SETSIZE + 64) GTEST_SKIP() << "descriptor limit too low";
  ASSERT_TRUE(service->put_raw(kBucket, "k", "far descriptor"));
  // Fill the table so that the transfer's socket lies past what select could watch.
  std::vector<int> fillers;
  const int first = open("/dev/null", O_RDONLY);
  ASSERT_GE(first, 0);
  fillers.push_back(first);
  // Duplicates are taken until one lies past FD_SETSIZE, so the transfer's socket lands where
  // select's fd_set cannot reach. The exchange still finishing shows the client waits on it
  // another way.
  while (fillers.back() < FD_SETSIZE + 8) {
    const int fd = dup(first);
    ASSERT_GE(fd, 0);
    fillers.push_back(fd);
  }

  ClientOptions o = options();
  // A short time-out, so a socket the client cannot wait on fails in seconds rather than at
  // drive's deadline.
  o.timeout_s = 5;
  ClientImpl impl(credential(), o);
  HttpClient client;
  client.init_multi();
  client.set_options(&impl.get_options());
  GetObjectRequest request(kBucket, "k");
  Exchange exchange;
  ASSERT_EQ(impl.build_http_request(request, exchange.http, false), 0);
  ASSERT_EQ(client.add(exchange.item), 0);
  const size_t finished = drive(client, 1).size();
  // The multi handle and the fillers are released before the assertions. An early ASSERT return
  // would otherwise leave the descriptor table full for later tests.
  client.destroy_multi();
  for (int fd : fillers) close(fd);
  ASSERT_EQ(finished, 1u);
  EXPECT_EQ(exchange.item.curl_result, 0);
  EXPECT_EQ(exchange.response.status, 200);
  EXPECT_EQ(exchange.data, "far descriptor");
}

TEST(MaskQueryCredentials, PresignedValuesAreMaskedWhereverTheyStand) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"http://h/k?authorization=kro-auth-v1%2Fak%2Fsig", "http://h/k?authorization=***"},
      {"GET /k?a=1&Authorization=s1&x-kro-security-token=t1&z=2 HTTP/1.1",
       "GET /k?a=1&Authorization=***&x-kro-security-token=***&z=2 HTTP/1.1"},
      {"'http://h/k?x-kro-security-token=t1'", "'http://h/k?x-kro-security-token=***'"},
      // Only query parameters: a header line or a longer name is left alone.
      {"Authorization: kro-auth-v1/ak", "Authorization: kro-auth-v1/ak"},
      {"http://h/k?myauthorization=v", "http://h/k?myauthorization=v"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_query_credentials(c.in), c.out) << c.in;
  // mask_url_for_log masks both the userinfo and the query credentials in one URL.
  EXPECT_EQ(mask_url_for_log("http://u:p@h/k?authorization=s"), "http://***@h/k?authorization=***");
}

}  // namespace
