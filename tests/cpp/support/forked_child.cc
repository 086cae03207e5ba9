/*
 * Forks test children that end with _exit, and reaps them by polling waitpid with WNOHANG against
 * deadlines, killing and reaping any still running when time is up. wait_for_children gives one
 * deadline to a fixed set of children. fork_many keeps a bounded number running, each with its own
 * deadline from its fork. ForkGate::fork_child, under AddressSanitizer only, holds each fork until
 * every busy thread is parked at its gate. Each child's result is its exit code, minus its signal
 * number, or one of the kChild constants.
 */
#include "forked_child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace vek_test {

// The parent gets the child's pid, or -1 when fork fails. The child runs body and exits with its
// result. An exception leaves the code at kChildThrew (99), so a throw never unwinds into the
// forked copy of the test.
pid_t fork_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  int code = kChildThrew;
  try {
    code = body();
  } catch (...) {
  }
  ::_exit(code);
}

// Children whose fork failed (pid <= 0) count as threw and are never waited on. The rest are
// polled every 5 ms until all have ended or the single deadline passes.
std::map<pid_t, int> wait_for_children(const std::vector<pid_t>& children, std::chrono::milliseconds timeout) {
  std::map<pid_t, int> statuses;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t left = children.size();
  for (pid_t pid : children) {
    if (pid <= 0) {
      statuses[pid] = kChildThrew;
      --left;
    }
  }
  while (left > 0) {
    for (pid_t pid : children) {
      if (pid <= 0 || statuses.count(pid) != 0) continue;
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) != pid) continue;
      // An exit code as is, or minus the signal that killed the child; SIGKILL (9) gives -9.
      statuses[pid] = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      --left;
    }
    if (left == 0) break;
    // At the deadline, each child still running is killed and then reaped with a blocking waitpid,
    // so no zombie is left behind.
    if (std::chrono::steady_clock::now() >= deadline) {
      for (pid_t pid : children) {
        if (pid <= 0 || statuses.count(pid) != 0) continue;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        statuses[pid] = kChildTimedOut;
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return statuses;
}

// Closing the gate makes each busy thread park at its next step. Fork waits until waiting equals
// busy, so no busy thread is inside its work at the fork. The gate then reopens and the parked
// threads are woken.
pid_t ForkGate::fork_child(const std::function<int()>& body) {
  if (!kQuietForks) return vek_test::fork_child(body);
  {
    std::unique_lock<std::mutex> lock(mutex);
    closed = true;
    changed.wait(lock, [this] { return waiting == busy; });
  }
  const pid_t pid = vek_test::fork_child(body);
  {
    std::lock_guard<std::mutex> lock(mutex);
    closed = false;
  }
  changed.notify_all();
  return pid;
}

// Pairs appear in pid order because the map is ordered, joined by ", ". Children with status 0 are
// skipped.
std::string failed_children(const std::map<pid_t, int>& statuses) {
  std::string out;
  for (const auto& [pid, status] : statuses) {
    if (status == 0) continue;
    if (!out.empty()) out += ", ";
    out += std::to_string(pid) + ": " + (status == kChildTimedOut ? std::string("timed out") : std::to_string(status));
  }
  return out;
}

// Alternates two phases: fork until in_flight children run, count is reached or max_failed is hit,
// then poll every running child once.
ForkRun fork_many(int count, int in_flight, std::chrono::milliseconds timeout, int max_failed,
                  const std::function<pid_t(int)>& fork_one) {
  struct Running {
    pid_t pid;
    std::chrono::steady_clock::time_point deadline;
  };
  ForkRun run;
  std::vector<Running> running;
  auto record = [&run](pid_t pid, int status) {
    if (status == 0) return;
    ++run.failed;
    if (status == kChildTimedOut) ++run.timed_out;
    // Every failure is counted, but only the first 10 go into the failures text, which keeps it
    // short.
    if (run.failed <= 10) {
      if (!run.failures.empty()) run.failures += ", ";
      run.failures +=
          std::to_string(pid) + ": " + (status == kChildTimedOut ? std::string("timed out") : std::to_string(status));
    }
  };
  int next = 0;
  while (true) {
    while (next < count && run.failed < max_failed && static_cast<int>(running.size()) < in_flight) {
      const pid_t pid = fork_one(next++);
      ++run.forked;
      // A failed fork still counts as forked, and is recorded as a throw without taking a slot.
      if (pid <= 0) {
        record(pid, kChildThrew);
        continue;
      }
      running.push_back({pid, std::chrono::steady_clock::now() + timeout});
    }
    if (running.empty()) break;
    bool ended = false;
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < running.size();) {
      int status = 0;
      const pid_t pid = running[i].pid;
      // Each child is reaped once it ends, or killed and reaped once its own deadline passes. The
      // deadline is set at its fork, not at the start of the run.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        record(pid, WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status));
      } else if (now >= running[i].deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        record(pid, kChildTimedOut);
      } else {
        ++i;
        continue;
      }
      // Swap-remove: the last entry moves into slot i, and i is not advanced, so the moved entry
      // is checked in the same pass.
      running[i] = running.back();
      running.pop_back();
      ended = true;
    }
    // Sleeps 200 µs only when nothing ended; when a slot was freed, the loop forks its replacement
    // at once.
    if (!ended) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return run;
}

}  // namespace vek_test
