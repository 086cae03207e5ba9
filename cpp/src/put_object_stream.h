// Writes one object from a sequence of byte chunks. Chunks are buffered; the whole object goes out
// with one put at `close` while it fits in one part, otherwise as a multipart upload whose parts
// are uploaded on the worker pool while the caller keeps writing.
//
// `write` and `close` take turns: a call made while another call on the stream runs waits for it,
// interruptibly, so the object holds whole writes in the order their turns came. Part tasks run on
// the pool's threads and share with the caller only `parts`, the spare buffers, the counters,
// `error` and the turn, all under `mutex` (`error` and `parts_completed` are atomic because `write`
// sets `error` without it, `interrupted` because a call waiting for its turn may set it). No lock is
// held while a request is sent or while `submit` waits for room. A sent part's buffer comes back as
// a spare and a later part is written into it, so most parts land on pages already touched; an open
// stream keeps as many buffers as it once had in flight, until `close`, a failure or an interruption
// frees the spares.
//
// Once a write on an open stream has thrown, the stream is failed: every later call throws, and
// neither `close` nor the destructor stores anything; an upload begun is aborted. Once a part has
// failed, or the stream failed or was interrupted, no further part is sent: parts still queued do
// nothing, parts uploading are cancelled, and an abort goes out only after they have unwound.
//
// An abort that a caller waits in (a `close` after a failure) stops when the interrupt check says
// so, and then goes on as one that nobody can interrupt (a dropped stream, a `close` unwinding from
// an interruption): that gives the parts kPartsUnwind to unwind and the abort request kAbortGrace
// (where the client lets requests be cancelled), and is then given up. Parts that cannot be
// cancelled are waited for by release_tasks, which sends the abort after them. An abort given up
// leaves the upload open on the service, logged as "abort_multipart_upload failed" with its upload
// id; one answered 404 found the upload gone, and says so at INFO.
//
// Lock order: `mutex` and the gate's mutex are never held together (the gate holds its own only
// inside its calls, and none is made under `mutex`). Under `mutex` the stream only logs (the log's
// lock comes after it) and notifies: it sends nothing, submits nothing, calls no gate, and runs the
// interrupt check, which may take the interpreter lock, with `mutex` released.
//
// A stream belongs to the process that opened it, and so does its upload: in a forked child `write`
// and `close` throw, and dropping the stream neither sends nor waits for anything.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "async_worker.h"
#include "krosdk/util/fork.h"
#include "krosdk/vek/client.h"
#include "krosdk/vek/request/init_multi_upload_response.h"
#include "task_gate.h"

namespace vek_connector {

class PutObjectStream {
 public:
  // Part numbers run from 1 to this.
  static constexpr int32_t kMaxPartNumber = 10000;
  static constexpr int32_t kSubmitTimeoutMs = 5000;
  // What an abort that nobody can interrupt gives its request: it is cancelled at the transfer's
  // first look at its cancel check after this, which an idle transfer takes about once a second.
  static constexpr std::chrono::milliseconds kAbortGrace{1000};
  // What the same abort gives the parts still uploading, which are cancelled at their next look:
  // twice the longest an idle transfer goes without one.
  static constexpr std::chrono::milliseconds kPartsUnwind{2000};

  // pool_threads_num is the thread count of `worker`: at most pool_threads_num + 2 parts of this
  // stream are queued or uploading at once. Sends nothing.
  PutObjectStream(std::shared_ptr<halvo::vek::cppsdk::Client> client, std::string bucket, std::string key,
                  int32_t part_size, std::shared_ptr<AsyncWorker> worker, int32_t pool_threads_num);
  // close_dropped (its errors dropped), then release_tasks; in a forked child, neither.
  ~PutObjectStream();
  PutObjectStream(const PutObjectStream&) = delete;
  PutObjectStream& operator=(const PutObjectStream&) = delete;

