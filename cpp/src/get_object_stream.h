// One object, or a byte range of it, read as a sequence of chunks in offset order.
//
// A range of at most 64 MiB past its first byte of an object whose size is known is read with one
// ranged get on the first `next`; anything else is read in parts of `part_size` bytes that a prefetch
// thread hands to a worker pool, at most 16 in flight and at most 24 fetched ahead of the consumer.
//
// Plain C++ with no Python in it: `next` blocks without needing the interpreter, so the binding
// releases the interpreter lock around it (and around the constructor, which may send a head request),
// builds the bytes object from the chunk and hands the chunk's buffer back through `recycle`, or
// offers memory (bytes objects) that parts, or the answer of a read in one request, are downloaded
// into, so they reach Python without a copy.
// One consumer at a time: `next`, `tell` and `recycle` may run while pool threads download parts,
// but two threads must not call `next` at once.
//
// A stream belongs to the process that opened it: in a forked child `next` raises, and dropping the
// stream leaves what the parent's threads were using to them, waiting for nothing.
//
// Locks, in the order they are taken: the interpreter lock (the binding's calls), then `parts_mutex`,
// then `ready_mutex` or `buffers_mutex`, then the SDK log's lock (lines logged under `parts_mutex`).
// Nothing is taken while `ready_mutex`, `buffers_mutex`, `raised_mutex` or the gate's mutex is held,
// and the pool's queue is reached with none of the stream's locks held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async_worker.h"
#include "krosdk/util/fork.h"
#include "krosdk/vek/client.h"
#include "part_memory.h"
#include "task_gate.h"

namespace vek_connector {

class GetObjectStream {
 public:
  // `size`: the object's size when known (absent or negative: learnt with a head request). `start` and
  // `end` (inclusive) bound the range. `worker` may be null: a prefetching stream then runs its own
  // pool of 16 threads; an `end` of -1 is the open end, as when absent. Throws std::invalid_argument
  // when `part_size` is 0 or less, `start` is negative or `end` is below -1, and Interrupted when the
  // interrupt check stopped the head request.
  GetObjectStream(std::shared_ptr<halvo::vek::cppsdk::Client> client, const std::string& bucket,
                  const std::string& key, int32_t part_size, std::shared_ptr<AsyncWorker> worker,
                  std::optional<int64_t> size = std::nullopt, std::optional<int64_t> start = std::nullopt,
                  std::optional<int64_t> end = std::nullopt);
  // Calls shutdown.
  ~GetObjectStream();
  GetObjectStream(const GetObjectStream&) = delete;
  GetObjectStream& operator=(const GetObjectStream&) = delete;

  // Blocks until the next chunk is there and moves it into `chunk` (true), or returns false at the
  // normal end of the data and on every later call. With the size unknown a 416 answer or a short part
  // is the object's end; with the size known, or once an answer has shown it, every byte of the range
  // up to it must arrive. Throws VekException when a read failed, when bytes are missing, when an
  // answer is not the range asked or shows another object size, or when it comes from another
  // version of the object than the first (by entity tag), after the chunks that precede the failure,
  // as soon as those are taken (parts still under way are not waited for); every later call throws
  // the same again. Throws VekException in a child forked after the stream was opened. Without
  // prefetch, a call made while the one request is under way throws std::runtime_error and changes
  // nothing.
  // Throws Interrupted when the interrupt check stopped the wait; every later call then throws
  // VekException.
  bool next(std::string* chunk);

