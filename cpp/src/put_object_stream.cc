#include "put_object_stream.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <stdexcept>
#include <thread>

#include "interruption.h"
#include "krosdk/model/kro_request.h"
#include "krosdk/model/kro_response.h"
#include "krosdk/util/borrowed_input_stream.h"
#include "krosdk/util/log.h"
#include "krosdk/util/log_text.h"
#include "krosdk/util/return_code.h"
#include "krosdk/util/utils.h"
#include "krosdk/vek/model/part_info.h"
#include "krosdk/vek/request/abort_multipart_upload_request.h"
#include "krosdk/vek/request/abort_multipart_upload_response.h"
#include "krosdk/vek/request/complete_multipart_upload_request.h"
#include "krosdk/vek/request/complete_multipart_upload_response.h"
#include "krosdk/vek/request/head_object_request.h"
#include "krosdk/vek/request/head_object_response.h"
#include "krosdk/vek/request/init_multi_upload_request.h"
#include "krosdk/vek/request/init_multi_upload_response.h"
#include "krosdk/vek/request/put_object_request.h"
#include "krosdk/vek/request/put_object_response.h"
#include "krosdk/vek/request/upload_part_request.h"
#include "krosdk/vek/request/upload_part_response.h"
#include "my_input_stream.h"

namespace vek_connector {

using halvo::vek::cppsdk::AbortMultipartUploadRequest;
using halvo::vek::cppsdk::AbortMultipartUploadResponse;
using halvo::vek::cppsdk::BorrowedInputStream;
using halvo::vek::cppsdk::Client;
using halvo::vek::cppsdk::CompleteMultipartUploadRequest;
using halvo::vek::cppsdk::CompleteMultipartUploadResponse;
using halvo::vek::cppsdk::escape_for_log;
using halvo::vek::cppsdk::HeadObjectRequest;
using halvo::vek::cppsdk::HeadObjectResponse;
using halvo::vek::cppsdk::InitMultiUploadRequest;
using halvo::vek::cppsdk::InitMultiUploadResponse;
using halvo::vek::cppsdk::KroResponse;
using halvo::vek::cppsdk::LOG_FATAL;
using halvo::vek::cppsdk::LOG_INFO;
using halvo::vek::cppsdk::LOG_WARN;
using halvo::vek::cppsdk::PartInfo;
using halvo::vek::cppsdk::PutObjectRequest;
using halvo::vek::cppsdk::PutObjectResponse;
using halvo::vek::cppsdk::UploadPartRequest;
using halvo::vek::cppsdk::UploadPartResponse;

namespace {
constexpr const char* kLogPath = "cpp/src/put_object_stream.cc";
constexpr const char* kTooManyParts = "Upload needs more than 10000 parts";
constexpr const char* kOpenedBeforeFork =
    "PutObjectStream was opened in the parent process before fork(); open a new stream in this process";
constexpr const char* kInterruptedUpload = "PutObjectStream was interrupted; the upload was abandoned";
constexpr const char* kFailedWrite = "PutObjectStream failed in an earlier write; the upload was abandoned";
constexpr const char* kPartFailed = "Upload part failed";
constexpr const char* kEnqueueFailed = "Failed to enqueue upload part task";
constexpr const char* kClosedStream = "write on a closed PutObjectStream";
constexpr const char* kFailedClose = "PutObjectStream failed to store the object";
constexpr const char* kNestedCall = "PutObjectStream is already in a call on this thread";
constexpr int kNotFound = 404;
// How much older than the initiation's answer, by the service's clock, an object may look and still
// be the one the upload's completion made: the answer's date and the object's time may come from
// different hosts of the service, each to the second.
constexpr int64_t kClockMarginS = 3;
// Bounds the room reserved for spare buffers' handles with a very large pool.
constexpr int64_t kMaxSpareBuffers = 64;

// What a failed request came to, for the text after the key: " status:S" and the service's message
// for an answer of the service, " ret:R" and the SDK's text for a failure of the SDK's own.
std::string outcome_text(int ret, const KroResponse& response) {
  const bool answered = ret >= 100 && ret < 1000;
  std::string detail;
  if (response.is_fail()) {
    const halvo::vek::cppsdk::ErrorInfo& info = response.error();
    detail = !info.message.empty() ? info.message : !info.detail.empty() ? info.detail : info.code;
  }
  if (detail.empty() && !answered) detail = halvo::vek::cppsdk::error_message(ret);
  std::string text = (answered ? " status:" : " ret:") + std::to_string(ret);
  if (!detail.empty()) text += ": " + detail;
  return text;
}

// AsyncWorker::submit's answer when the interrupt check ended its wait for room.
constexpr int kSubmitInterrupted = -5;

// Why AsyncWorker::submit refused a task.
const char* refusal_text(int r) {
  switch (r) {
    case -1:
      return ": the worker pool is not running";
    case -2:
      return ": the worker queue stayed full";
    case -3:
      return ": pool_threads_num is 0";
    default:
      return "";
  }
}
}  // namespace

// The function object handed to the pool holds a shared pointer to this, so copying the task copies
// no bytes. Its destruction is what the stream waits for; one destroyed unrun (a pool that discards
// its queue) counts as a failed part, so `close` never waits for a part that will not come. Both
// go through the stream's gate: once the stream has released its tasks they leave it alone.
class PutObjectStream::PartTask {
 public:
  PartTask(PutObjectStream* stream, std::string&& data, int32_t number)
      : stream(stream), gate(stream->gate), data(std::move(data)), number(number) {}
  ~PartTask() {
    if (stream == nullptr) return;
    GatePass pass(*gate);
    if (pass.entered()) stream->part_task_released(ran, number);
  }
  PartTask(const PartTask&) = delete;
  PartTask& operator=(const PartTask&) = delete;

