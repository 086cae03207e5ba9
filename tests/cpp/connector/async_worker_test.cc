#include "async_worker.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "interruption.h"

namespace vek_connector {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Bound for waits that succeed at once when the code is right; only reached when it is wrong.
constexpr milliseconds kLong(60000);

class Latch {
 public:
  explicit Latch(int count) : count(count) {}
  void count_down() {
    std::lock_guard<std::mutex> lock(mutex);
    if (--count <= 0) reached.notify_all();
  }
  bool wait_for(milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return reached.wait_for(lock, timeout, [&] { return count <= 0; });
  }

 private:
  std::mutex mutex;
  std::condition_variable reached;
  int count;
};

void noop() {}

// Occupies the thread of a 1-thread worker until gate opens.
void block(AsyncWorker& worker, Latch& gate) {
  Latch started(1);
  ASSERT_EQ(0, worker.submit(
                   [&] {
                     started.count_down();
                     gate.wait_for(kLong);
                   },
                   0));
  ASSERT_TRUE(started.wait_for(kLong));
}

// The same, then fills its queue (1024 tasks).
void block_and_fill(AsyncWorker& worker, Latch& gate) {
  ASSERT_NO_FATAL_FAILURE(block(worker, gate));
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(0, worker.submit(noop, 0)) << i;
}

// Two producers waiting for room in a pool of one thread: `leaving` submits for `owner` with the
// flag `stopped`, `staying` with neither.
struct WaitingProducers {
  int owner = 0;
  std::atomic<bool> stopped{false};
  std::future<int> leaving;
  std::future<int> staying;
};

// Blocks the pool's thread until `first` opens, queues `next` right behind it, so that opening
// `first` makes exactly one pop, fills the rest of the queue, and then starts both producers.
void wait_behind_one_pop(AsyncWorker& worker, Latch& first, const std::function<void()>& next,
                         WaitingProducers& producers) {
  ASSERT_NO_FATAL_FAILURE(block(worker, first));
  ASSERT_EQ(0, worker.submit(next, 0));
  for (int i = 0; i < 1023; ++i) ASSERT_EQ(0, worker.submit(noop, 0)) << i;
  producers.leaving = std::async(std::launch::async, [&worker, &producers] {
    return worker.submit(noop, 600000, &producers.owner, &producers.stopped);
  });
  EXPECT_EQ(std::future_status::timeout, producers.leaving.wait_for(milliseconds(50)));
  producers.staying = std::async(std::launch::async, [&worker] { return worker.submit(noop, 600000); });
  EXPECT_EQ(std::future_status::timeout, producers.staying.wait_for(milliseconds(50)));
}

// Voluntary context switches of every thread of this process but the calling one: each is a sleep
// that ended.
long other_threads_wakeups() {
  const long self = static_cast<long>(syscall(SYS_gettid));
  long total = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.' || std::atol(entry->d_name) == self) continue;
    std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::atol(line.c_str() + 24);
    }
  }
  closedir(tasks);
  return total;
}

TEST(AsyncWorkerTest, IdleThreadsSleepUntilWorkArrives) {
  AsyncWorker worker(4);
  worker.start();
  Latch first(4);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(0, worker.submit([&] { first.count_down(); }, 0));
  ASSERT_TRUE(first.wait_for(kLong));
  std::this_thread::sleep_for(milliseconds(50));
  const long before = other_threads_wakeups();
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(milliseconds(300));
  // A poll every few milliseconds would wake four threads a hundred times and more.
  EXPECT_LE(other_threads_wakeups() - before, 8);
  Latch done(1);
  ASSERT_EQ(0, worker.submit([&] { done.count_down(); }, 0));
  EXPECT_TRUE(done.wait_for(kLong));
  worker.stop();
}

TEST(AsyncWorkerTest, ZeroThreadsRefuseEveryTaskAtOnce) {
  AsyncWorker worker(0);
  worker.start();
  auto begin = Clock::now();
  EXPECT_EQ(-3, worker.submit(noop, 600000));
  EXPECT_EQ(-3, worker.submit(noop, 0));
  EXPECT_LT(Clock::now() - begin, kLong);
  worker.stop();
  EXPECT_EQ(-1, worker.submit(noop, 0));
}

TEST(AsyncWorkerTest, SubmitOutsideRunningIsRefusedAtOnce) {
  AsyncWorker worker(2);
  auto begin = Clock::now();
  EXPECT_EQ(-1, worker.submit(noop, 600000));
  worker.start();
  worker.stop();
  EXPECT_EQ(-1, worker.submit(noop, 600000));
  EXPECT_LT(Clock::now() - begin, kLong);
}

