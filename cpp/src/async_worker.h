// The connector's worker pool: a fixed set of threads fed by one bounded queue of tasks, which start in
// the order they were queued. Held by shared pointer (a client and its streams share one). `start`,
// `stop` and the destructor are called by the owner, never concurrently; `submit` by any thread, also
// from inside a task.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "simple_thread_pool.h"

namespace vek_connector {

class AsyncWorker {
 public:
  explicit AsyncWorker(uint64_t thread_count);
  // A running worker destroys its queued tasks unrun and waits for the running ones to finish.
  virtual ~AsyncWorker();
  AsyncWorker(const AsyncWorker&) = delete;
  AsyncWorker& operator=(const AsyncWorker&) = delete;

  virtual void start();
  // Returns after every queued task has run and the threads have exited.
  virtual void stop();
  // Refuses every later submit (-1) without waiting: the threads run the tasks already queued and
  // exit, and are joined when the worker is destroyed (by its last owner) or stopped.
  virtual void close();
  // 0: queued, it will run; -1: not running (at once, also for a submit waiting for room when stop
  // begins); -2: the queue was still full after timeout_ms; -3: at once, the worker has no threads;
  // -4: `*stopped` (when given) was true, or turned true while it waited for room; -5: with
  // RoomWait::interruptible, the interrupt check said stop while it waited for room. Only 0 queues
  // the task. `owner` (any address unique to the submitter while its tasks are queued, or null) tags
  // the task for discard.
  virtual int submit(const std::function<void()>& task, int32_t timeout_ms, const void* owner = nullptr,
                     const std::atomic<bool>* stopped = nullptr, RoomWait wait = RoomWait::bounded);
  // For an owner that gave its tasks up: destroys its queued tasks unrun, so they no longer take
  // room from others, and wakes every submit waiting for room, so that one whose `stopped` flag is
  // now true returns -4. Without waiting for anything; null discards nothing and only wakes.
  // Returns how many tasks it destroyed.
  virtual size_t discard(const void* owner);
  // The threads the pool runs tasks on once started; with none, every submit gives -3.
  uint64_t thread_count() const { return pool->configured_threads(); }

 private:
  // Set by the constructor, never null, never changed.
  std::shared_ptr<SimpleThreadPool> pool;
};

}  // namespace vek_connector
