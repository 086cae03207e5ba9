// Lists a bucket's objects under a prefix as a sequence of pages, fetched ahead by a thread of its
// own and, when sharded, shared out between the job's ranks and each rank's workers.
//
// Two sides touch a stream: callers of `next` (one or more threads; each page goes to exactly one)
// and the fetch thread. `mutex` guards `pages`, `failure` and the changes of `stopping` and `done`; every
// waiter on `page_ready` is woken after each change. The request fields, `marker` and the shard
// counter belong to the fetch thread once it runs, and no lock is held while a page is requested.
// Locks: `mutex` alone; no other lock (the SDK client's, the log's) is taken while it is held.
//
// A stream belongs to the process that opened it: in a forked child `next` raises, and dropping the
// stream leaves what the parent's fetch thread was using to it, waiting for nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "krosdk/util/fork.h"
#include "krosdk/vek/client.h"
#include "list_object_result.h"

namespace vek_connector {

class ListObjectStream {
 public:
  // The job's shape. Object j of the listing (counted from 0 over this stream's pages) goes to the
  // worker with rank j mod world_size and worker_id (j div world_size) mod num_workers.
  struct Sharding {
    int32_t world_size = 1;
    int32_t rank = 0;
    int32_t num_workers = 1;
    int32_t worker_id = 0;
  };

  // At most this many pages wait for `next`.
  static constexpr size_t kMaxQueuedPages = 64;

  // Starts the fetch thread (std::system_error when it cannot be started). The sharding is fixed
  // before the thread starts, so it applies from the first page; an invalid shape throws
  // std::invalid_argument and starts nothing. A set marker resumes after it; `done` true lists nothing.
  ListObjectStream(std::shared_ptr<halvo::vek::cppsdk::Client> client, std::string bucket,
                   std::optional<std::string> marker, bool done, std::string prefix, std::string delimiter,
                   int32_t max_keys, std::optional<Sharding> sharding = std::nullopt);
  // Calls shutdown.
  ~ListObjectStream();
  ListObjectStream(const ListObjectStream&) = delete;
  ListObjectStream& operator=(const ListObjectStream&) = delete;

  // An unsharded stream that resumes a listing.
  static std::shared_ptr<ListObjectStream> from_state(std::shared_ptr<halvo::vek::cppsdk::Client> client,
                                                      std::string bucket, std::string prefix,
                                                      std::string delimiter, int32_t max_keys,
                                                      std::optional<std::string> marker, bool done);

  // Throws std::invalid_argument unless world_size and num_workers are at least 1 and rank and
  // worker_id lie below them, from 0.
  static void validate(const Sharding& sharding);

  // Moves the next page into *out and returns true, waiting for one while the listing goes on;
  // false at the end, every time. After a failed page request, throws VekException (every time) once
  // the pages queued before it have been returned. Throws VekException in a child forked after the
  // stream was opened. Throws Interrupted when the interrupt check stopped the wait; every later
  // call then throws VekException.
  bool next(ListObjectResult* out);

  // Stops the fetch thread, cancelling the page request under way (at libcurl's next wake, within
  // about a second, where the client lets requests be cancelled), and waits for it. Needs no
  // interpreter, so the binding calls it without the lock before the stream goes; idempotent. Every
  // later `next` throws VekException.
  void shutdown();

  // For a caller whose call failed on its way (a signal handler raised as it began, or the page
  // `next` handed it could not be handed on): every later `next` throws VekException, `text` when it
  // is given, else that the listing was interrupted. Both stop the fetch thread, as an interrupted
  // `next` does. mark_interrupted leaves a listing whose `next` returned false as it is.
  void mark_interrupted();
  void mark_failed(const std::string& text);

 private:
  void fetch_loop();
  // Ends the fetch thread, cancelling its page request, without waiting for it.
  void stop_fetching();
  // In a forked child: forgets, without destroying them, the fetch thread and what it was using.
  void abandon_inherited();

  halvo::vek::cppsdk::ProcessStamp stamp;

  std::shared_ptr<halvo::vek::cppsdk::Client> client;
  std::string bucket;
  std::optional<std::string> marker;
  std::atomic<bool> done;
  std::string prefix;
  std::string delimiter;
  int32_t max_keys;
  std::mutex mutex;
  std::condition_variable page_ready;
  std::deque<ListObjectResult> pages;
  // Set when the listing failed; `next` raises it once `pages` is drained.
  std::optional<std::string> failure;
  // Set under `mutex`; read without it by the cancel check of the page request under way.
  std::atomic<bool> stopping{false};
  // Under `mutex`: set by mark_failed; `next` throws it from then on.
  std::optional<std::string> lost;
  // A wait of `next` was interrupted; set and read by callers of `next` only.
  std::atomic<bool> interrupted{false};
  // A `next` returned false: the listing is over, and stays so.
  std::atomic<bool> ended{false};
  bool sharded = false;
  Sharding shape;
  // Global index of the next listed object; per stream, so that every rank numbers the same listing
  // the same way whatever else its process lists.
  uint64_t shard_counter = 0;
  // Started last, once every field above is set.
  std::thread fetcher;
};

}  // namespace vek_connector