  void run() {
    if (ran || stream == nullptr) return;
    GatePass pass(*gate);
    if (!pass.entered()) return;
    ran = true;
    stream->upload_part(std::move(data), number);
  }
  // For a task the pool refused: nothing to wait for.
  void disarm() { stream = nullptr; }

 private:
  PutObjectStream* stream;
  std::shared_ptr<TaskGate> gate;
  std::string data;
  int32_t number;
  bool ran = false;
};

// A call's turn at the stream, from the end of the wait for it to the end of the call.
class PutObjectStream::Turn {
 public:
  explicit Turn(PutObjectStream& stream) : stream(stream) { stream.take_turn(); }
  ~Turn() { stream.end_turn(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  PutObjectStream& stream;
};

PutObjectStream::PutObjectStream(std::shared_ptr<Client> client, std::string bucket, std::string key,
                                 int32_t part_size, std::shared_ptr<AsyncWorker> worker, int32_t pool_threads_num)
    : client(std::move(client)),
      bucket(std::move(bucket)),
      key(std::move(key)),
      part_size(part_size),
      worker(std::move(worker)),
      max_in_flight(static_cast<int64_t>(std::max<int32_t>(pool_threads_num, 0)) + 2) {
  // Refused here rather than at close: the put of such a key would address the bucket itself.
  if (!halvo::vek::cppsdk::names_an_object(this->key)) {
    const int ret = halvo::vek::cppsdk::RET_ILLEGAL_ARGUMENT;
    KRO_LOG(halvo::vek::cppsdk::LOG_ERROR, kLogPath, "put_object failed, key:%s ret:%d",
            escape_for_log(this->key).c_str(), ret);
    throw std::runtime_error("put_object failed, key:" + this->key + " ret:" + std::to_string(ret) + ": " +
                             halvo::vek::cppsdk::error_message(ret));
  }
  spare_buffers.reserve(static_cast<size_t>(std::min<int64_t>(max_in_flight, kMaxSpareBuffers)));
  reset_buffer();
}

PutObjectStream::~PutObjectStream() {
  if (stamp.inherited()) {
    // The upload is the parent's to finish, and the part tasks the parent's threads were running
    // never end here.
    halvo::vek::cppsdk::abandon(mutex);
    halvo::vek::cppsdk::abandon(parts_done);
    halvo::vek::cppsdk::abandon(parts);
    halvo::vek::cppsdk::abandon(spare_buffers);
    halvo::vek::cppsdk::abandon(buffer);
    halvo::vek::cppsdk::abandon(gate);
    return;
  }
  try {
    close_dropped();
  } catch (...) {
    // Logged by close; a destructor has no one to report to.
  }
  release_tasks();
}

void PutObjectStream::release_tasks() {
  if (stamp.inherited()) return;
  // After a close that returned every part has run; after a failure the parts still queued send
  // nothing, so only those inside the stream now are waited for.
  gate->close();
  // The parts still queued would only take room from other streams on the pool.
  if (worker) worker->discard(gate.get());
  // Every part has unwound now.
  if (!abort_pending.exchange(false)) return;
  try {
    send_abort(Waiter::nobody);
  } catch (const std::exception&) {
    // Only allocation fails here; the destructor and the binding's deleter call this, and may not throw.
  }
}

int64_t PutObjectStream::buffer_reserve() const {
  // Twice the part size in 64 bits: no overflow for any part size.
  return std::max<int64_t>(2 * static_cast<int64_t>(part_size), 0);
}

void PutObjectStream::reset_buffer() {
  std::string next;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!spare_buffers.empty()) {
      next = std::move(spare_buffers.back());
      spare_buffers.pop_back();
    }
  }
  if (next.capacity() < static_cast<size_t>(buffer_reserve())) next.reserve(static_cast<size_t>(buffer_reserve()));
  buffer.swap(next);
}

void PutObjectStream::recycle(std::string&& used) {
  if (!keep_spares || spare_buffers.size() >= spare_buffers.capacity()) return;
  // A reserve may round up; a buffer that grew for a large write at least doubled, and the string
  // left when a send threw holds no reserve at all.
  const size_t reserve = static_cast<size_t>(buffer_reserve());
  if (used.capacity() < reserve || used.capacity() >= 2 * reserve) return;
  used.clear();
  spare_buffers.push_back(std::move(used));
}

void PutObjectStream::drop_spares() {
  std::lock_guard<std::mutex> lock(mutex);
  keep_spares = false;
  std::vector<std::string>().swap(spare_buffers);
}

void PutObjectStream::take_turn() {
  std::unique_lock<std::mutex> lock(mutex);
  if (in_call && turn_holder == std::this_thread::get_id()) {
    // Only a signal handler run inside this thread's own call gets here, and would wait for ever.
    // Refused before it did anything: the call it is inside goes on to its own outcome.
    throw std::runtime_error(kNestedCall);
  }
  try {
    wait_interruptibly(parts_done, lock, [this] { return !in_call; });
  } catch (const Interrupted&) {
    // The caller sees this call fail as if it had begun.
    interrupted = true;
    throw;
  }
  in_call = true;
  turn_holder = std::this_thread::get_id();
}

void PutObjectStream::end_turn() {
  std::lock_guard<std::mutex> lock(mutex);
  in_call = false;
  parts_done.notify_all();
}

void PutObjectStream::fail(const char* text, const std::string& detail) {
  if (failure == nullptr) {
    failure = text;
    try {
      failure_detail = detail;
    } catch (const std::exception&) {
      // The constant text still fails the stream.
    }
  }
  // Nothing of this stream is ever sent again.
  abandoned = true;
  std::string().swap(buffer);
  drop_spares();
}

void PutObjectStream::wait_for_room(std::unique_lock<std::mutex>& lock) {
  wait_interruptibly(parts_done, lock, [this] { return tasks_in_flight < max_in_flight; });
}

void PutObjectStream::note_interrupted(const char* where) {
  interrupted = true;
  // No later part may start, so what parts still uploading hand back is freed.
  drop_spares();
  KRO_LOG(LOG_WARN, kLogPath, "%s interrupted, key:%s upload_id:%s", where, escape_for_log(key).c_str(),
          escape_for_log(upload_id).c_str());
}

void PutObjectStream::interrupted_at(const char* where) {
  note_interrupted(where);
  throw Interrupted();
}

void PutObjectStream::close_interrupted(const char* where) {
  settled = true;
  std::string().swap(buffer);
  note_interrupted(where);
  // The caller cannot know which bytes went out, so the upload must never be completed. The check
  // says stop from now on, so the abort is bounded instead.
  if (!upload_id.empty()) abort_upload(Waiter::nobody);
  throw Interrupted();
}

void PutObjectStream::note_part_failure(int32_t number, const std::string& what) {
  if (!part_failure.empty()) return;
  try {
    part_failure = std::string(kPartFailed) + ", key:" + key + " part_num:" + std::to_string(number) + what;
  } catch (const std::exception&) {
    // close then reports the bare text.
  }
}

std::string PutObjectStream::failure_text() const {
  return failure_detail.empty() ? std::string(failure) : failure_detail;
}

void PutObjectStream::check_process() const {
  if (stamp.inherited()) throw std::runtime_error(kOpenedBeforeFork);
}

void PutObjectStream::write(const char* data, size_t len) {
  check_process();
  if (interrupted) throw std::runtime_error(kInterruptedUpload);
  Turn turn(*this);
  if (interrupted) throw std::runtime_error(kInterruptedUpload);
  if (failure != nullptr) throw std::runtime_error(failure_text());
  if (closed) throw std::runtime_error(kClosedStream);
  try {
    append(data, len);
  } catch (const Interrupted&) {
    throw;
  } catch (...) {
    // The caller was told this write failed, and cannot know which of its bytes went out.
    fail(kFailedWrite);
    throw;
  }
}

void PutObjectStream::append(const char* data, size_t len) {
  buffer.append(data, len);
  if (buffer.empty() || static_cast<int64_t>(buffer.size()) <= static_cast<int64_t>(part_size)) return;

  // Refused before the upload starts, which would otherwise be begun only to be aborted.
  if (worker && worker->thread_count() == 0) {
    KRO_LOG(LOG_FATAL, kLogPath, "enqueue upload task failed, key:%s: pool_threads_num is 0",
            escape_for_log(key).c_str());
    throw std::runtime_error(std::string(kEnqueueFailed) + ", key:" + key + refusal_text(-3));
  }

  if (upload_id.empty()) {
    InitMultiUploadRequest request(bucket, key);
    // Only the answer names the upload the service begins, and only a named upload can be aborted:
    // once interrupted, the request still waits kAbortGrace for it (then it is cancelled at the
    // transfer's next look, as an abort nobody can interrupt is), but is not sent again. The abort
    // is left to the close or the drop that follows, so the write raises without waiting for it.
    bool interrupt = false;
    std::function<bool(int64_t, int64_t)> asked = interrupt_cancel_check(&interrupt);
    std::chrono::steady_clock::time_point deadline;
    request.cancelable = true;
    request.cancel_check = [&](int64_t received, int64_t sent) {
      if (!interrupt) {
        if (!asked(received, sent)) return false;
        deadline = std::chrono::steady_clock::now() + kAbortGrace;
      }
      return std::chrono::steady_clock::now() >= deadline;
    };
    request.retry_check = [&] { return !interrupt; };
    InitMultiUploadResponse response;
    int ret = client->init_multipart_upload(request, &response);
    const bool named = ret == 0 && !response.upload_id.empty();
    if (named) learn_upload(response);
    if (interrupt && !named && (ret < 100 || ret >= 1000)) {
      // No answer of the service's came (none in time, or the transfer failed): the upload it may
      // have begun has no known id.
      KRO_LOG(LOG_WARN, kLogPath,
              "init_multipart_upload interrupted and unanswered, key:%s: an upload the service began is left open",
              escape_for_log(key).c_str());
    } else if (response.lost_answers > 0) {
      // Each attempt whose answer was lost may have begun an upload of its own, which only that
      // answer named: a retry begins another.
      KRO_LOG(LOG_WARN, kLogPath,
              "init_multipart_upload answer lost, key:%s attempts:%d: "
              "an upload the service may have begun for each is left open",
              escape_for_log(key).c_str(), response.lost_answers);
    }
    if (interrupt) interrupted_at("init_multipart_upload");
    if (ret != 0) {
      KRO_LOG(LOG_FATAL, kLogPath, "init_multipart_upload failed, key:%s ret:%d", escape_for_log(key).c_str(), ret);
      throw std::runtime_error("init_multipart_upload failed! key:" + key + outcome_text(ret, response));
    }
  }

  if (parts_submitted >= kMaxPartNumber) {
    // Completing with the first parts only would store a shortened object.
    too_many_parts = true;
    error = true;
    KRO_LOG(LOG_FATAL, kLogPath, "upload needs more than %d parts, key:%s upload_id:%s", kMaxPartNumber,
            escape_for_log(key).c_str(), escape_for_log(upload_id).c_str());
    fail(kTooManyParts);
    throw std::runtime_error(kTooManyParts);
  }

  {
    std::unique_lock<std::mutex> lock(mutex);
    try {
      wait_for_room(lock);
    } catch (const Interrupted&) {
      lock.unlock();
      interrupted_at("write");
    }
    ++tasks_in_flight;
  }
  int32_t number = ++parts_submitted;
  const int64_t part_bytes = static_cast<int64_t>(buffer.size());
  upload_size += part_bytes;
  std::shared_ptr<PartTask> task;
  try {
    task = std::make_shared<PartTask>(this, std::move(buffer), number);
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      --tasks_in_flight;
    }
    error = true;
    fail(kPartFailed);
    throw;
  }
  // From here on the task's destruction settles its place in flight.
  reset_buffer();
  // The pool's queue may be full: the wait for room there is the caller's too.
  int r = worker ? worker->submit([task] { task->run(); }, kSubmitTimeoutMs, gate.get(), nullptr,
                                  RoomWait::interruptible)
                 : -1;
  if (r != 0) {
    task->disarm();
    {
      std::lock_guard<std::mutex> lock(mutex);
      --tasks_in_flight;
    }
    parts_done.notify_all();
    if (r == kSubmitInterrupted) {
      // Nothing was queued: as for the wait for room above, the part was never handed over.
      --parts_submitted;
      upload_size -= part_bytes;
      interrupted_at("write");
    }
    KRO_LOG(LOG_FATAL, kLogPath, "enqueue upload task failed, key:%s part_num:%d ret:%d",
            escape_for_log(key).c_str(), number, r);
    error = true;
    const std::string what = ", key:" + key + " part_num:" + std::to_string(number) + " ret:" + std::to_string(r) +
                             refusal_text(r);
    fail(kPartFailed, kPartFailed + what);
    throw std::runtime_error(kEnqueueFailed + what);
  }
}

