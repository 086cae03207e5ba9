// libcurl's process-wide state: global initialisation on first use, one share handle per thread
// (DNS cache, TLS sessions and connections, cleaned up when the thread ends; abandoned in a forked
// child), and the teardown at process exit.
#pragma once

#include <curl/curl.h>

namespace halvo {
namespace vek {
namespace cppsdk {

class CurlGlobal {
 public:
  // Makes sure libcurl is initialised (a failed initialisation ends the process with its code) and
  // returns the calling thread's share handle, or null.
  static CURLSH* instance();
  // The calling thread's share handle, created on first use; null when that fails (or after teardown).
  static CURLSH* get_share();
  // Exit-time teardown: every share handle, then libcurl's global state.
  static void cleanup();

  // Called by the fork handlers of util/fork.cc only. The share list's lock is held across the fork;
  // in the child every share handle made so far is abandoned without cleanup: it belongs to the
  // parent, and so do the connections in it.
  static void before_fork();
  static void after_fork_in_parent();
  static void after_fork_in_child();
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
