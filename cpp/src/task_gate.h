// Lets the tasks an object hands to a shared pool outlive it. A task enters before it touches its
// owner and leaves when done with it; once the owner has closed the gate no task enters, and
// `close` returns once none is inside. A task still queued then finds the gate closed and does
// nothing, so the owner waits only for the tasks already running, never for the queue.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace vek_connector {

class TaskGate {
 public:
  // True: the owner stays alive until the matching leave().
  bool enter() {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed) return false;
    ++inside;
    return true;
  }

  void leave() {
    std::lock_guard<std::mutex> lock(mutex);
    if (--inside == 0) left.notify_all();
  }

  // Blocks while a task is inside; idempotent.
  void close() {
    std::unique_lock<std::mutex> lock(mutex);
    closed = true;
    left.wait(lock, [this] { return inside == 0; });
  }

 private:
  std::mutex mutex;
  std::condition_variable left;
  bool closed = false;
  int64_t inside = 0;
};

// Enters `gate` for the length of a scope; `entered()` says whether the owner may be touched.
class GatePass {
 public:
  explicit GatePass(TaskGate& gate) : gate(gate), inside(gate.enter()) {}
  ~GatePass() {
    if (inside) gate.leave();
  }
  GatePass(const GatePass&) = delete;
  GatePass& operator=(const GatePass&) = delete;
  bool entered() const { return inside; }

 private:
  TaskGate& gate;
  const bool inside;
};

}  // namespace vek_connector
