#include "krosdk/http/unix_curl_global.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "krosdk/util/fork.h"
#include "krosdk/util/log.h"

namespace halvo {
namespace vek {
namespace cppsdk {

namespace {

const char kSource[] = "http/unix_curl_global";

struct GlobalState {
  // Held across a fork (the fork steps below).
  std::mutex mutex;
  // Every share handle made in this process, in creation order; each is used only by the thread that
  // made it.
  std::vector<CURLSH*> shares;
  // Each thread's own share handle; no key destructor: a thread's handle goes with its ShareReaper.
  pthread_key_t key;
  // Set by the exit-time teardown; later callers get no share handle instead of a freed one.
  std::atomic<bool> cleaned{false};
  // curl_version() fills a static buffer, so it is read once, here, and the copy logged.
  std::string version;
};

// Never freed: code that runs during exit may still ask for it.
GlobalState* state = nullptr;
std::once_flag init_once;
// The state whose mutex the fork handlers hold, from before the fork to after it.
GlobalState* held_for_fork = nullptr;

// The share handle holds the thread's idle connections, which would stay open until process exit
// once the thread is gone; so the handle is cleaned up when its thread ends, after the thread's easy
// handle, which would otherwise keep it in use.
// Set once the thread's reaper has run; a share or easy handle made after that (by other thread-exit
// code) is left to the exit-time teardown or cleaned up at once.
thread_local bool share_reaped = false;

struct ShareReaper {
  CURLSH* share = nullptr;
  // The thread's idle easy handle, and the fork generation it was kept in.
  CURL* easy = nullptr;
  uint64_t easy_generation = 0;
  // The fork generation when take_easy last handed out a handle.
  uint64_t taken_generation = 0;
  // Cleans up the idle easy handle, unless it is the parent's (util/fork.h).
  void drop_easy() {
    if (easy != nullptr && easy_generation == fork_generation()) curl_easy_cleanup(easy);
    easy = nullptr;
  }
  ~ShareReaper() {
    share_reaped = true;
    GlobalState* s = state;
    drop_easy();
    if (share == nullptr || s == nullptr) return;
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->cleaned.load()) return;
    auto it = std::find(s->shares.begin(), s->shares.end(), share);
    // Still attached to an easy handle: left to the exit-time teardown.
    if (it == s->shares.end() || curl_share_cleanup(share) != CURLSHE_OK) return;
    s->shares.erase(it);
    pthread_setspecific(s->key, nullptr);
  }
};

void init_global() {
  const long flags = CURL_GLOBAL_ALL;
  const CURLcode code = curl_global_init(flags);
  if (code != CURLE_OK) {
    KRO_LOG(LOG_FATAL, kSource, "curl_global_init failed with flags: %d, code: %d", static_cast<int>(flags),
            static_cast<int>(code));
    std::exit(static_cast<int>(code));
  }
  // The fork handlers are in place before the first share handle.
  fork_generation();
  auto* created = new GlobalState();
  pthread_key_create(&created->key, nullptr);
  state = created;
  created->version = curl_version();
  // Not torn down at exit: threads the process never joins (daemon threads, worker pools) may still
  // be inside a transfer then, and would set libcurl up again over a cleaned-up TLS library.
}

GlobalState* global_state() {
  std::call_once(init_once, init_global);
  return state;
}

// The thread's reaper, made on first use; null once it has run.
ShareReaper* thread_reaper() {
  if (share_reaped) return nullptr;
  thread_local ShareReaper reaper;
  return &reaper;
}

void before_fork() {
  GlobalState* s = state;
  if (s == nullptr) return;
  s->mutex.lock();
  held_for_fork = s;
}

void after_fork_in_parent() {
  GlobalState* s = held_for_fork;
  if (s == nullptr) return;
  held_for_fork = nullptr;
  s->mutex.unlock();
}

// The share handles hold the parent's open connections and TLS state: cleaning one up here could
// write to the parent's sockets, so every one of them is forgotten (leaked), and the forking thread
// makes a new one on its next transfer. The thread's reaper then finds its old handle in no list and
// leaves it alone.
void after_fork_in_child() {
  GlobalState* s = held_for_fork;
  if (s == nullptr) return;
  held_for_fork = nullptr;
  s->shares.clear();
  pthread_setspecific(s->key, nullptr);
  s->mutex.unlock();
}

// From load on, so the share list is in the handlers before the first share handle: the handlers
// are installed before it (init_global).
const bool fork_steps_added = add_fork_steps({nullptr, before_fork, after_fork_in_parent, after_fork_in_child});

}  // namespace

CURLSH* CurlGlobal::instance() {
  GlobalState* s = global_state();
  // At every set-up, so each log file a process writes shows it.
  KRO_LOG(LOG_DEBUG, "./http/http_client", "libcurl version:%s", s->version.c_str());
  return get_share();
}

void CurlGlobal::initialize() { global_state(); }

CURLSH* CurlGlobal::get_share() {
  GlobalState* s = global_state();
  if (s->cleaned.load()) return nullptr;
  if (void* own = pthread_getspecific(s->key)) return static_cast<CURLSH*>(own);
  CURLSH* share = curl_share_init();
  if (share == nullptr) {
    KRO_LOG(LOG_ERROR, kSource, "curl init share failed!");
    return nullptr;
  }
  // Only this thread uses the handle, so no lock callbacks are needed. With the connection cache in
  // it, the thread's consecutive requests reuse their connection whichever easy handle sends them.
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  pthread_setspecific(s->key, share);
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    s->shares.push_back(share);
  }
  if (ShareReaper* reaper = thread_reaper()) reaper->share = share;
  return share;
}

CURL* CurlGlobal::take_easy() {
  GlobalState* s = global_state();
  ShareReaper* reaper = thread_reaper();
  if (reaper != nullptr && s->cleaned.load()) {
    // After teardown every transfer takes a new handle, as it takes no share.
    reaper->drop_easy();
    reaper = nullptr;
  }
  if (reaper == nullptr) return curl_easy_init();
  const uint64_t generation = fork_generation();
  reaper->taken_generation = generation;
  CURL* handle = reaper->easy;
  reaper->easy = nullptr;
  // One inherited from the parent across a fork is abandoned.
  if (handle != nullptr && reaper->easy_generation == generation) return handle;
  return curl_easy_init();
}

void CurlGlobal::give_back_easy(CURL* handle) {
  if (handle == nullptr) return;
  GlobalState* s = global_state();
  ShareReaper* reaper = s->cleaned.load() ? nullptr : thread_reaper();
  const uint64_t generation = fork_generation();
  // Taken before a fork that happened during the transfer: the parent's, abandoned.
  if (reaper != nullptr && reaper->taken_generation != generation) return;
  if (reaper == nullptr || reaper->easy != nullptr) {
    curl_easy_cleanup(handle);
    return;
  }
  curl_easy_reset(handle);
  reaper->easy = handle;
  reaper->easy_generation = generation;
}

void CurlGlobal::cleanup() {
  GlobalState* s = state;
  if (s == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->cleaned.exchange(true)) return;
    // The calling thread's idle easy handle would keep its share in use.
    if (ShareReaper* reaper = thread_reaper()) reaper->drop_easy();
    // The share handles go before libcurl's global state, which they still refer to.
    for (CURLSH* share : s->shares) curl_share_cleanup(share);
    s->shares.clear();
  }
  curl_global_cleanup();
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
