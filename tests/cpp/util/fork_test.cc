// What a forked child inherits from the SDK: a log whose lock another thread may hold at the fork, and
// libcurl state (share handles with their keep-alive connections, pooled easy handles) that belongs to
// the parent. Every child must log, send on connections of its own and get the right bytes, and exit
// in time; the parent goes on sending meanwhile, unaffected.
#include "krosdk/util/fork.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../vek/client_test_fixture.h"
#include "forked_child.h"
#include "krosdk/util/log.h"
#include "krosdk/vek/client.h"
#include "test_support.h"

namespace cppsdk = halvo::vek::cppsdk;

namespace vek_test {
namespace {

const char kSource[] = "./tests/util/fork_test";
constexpr auto kChildrenTimeout = std::chrono::seconds(60);

// Child exit codes.
enum ChildFailure { kGetFailed = 1, kWrongBytes = 2, kPutFailed = 3, kReadBackWrong = 4 };

std::string child_key(int i) { return "fork/child-" + std::to_string(i); }
std::string child_data(int i) { return pattern(3000 + 17 * i, 100 + i); }

// Log lines go to a file of their own, at INFO, for the life of the object.
class LogToFile {
 public:
  explicit LogToFile(const std::string& path)
      : file(std::fopen(path.c_str(), "a")),
        saved_stream(cppsdk::sdk_log_stream.load()),
        saved_level(cppsdk::sdk_log_level.load()) {
    cppsdk::sdk_log_stream.store(file);
    cppsdk::sdk_log_level.store(cppsdk::LOG_INFO);
  }
  ~LogToFile() {
    cppsdk::sdk_log_stream.store(saved_stream);
    cppsdk::sdk_log_level.store(saved_level);
    std::fclose(file);
  }

 private:
  FILE* file;
  FILE* saved_stream;
  int32_t saved_level;
};

// One thread logging as fast as it can, so that some fork catches it inside a line.
class BusyLogger {
 public:
  explicit BusyLogger(ForkGate& gate)
      : thread([this, &gate] {
          int n = 0;
          while (!stop) gate.step([&n] { KRO_LOG(cppsdk::LOG_INFO, kSource, "logger line %d", n++); });
        }) {}
  ~BusyLogger() {
    stop = true;
    thread.join();
  }

 private:
  std::atomic<bool> stop{false};
  std::thread thread;
};

// Threads of the parent reading one object in a loop; counts reads that failed or were wrong.
class ParentReaders {
 public:
  ParentReaders(ForkGate& gate, cppsdk::Client& client, const std::string& key, const std::string& expected,
                int threads) {
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([this, &gate, &client, key, expected] {
        while (!stop) {
          gate.step([&] {
            std::string body;
            const int ret = client.get_object(kBucket, key, &body);
            ++reads;
            if (ret != 0 || body != expected) ++failures;
          });
        }
      });
    }
  }
  ~ParentReaders() { finish(); }
  void finish() {
    stop = true;
    for (std::thread& t : workers) {
      if (t.joinable()) t.join();
    }
  }

  std::atomic<int> reads{0};
  std::atomic<int> failures{0};

 private:
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
};

// A child's work: log, read its own object many times, write one and read it back.
int child_reads_and_writes(cppsdk::Client& client, int i, int reads) {
  KRO_LOG(cppsdk::LOG_INFO, kSource, "child %d up", i);
  const std::string expected = child_data(i);
  for (int r = 0; r < reads; ++r) {
    std::string body;
    if (client.get_object(kBucket, child_key(i), &body) != 0) return kGetFailed;
    if (body != expected) return kWrongBytes;
  }
  const std::string written = pattern(2000 + i, 900 + i);
  if (client.put_object(kBucket, child_key(i) + "-written", written) != 0) return kPutFailed;
  std::string back;
  if (client.get_object(kBucket, child_key(i) + "-written", &back) != 0 || back != written) return kReadBackWrong;
  KRO_LOG(cppsdk::LOG_INFO, kSource, "child %d done", i);
  return 0;
}

class ForkTest : public ClientServiceTest {
 protected:
  void put_child_objects(cppsdk::Client& client, int children) {
    for (int i = 0; i < children; ++i) ASSERT_EQ(client.put_object(kBucket, child_key(i), child_data(i)), 0);
  }
  void expect_written_by_children(int children) {
    for (int i = 0; i < children; ++i) {
      std::string data;
      ASSERT_TRUE(service->get_raw(kBucket, child_key(i) + "-written", &data)) << i;
      EXPECT_EQ(data, pattern(2000 + i, 900 + i)) << i;
    }
  }

