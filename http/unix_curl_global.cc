#include "krosdk/http/unix_curl_global.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "krosdk/util/log.h"

namespace halvo {
namespace vek {
namespace cppsdk {

namespace {

const char kSource[] = "http/unix_curl_global";

struct GlobalState {
  std::mutex mutex;
  // Every share handle made, in creation order; each is used only by the thread that made it.
  std::vector<CURLSH*> shares;
  // Each thread's own share handle; no destructor: the handles live until process exit.
  pthread_key_t key;
  // Set by the exit-time teardown; later callers get no share handle instead of a freed one.
  std::atomic<bool> cleaned{false};
};

// Never freed: code that runs during exit may still ask for it.
GlobalState* state = nullptr;
std::once_flag init_once;

void cleanup_at_exit() { CurlGlobal::cleanup(); }

void init_global() {
  const long flags = CURL_GLOBAL_ALL;
  const CURLcode code = curl_global_init(flags);
  if (code != CURLE_OK) {
    KRO_LOG(LOG_FATAL, kSource, "curl_global_init failed with flags: %d, code: %d", static_cast<int>(flags),
            static_cast<int>(code));
    std::exit(static_cast<int>(code));
  }
  auto* created = new GlobalState();
  pthread_key_create(&created->key, nullptr);
  state = created;
  std::atexit(cleanup_at_exit);
  // curl_version() fills a static buffer, so it is read once here rather than on every thread.
  KRO_LOG(LOG_DEBUG, "./http/http_client", "libcurl version:%s", curl_version());
}

GlobalState* global_state() {
  std::call_once(init_once, init_global);
  return state;
}

}  // namespace

CURLSH* CurlGlobal::instance() {
  global_state();
  return get_share();
}

CURLSH* CurlGlobal::get_share() {
  GlobalState* s = global_state();
  if (s->cleaned.load()) return nullptr;
  if (void* own = pthread_getspecific(s->key)) return static_cast<CURLSH*>(own);
  CURLSH* share = curl_share_init();
  if (share == nullptr) {
    KRO_LOG(LOG_ERROR, kSource, "curl init share failed!");
    return nullptr;
  }
  // Only this thread uses the handle, so no lock callbacks are needed.
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  pthread_setspecific(s->key, share);
  std::lock_guard<std::mutex> lock(s->mutex);
  s->shares.push_back(share);
  return share;
}

void CurlGlobal::cleanup() {
  GlobalState* s = state;
  if (s == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->cleaned.exchange(true)) return;
    // The share handles go before libcurl's global state, which they still refer to.
    for (CURLSH* share : s->shares) curl_share_cleanup(share);
    s->shares.clear();
  }
  curl_global_cleanup();
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