  // A chunk downloaded into offered memory comes as that memory and its length; any other in `text`.
  // The caller hands the memory back with `lend` once what it was handed out as is in the consumer's
  // hands: until then `reclaim` cannot see it, so another thread's reclaim never reuses or destroys it
  // while this caller still hands it out.
  struct Chunk {
    std::string text;
    std::unique_ptr<PartMemory> memory;
    int64_t length = 0;
  };
  // As next above.
  bool next(Chunk* chunk);
  // Memory for later parts to be downloaded into. Destroyed at once when the stream does not want it:
  // it does not prefetch or has stopped, holds wanted_offers() already, or the memory is too small.
  void offer(std::unique_ptr<PartMemory> memory);
  // How many more offers the stream would keep now.
  size_t wanted_offers();
  // Memory of a chunk that `next` returned, now handed out; `reclaim` takes it back once it is reusable.
  // Without prefetch nothing could use it again: it is destroyed at once.
  void lend(std::unique_ptr<PartMemory> memory);
  // Takes lent memory whose consumer is done with it back for later parts (or destroys it when the
  // stream holds enough). Call from the consumer's thread.
  void reclaim();
  // True once `next` returns false at once; never for an interrupted or failed stream, whose `next`
  // throws.
  bool has_ended() const { return ended.load() && !sending_whole.load() && !interrupted.load() && !failed.load(); }
  // The range's first byte plus the bytes of the chunks returned so far, less any a caller lost.
  int64_t tell() const { return position.load(); }
  // Gives a chunk's buffer back once its bytes have been copied out, so that a later part download
  // reuses the memory instead of touching fresh pages. Optional; any string may be passed.
  void recycle(std::string&& buffer);

  // Without prefetch: the length of memory that the one answer still to come could be downloaded
  // into (its length, told before it is sent), or -1 when there is none to come or it has memory.
  int64_t wanted_whole_length();
  // Memory for that answer. Kept only when its capacity is the length wanted; memory the answer did
  // not take stays with the stream until it is destroyed.
  void offer_whole(std::unique_ptr<PartMemory> memory);

  // Stops fetching: sends no further part, cancels the part downloads under way and waits for them
  // to unwind (at libcurl's next wake, within about a second, where the client lets requests be
  // cancelled), and for the prefetch thread, whose wait for room in the pool's queue ends at once;
  // part tasks still queued leave the pool's queue, unrun. Needs no interpreter, so the binding calls
  // it without the lock before the stream goes. Later calls return at once, and `next` throws
  // VekException.
  void shutdown();

  // For a caller whose call failed on its way (a signal handler raised as it began, or the chunk
  // `next` handed it could not be handed on): every later `next` throws VekException, `text` when it
  // is given, else that the read was interrupted. Both stop fetching, as an interrupted `next` does.
  // mark_interrupted leaves a read that has ended (has_ended) as it is. `lost` is the length of the
  // chunk that could not be handed on: `tell` stops counting it, so a read resumed there misses
  // nothing.
  void mark_interrupted();
  void mark_failed(const std::string& text, int64_t lost = 0);

  bool is_prefetching() const { return prefetching; }
  int32_t get_part_size() const { return part_size; }

 private:
  // The body of `next`, until it throws.
  bool take_next(Chunk* chunk);
  // Sends no further part and cancels those under way, without waiting for anything.
  void stop_fetching();
  // Why a stream that stopped fetching reads no further.
  std::string stopped_text();
  void prefetch();
  void end_prefetch();
  void download_part(int64_t start, int64_t end, int64_t part_key);
  // After a part failed for good: the stream's parts still queued on the pool leave it unrun.
  void drop_queued_parts();
  // With parts_mutex held.
  void deliver_ready_parts();
  // With parts_mutex held: keeps the failure at the lowest offset, the one the data stops at.
  void record_failure(int64_t offset, std::string message);
  bool read_whole_range(Chunk* chunk);
  // How many bytes of [start, end] lie within an object of `object_size` bytes.
  static int64_t bytes_within_object(int64_t start, int64_t end, int64_t object_size);
  // With parts_mutex held in prefetch mode: why an answer of `received` bytes (`ret` 0 or 416) for
  // [start, end], showing an object of `total` bytes (-1: it does not say), cannot be taken, or empty
  // when it can.
  std::string check_answer(int64_t start, int64_t end, int ret, int64_t received, int64_t total,
                           const std::string& etag);
  // With parts_mutex held: once the data has reached the failed part, tells the consumer, which then
  // raises without waiting for the parts still under way.
  void announce_failure_if_reached();
  std::string take_buffer();
  // In a forked child: forgets, without destroying them, the threads, locks and buffers of the parent.
  void abandon_inherited();
  // Offered memory for a part, or null; and its way back when the part did not keep it.
  std::unique_ptr<PartMemory> take_memory();
  void give_back_memory(std::unique_ptr<PartMemory> memory);

