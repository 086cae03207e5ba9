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

void abort_on_interrupt(halvo::vek::cppsdk::KroRequest& request, bool* asked) {
  using Clock = std::chrono::steady_clock;
  // The progress callback runs after every bit of a moving transfer, which then asks at most every
  // kCheckInterval. A call that saw no bytes move was woken by a timer or a signal, and the next
  // wake may be a second away: it asks unless it just did.
  static constexpr std::chrono::milliseconds kJustAsked(2);
  struct Seen {
    Clock::time_point asked;
    int64_t moved = -1;
  };
  auto seen = std::make_shared<Seen>();
  request.cancelable = true;
  request.cancel_check = [asked, seen](int64_t received, int64_t sent) {
    if (*asked) return true;
    const Clock::time_point now = Clock::now();
    const bool moving = received + sent != seen->moved;
    seen->moved = received + sent;
    if (now - seen->asked < (moving ? kCheckInterval : kJustAsked)) return false;
    seen->asked = now;
    *asked = interrupt_requested();
    return *asked;
  };
}

}  // namespace vek_connector
