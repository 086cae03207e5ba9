#include "simple_thread_pool.h"

#include <chrono>
#include <mutex>
#include <system_error>

#include "interruption.h"

namespace vek_connector {

SimpleThreadPool::SimpleThreadPool(uint64_t thread_count)
    : queue(std::make_shared<TaskQueue>(static_cast<uint32_t>(thread_count * 1024))),
      thread_count(thread_count) {}

SimpleThreadPool::~SimpleThreadPool() {
  renew_if_inherited(false);
  halt();
  join_threads();
}

void SimpleThreadPool::renew_if_inherited(bool restart) {
  if (!stamp.inherited()) return;
  std::unique_lock<std::mutex> renewal = halvo::vek::cppsdk::lock_for_renewal();
  if (!stamp.inherited()) return;
  const bool was_running = running.exchange(false);
  // Joining or detaching a handle of a thread that is not in this process would act on whatever
  // thread now has its descriptor; the queue's locks and conditions may be held or waited on by
  // threads that are not here either, and its tasks belong to the parent's callers.
  halvo::vek::cppsdk::abandon(threads);
  halvo::vek::cppsdk::abandon(queue);
  queue = std::make_shared<TaskQueue>(static_cast<uint32_t>(thread_count * 1024));
  busy = 0;
  if (restart && was_running) {
    running.store(true);
    try {
      start_threads();
    } catch (const std::system_error&) {
      // As for start: the threads made so far serve the queue.
      if (threads.empty()) running.store(false);
    }
  }
  stamp.renew();
}

bool SimpleThreadPool::halt() {
  if (!running.exchange(false)) return false;
  queue->wake_producers();
  queue->wake_consumers();
  return true;
}

void SimpleThreadPool::join_threads() {
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
}

void SimpleThreadPool::start() {
  renew_if_inherited(false);
  // Also after close, whose threads may still be draining the queue.
  halt();
  join_threads();
  running.exchange(true);
  busy = 0;
  threads.clear();
  start_threads();
}

void SimpleThreadPool::start_threads() {
  for (uint64_t i = 0; i < thread_count; ++i) {
    threads.emplace_back(&SimpleThreadPool::worker_loop, this);
  }
}

void SimpleThreadPool::stop() {
  renew_if_inherited(false);
  halt();
  join_threads();
}

void SimpleThreadPool::close() {
  renew_if_inherited(false);
  halt();
}

void SimpleThreadPool::stop_discarding() {
  renew_if_inherited(false);
  halt();
  queue->clear();
  join_threads();
}

int SimpleThreadPool::submit(const Task& task, int32_t timeout_ms, const void* owner,
                             const std::atomic<bool>* stopped, RoomWait wait) {
  renew_if_inherited(true);
  if (!running) return -1;
  if (thread_count == 0) return -3;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  static constexpr TaskQueue::StopCheck kInterruptCheck{&interrupt_requested, kCheckInterval};
  const TaskQueue::StopCheck* check = wait == RoomWait::interruptible ? &kInterruptCheck : nullptr;
  switch (queue->push(Entry{task, owner}, deadline, running, stopped, check)) {
    case TaskQueue::PushResult::kQueued:
      return 0;
    case TaskQueue::PushResult::kClosed:
      return -1;
    case TaskQueue::PushResult::kStopped:
      return -4;
    case TaskQueue::PushResult::kInterrupted:
      return -5;
    case TaskQueue::PushResult::kFull:
      break;
  }
  return -2;
}

size_t SimpleThreadPool::discard(const void* owner) {
  // As submit: in a child the first call brings the pool back as it was.
  renew_if_inherited(true);
  return queue->remove_if([owner](const Entry& entry) { return owner != nullptr && entry.owner == owner; });
}

void SimpleThreadPool::worker_loop() {
  for (;;) {
    // Idle workers sleep until a task comes or halt wakes them. push tests `running` under the
    // queue's mutex and pop does too, so a task is either queued before pop sees the queue empty
    // and closed, or refused.
    Entry entry;
    if (!queue->pop(&entry, running)) return;
    ++busy;
    try {
      entry.task();
    } catch (...) {
      // A task reports its own failures; an empty task lands here too.
    }
    --busy;
  }
}

}  // namespace vek_connector