TEST(AsyncWorkerTest, StopRunsQueuedTasksAndStartAgainWorks) {
  AsyncWorker worker(1);
  worker.start();
  Latch gate(1);
  std::atomic<int> ran{0};
  ASSERT_EQ(0, worker.submit([&] { gate.wait_for(kLong); }, 0));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(0, worker.submit([&] { ++ran; }, 0));

  // The thread is held at the gate, so the 100 tasks are still queued while stop runs; stop has begun
  // once submit answers -1.
  std::thread stopper([&] { worker.stop(); });
  int accepted = 100;
  for (auto until = Clock::now() + kLong; Clock::now() < until;) {
    int r = worker.submit([&] { ++ran; }, 0);
    if (r == -1) break;
    if (r == 0) ++accepted;
  }
  gate.count_down();
  stopper.join();
  EXPECT_EQ(accepted, ran.load());

  worker.stop();
  EXPECT_EQ(-1, worker.submit(noop, 0));
  EXPECT_EQ(accepted, ran.load());

  worker.start();
  Latch done(1);
  ASSERT_EQ(0, worker.submit([&] { done.count_down(); }, 0));
  EXPECT_TRUE(done.wait_for(kLong));
  worker.stop();
}

TEST(AsyncWorkerTest, FailingTasksLeaveTheThreadRunning) {
  AsyncWorker worker(1);
  worker.start();
  std::thread::id first;
  ASSERT_EQ(0, worker.submit(
                   [&] {
                     first = std::this_thread::get_id();
                     throw std::runtime_error("task failed");
                   },
                   0));
  ASSERT_EQ(0, worker.submit(std::function<void()>(), 0));
  std::thread::id last;
  Latch done(1);
  ASSERT_EQ(0, worker.submit(
                   [&] {
                     last = std::this_thread::get_id();
                     done.count_down();
                   },
                   0));
  ASSERT_TRUE(done.wait_for(kLong));
  EXPECT_EQ(first, last);
  worker.stop();
}

TEST(AsyncWorkerTest, TaskMaySubmitToItsOwnWorker) {
  AsyncWorker worker(1);
  worker.start();
  Latch done(1);
  std::atomic<int> inner{1};
  ASSERT_EQ(0, worker.submit([&] { inner = worker.submit([&] { done.count_down(); }, 0); }, 0));
  EXPECT_TRUE(done.wait_for(kLong));
  EXPECT_EQ(0, inner.load());
  worker.stop();
}

TEST(AsyncWorkerTest, FullQueueRefusesAtTimeOutAndTakesTaskOnceThereIsRoom) {
  AsyncWorker worker(1);
  worker.start();
  Latch gate(1);
  block_and_fill(worker, gate);
  auto begin = Clock::now();
  EXPECT_EQ(-2, worker.submit(noop, 0));
  EXPECT_LT(Clock::now() - begin, kLong);

  auto waiter = std::async(std::launch::async, [&] { return worker.submit(noop, 600000); });
  gate.count_down();
  EXPECT_EQ(0, waiter.get());
  worker.stop();
}

TEST(AsyncWorkerTest, SubmitWaitingForRoomIsRefusedWhenStopBegins) {
  AsyncWorker worker(1);
  worker.start();
  Latch gate(1);
  block_and_fill(worker, gate);
  auto waiter = std::async(std::launch::async, [&] { return worker.submit(noop, 600000); });
  std::thread stopper([&] { worker.stop(); });
  // The gate is still shut, so no task leaves the queue: only stop itself can release the waiter.
  bool prompt = waiter.wait_for(kLong) == std::future_status::ready;
  gate.count_down();
  stopper.join();
  EXPECT_TRUE(prompt);
  EXPECT_EQ(-1, waiter.get());
}

// An owner that gives up takes its queued tasks off the queue, which makes room for the others,
// and ends its own wait for room; the other owners' tasks stay and run.
TEST(AsyncWorkerTest, DiscardTakesAnOwnersTasksOffTheQueueAndEndsItsWaitForRoom) {
  AsyncWorker worker(1);
  worker.start();
  Latch gate(1);
  ASSERT_NO_FATAL_FAILURE(block(worker, gate));
  int owner = 0;
  int other = 0;
  std::atomic<bool> stopped{false};
  std::atomic<int> ran_owner{0};
  std::atomic<int> ran_other{0};
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(0, worker.submit([&] { ++ran_owner; }, 0, &owner, &stopped));
  for (int i = 0; i < 24; ++i) ASSERT_EQ(0, worker.submit([&] { ++ran_other; }, 0, &other));
  auto waiter = std::async(std::launch::async,
                           [&] { return worker.submit([&] { ++ran_owner; }, 600000, &owner, &stopped); });
  EXPECT_EQ(std::future_status::timeout, waiter.wait_for(milliseconds(50)));

  stopped = true;
  worker.discard(&owner);
  // The gate is still shut, so nothing left the queue: only the discard ended the wait.
  EXPECT_EQ(std::future_status::ready, waiter.wait_for(kLong));
  EXPECT_EQ(-4, waiter.get());
  EXPECT_EQ(-4, worker.submit(noop, 0, &owner, &stopped));
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(0, worker.submit(noop, 0)) << i;
  gate.count_down();
  worker.stop();
  EXPECT_EQ(0, ran_owner.load());
  EXPECT_EQ(24, ran_other.load());
}

