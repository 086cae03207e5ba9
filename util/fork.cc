#include "krosdk/util/fork.h"

#include <pthread.h>

#include "krosdk/util/log.h"

namespace halvo {
namespace vek {
namespace cppsdk {

namespace {

std::atomic<uint64_t> generation{0};
// Lock order, outermost first: renewal, the layers' steps in the order added (libcurl's share list),
// the log. Prepare takes them all, so none is held by a thread the child lacks; the log comes last
// because any code may log. Under the log's lock prepare may learn the local zone anew, taking the C
// library's time-zone lock for a moment.
std::mutex renewal_mutex;
std::once_flag handlers_installed;

// The layers' steps: a fixed table, constant-initialised, so that steps added by initialisers of other
// files at load find it ready, and the handlers neither allocate nor lock to read it. Entries below
// `added` are never changed again.
constexpr int kMaxForkSteps = 8;
ForkSteps added_steps[kMaxForkSteps];
std::atomic<int> added{0};
// Set when the handlers start being installed; `prepared` is the number of steps whose prepare step
// the installation ran.
std::atomic<bool> installing{false};
std::atomic<int> prepared{0};
// The steps whose before step ran for the fork under way; written and read under renewal_mutex.
int steps_in_fork = 0;

bool same_steps(const ForkSteps& a, const ForkSteps& b) {
  return a.prepare == b.prepare && a.before == b.before && a.in_parent == b.in_parent && a.in_child == b.in_child;
}

void before_fork() {
  renewal_mutex.lock();
  steps_in_fork = added.load(std::memory_order_acquire);
  for (int i = 0; i < steps_in_fork; ++i) {
    if (added_steps[i].before != nullptr) added_steps[i].before();
  }
  log_before_fork();
}

void after_fork_in_parent() {
  log_after_fork();
  for (int i = steps_in_fork - 1; i >= 0; --i) {
    if (added_steps[i].in_parent != nullptr) added_steps[i].in_parent();
  }
  renewal_mutex.unlock();
}

// The child has one thread, the one that forked. Only what must hold before anything else runs is
// done here; pools and streams renew themselves when first used, by their ProcessStamp.
void after_fork_in_child() {
  generation.fetch_add(1, std::memory_order_acq_rel);
  log_after_fork();
  for (int i = steps_in_fork - 1; i >= 0; --i) {
    if (added_steps[i].in_child != nullptr) added_steps[i].in_child();
  }
  renewal_mutex.unlock();
}

std::atomic<bool> handlers_registered{false};

// On the first thread that asks for the generation: at the latest when a client is made or sends,
// before any fork can matter. What a child would otherwise build on its first request (the log's
// state, the local zone of its lines, and what the layers' prepare steps build) is built here, since
// building it takes locks of the C library and OpenSSL that a fork may find held by a thread of the
// parent. Each step is done once even when a fork interrupted this and the child runs it again.
void install_handlers() {
  log_prepare();
  installing.store(true);
  const int count = added.load();
  for (int i = 0; i < count; ++i) {
    if (added_steps[i].prepare != nullptr) added_steps[i].prepare();
  }
  prepared.store(count);
  if (handlers_registered.exchange(true)) return;
  pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

}  // namespace

bool add_fork_steps(const ForkSteps& steps) {
  const int count = added.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) {
    if (same_steps(added_steps[i], steps)) return true;
  }
  if (count == kMaxForkSteps) return false;
  added_steps[count] = steps;
  added.store(count + 1);
  // An installation not yet started will prepare these steps; one under way may have counted the
  // steps before them, which is told once it is over.
  if (!installing.load()) return true;
  fork_generation();
  if (prepared.load() <= count && steps.prepare != nullptr) steps.prepare();
  return true;
}

uint64_t fork_generation() {
  std::call_once(handlers_installed, install_handlers);
  return generation.load(std::memory_order_acquire);
}

std::unique_lock<std::mutex> lock_for_renewal() { return std::unique_lock<std::mutex>(renewal_mutex); }

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