void PutObjectStream::upload_part(std::string data, int32_t number, bool* interrupt) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (sending_stopped()) {
      // The upload is to be aborted: the part would only reach the service for nothing, perhaps
      // after the abort.
      error = true;
      recycle(std::move(data));
      ++parts_completed;
      parts_done.notify_all();
      return;
    }
    ++uploads_running;
  }
  int ret = 0;
  std::string etag;
  std::string used;
  std::string outcome;
  try {
    MyInputStream body(std::move(data));
    UploadPartRequest request(bucket, key, upload_id, number);
    request.set_stream(&body, false);
    // Cancelled once sending stops, where the client lets requests be cancelled.
    request.cancelable = true;
    std::function<bool(int64_t, int64_t)> asked;
    if (interrupt != nullptr) asked = interrupt_cancel_check(interrupt);
    request.cancel_check = [this, asked](int64_t received, int64_t sent) mutable {
      return sending_stopped() || (asked && asked(received, sent));
    };
    UploadPartResponse response;
    ret = client->upload_part(request, &response);
    if (ret == 0) {
      etag = std::move(response.etag);
    } else {
      outcome = outcome_text(ret, response);
    }
    used = body.release();
  } catch (...) {
    // Mostly allocation failure; the part is lost either way, and must still stop counting as sent.
    ret = -1;
  }
  const bool stopped = interrupt != nullptr && *interrupt;
  {
    std::lock_guard<std::mutex> lock(mutex);
    --uploads_running;
    if (stopped) {
      // Reported by close as the interruption it is.
      error = true;
    } else if (ret != 0 && sending_stopped()) {
      // Cancelled, or failed once the upload was given up anyway: the failure that stopped the
      // sending is the one reported.
      error = true;
    } else if (ret != 0) {
      KRO_LOG(LOG_FATAL, kLogPath, "upload_part failed, key:%s upload_id:%s part_num:%d ret:%d",
              escape_for_log(key).c_str(), escape_for_log(upload_id).c_str(), number, ret);
      error = true;
      note_part_failure(number, outcome.empty() ? " ret:" + std::to_string(ret) : outcome);
    } else {
      try {
        parts.emplace_back(number, std::move(etag));
      } catch (const std::exception&) {
        error = true;
      }
    }
    recycle(std::move(used));
    ++parts_completed;
    parts_done.notify_all();
  }
}