  // A downloaded part: in `memory` when it was downloaded into offered memory, else in `text`.
  struct Part {
    std::string text;
    std::unique_ptr<PartMemory> memory;
    int64_t length = 0;
  };

  halvo::vek::cppsdk::ProcessStamp stamp;
  std::shared_ptr<halvo::vek::cppsdk::Client> client;
  int64_t size = -1;
  int32_t part_size;
  std::atomic<int64_t> position{0};
  int64_t range_start = 0;
  int64_t range_end = -1;
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  std::string bucket;
  std::string key;
  std::shared_ptr<AsyncWorker> worker;

  std::mutex ready_mutex;
  std::condition_variable data_ready;
  std::deque<Part> ready;
  // Under ready_mutex: the prefetch thread has made its last delivery, or the data has reached a
  // failed part; with `ready` empty that is the end, which `end_error` (when not empty) turns into a
  // failure.
  bool producer_done = false;
  std::string end_error;

  int64_t next_to_schedule = 0;
  int64_t next_to_deliver = 0;
  std::map<int64_t, Part> parts;
  std::mutex parts_mutex;
  std::condition_variable wake;
  std::atomic<int32_t> in_flight{0};
  std::atomic<bool> eof{false};
  std::atomic<bool> running{false};
  // The failed part (or refused hand-over) with the lowest offset, written under parts_mutex; parts
  // past it are not sent, and those under way are cancelled (read without the lock by their checks).
  std::atomic<int64_t> failure_offset{INT64_MAX};
  std::string failure;
  // Under parts_mutex, with the size absent: the object size the first answer showed, -1 until then.
  int64_t answer_size = -1;

  // Set when the head request found no object, or the key names none: the first `next` raises it.
  std::string missing_object;
  // The entity tag every answer must carry when it carries one: the head's, else the first answer's.
  // Under parts_mutex once the prefetch thread runs.
  std::string version_etag;
  // A wait of `next` was interrupted: where the data stands is unknown to the caller.
  std::atomic<bool> interrupted{false};
  // Without prefetch: the one request is under way.
  std::atomic<bool> sending_whole{false};
  // `next` threw VekException with the text `raised` (under raised_mutex); every later call throws it.
  std::atomic<bool> failed{false};
  std::mutex raised_mutex;
  std::string raised;
  // Set by shutdown: parts still to run send nothing, those running are cancelled, and the prefetch
  // thread no longer waits for parts in flight.
  std::atomic<bool> abandoned{false};
  // Entered by every part task; closed by shutdown, after which a task still running or queued
  // leaves the stream alone. Its address is the tasks' owner on the pool, which discards them.
  std::shared_ptr<TaskGate> gate = std::make_shared<TaskGate>();

  bool prefetching = false;
  std::shared_ptr<AsyncWorker> own_worker;
  // Joined by the destructor, so nothing of the thread outlives the stream.
  std::thread prefetch_thread;

  // Emptied part buffers of capacity part_size, taken by download_part before allocating anew.
  std::mutex buffers_mutex;
  std::vector<std::string> free_buffers;
  // Under buffers_mutex: offered memory waiting for a part, memory lent with a chunk, and how much
  // offered memory the stream holds (free, being written, or in a part not yet handed over).
  std::vector<std::unique_ptr<PartMemory>> free_memory;
  std::vector<std::unique_ptr<PartMemory>> lent_memory;
  size_t held_memory = 0;
  // Under buffers_mutex, without prefetch: the memory offered for the one answer.
  std::unique_ptr<PartMemory> whole_memory;
};

}  // namespace vek_connector