  // Appends the bytes; once the buffer holds more than part_size bytes, hands the whole buffer over
  // as the next part, first waiting while too many parts are in flight. Throws std::runtime_error
  // after close, when the upload cannot be started, when a part cannot be handed over (at once,
  // before any upload is started, for a worker of no threads), when the upload would need more than
  // kMaxPartNumber parts, after a write that threw, and in a forked child. Throws Interrupted when
  // the interrupt check stopped the wait for the turn, for room (among the stream's parts in flight
  // or in the pool's queue) or the upload's start; an upload whose start was interrupted is still
  // given kAbortGrace to answer (and not sent again), so that the close or drop that follows can
  // abort the upload it names. An initiation attempt whose answer was lost may have begun an upload
  // that nothing names: the log's WARN line gives its key.
  void write(const char* data, size_t len);
  void write(std::string_view data) { write(data.data(), data.size()); }
  // Only the first call acts: one put, or the last part, the wait for all parts and the completion
  // (or the abort after a failed part). Throws std::runtime_error on failure, its text naming the key
  // and the status or code, and, without acting, in a forked child. Throws Interrupted when the
  // interrupt check stopped the wait for the turn, for room or for the parts, or the put, the last
  // part or the completion while the service had it; an upload begun is then aborted first, as
  // nobody can interrupt it (kAbortGrace). A put or completion stopped that way may still have
  // stored the object. A completion that failed after one of its answers was lost, or with a 404,
  // counts as made, and returns, when the abort that follows finds the upload gone and a head of the
  // key finds an object of the upload's size no older than it.
  // After an interruption, a write that threw or a close that threw, every call
  // throws std::runtime_error (after a close, the same text), and the first close (the destructor's
  // included) aborts an upload not yet aborted; the interrupt check can stop that abort too, which
  // then goes on bounded and throws Interrupted.
  void close();
  // The close of a stream being dropped, which nobody waits in: the same, but its aborts are those
  // nobody can interrupt. A completion is not bounded.
  void close_dropped();
  // Counts the stream as interrupted, for a caller that reports a write or close as interrupted
  // before it did anything or after it returned. A stream whose close stored the object stays as it
  // is: a later close does nothing, and a write says the stream is closed.
  void mark_interrupted() {
    if (!stored) interrupted = true;
  }
  // Waits for the part tasks running on the pool to be done with the stream; tasks still queued
  // then leave it alone, and leave the pool's queue. After a close that returned none is left to
  // wait for. Sends an abort that had to wait for them (bounded). Needs no interpreter, so the
  // binding calls it without the lock before the stream goes; idempotent.
  void release_tasks();
  // Uploads one part and records its entity tag, or sets `error`. With `interrupt`, the interrupt
  // check can stop the send: *interrupt then turns true, and the part counts as failed. Sends
  // nothing once sending has stopped (a part failed, the stream failed or was interrupted).
  void upload_part(std::string data, int32_t number, bool* interrupt = nullptr);

 private:
  class PartTask;
  class Turn;
  // Whether a caller waits in an abort, so that its interrupt check may stop it.
  enum class Waiter { caller, nobody };

  // Waits until no other call holds the turn, then takes it; throws std::runtime_error, changing
  // nothing, when this thread holds it.
  void take_turn();
  void end_turn();
  // The body of `write`, in the caller's turn.
  void append(const char* data, size_t len);
  void close_as(Waiter waiter);
  // The body of the first `close`, in the caller's turn: the put, or the rest of the upload.
  void store(Waiter waiter);
  // Makes every later call throw `text`, or `detail` when given, and frees the bytes not yet sent.
  void fail(const char* text, const std::string& detail = std::string());
  std::string failure_text() const;