void PutObjectStream::part_task_released(bool ran, int32_t number) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!ran) {
    KRO_LOG(LOG_FATAL, kLogPath, "upload task dropped unrun, key:%s upload_id:%s part_num:%d",
            escape_for_log(key).c_str(), escape_for_log(upload_id).c_str(), number);
    error = true;
    ++parts_completed;
    note_part_failure(number, ": the worker pool dropped the task unrun");
  }
  --tasks_in_flight;
  parts_done.notify_all();
}

void PutObjectStream::abort_upload(Waiter waiter, bool* gone) {
  {
    std::unique_lock<std::mutex> lock(mutex);
    abandoned = true;
    // The parts still being sent are cancelled; the abort must come after the last of them, or the
    // service would keep a part of an upload it no longer has.
    auto unwound = [this] { return uploads_running == 0; };
    if (waiter == Waiter::caller) {
      try {
        wait_interruptibly(parts_done, lock, unwound);
      } catch (const Interrupted&) {
        lock.unlock();
        // The caller is gone; the abort is now one that nobody can interrupt.
        interrupted = true;
        abort_upload(Waiter::nobody);
        throw;
      }
    } else if (!parts_done.wait_for(lock, kPartsUnwind, unwound)) {
      // A part that cannot be cancelled is still being sent: release_tasks, which waits for it
      // anyway, sends the abort after it.
      abort_pending = true;
      return;
    }
  }
  if (send_abort(waiter, gone)) return;
  // Stopped by the interrupt check: the service may not have it, so it goes out once more, bounded.
  interrupted = true;
  send_abort(Waiter::nobody);
  throw Interrupted();
}

