#include "forked_child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace vek_test {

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
      statuses[pid] = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      --left;
    }
    if (left == 0) break;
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

std::string failed_children(const std::map<pid_t, int>& statuses) {
  std::string out;
  for (const auto& [pid, status] : statuses) {
    if (status == 0) continue;
    if (!out.empty()) out += ", ";
    out += std::to_string(pid) + ": " + (status == kChildTimedOut ? std::string("timed out") : std::to_string(status));
  }
  return out;
}

}  // namespace vek_test
