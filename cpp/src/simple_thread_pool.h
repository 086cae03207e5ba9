// The threads of an AsyncWorker and their task queue. `start`, `stop` and `stop_discarding` are called
// by the owner, one at a time; `submit` by any thread at any time.
//
// In a forked child the threads are the parent's and do not exist: the first call there abandons
// them with the queue and its tasks (never joined, run or destroyed) and, when the pool was running,
// `submit` starts fresh threads on a fresh queue, so the pool works as it did; the parent is unaffected.
//
// Locks: the queue's mutex, under which nothing else is locked, and in a forked child the renewal
// lock, held while the queue is replaced (never with a queue's mutex). Tasks run and are destroyed
// with no pool lock held, so a task may take any lock and submit again; an interruptible submit asks
// the interrupt check, which may take the interpreter lock, with none held either.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "krosdk/util/fork.h"
#include "simple_sync_queue.h"

namespace vek_connector {

// How a submit that finds the queue full waits for room.
enum class RoomWait {
  // Until its time-out, the pool's stop or its `stopped` flag.
  bounded,
  // The same, and also until the interrupt check (interruption.h) says stop, asked every
  // kCheckInterval with no pool lock held: for a submit on a caller's thread, whose wait that check
  // is to end.
  interruptible,
};

class SimpleThreadPool {
 public:
  using Task = std::function<void()>;
  // A queued task and the owner it was submitted for (null: none).
  struct Entry {
    Task task;
    const void* owner = nullptr;
  };
  using TaskQueue = SimpleSyncQueue<Entry, std::deque>;

  // Queue capacity is thread_count x 1024 tasks, kept to 32 bits; no thread is started.
  explicit SimpleThreadPool(uint64_t thread_count);
  ~SimpleThreadPool();
  SimpleThreadPool(const SimpleThreadPool&) = delete;
  SimpleThreadPool& operator=(const SimpleThreadPool&) = delete;

  // When already running, first drains the queue and joins the old threads. A failure to create a
  // thread throws std::system_error; the threads made so far keep running.
  void start();
  // Returns once every queued task has run and every thread has exited; no-op when not running.
  void stop();
  // Refuses later submits; the threads run what is queued and exit, joined by stop, start or the
  // destructor.
  void close();
  // Destroys the queued tasks unrun, lets running tasks finish and joins.
  void stop_discarding();
  // 0 queued, -1 not running, -2 still full at the time-out, -3 at once for a pool of no threads,
  // where a task would never run, -4 `*stopped` (when given) was true or turned true while it
  // waited for room, -5 (RoomWait::interruptible only) the interrupt check said stop while it
  // waited for room; nothing is queued then. `owner` tags the task for `discard`.
  int submit(const Task& task, int32_t timeout_ms, const void* owner = nullptr,
             const std::atomic<bool>* stopped = nullptr, RoomWait wait = RoomWait::bounded);
  // Destroys, unrun, the queued tasks of `owner` (none when null), and wakes every submit waiting
  // for room, so that one whose `stopped` flag is now true returns. Returns how many it destroyed.
  size_t discard(const void* owner);

  void worker_loop();

  // The number of threads `start` makes; 0 for a pool that can run no task.
  uint64_t configured_threads() const { return thread_count; }

 private:
  // Clears `running` and wakes producers waiting for room and idle workers; false when it was
  // already clear.
  bool halt();
  void join_threads();
  // Starts thread_count threads on worker_loop; a failure throws, the threads made so far run on.
  void start_threads();
  // In a forked child, replaces what the parent's threads were using and leaves the pool stopped, or,
  // with `restart`, running on threads of its own if it was running at the fork.
  void renew_if_inherited(bool restart);

  // What the pool's threads use belongs to the process that started them.
  halvo::vek::cppsdk::ProcessStamp stamp;
  std::shared_ptr<TaskQueue> queue;
  std::vector<std::thread> threads;
  std::atomic<bool> running{false};
  uint64_t thread_count;
  std::atomic<int32_t> busy{0};
};

}  // namespace vek_connector