// A pop makes room for one waiting producer. When the one it wakes leaves on its flag (set without
// a discard, which would wake them all), the room passes on to the next, which would otherwise
// sleep to its deadline with room in the queue.
TEST(AsyncWorkerTest, ProducerLeavingOnItsFlagPassesTheRoomOn) {
  AsyncWorker worker(1);
  worker.start();
  Latch first(1);
  Latch second(1);
  WaitingProducers producers;
  ASSERT_NO_FATAL_FAILURE(wait_behind_one_pop(worker, first, [&] { second.wait_for(kLong); }, producers));

  producers.stopped = true;
  first.count_down();
  // Woken first or handed the room by the one that left, it gets in.
  EXPECT_EQ(std::future_status::ready, producers.staying.wait_for(kLong));
  EXPECT_EQ(0, producers.staying.get());
  // The one that left, should the pop have woken the other, still waits: its owner's discard wakes it.
  worker.discard(nullptr);
  EXPECT_EQ(-4, producers.leaving.get());
  second.count_down();
  worker.stop();
}

// The interrupt check of the cases below: records who asks it, runs `on_ask` once at the first ask
// past `stop_at`, and from then on says stop.
struct CheckState {
  std::mutex mutex;
  std::set<std::thread::id> asked_from;
  Clock::time_point stop_at = Clock::time_point::max();
  std::function<void()> on_ask;
};
CheckState check_state;

bool stop_once_due() {
  std::function<void()> on_ask;
  {
    std::lock_guard<std::mutex> lock(check_state.mutex);
    check_state.asked_from.insert(std::this_thread::get_id());
    if (Clock::now() < check_state.stop_at) return false;
    on_ask.swap(check_state.on_ask);
  }
  if (on_ask) on_ask();
  return true;
}

class InterruptibleSubmitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(check_state.mutex);
    check_state.asked_from.clear();
    check_state.stop_at = Clock::time_point::max();
    check_state.on_ask = nullptr;
    set_interrupt_check(&stop_once_due);
  }
  void TearDown() override { set_interrupt_check(nullptr); }

  static void stop_from(Clock::time_point when, std::function<void()> on_ask = nullptr) {
    std::lock_guard<std::mutex> lock(check_state.mutex);
    check_state.stop_at = when;
    check_state.on_ask = std::move(on_ask);
  }
  static std::set<std::thread::id> asked_from() {
    std::lock_guard<std::mutex> lock(check_state.mutex);
    return check_state.asked_from;
  }

  // Submits on a thread of its own, interruptibly; gives the answer and the thread.
  static std::future<std::pair<int, std::thread::id>> submit_interruptibly(AsyncWorker& worker,
                                                                          std::atomic<int>& ran) {
    return std::async(std::launch::async, [&worker, &ran] {
      const int ret = worker.submit([&ran] { ++ran; }, 5000, nullptr, nullptr, RoomWait::interruptible);
      return std::make_pair(ret, std::this_thread::get_id());
    });
  }
};

// A caller's submit waiting for room leaves once the interrupt check says so, with nothing queued;
// a plain submit waiting beside it never asks the check and still gets in.
TEST_F(InterruptibleSubmitTest, FullQueueIsLeftAtTheCheckWithNothingQueued) {
  AsyncWorker worker(1);
  worker.start();
  Latch gate(1);
  ASSERT_NO_FATAL_FAILURE(block_and_fill(worker, gate));
  auto plain = std::async(std::launch::async, [&] { return worker.submit(noop, 600000); });
  std::atomic<int> ran{0};
  const Clock::time_point stop_at = Clock::now() + milliseconds(200);
  stop_from(stop_at);
  auto interrupted = submit_interruptibly(worker, ran);
  ASSERT_EQ(std::future_status::ready, interrupted.wait_for(kLong));
  const Clock::time_point returned = Clock::now();
  const auto [ret, submitter] = interrupted.get();
  EXPECT_EQ(-5, ret);
  // Asked every kCheckInterval; without the check it would wait out its 5 s.
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(returned - stop_at).count(), (5 * kCheckInterval).count());
  EXPECT_EQ(-2, worker.submit(noop, 0)) << "the interrupted task took room";
  EXPECT_EQ(std::future_status::timeout, plain.wait_for(milliseconds(0)));
  gate.count_down();
  EXPECT_EQ(0, plain.get());
  worker.stop();
  EXPECT_EQ(0, ran.load());
  EXPECT_EQ(asked_from(), std::set<std::thread::id>{submitter});
}