bool PutObjectStream::send_abort(Waiter waiter, bool* gone) {
  AbortMultipartUploadRequest request(bucket, key, upload_id);
  AbortMultipartUploadResponse response;
  bool stopped = false;
  if (waiter == Waiter::caller) {
    abort_on_interrupt(request, &stopped);
  } else {
    // No per-request time-out exists: the cancel check gives up at its first look past the deadline,
    // and a transfer its own check ended gets no further attempt. libcurl looks when it wakes, on an
    // idle transfer a second after its last activity; all of it (connecting, sending) comes after
    // the deadline was set, so the first idle look is already past it. A shorter grace would stop a
    // stalled abort no sooner, only cut short one still connecting; a longer one costs a second.
    const auto deadline = std::chrono::steady_clock::now() + kAbortGrace;
    request.cancelable = true;
    request.cancel_check = [deadline, &stopped](int64_t, int64_t) {
      stopped = std::chrono::steady_clock::now() >= deadline;
      return stopped;
    };
  }
  const int r = client->abort_multipart_upload(request, &response);
  if (r == 0) return true;
  if (stopped && waiter == Waiter::caller) return false;
  if (r == kNotFound) {
    // Nothing is left open: the service had completed or aborted it already.
    if (gone != nullptr) *gone = true;
    KRO_LOG(LOG_INFO, kLogPath, "abort_multipart_upload found the upload gone, key:%s upload_id:%s",
            escape_for_log(key).c_str(), escape_for_log(upload_id).c_str());
    return true;
  }
  KRO_LOG(LOG_WARN, kLogPath, "abort_multipart_upload failed, key:%s upload_id:%s ret:%d",
          escape_for_log(key).c_str(), escape_for_log(upload_id).c_str(),
          stopped ? halvo::vek::cppsdk::RET_CANCELED : r);
  return true;
}

