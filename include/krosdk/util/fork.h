// The fork story of the process-wide state, in one place (the handlers are in util/fork.cc; each
// layer adds the steps for state of its own with add_fork_steps).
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
//   leaked with `abandon`;
// - a request (signing, time texts and their parsing, log lines, digests, the transfer's set-up)
//   takes no lock of the C library or OpenSSL that a thread of the parent (any library's) may have
//   held at the fork, which no thread of the child would ever release. UTC times are calendar
//   arithmetic, not gmtime_r and timegm. Log lines read local time from the zone's offsets learnt
//   ahead, never with localtime_r: when the handlers are installed, when a client is made and before
//   a fork that finds TZ changed or the span short, but never in a child, which keeps its parent's
//   offsets (a TZ change in the child, or a line more than 200 days after the fork, may show the old
//   offset). OpenSSL's algorithms are fetched once, when the handlers are installed, and each
//   thread's HMAC context is a copy of one prepared then. The statics a request uses are built then
//   or at load, not on first use behind a guard that a fork could find taken; libcurl is initialised
//   when a client is made.
// Still exposed, where a child may wait for ever on a lock a thread of the parent held:
// - TLS inside libcurl: OpenSSL's handshakes and TLS contexts fetch algorithms and take its locks;
// - host names other than IP literals and "localhost": libcurl's resolver threads and getaddrinfo,
//   with the C library's name-service and resolver state;
// - libcurl's own global-init spin lock, taken for an instant by every curl_easy_init;
// - the local-time routines offered by util/utils.h (format_time, parse_iso8601_local,
//   parse_gmt_string), which use localtime_r and mktime;
// - an SDK first used in a child (forked before any of this was set up), which sets it up there.
// The C library itself keeps malloc and stdio usable in a child (it holds or resets their locks across
// a fork); AddressSanitizer's allocator does not (see the tests' ForkGate).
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
// the fork handlers on the first call, and prepares what a request would otherwise build on first use
// (see above); everything that needs either calls this first.
uint64_t fork_generation();

// Serialises the renewal of inherited objects in a child; no thread ever holds it across a fork.
std::unique_lock<std::mutex> lock_for_renewal();

// What the fork handlers do for one piece of process-wide state of a layer above this one; any step
// may be null. The three fork steps run inside fork(), on the forking thread: they allocate nothing
// and take no lock but the state's own.
struct ForkSteps {
  // Builds, in the parent, what a child would otherwise build on first use: when the handlers are
  // installed (see fork_generation), or when the steps are added, if that comes later. A child forked
  // while it ran runs it again, so it must find what it built already.
  void (*prepare)();
  // Before a fork: takes the state's lock, so that no thread the child lacks holds it.
  void (*before)();
  // After the fork, in the parent: gives the lock back.
  void (*in_parent)();
  // After the fork, in the child: drops what belongs to the parent and gives the lock back.
  void (*in_child)();
};

// Adds steps to the fork handlers. Called by a namespace-scope initialiser of the file that owns the
// state, so the steps are in place at load, before any thread asks for fork_generation(); never from a
// step, nor on two threads at once. Before a fork the steps run after the renewal lock is taken, in the
// order added, and before the log's lock; after it, in the reverse order. Steps equal to ones added
// already change nothing and run only once. False, adding nothing, when the table is full.
bool add_fork_steps(const ForkSteps& steps);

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
