// The fork story of the process-wide state, in one place (the handlers are in util/fork.cc).
//
// A child forked from a process that uses the SDK inherits memory that threads of the parent were
// using, but none of those threads. So in the child:
// - the log works at once: its lock is held across the fork by the forking thread, never by a thread
//   the child lacks;
// - libcurl's per-thread share handles (DNS cache, TLS sessions and the keep-alive connections), the
//   per-thread reusable easy handles and the easy handles of every CurlPool are abandoned without
//   cleanup, since their sockets belong to the parent (a cleanup could write to them); fresh ones are
//   made on first use and the inherited ones are leaked;
// - objects that own threads or wait for them (the connector's worker pools and streams) carry a
//   ProcessStamp; a pool made before the fork starts fresh threads on first use, a stream raises, and
//   neither ever joins, detaches, waits on or destroys what the parent's threads were using: that is
//   leaked with `abandon`.
// The parent is unaffected.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

namespace halvo {
namespace vek {
namespace cppsdk {

// 0 in a process that was not forked, and one more in each forked child than in its parent. Installs
// the fork handlers on the first call; everything that needs them calls this first.
uint64_t fork_generation();

// Serialises the renewal of inherited objects in a child; no thread ever holds it across a fork.
std::unique_lock<std::mutex> lock_for_renewal();

// Which process an object belongs to: the one it was made (or last renewed) in.
class ProcessStamp {
 public:
  ProcessStamp() : made_in(fork_generation()) {}
  ProcessStamp(const ProcessStamp&) = delete;
  ProcessStamp& operator=(const ProcessStamp&) = delete;

  // True in a child forked after the object was made.
  bool inherited() const { return made_in.load(std::memory_order_acquire) != fork_generation(); }
  // The object now belongs to this process; call once its inherited state has been replaced.
  void renew() { made_in.store(fork_generation(), std::memory_order_release); }

 private:
  std::atomic<uint64_t> made_in;
};

// Ends the life of an inherited object without its destructor and builds a fresh one in its place;
// what it held is leaked. For mutexes, condition variables, thread handles and containers that
// threads of the parent may have been using at the fork: in the child a mutex may be locked for ever,
// destroying or notifying a condition variable may wait for waiters that do not exist, joining or
// detaching a thread handle acts on a descriptor the child may have handed to a thread of its own,
// and a container may be half changed.
template <typename T>
void abandon(T& inherited) {
  new (&inherited) T();
}

// A mutex that a child may lock although a thread of the parent held it at the fork: the child's
// first lock makes it anew. Only for short sections that leave nothing half done that the child reads.
class ChildSafeMutex {
 public:
  void lock() {
    if (stamp.inherited()) renew();
    mutex.lock();
  }
  void unlock() { mutex.unlock(); }

 private:
  void renew() {
    std::unique_lock<std::mutex> renewal = lock_for_renewal();
    if (!stamp.inherited()) return;
    abandon(mutex);
    stamp.renew();
  }

  std::mutex mutex;
  ProcessStamp stamp;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