void PutObjectStream::learn_upload(const InitMultiUploadResponse& response) {
  upload_id = response.upload_id;
  upload_began = halvo::vek::cppsdk::parse_rfc1123_time(response.raw_response.get_header("date"));
}

bool PutObjectStream::completed_unseen() {
  // Without the service's time of the upload's start, an older object of the same size could pass.
  if (upload_began <= 0) {
    KRO_LOG(LOG_WARN, kLogPath,
            "complete_multipart_upload failed and the upload is gone, but the initiation's answer had no date "
            "to check the object against, key:%s upload_id:%s",
            escape_for_log(key).c_str(), escape_for_log(upload_id).c_str());
    return false;
  }
  HeadObjectRequest request(bucket, key);
  HeadObjectResponse response;
  bool asked = false;
  abort_on_interrupt(request, &asked);
  const int ret = client->head_object(request, &response);
  // The abort has gone out already.
  if (asked) interrupted_at("head_object");
  const int64_t size = ret == 0 ? response.meta.get_content_length() : -1;
  const int64_t modified = ret == 0 ? response.meta.get_last_modified() : 0;
  if (ret == 0 && size == upload_size && modified >= upload_began - kClockMarginS) {
    KRO_LOG(LOG_INFO, kLogPath,
            "complete_multipart_upload failed, but the upload is gone and the object it made is stored, "
            "key:%s upload_id:%s size:%lld",
            escape_for_log(key).c_str(), escape_for_log(upload_id).c_str(), static_cast<long long>(size));
    return true;
  }
  KRO_LOG(LOG_WARN, kLogPath,
          "complete_multipart_upload failed and the upload is gone, but no object it made was found, key:%s "
          "upload_id:%s head ret:%d size:%lld expected:%lld last_modified:%lld upload_began:%lld",
          escape_for_log(key).c_str(), escape_for_log(upload_id).c_str(), ret, static_cast<long long>(size),
          static_cast<long long>(upload_size), static_cast<long long>(modified), static_cast<long long>(upload_began));
  return false;
}

