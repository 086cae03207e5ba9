#include "interruption.h"

#include <atomic>
#include <memory>

namespace vek_connector {

namespace {
std::atomic<InterruptCheck> installed{nullptr};
}  // namespace

void set_interrupt_check(InterruptCheck check) { installed.store(check); }

bool interrupt_requested() {
  InterruptCheck check = installed.load();
  return check != nullptr && check();
}

std::function<bool(int64_t, int64_t)> interrupt_cancel_check(bool* asked) {
  using Clock = std::chrono::steady_clock;
  // The progress callback runs after every bit of a moving transfer, which then asks at most every
  // kCheckInterval. A call that saw no bytes move was woken by a timer or a signal, and the next
  // wake may be a second away: it asks unless it just did.
  static constexpr std::chrono::milliseconds kJustAsked(2);
  auto last_asked = std::make_shared<Clock::time_point>();
  int64_t moved = -1;
  return [asked, last_asked, moved](int64_t received, int64_t sent) mutable {
    if (*asked) return true;
    const Clock::time_point now = Clock::now();
    const bool moving = received + sent != moved;
    moved = received + sent;
    if (now - *last_asked < (moving ? kCheckInterval : kJustAsked)) return false;
    *last_asked = now;
    *asked = interrupt_requested();
    return *asked;
  };
}

void abort_on_interrupt(halvo::vek::cppsdk::KroRequest& request, bool* asked) {
  request.cancelable = true;
  request.cancel_check = interrupt_cancel_check(asked);
}

}  // namespace vek_connector