  TempDir dir;
};

TEST_F(ForkTest, GenerationChangesOnlyInTheChild) {
  const uint64_t before = cppsdk::fork_generation();
  const pid_t child = fork_child([before] { return cppsdk::fork_generation() != before ? 0 : 1; });
  EXPECT_EQ(failed_children(wait_for_children({child}, kChildrenTimeout)), "");
  EXPECT_EQ(cppsdk::fork_generation(), before);
}

TEST_F(ForkTest, ChildrenOfALoggingProcessLogAndSendOnConnectionsOfTheirOwn) {
  constexpr int kChildren = 40;
  const std::string log_path = dir.file("sdk.log");
  LogToFile log(log_path);
  auto client = make_client();
  // Sent on the main thread, which forks: its connection cache holds a live keep-alive connection.
  put_child_objects(*client, kChildren);
  const std::string shared = pattern(5000, 7);
  ASSERT_EQ(client->put_object(kBucket, "fork/shared", shared), 0);

  ForkGate gate(3);
  BusyLogger logger(gate);
  ParentReaders readers(gate, *client, "fork/shared", shared, 2);
  std::vector<pid_t> children;
  int parent_failures = 0;
  for (int i = 0; i < kChildren; ++i) {
    children.push_back(gate.fork_child([&client, i] { return child_reads_and_writes(*client, i, 10); }));
    // The forking thread's own connection stays the parent's.
    std::string body;
    if (client->get_object(kBucket, "fork/shared", &body) != 0 || body != shared) ++parent_failures;
  }
  const auto statuses = wait_for_children(children, kChildrenTimeout);
  readers.finish();

  EXPECT_EQ(failed_children(statuses), "");
  EXPECT_EQ(parent_failures, 0);
  EXPECT_GT(readers.reads.load(), 0);
  EXPECT_EQ(readers.failures.load(), 0);
  expect_written_by_children(kChildren);
  const std::string text = read_file(log_path);
  for (int i = 0; i < kChildren; ++i) {
    EXPECT_NE(text.find("child " + std::to_string(i) + " done"), std::string::npos) << i;
  }
}

TEST_F(ForkTest, PooledHandlesStayWithTheParentAndAChildCanDropTheClient) {
  constexpr int kChildren = 8;
  cppsdk::ClientOptions o = options();
  o.use_curl_pool = true;
  auto client = make_client(o);
  put_child_objects(*client, kChildren);
  const std::string shared = pattern(4000, 8);
  ASSERT_EQ(client->put_object(kBucket, "fork/shared", shared), 0);

  // Some of the pool's handles are in use by these threads whenever a child is forked.
  ForkGate gate(3);
  ParentReaders readers(gate, *client, "fork/shared", shared, 3);
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    children.push_back(gate.fork_child([&client, i] {
      const int code = child_reads_and_writes(*client, i, 5);
      // Waits only for the handles this child took.
      client.reset();
      return code;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto statuses = wait_for_children(children, kChildrenTimeout);
  readers.finish();

  EXPECT_EQ(failed_children(statuses), "");
  EXPECT_EQ(readers.failures.load(), 0);
  expect_written_by_children(kChildren);
}

TEST_F(ForkTest, AGrandchildGetsItsOwnStateToo) {
  auto client = make_client();
  put_child_objects(*client, 2);
  const pid_t child = fork_child([&client] {
    if (child_reads_and_writes(*client, 0, 3) != 0) return 10;
    const pid_t grandchild = fork_child([&client] { return child_reads_and_writes(*client, 1, 3); });
    const auto statuses = wait_for_children({grandchild}, std::chrono::seconds(30));
    if (!failed_children(statuses).empty()) return 11;
    return child_reads_and_writes(*client, 0, 3);
  });
  EXPECT_EQ(failed_children(wait_for_children({child}, kChildrenTimeout)), "");
  expect_written_by_children(2);
}

}  // namespace
}  // namespace vek_test
