// Writes one object from a sequence of byte chunks. Chunks are buffered; the whole object goes out
// with one put at `close` while it fits in one part, otherwise as a multipart upload whose parts
// are uploaded on the worker pool while the caller keeps writing.
//
// One caller thread at a time calls `write` and `close`; part tasks run on the pool's threads and
// share with it only `parts`, the spare buffers, the counters and `error`, all under `mutex` (`error`
// and `parts_completed` are atomic because `write` sets `error` without it). No lock is held while a
// request is sent or while `submit` waits for room. A sent part's buffer comes back as a spare and a
// later part is written into it, so most parts land on pages already touched; an open stream keeps as
// many buffers as it once had in flight, until `close` or an interruption frees the spares.
//
// A stream belongs to the process that opened it, and so does its upload: in a forked child `write`
// and `close` throw, and dropping the stream neither sends nor waits for anything.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async_worker.h"
#include "krosdk/util/fork.h"
#include "krosdk/vek/client.h"

namespace vek_connector {

class PutObjectStream {
 public:
  // Part numbers run from 1 to this.
  static constexpr int32_t kMaxPartNumber = 10000;
  static constexpr int32_t kSubmitTimeoutMs = 5000;

  // pool_threads_num is the thread count of `worker`: at most pool_threads_num + 2 parts of this
  // stream are queued or uploading at once. Sends nothing.
  PutObjectStream(std::shared_ptr<halvo::vek::cppsdk::Client> client, std::string bucket, std::string key,
                  int32_t part_size, std::shared_ptr<AsyncWorker> worker, int32_t pool_threads_num);
  // Closes an unclosed stream (its errors dropped), then waits for every part task it handed over;
  // in a forked child, does neither.
  ~PutObjectStream();
  PutObjectStream(const PutObjectStream&) = delete;
  PutObjectStream& operator=(const PutObjectStream&) = delete;

  // Appends the bytes; once the buffer holds more than part_size bytes, hands the whole buffer over
  // as the next part, first waiting while too many parts are in flight. Throws std::runtime_error
  // after close, when the upload cannot be started, when a part cannot be handed over, and when the
  // upload would need more than kMaxPartNumber parts (the upload is then aborted at close), and in
  // a forked child. Throws Interrupted when the interrupt check stopped the wait for room or the
  // upload's start.
  void write(const char* data, size_t len);
  void write(std::string_view data) { write(data.data(), data.size()); }
  // Only the first call acts: one put, or the last part, the wait for all parts and the completion
  // (or the abort after a failed part). Throws std::runtime_error on failure and, without acting, in
  // a forked child; Interrupted when the interrupt check stopped a wait for the parts. After an
  // interruption every call throws std::runtime_error, and the first close (the destructor's
  // included) aborts the upload.
  void close();
  // Uploads one part and records its entity tag, or sets `error`.
  void upload_part(std::string data, int32_t number);

 private:
  class PartTask;

  // Blocks until fewer than max_in_flight part tasks are queued or uploading.
  void wait_for_room(std::unique_lock<std::mutex>& lock);
  // A part task has been destroyed; when it never ran, its part counts as failed.
  void part_task_released(bool ran, int32_t number);
  void abort_upload();
  // Marks the stream interrupted and passes the interruption on.
  [[noreturn]] void interrupted_at(const char* where);
  // Starts the next part in a spare buffer, or in a new one.
  void reset_buffer();
  int64_t buffer_reserve() const;
  // Keeps a sent part's buffer for a later part while the stream is open; under `mutex`.
  void recycle(std::string&& used);
  // Frees the spares, and stops keeping buffers; takes `mutex`.
  void drop_spares();
  // Throws in a child forked after the stream was opened.
  void check_process() const;

  halvo::vek::cppsdk::ProcessStamp stamp;
  std::shared_ptr<halvo::vek::cppsdk::Client> client;
  std::string bucket;
  std::string key;
  int32_t part_size;
  std::string buffer;
  std::string upload_id;
  int32_t parts_submitted = 0;
  // Guards `parts`, `spare_buffers`, `keep_spares`, `tasks_in_flight` and the waits on `parts_done`.
  std::mutex mutex;
  std::vector<std::pair<int32_t, std::string>> parts;
  // Reserved up front, so keeping a buffer never allocates.
  std::vector<std::string> spare_buffers;
  bool keep_spares = true;
  std::condition_variable parts_done;
  std::shared_ptr<AsyncWorker> worker;
  bool closed = false;
  std::atomic<bool> error{false};
  std::atomic<int32_t> parts_completed{0};
  // Part tasks handed to the pool and not yet destroyed; they refer to this stream.
  int64_t tasks_in_flight = 0;
  int64_t max_in_flight;
  bool too_many_parts = false;
  // Set by the caller's thread when a wait was interrupted; no complete is ever sent after it.
  bool interrupted = false;
  bool abandoned = false;
};

}  // namespace vek_connector
