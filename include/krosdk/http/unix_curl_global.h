// libcurl's process-wide state: global initialisation on first use, one share handle per thread
// (DNS cache, TLS sessions and connections, cleaned up when the thread ends; abandoned in a forked
// child), one reusable easy handle per thread (cleaned up before the share when the thread ends;
// abandoned in a forked child, never cleaned up or used there: its descriptors are the parent's), and
// a teardown that nothing runs by itself (at exit, threads never joined may still be in a transfer).
// Its steps in the fork handlers (util/fork.h) hold the share list's lock across a fork; in the child
// every share handle made so far is abandoned without cleanup: it belongs to the parent, and so do
// the connections in it.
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
  // Initialises libcurl (and installs the fork handlers) now rather than on the first transfer; a
  // client calls it when made, so that no fork lands in the middle of it: a child would start it
  // again, over locks of the libraries it sets up that a thread of the parent held at the fork.
  static void initialize();
  // The calling thread's share handle, created on first use; null when that fails (or after teardown).
  static CURLSH* get_share();
  // Teardown, for a program that knows no transfer runs any more: every share handle, then libcurl's
  // global state. Later transfers take no share handle.
  static void cleanup();

  // The calling thread's reusable easy handle, taken out of its slot until give_back_easy; a new
  // handle when the slot is empty (the thread's handle is already out, or was never made). Reusing
  // one handle saves its set-up and clean-up (an internal multi handle and its descriptors) on every
  // transfer. Null when no handle can be made.
  static CURL* take_easy();
  // Resets the handle (options back to their defaults; connections stay in the share) and keeps it as
  // the thread's handle when the slot is empty; otherwise, or after teardown, cleans it up.
  static void give_back_easy(CURL* handle);
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
