// The threads of an AsyncWorker and their task queue. `start`, `stop` and `stop_discarding` are called
// by the owner, one at a time; `submit` by any thread at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "simple_sync_queue.h"

namespace vek_connector {

class SimpleThreadPool {
 public:
  using Task = std::function<void()>;
  using TaskQueue = SimpleSyncQueue<Task, std::deque>;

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
  // Destroys the queued tasks unrun, lets running tasks finish and joins; no-op when not running.
  void stop_discarding();
  // 0 queued, -1 not running, -2 still full at the time-out.
  int submit(const Task& task, int32_t timeout_ms);

  void worker_loop();

 private:
  // Clears `running` and wakes producers waiting for room; false when it was already clear.
  bool halt();
  void join_threads();

  std::shared_ptr<TaskQueue> queue;
  std::vector<std::thread> threads;
  std::atomic<bool> running{false};
  uint64_t thread_count;
  std::atomic<int32_t> busy{0};
};

}  // namespace vek_connector
