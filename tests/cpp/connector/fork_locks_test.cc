// Data-loader workers forked while the parent's threads are busy: its pool threads downloading parts,
// its other threads heading objects, and threads of other libraries inside the C library's time
// functions and OpenSSL's algorithm store, whose locks a child inherits held. Every child's first
// request (heading and reading an object, signed on a thread that never signed before, and logged)
// finishes.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "forked_child.h"
#include "get_object_stream.h"
#include "krosdk/util/log.h"
#include "stand_in_fixture.h"
#include "test_support.h"
#include "vek_client_imp.h"

namespace vek_connector {
namespace {

using vek_test::Busy;
using vek_test::ForkGate;

const std::string kBucket = vek_test::kStandInBucket;
const char kSource[] = "./tests/connector/fork_locks_test";
// Small parts: many requests, each signed and logged, while the children are forked.
constexpr int32_t kPart = 4096;
constexpr int kForks = vek_test::kQuietForks ? 40 : 1000;
constexpr int kInFlight = 8;
constexpr auto kChildTimeout = std::chrono::seconds(20);
constexpr int kMaxFailed = 5;
// A failed head leaves the size unknown, so the object is read in parts on the pool.
constexpr const char* kPartsSizeUnknown = R"({"method": "HEAD", "path": "fork/parts", "count": -1, "status": 500})";

// Child exit codes.
enum ChildFailure { kHeadWrong = 1, kReadWrong = 2, kThrew = 3 };

std::string read_all(GetObjectStream& stream) {
  std::string out;
  std::string chunk;
  while (stream.next(&chunk)) out += chunk;
  return out;
}

class ForkLocksClientTest : public vek_test::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    config.credentials_path = dir.file("credentials");
    config.log_path = dir.file("log/sdk.log");
    config.log_level = 1;
    config.part_size = kPart;
    config.pool_threads_num = 8;
    config.max_attempts = 1;
    use_stand_in_keys(dir.path(), config.credentials_path);
  }

  vek_test::TempDir dir;
  VekClientConfig config;
};

TEST_F(ForkLocksClientTest, EveryChildHeadsReadsAndLogsWhateverTheParentsThreadsWereDoing) {
  const std::string parts = vek_test::pattern(40 * kPart + 17, 5);
  const std::string small = vek_test::pattern(3000, 6);
  ASSERT_TRUE(service->put_raw(kBucket, "fork/parts", parts));
  ASSERT_TRUE(service->put_raw(kBucket, "fork/small", small));
  ASSERT_GE(service->add_fault(kPartsSizeUnknown), 0);
  auto client = std::make_shared<VekClientImp>("test", config, service->endpoint(), std::nullopt, std::nullopt,
                                               std::nullopt, std::nullopt, vek_connector::ClientEnvironment::read());

  std::atomic<int> parent_failures{0};
  std::vector<std::function<void(int)>> steps;
  // Prefetched reads in small parts on the pool's threads, and heads, from threads of the parent.
  for (int i = 0; i < 3; ++i) {
    steps.push_back([&](int) {
      try {
        auto stream = client->get_object(kBucket, "fork/parts", std::nullopt, std::nullopt, std::nullopt);
        if (!stream->is_prefetching() || read_all(*stream) != parts) ++parent_failures;
      } catch (const std::exception&) {
        ++parent_failures;
      }
    });
  }
  steps.push_back([&](int) {
    try {
      if (client->head_object(kBucket, "fork/small")->size != static_cast<int64_t>(small.size())) ++parent_failures;
    } catch (const std::exception&) {
      ++parent_failures;
    }
  });
  // Other libraries: the C library's time functions, and OpenSSL fetches of algorithms by property
  // queries the store has not cached yet.
  steps.push_back([](int n) {
    const time_t now = time(nullptr) + n % 1000;
    struct tm tm;
    localtime_r(&now, &tm);
    mktime(&tm);
    gmtime_r(&now, &tm);
    if (n % 64 == 0) tzset();
  });
  steps.push_back([](int n) {
    const std::string query = "?fork" + std::to_string(n % 2000) + "=yes";
    EVP_MD_free(EVP_MD_fetch(nullptr, n % 2 == 0 ? "SHA256" : "MD5", query.c_str()));
    EVP_MAC_free(EVP_MAC_fetch(nullptr, "HMAC", query.c_str()));
  });
  ForkGate gate(static_cast<int>(steps.size()));
  std::vector<std::unique_ptr<Busy>> busy;
  for (const auto& step : steps) busy.push_back(std::make_unique<Busy>(gate, step));

  // The forking thread never sends in the parent: each child's head is its first request on it.
  const vek_test::ForkRun run = vek_test::fork_many(kForks, kInFlight, kChildTimeout, kMaxFailed, [&](int i) {
    return gate.fork_child([&, i]() -> int {
      try {
        KRO_LOG(halvo::vek::cppsdk::LOG_INFO, kSource, "child %d up", i);
        if (client->head_object(kBucket, "fork/small")->size != static_cast<int64_t>(small.size())) return kHeadWrong;
        auto stream = client->get_object(kBucket, "fork/small", std::nullopt, std::nullopt, std::nullopt);
        if (read_all(*stream) != small) return kReadWrong;
      } catch (const std::exception&) {
        return kThrew;
      }
      return 0;
    });
  });
  busy.clear();

  EXPECT_EQ(run.failed, 0) << run.timed_out << " of " << run.forked << " children hung; failed: " << run.failures;
  EXPECT_EQ(run.forked, kForks);
  EXPECT_EQ(parent_failures.load(), 0);
  if (run.failed == 0) {
    const std::string text = vek_test::read_file(config.log_path);
    for (int i = 0; i < kForks; i += 97) {
      EXPECT_NE(text.find("child " + std::to_string(i) + " up\n"), std::string::npos) << i;
    }
  }
}

}  // namespace
}  // namespace vek_connector
