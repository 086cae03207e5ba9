// A bounded blocking queue: the task queue of SimpleThreadPool. Every operation takes `mutex`, which
// guards `items`; producers wait on `not_full`, consumers on `not_empty`. No other lock is taken
// while `mutex` is held: items are moved, never run or destroyed, under it, and a push's stop check
// is asked with it released.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace vek_connector {

template <typename T, template <typename...> class Container = std::deque>
class SimpleSyncQueue {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  enum class PushResult { kQueued, kClosed, kStopped, kFull, kInterrupted };

  // What a push that waits for room asks every `interval`: true ends the wait. It may take other
  // locks, so it is asked with `mutex` released.
  struct StopCheck {
    bool (*requested)();
    std::chrono::milliseconds interval;
  };

  explicit SimpleSyncQueue(uint32_t capacity) : capacity(capacity) {}
  virtual ~SimpleSyncQueue() { clear(); }
  SimpleSyncQueue(const SimpleSyncQueue&) = delete;
  SimpleSyncQueue& operator=(const SimpleSyncQueue&) = delete;

  // Appends item once there is room, unless `open` is false, `*stopped` (when given) is true or
  // deadline passes first. Both flags are read under `mutex`, so whoever sets one and then takes
  // `mutex` (wake_producers) knows no later push gets in. With `check`, also returns kInterrupted,
  // queueing nothing, once the check said stop, even when room came while it was asked.
  PushResult push(T&& item, Deadline deadline, const std::atomic<bool>& open,
                  const std::atomic<bool>* stopped = nullptr, const StopCheck* check = nullptr) {
    std::unique_lock<std::mutex> lock(mutex);
    auto given_up = [&] { return stopped != nullptr && stopped->load(); };
    auto can_go = [&] { return !open || given_up() || items.size() < capacity; };
    // The wake-up that brought a leaving producer here may have been a pop's, meant for whoever
    // waits for room: it goes on to the next waiter.
    auto pass_room_on = [&] {
      if (items.size() < capacity) not_full.notify_one();
    };
    if (check == nullptr) {
      not_full.wait_until(lock, deadline, can_go);
    } else {
      auto slice_end = [&] { return std::min(deadline, std::chrono::steady_clock::now() + check->interval); };
      while (!not_full.wait_until(lock, slice_end(), can_go) && std::chrono::steady_clock::now() < deadline) {
        lock.unlock();
        const bool stop = check->requested();
        lock.lock();
        if (stop) {
          pass_room_on();
          return PushResult::kInterrupted;
        }
      }
    }
    if (!open) return PushResult::kClosed;
    if (given_up()) {
      pass_room_on();
      return PushResult::kStopped;
    }
    if (items.size() >= capacity) return PushResult::kFull;
    items.push_back(std::move(item));
    not_empty.notify_one();
    return PushResult::kQueued;
  }

  // Moves the oldest item into *out, waiting as long as it takes; false once the queue is empty and
  // `open` is false. `open` is read under `mutex`: whoever clears it and then calls wake_consumers
  // reaches every waiter.
  bool pop(T* out, const std::atomic<bool>& open) {
    std::unique_lock<std::mutex> lock(mutex);
    not_empty.wait(lock, [&] { return !items.empty() || !open; });
    if (items.empty()) return false;
    *out = std::move(items.front());
    items.pop_front();
    not_full.notify_one();
    return true;
  }

  // Moves the oldest item into *out; false when none came before deadline.
  bool pop(T* out, Deadline deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!not_empty.wait_until(lock, deadline, [&] { return !items.empty(); })) return false;
    *out = std::move(items.front());
    items.pop_front();
    not_full.notify_one();
    return true;
  }

  bool empty() {
    std::lock_guard<std::mutex> lock(mutex);
    return items.empty();
  }

  // Destroys every queued item unrun. They are destroyed after `mutex` is released, so an item whose
  // destructor pushes to this queue cannot deadlock.
  void clear() {
    Container<T> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex);
      dropped.swap(items);
      not_full.notify_all();
    }
  }

  // Destroys, unrun, every queued item for which `matches` is true, and wakes the producers: room
  // was made, and one whose `stopped` flag was set meanwhile returns. As for clear, the items are
  // destroyed after `mutex` is released; the room they are moved to is allocated without it, and
  // when it cannot be the items stay queued. Returns how many were removed.
  template <typename Predicate>
  size_t remove_if(Predicate matches) noexcept {
    static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T>);
    std::vector<T> dropped;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      size_t found = 0;
      for (const T& item : items) found += matches(item) ? 1 : 0;
      if (found == 0) break;
      if (dropped.capacity() < found) {
        lock.unlock();
        try {
          dropped.reserve(found);
        } catch (const std::bad_alloc&) {
          lock.lock();
          break;
        }
        lock.lock();
        // Counted again: the queue may have changed meanwhile.
        continue;
      }
      // Moves never throw here: the room is there, and the survivors close up in place.
      auto kept = items.begin();
      for (auto it = items.begin(); it != items.end(); ++it) {
        if (matches(static_cast<const T&>(*it))) {
          dropped.push_back(std::move(*it));
        } else {
          if (kept != it) *kept = std::move(*it);
          ++kept;
        }
      }
      items.erase(kept, items.end());
      break;
    }
    not_full.notify_all();
    lock.unlock();
    return dropped.size();
  }

  // Call after clearing the `open` flag that producers push with: producers waiting for room then
  // return kClosed at once instead of at their deadline.
  void wake_producers() {
    std::lock_guard<std::mutex> lock(mutex);
    not_full.notify_all();
  }

  // Call after clearing the `open` flag that consumers pop with: idle consumers then return.
  void wake_consumers() {
    std::lock_guard<std::mutex> lock(mutex);
    not_empty.notify_all();
  }

 private:
  Container<T> items;
  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  const uint32_t capacity;
};

}  // namespace vek_connector
