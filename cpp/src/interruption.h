// How a connector call that blocks (on the service, a part, a page or a write slot) learns that its
// caller wants it to stop, for instance because a Python signal handler raised. The binding installs
// one check for the process; the blocked thread calls it, without any connector lock held, every
// kCheckInterval while it waits for another thread, and from the transfer's progress callback while
// it sends a request itself (a signal wakes that transfer). On true the call unwinds with Interrupted.
// With no check installed (plain C++ users) nothing is ever interrupted. The only process-wide state is the installed function, which a
// forked child keeps as it is.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>

#include "krosdk/model/kro_request.h"

namespace vek_connector {

// Thrown by a blocking call that gave up because the check said so; the call's stream cannot be
// used any further.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

// Called on the blocked thread; true: stop waiting. Must be cheap when it says false.
using InterruptCheck = bool (*)();

constexpr std::chrono::milliseconds kCheckInterval(100);

// Set once at start-up, before any blocking call.
void set_interrupt_check(InterruptCheck check);
// The installed check's answer; false when none is installed.
bool interrupt_requested();

// Waits on `cv` until `ready` holds, checking for an interruption between slices of at most
// kCheckInterval with `lock` released. Throws Interrupted (with `lock` held again) once the check
// said stop, even when what it waited for came meanwhile: the caller is to be told it stopped, so
// nothing may be taken for it.
template <typename Predicate>
void wait_interruptibly(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Predicate ready) {
  while (!cv.wait_for(lock, kCheckInterval, ready)) {
    lock.unlock();
    const bool stop = interrupt_requested();
    lock.lock();
    if (stop) throw Interrupted();
  }
}

// A request cancel check (KroRequest::cancel_check) that says true once the interrupt check has, and
// from then on; `*asked` turns true with it and must outlive every copy. Copies share `*asked` and
// the time of the last ask but each keeps its own count of the bytes moved, so one check may go on
// every request of a batch that the calling thread sends.
std::function<bool(int64_t, int64_t)> interrupt_cancel_check(bool* asked);

// Makes a request that the calling thread sends give up (its transfer aborted, its attempts
// failing) once the check says so. `*asked` turns true when the check said so; the caller then
// throws Interrupted. The request keeps a reference to `*asked`.
void abort_on_interrupt(halvo::vek::cppsdk::KroRequest& request, bool* asked);

// Sends `request` on the calling thread through `send` (which returns the SDK's code) under
// abort_on_interrupt, and throws Interrupted when the check stopped it.
template <typename Send>
int send_interruptibly(halvo::vek::cppsdk::KroRequest& request, Send send) {
  bool asked = false;
  abort_on_interrupt(request, &asked);
  const int ret = send();
  if (asked) throw Interrupted();
  return ret;
}

}  // namespace vek_connector