// Room that comes while the interrupted submit asks the check (which it asks with the queue's mutex
// released, or the pop that makes the room could not happen) is not taken by it but reaches the
// producers still waiting, however the pop's wake-up went: to the one staying, or to the one leaving
// on its flag, which hands it on.
TEST_F(InterruptibleSubmitTest, RoomThatCameDuringTheCheckGoesToTheOthers) {
  AsyncWorker worker(1);
  worker.start();
  Latch first(1);
  Latch second(1);
  Latch second_started(1);
  WaitingProducers producers;
  ASSERT_NO_FATAL_FAILURE(wait_behind_one_pop(
      worker, first,
      [&] {
        second_started.count_down();
        second.wait_for(kLong);
      },
      producers));

  producers.stopped = true;
  std::atomic<bool> popped{false};
  stop_from(Clock::now(), [&] {
    first.count_down();
    popped = second_started.wait_for(kLong);
  });
  std::atomic<int> ran{0};
  auto interrupted = submit_interruptibly(worker, ran);
  ASSERT_EQ(std::future_status::ready, interrupted.wait_for(kLong));
  const auto [ret, submitter] = interrupted.get();
  EXPECT_TRUE(popped.load()) << "the check was not asked, or asked with the queue's mutex held";
  EXPECT_EQ(-5, ret);
  // Already open when the check was asked; otherwise this makes the pop.
  first.count_down();
  EXPECT_EQ(std::future_status::ready, producers.staying.wait_for(kLong));
  EXPECT_EQ(0, producers.staying.get());
  // The one that left, should the pop have woken the other, still waits: its owner's discard wakes it.
  worker.discard(nullptr);
  EXPECT_EQ(-4, producers.leaving.get());
  second.count_down();
  worker.stop();
  EXPECT_EQ(0, ran.load());
  EXPECT_EQ(asked_from(), std::set<std::thread::id>{submitter});
}

TEST(AsyncWorkerTest, DestructorDropsQueuedTasksAndJoinsRunningOnes) {
  constexpr int kThreads = 2;
  auto worker = std::make_unique<AsyncWorker>(kThreads);
  worker->start();
  Latch gate(1);
  Latch started(kThreads);
  std::atomic<int> finished{0};
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_EQ(0, worker->submit(
                     [&] {
                       started.count_down();
                       gate.wait_for(kLong);
                       ++finished;
                     },
                     0));
  }
  ASSERT_TRUE(started.wait_for(kLong));

  // Every queued task holds the probe; the last one destroyed fires `dropped`.
  struct Probe {
    explicit Probe(Latch* dropped) : dropped(dropped) {}
    ~Probe() { dropped->count_down(); }
    Latch* dropped;
  };
  Latch dropped(1);
  std::atomic<int> ran{0};
  auto probe = std::make_shared<Probe>(&dropped);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(0, worker->submit([probe, &ran] { ++ran; }, 0));
  probe.reset();

  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    worker.reset();
    destroyed = true;
  });
  bool dropped_unrun = dropped.wait_for(kLong);
  EXPECT_FALSE(destroyed.load());
  gate.count_down();
  destroyer.join();
  EXPECT_TRUE(dropped_unrun);
  EXPECT_EQ(0, ran.load());
  EXPECT_EQ(kThreads, finished.load());
}

TEST(AsyncWorkerTest, StopRacingSubmitsRunsEveryAcceptedTask) {
  constexpr int kRounds = 20;
  constexpr int kSubmitters = 8;
  AsyncWorker worker(2);
  for (int round = 0; round < kRounds; ++round) {
    worker.start();
    std::atomic<int64_t> accepted{0};
    std::atomic<int64_t> ran{0};
    Latch busy(kSubmitters);
    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; ++s) {
      submitters.emplace_back([&] {
        for (int n = 0;;) {
          int r = worker.submit([&ran] { ++ran; }, 5000);
          if (r == -1) break;
          if (r != 0) continue;
          ++accepted;
          if (++n == 50) busy.count_down();
        }
      });
    }
    EXPECT_TRUE(busy.wait_for(kLong));
    worker.stop();
    for (std::thread& t : submitters) t.join();
    EXPECT_EQ(accepted.load(), ran.load()) << "round " << round;
  }
}

}  // namespace
}  // namespace vek_connector