  // Blocks until fewer than max_in_flight part tasks are queued or uploading.
  void wait_for_room(std::unique_lock<std::mutex>& lock);
  // A part task has been destroyed; when it never ran, its part counts as failed.
  void part_task_released(bool ran, int32_t number);
  // Aborts the upload once no part is uploading. With Waiter::nobody, bounded by kPartsUnwind and
  // kAbortGrace: parts that have not unwound by then (they cannot be cancelled) leave the abort to
  // release_tasks. With Waiter::caller, the interrupt check stops the waits; the abort then goes
  // out as with Waiter::nobody, and Interrupted is thrown.
  // `*gone` (when given) turns true when the abort found the upload gone.
  void abort_upload(Waiter waiter, bool* gone = nullptr);
  // Takes the upload's id and the service's time of its start from the initiation's answer.
  void learn_upload(const halvo::vek::cppsdk::InitMultiUploadResponse& response);
  // After a completion whose outcome is unknown, once an abort found the upload gone: true when a
  // head of the key finds the object the completion would have made (upload_size bytes, no older
  // than the upload by the service's clock), logged at INFO. The interrupt check can stop the head,
  // as it does the completion.
  bool completed_unseen();
  // Sends the abort request, logging a failure; false (nothing logged) when the interrupt check
  // stopped it, with Waiter::caller. With Waiter::nobody, given up after kAbortGrace.
  bool send_abort(Waiter waiter, bool* gone = nullptr);
  // Marks the stream interrupted, frees the spares and logs where.
  void note_interrupted(const char* where);
  // The same, then passes the interruption on.
  [[noreturn]] void interrupted_at(const char* where);
  // The same for `close`, which first aborts an upload begun.
  [[noreturn]] void close_interrupted(const char* where);
  // With `mutex` held: records in `part_failure` the first part that failed, `what` after its number.
  void note_part_failure(int32_t number, const std::string& what);
  // Starts the next part in a spare buffer, or in a new one.
  void reset_buffer();
  int64_t buffer_reserve() const;
  // Keeps a sent part's buffer for a later part while the stream is open; under `mutex`.
  void recycle(std::string&& used);
  // Frees the spares, and stops keeping buffers; takes `mutex`.
  void drop_spares();
  // Throws in a child forked after the stream was opened.
  void check_process() const;
  // No part of this stream is to go out any more; read without `mutex` by the parts' cancel checks.
  bool sending_stopped() const { return error || interrupted || abandoned; }

  halvo::vek::cppsdk::ProcessStamp stamp;
  std::shared_ptr<halvo::vek::cppsdk::Client> client;
  std::string bucket;
  std::string key;
  int32_t part_size;
  std::string buffer;
  std::string upload_id;
  int32_t parts_submitted = 0;
  // Bytes handed over as parts: the size of the object a completion makes.
  int64_t upload_size = 0;
  // The service's time, in seconds, of the initiation's answer (its date); 0 when it gave none.
  int64_t upload_began = 0;
  // Guards `parts`, `part_failure`, `spare_buffers`, `keep_spares`, `tasks_in_flight`, `in_call` and
  // the waits on `parts_done`, which is also signalled when a call ends its turn.
  std::mutex mutex;
  std::vector<std::pair<int32_t, std::string>> parts;
  // What `close` reports of the first part that failed; empty until one has.
  std::string part_failure;
  // Reserved up front, so keeping a buffer never allocates.
  std::vector<std::string> spare_buffers;
  bool keep_spares = true;
  bool in_call = false;
  std::thread::id turn_holder;
  std::condition_variable parts_done;
  std::shared_ptr<AsyncWorker> worker;
  bool closed = false;
  std::atomic<bool> error{false};
  std::atomic<int32_t> parts_completed{0};
  // Part tasks handed to the pool and not yet destroyed; they refer to this stream.
  int64_t tasks_in_flight = 0;
  int64_t max_in_flight;
  bool too_many_parts = false;
  // Set when a wait of a call was interrupted; no complete is ever sent after it.
  std::atomic<bool> interrupted{false};
  // Set once a write has thrown: the text every later call throws (a constant), or `failure_detail`
  // when that is not empty.
  const char* failure = nullptr;
  std::string failure_detail;
  // Set once `close` has got past its waits, so the upload is completed or aborted by it.
  bool settled = false;
  // Set once a close has stored the object.
  std::atomic<bool> stored{false};
  // Set when the stream failed or its upload is being aborted.
  std::atomic<bool> abandoned{false};
  // Under `mutex`: part uploads being sent; an abort waits until none is.
  int64_t uploads_running = 0;
  // Set when a bounded abort found parts it could not wait for: release_tasks sends it.
  std::atomic<bool> abort_pending{false};
  // Entered by every part task; closed by release_tasks.
  std::shared_ptr<TaskGate> gate = std::make_shared<TaskGate>();
};

}  // namespace vek_connector
