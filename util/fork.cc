#include "krosdk/util/fork.h"

#include <pthread.h>

#include "krosdk/auth/digest.h"
#include "krosdk/http/unix_curl_global.h"
#include "krosdk/util/log.h"

namespace halvo {
namespace vek {
namespace cppsdk {

namespace {

std::atomic<uint64_t> generation{0};
// Lock order, outermost first: renewal, libcurl's share list, the log. Prepare takes all three, so
// none is held by a thread the child lacks; the log comes last because any code may log. Under the
// log's lock prepare may learn the local zone anew, taking the C library's time-zone lock for a moment.
std::mutex renewal_mutex;
std::once_flag handlers_installed;

void before_fork() {
  renewal_mutex.lock();
  CurlGlobal::before_fork();
  log_before_fork();
}

void after_fork_in_parent() {
  log_after_fork();
  CurlGlobal::after_fork_in_parent();
  renewal_mutex.unlock();
}

// The child has one thread, the one that forked. Only what must hold before anything else runs is
// done here; pools and streams renew themselves when first used, by their ProcessStamp.
void after_fork_in_child() {
  generation.fetch_add(1, std::memory_order_acq_rel);
  log_after_fork();
  CurlGlobal::after_fork_in_child();
  renewal_mutex.unlock();
}

std::atomic<bool> handlers_registered{false};

// On the first thread that asks for the generation: at the latest when a client is made or sends,
// before any fork can matter. What a child would otherwise build on its first request (the log's
// state, the local zone of its lines, the algorithms of the digests and the signature) is built here,
// since building it takes locks of the C library and OpenSSL that a fork may find held by a thread of
// the parent. Each step is done once even when a fork interrupted this and the child runs it again.
void install_handlers() {
  log_prepare();
  prepare_digests();
  if (handlers_registered.exchange(true)) return;
  pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

}  // namespace

uint64_t fork_generation() {
  std::call_once(handlers_installed, install_handlers);
  return generation.load(std::memory_order_acquire);
}

std::unique_lock<std::mutex> lock_for_renewal() { return std::unique_lock<std::mutex>(renewal_mutex); }

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
