// What a forked child inherits from the connector: a worker pool and a client made before the fork
// work in the child with threads of its own, and dropping them never waits for a thread of the parent;
// streams opened before the fork belong to the parent: in the child they raise, and dropping them
// returns at once. The parent goes on with all of it, unaffected.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async_worker.h"
#include "forked_child.h"
#include "get_object_stream.h"
#include "krosdk/util/crc.h"
#include "list_object_result.h"
#include "list_object_stream.h"
#include "put_object_stream.h"
#include "stand_in_fixture.h"
#include "test_support.h"
#include "vek_client_imp.h"
#include "vek_exception.h"

namespace vek_connector {
namespace {

using vek_test::fork_child;
using vek_test::pattern;
using vek_test::TempDir;
using vek_test::wait_for_children;

constexpr auto kTimeout = std::chrono::seconds(60);
// A range whose last byte lies further than this past its first is read in parts on the pool.
// A failed head leaves the size unknown, so the small "fork/large" is read in parts on the pool.
constexpr const char* kLargeSizeUnknown = R"({"method": "HEAD", "path": "fork/large", "count": -1, "status": 500})";
constexpr int32_t kPart = 65536;
const std::string kBucket = vek_test::kStandInBucket;

// Polls until the flag is set; false after the time-out.
bool wait_until(const std::atomic<bool>& flag, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!flag) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Every chunk of a stream joined; VekException passes.
std::string read_all(GetObjectStream& stream) {
  std::string out;
  std::string chunk;
  while (stream.next(&chunk)) out += chunk;
  return out;
}

std::vector<std::string> list_keys(ListObjectStream& stream) {
  std::vector<std::string> keys;
  ListObjectResult page;
  while (stream.next(&page)) {
    for (const ObjectInfo& info : page.object_info) keys.push_back(info.key);
  }
  return keys;
}

TEST(ForkPoolTest, PoolStartedBeforeForkRunsTasksInTheChildAndStops) {
  struct Case {
    const char* name;
    bool submit_in_child;
    bool busy_at_fork;
  };
  for (const Case& c : std::vector<Case>{{"idle, used", true, false},
                                         {"busy, used", true, true},
                                         {"idle, only dropped", false, false},
                                         {"busy, only dropped", false, true}}) {
    auto worker = std::make_shared<AsyncWorker>(4);
    worker->start();
    // Every thread has run a task, so none is still starting up at the fork.
    std::atomic<int> warm{0};
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(worker->submit(
                    [&warm] {
                      ++warm;
                      while (warm < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    },
                    1000),
                0);
    }
    while (warm < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::atomic<bool> release{false};
    std::atomic<int> started{0};
    if (c.busy_at_fork) {
      // Tasks that run, and others that wait in the queue, while the child is forked.
      for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(worker->submit(
                      [&] {
                        ++started;
                        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                      },
                      1000),
                  0);
      }
      while (started < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const pid_t child = fork_child([&worker, &c] {
      if (c.submit_in_child) {
        std::atomic<bool> ran{false};
        if (worker->submit([&ran] { ran = true; }, 1000) != 0) return 1;
        if (!wait_until(ran, std::chrono::seconds(10))) return 2;
        // Tasks may still be handed over from inside a task.
        std::atomic<bool> nested{false};
        if (worker->submit([&] { worker->submit([&nested] { nested = true; }, 1000); }, 1000) != 0) return 3;
        if (!wait_until(nested, std::chrono::seconds(10))) return 4;
      }
      worker->stop();
      worker.reset();
      return 0;
    });
    const auto statuses = wait_for_children({child}, kTimeout);
    EXPECT_EQ(vek_test::failed_children(statuses), "") << c.name;
    // The parent's pool is untouched: its tasks finish and it takes new ones.
    release = true;
    std::atomic<bool> ran{false};
    ASSERT_EQ(worker->submit([&ran] { ran = true; }, 1000), 0) << c.name;
    EXPECT_TRUE(wait_until(ran, std::chrono::seconds(10))) << c.name;
    worker->stop();
    EXPECT_EQ(started.load(), c.busy_at_fork ? 8 : 0) << c.name;
  }
}

TEST(ForkPoolTest, PoolStoppedBeforeForkStaysStoppedInTheChild) {
  AsyncWorker worker(2);
  worker.start();
  worker.stop();
  const pid_t child = fork_child([&worker] {
    if (worker.submit([] {}, 100) != -1) return 1;
    worker.start();
    std::atomic<bool> ran{false};
    if (worker.submit([&ran] { ran = true; }, 1000) != 0) return 2;
    return wait_until(ran, std::chrono::seconds(10)) ? 0 : 3;
  });
  EXPECT_EQ(vek_test::failed_children(wait_for_children({child}, kTimeout)), "");
}

class ForkClientTest : public vek_test::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    config.credentials_path = dir.file("credentials");
    config.log_path = dir.file("log/sdk.log");
    config.log_level = 1;
    config.part_size = kPart;
    config.pool_threads_num = 4;
    config.max_attempts = 1;
    use_stand_in_keys(dir.path(), config.credentials_path);
  }

  std::shared_ptr<VekClientImp> make(std::optional<int32_t> num_workers = std::nullopt,
                                     std::optional<int32_t> worker_id = std::nullopt) {
    std::optional<int32_t> world, rank;
    if (num_workers) {
      world = 1;
      rank = 0;
    }
    return std::make_shared<VekClientImp>("test", config, service->endpoint(), world, rank, num_workers, worker_id,
                                          vek_connector::ClientEnvironment::read());
  }

  TempDir dir;
  VekClientConfig config;
};

// The child's work through one client: a single-request read, a read in parts on the pool, a
// multipart write read back, and a listing. 0, or where it went wrong.
int reads_writes_lists(VekClientImp& client, const std::string& small, const std::string& large,
                       const std::string& written_key, size_t listed) {
  auto single = client.get_object(kBucket, "fork/small", std::nullopt, std::nullopt, std::nullopt);
  if (single->is_prefetching() || read_all(*single) != small) return 10;
  // With its size unknown the stream reads in parts until the object's end.
  auto parts = client.get_object(kBucket, "fork/large", std::nullopt, std::nullopt, std::nullopt);
  if (!parts->is_prefetching() || read_all(*parts) != large) return 11;
  const std::string data = pattern(3 * kPart + 100, 77);
  auto put = client.put_object(kBucket, written_key);
  put->write(data.data(), data.size());
  put->close();
  auto back = client.get_object(kBucket, written_key, std::nullopt, std::nullopt, std::nullopt);
  if (read_all(*back) != data) return 12;
  auto listing = client.list_objects(kBucket, "fork/", "", 2);
  if (list_keys(*listing).size() < listed) return 13;
  return 0;
}

TEST_F(ForkClientTest, ClientMadeBeforeForkReadsWritesAndListsInTheChild) {
  const std::string small = pattern(5000, 1);
  const std::string large = pattern(10 * kPart + 123, 2);
  ASSERT_TRUE(service->put_raw(kBucket, "fork/small", small));
  ASSERT_TRUE(service->put_raw(kBucket, "fork/large", large));
  ASSERT_GE(service->add_fault(kLargeSizeUnknown), 0);
  auto client = make();
  // The parent's own use first: its pool threads and connections exist at the fork.
  ASSERT_EQ(reads_writes_lists(*client, small, large, "fork/parent-0", 2), 0);

  // The parent keeps reading in parts on the same pool while the children are forked.
  std::atomic<bool> stop{false};
  std::atomic<int> parent_failures{0};
  vek_test::ForkGate gate(1);
  std::thread reader([&] {
    while (!stop) {
      gate.step([&] {
        auto stream =
            client->get_object(kBucket, "fork/large", std::nullopt, std::nullopt, std::nullopt);
        try {
          if (read_all(*stream) != large) ++parent_failures;
        } catch (const std::exception&) {
          ++parent_failures;
        }
      });
    }
  });
  std::vector<pid_t> children;
  for (int i = 0; i < 6; ++i) {
    children.push_back(gate.fork_child([&, i] {
      const std::string key = "fork/child-" + std::to_string(i);
      int code = reads_writes_lists(*client, small, large, key, 3);
      // A client made in the child works beside the inherited one.
      if (code == 0) {
        auto own = make(2, i % 2);
        code = reads_writes_lists(*own, small, large, key + "-own", 0);
      }
      // Dropping the inherited client waits for no thread of the parent.
      client.reset();
      return code;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto statuses = wait_for_children(children, kTimeout);
  stop = true;
  reader.join();
  EXPECT_EQ(vek_test::failed_children(statuses), "");
  EXPECT_EQ(parent_failures.load(), 0);
  for (int i = 0; i < 6; ++i) {
    for (const std::string suffix : {"", "-own"}) {
      std::string data;
      ASSERT_TRUE(service->get_raw(kBucket, "fork/child-" + std::to_string(i) + suffix, &data)) << i << suffix;
      EXPECT_EQ(data, pattern(3 * kPart + 100, 77));
    }
  }
  ASSERT_EQ(reads_writes_lists(*client, small, large, "fork/parent-1", 2), 0);
}

TEST_F(ForkClientTest, StreamsOpenedBeforeForkRaiseInTheChildAndDropAtOnce) {
  const std::string large = pattern(30 * kPart + 5, 3);
  ASSERT_TRUE(service->put_raw(kBucket, "fork/large", large));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(service->put_raw(kBucket, "fork/k" + std::to_string(i), "x"));
  auto client = make();

  // Each stream has work under way at the fork: parts in flight, a listing paused, parts uploading.
  ASSERT_GE(service->add_fault(kLargeSizeUnknown), 0);
  auto reading = client->get_object(kBucket, "fork/large", std::nullopt, std::nullopt, std::nullopt);
  std::string first;
  ASSERT_TRUE(reading->next(&first));
  auto single = client->get_object(kBucket, "fork/large", static_cast<int64_t>(large.size()), std::nullopt,
                                   std::nullopt);
  auto listing = client->list_objects(kBucket, "fork/", "", 1);
  ListObjectResult page;
  ASSERT_TRUE(listing->next(&page));
  const std::string data = pattern(4 * kPart + 9, 4);
  auto writing = client->put_object(kBucket, "fork/written");
  writing->write(data.data(), data.size() - 10);
  // See ForkGate: the threads of the streams settle first (downloads done, waits under way).
  if (vek_test::kQuietForks) std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const pid_t child = fork_child([&] {
    std::string chunk;
    try {
      reading->next(&chunk);
      return 1;
    } catch (const VekException& e) {
      if (std::string(e.what()).find("fork") == std::string::npos) return 2;
    }
    try {
      single->next(&chunk);
      return 3;
    } catch (const VekException&) {
    }
    ListObjectResult next_page;
    try {
      listing->next(&next_page);
      return 4;
    } catch (const VekException&) {
    }
    try {
      writing->write("tail", 4);
      return 5;
    } catch (const std::runtime_error&) {
    }
    try {
      writing->close();
      return 6;
    } catch (const std::runtime_error&) {
    }
    reading.reset();
    single.reset();
    listing.reset();
    writing.reset();
    client.reset();
    return 0;
  });
  EXPECT_EQ(vek_test::failed_children(wait_for_children({child}, kTimeout)), "");

  // The parent's streams go on where they were.
  EXPECT_EQ(first + read_all(*reading), large);
  std::string whole;
  ASSERT_TRUE(single->next(&whole));
  EXPECT_EQ(whole, large);
  EXPECT_EQ(list_keys(*listing).size() + page.object_info.size(), 11u);
  writing->write(data.data() + data.size() - 10, 10);
  writing->close();
  std::string stored;
  ASSERT_TRUE(service->get_raw(kBucket, "fork/written", &stored));
  EXPECT_EQ(stored, data);
  // The child neither completed nor aborted the parent's upload.
  EXPECT_EQ(service->uploads().size(), 0u);
}

}  // namespace
}  // namespace vek_connector