void PutObjectStream::close() { close_as(Waiter::caller); }

void PutObjectStream::close_dropped() { close_as(Waiter::nobody); }

void PutObjectStream::close_as(Waiter waiter) {
  check_process();
  Turn turn(*this);
  drop_spares();
  if (interrupted || failure != nullptr) {
    // The caller cannot know which bytes went out: the object must not be stored.
    closed = true;
    if (!settled) {
      settled = true;
      if (!upload_id.empty()) abort_upload(waiter);
    }
    throw std::runtime_error(interrupted ? std::string(kInterruptedUpload) : failure_text());
  }
  if (closed) return;
  closed = true;
  try {
    store(waiter);
  } catch (const std::runtime_error& e) {
    // Every later call says it again: a second close that returned would read as the object stored.
    fail(kFailedClose, e.what());
    throw;
  }
  stored = true;
}

void PutObjectStream::store(Waiter waiter) {
  if (upload_id.empty() && buffer.empty()) return;

  if (upload_id.empty()) {
    PutObjectRequest request(bucket, key);
    // Read in place: the buffer outlives this send.
    BorrowedInputStream body(buffer.data(), static_cast<int64_t>(buffer.size()));
    request.set_stream(&body, false);
    PutObjectResponse response;
    bool asked = false;
    abort_on_interrupt(request, &asked);
    int ret = client->put_object(request, &response);
    if (asked) close_interrupted("put_object");
    if (ret != 0) {
      KRO_LOG(LOG_FATAL, kLogPath, "put_object failed, key:%s ret:%d", escape_for_log(key).c_str(), ret);
      throw std::runtime_error("put_object failed, key:" + key + outcome_text(ret, response));
    }
    std::string().swap(buffer);
    return;
  }

  if (!buffer.empty()) {
    if (parts_submitted >= kMaxPartNumber) {
      too_many_parts = true;
      error = true;
      KRO_LOG(LOG_FATAL, kLogPath, "upload needs more than %d parts, key:%s upload_id:%s", kMaxPartNumber,
              escape_for_log(key).c_str(), escape_for_log(upload_id).c_str());
    } else {
      {
        // The last part counts towards the bound while it uploads on this thread.
        std::unique_lock<std::mutex> lock(mutex);
        try {
          wait_for_room(lock);
        } catch (const Interrupted&) {
          lock.unlock();
          close_interrupted("close");
        }
      }
      int32_t number = ++parts_submitted;
      upload_size += static_cast<int64_t>(buffer.size());
      // The stream is closed, so the buffer is never needed again: hand it over without a copy.
      bool asked = false;
      upload_part(std::move(buffer), number, &asked);
      if (asked) close_interrupted("upload_part");
    }
    std::string().swap(buffer);
  }

  std::vector<std::pair<int32_t, std::string>> done_parts;
  bool failed;
  std::string failed_part;
  {
    std::unique_lock<std::mutex> lock(mutex);
    try {
      wait_interruptibly(parts_done, lock, [this] { return parts_completed >= parts_submitted || error; });
    } catch (const Interrupted&) {
      lock.unlock();
      close_interrupted("close");
    }
    failed = error || static_cast<int64_t>(parts.size()) != parts_submitted;
    if (!failed) done_parts = parts;
    if (failed) failed_part = part_failure;
  }
  // Completed or aborted below, whatever happens to the stream later.
  settled = true;
  if (failed) {
    abort_upload(waiter);
    if (too_many_parts) throw std::runtime_error(kTooManyParts);
    if (!failed_part.empty()) throw std::runtime_error(failed_part);
    // No part failed: the sending stopped because another call on the stream was interrupted.
    if (interrupted) throw std::runtime_error(kInterruptedUpload);
    throw std::runtime_error(std::string(kPartFailed) + ", key:" + key);
  }

  std::sort(done_parts.begin(), done_parts.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  CompleteMultipartUploadRequest request(bucket, key, upload_id);
  for (auto& part : done_parts) {
    if (part.first < 1 || part.first > kMaxPartNumber) continue;
    PartInfo info;
    info.part_number = part.first;
    info.etag = std::move(part.second);
    request.parts.push_back(std::move(info));
  }
  CompleteMultipartUploadResponse response;
  bool asked = false;
  abort_on_interrupt(request, &asked);
  int ret = client->complete_multipart_upload(request, &response);
  if (asked) close_interrupted("complete_multipart_upload");
  if (ret != 0) {
    // A lost answer leaves the outcome unknown, and so does a 404: a retry of a completion the
    // service made, or one sent again after a gateway's failure, finds the upload gone. An abort
    // that finds the upload still open shows that no completion was made; else the object tells.
    const bool unknown = response.lost_answers > 0 || ret == kNotFound;
    bool gone = false;
    // The stream is closed and cannot complete again: an upload left open would keep its parts.
    abort_upload(waiter, unknown ? &gone : nullptr);
    if (gone && completed_unseen()) return;
    KRO_LOG(LOG_FATAL, kLogPath, "complete_multipart_upload failed, key:%s upload_id:%s ret:%d",
            escape_for_log(key).c_str(), escape_for_log(upload_id).c_str(), ret);
    throw std::runtime_error("complete_multipart_upload failed, key:" + key + outcome_text(ret, response));
  }
}

}  // namespace vek_connector
