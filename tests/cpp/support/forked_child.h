// Forked children for the tests of what a child inherits: each runs a body and ends with _exit, and
// the parent waits for all of them with one deadline, killing those still running then.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vek_test {

// Exit status of a child killed at the deadline.
inline constexpr int kChildTimedOut = -1000;
// Exit code of a child whose body threw.
inline constexpr int kChildThrew = 99;

// Forks; the child runs body and ends with _exit of its result, so no exit handler, static destructor
// or leak check of the state it inherited runs there. -1 when fork fails.
pid_t fork_child(const std::function<int()>& body);

// Exit code of each child, or minus the signal that ended it, or kChildTimedOut.
std::map<pid_t, int> wait_for_children(const std::vector<pid_t>& children, std::chrono::milliseconds timeout);

// "pid: status" of every child whose status is not 0, or empty.
std::string failed_children(const std::map<pid_t, int>& statuses);

// What fork_many saw.
struct ForkRun {
  int forked = 0;
  int timed_out = 0;
  // Children that did not exit with 0, hung ones included.
  int failed = 0;
  // "pid: status" of the first few failed children.
  std::string failures;
};

// Forks up to `count` children with fork_one(i), at most `in_flight` running at a time, and kills
// each one still running `timeout` after its fork. Stops forking once `max_failed` have failed, so a
// run that hangs children does not last `count` time-outs.
ForkRun fork_many(int count, int in_flight, std::chrono::milliseconds timeout, int max_failed,
                  const std::function<pid_t(int)>& fork_one);

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kQuietForks = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kQuietForks = true;
#else
inline constexpr bool kQuietForks = false;
#endif
#else
inline constexpr bool kQuietForks = false;
#endif

// The allocator of AddressSanitizer as this toolchain ships it holds no lock across a fork, so a child
// forked while another thread is inside malloc (or starting up) may wait for ever in its own first
// malloc. Under it (kQuietForks), each fork waits until every busy thread of the test stands at the
// gate, between two steps of its work; otherwise the gate never closes and forks land anywhere in
// their work, which is what the tests are for.
class ForkGate {
 public:
  // The number of threads that will run steps until the forks are over.
  explicit ForkGate(int busy_threads) : busy(busy_threads) {}

  // One step of a busy thread's work.
  template <typename Work>
  void step(Work&& work) {
    if (kQuietForks) {
      std::unique_lock<std::mutex> lock(mutex);
      if (closed) {
        ++waiting;
        changed.notify_all();
        changed.wait(lock, [this] { return !closed; });
        --waiting;
      }
    }
    work();
  }

  // fork_child, once every busy thread stands at the gate.
  pid_t fork_child(const std::function<int()>& body);

 private:
  const int busy;
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
  int waiting = 0;
};

// A thread that loops on one step (given the step's number) until destroyed, passing the gate between
// steps.
class Busy {
 public:
  Busy(ForkGate& gate, std::function<void(int)> step)
      : thread([this, &gate, step] {
          for (int n = 0; !stop; ++n) gate.step([&] { step(n); });
        }) {}
  ~Busy() {
    stop = true;
    thread.join();
  }

 private:
  std::atomic<bool> stop{false};
  std::thread thread;
};

}  // namespace vek_test
