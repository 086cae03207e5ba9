#include "get_object_stream.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <utility>

#include "interruption.h"
#include "krosdk/http/content_range.h"
#include "krosdk/model/kro_request.h"
#include "krosdk/util/log.h"
#include "krosdk/util/log_text.h"
#include "krosdk/util/return_code.h"
#include "krosdk/vek/request/get_object_request.h"
#include "krosdk/vek/request/get_object_response.h"
#include "krosdk/vek/request/head_object_request.h"
#include "krosdk/vek/request/head_object_response.h"
#include "part_sink.h"
#include "vek_exception.h"

namespace vek_connector {

using halvo::vek::cppsdk::Client;
using halvo::vek::cppsdk::escape_for_log;
using halvo::vek::cppsdk::GetObjectRequest;
using halvo::vek::cppsdk::GetObjectResponse;
using halvo::vek::cppsdk::HeadObjectRequest;
using halvo::vek::cppsdk::HeadObjectResponse;

namespace {

const char kLogPath[] = "cpp/src/get_object_stream.cc";

// A range whose last byte lies at most this far past its first is read with one request.
constexpr int64_t kSingleRequestSpan = 67108864;
constexpr int32_t kMaxInFlight = 16;
// Parts in flight, finished and waiting for an earlier one, and queued for the consumer.
constexpr size_t kMaxReadAhead = 24;
constexpr int32_t kSubmitTimeoutMs = 5000;
constexpr uint64_t kOwnWorkerThreads = 16;
constexpr std::chrono::milliseconds kWaitSlice(1);
constexpr int kRangeNotSatisfiable = 416;
constexpr int kNotFound = 404;
// AsyncWorker::submit's answer when the pool has no threads.
constexpr int kNoThreads = -3;
// Offered memory a stream holds at most: every part the read-ahead allows, and one more ready for
// the next download.
constexpr size_t kMaxHeldMemory = kMaxReadAhead + 1;

const char kObjectNotFound[] = "Service error: The object was not found, key:";
constexpr int kIllegalArgument = 1007;
const char kOpenedBeforeFork[] =
    "GetObjectStream was opened in the parent process before fork(); open a new stream in this process";
const char kInterruptedRead[] = "The read was interrupted; open the object again to read it";
const char kShutDownRead[] = "GetObjectStream was shut down; open the object again to read it";
const char kNestedRead[] = "GetObjectStream is already in a call";

// The SDK's reason for refusing an answer, or for a failed transfer, follows the code.
std::string failure_of(const char* what, const std::string& key, int ret, const halvo::vek::cppsdk::KroResponse& r) {
  // The same words whichever way the read went, and whether or not a head came first.
  if (ret == kNotFound || r.status == kNotFound) return kObjectNotFound + key;
  std::string text = std::string(what) + ", key:" + key + " ret:" + std::to_string(ret);
  if (r.is_fail() && !r.error().detail.empty()) text += " (" + r.error().detail + ")";
  return text;
}

// The object size an answer shows: the total of its Content-Range ("*": -1), or, for a whole-object
// answer, its length.
int64_t object_size_shown(const GetObjectResponse& response, int64_t received) {
  const std::string& content_range = response.meta.get_content_range();
  if (content_range.empty()) return received;
  int64_t first = 0;
  int64_t last = 0;
  int64_t total = -1;
  if (!halvo::vek::cppsdk::parse_content_range(content_range, &first, &last, &total)) return -1;
  return total;
}

}  // namespace

GetObjectStream::GetObjectStream(std::shared_ptr<Client> client, const std::string& bucket,
                                 const std::string& key, int32_t part_size, std::shared_ptr<AsyncWorker> worker,
                                 std::optional<int64_t> size, std::optional<int64_t> start,
                                 std::optional<int64_t> end)
    : client(std::move(client)), part_size(part_size), bucket(bucket), key(key), worker(std::move(worker)) {
  // A part of no bytes would end before it starts and the prefetch would never advance.
  if (part_size <= 0) throw std::invalid_argument("part_size must be positive");
  if (!this->client) throw std::invalid_argument("client must not be null");
  // A negative start would go out as a suffix range, and an end below -1 as no bound at all.
  if (start.has_value() && *start < 0) throw std::invalid_argument("start must not be negative");
  if (end.has_value() && *end < -1) throw std::invalid_argument("end must be -1 (the open end) or more");
  const bool open_end = !end.has_value() || *end == -1;

  if (start.has_value()) {
    range_start = *start;
    position = *start;
    next_to_schedule = *start;
    next_to_deliver = *start;
  }

  if (!halvo::vek::cppsdk::names_an_object(key)) {
    // Sent as it is, the request would address the bucket.
    missing_object = "get_object failed, key:" + key + " ret:" + std::to_string(kIllegalArgument) + ": " +
                     halvo::vek::cppsdk::error_message(kIllegalArgument);
    return;
  }

  if (size.has_value() && *size >= 0) {
    this->size = *size;
  } else {
    this->size = size.has_value() ? *size : -1;
    HeadObjectRequest request(bucket, key);
    HeadObjectResponse response;
    int ret = send_interruptibly(request, [&] { return this->client->head_object(request, &response); });
    if (ret == 0 && !response.is_fail() && response.meta.get_content_length() >= 0) {
      this->size = response.meta.get_content_length();
      version_etag = response.meta.get_etag();
    } else if (ret == kNotFound || response.status == kNotFound) {
      // Reading a missing object must not look like reading an empty one.
      missing_object = kObjectNotFound + key;
      return;
    }
  }

  if (!open_end) {
    range_end = *end;
  } else if (this->size >= 0) {
    range_end = this->size - 1;
  } else {
    range_end = std::numeric_limits<int64_t>::max();
  }
  if (this->size >= 0 && range_end - range_start <= kSingleRequestSpan) return;

  if (!this->worker) {
    own_worker = std::make_shared<AsyncWorker>(kOwnWorkerThreads);
    own_worker->start();
    this->worker = own_worker;
  }
  prefetching = true;
  running = true;
  try {
    prefetch_thread = std::thread(&GetObjectStream::prefetch, this);
  } catch (...) {
    running = false;
    if (own_worker) own_worker->stop();
    throw;
  }
}

GetObjectStream::~GetObjectStream() {
  if (stamp.inherited()) {
    abandon_inherited();
    return;
  }
  shutdown();
  {
    std::lock_guard<std::mutex> lock(ready_mutex);
    ready.clear();
  }
  {
    std::lock_guard<std::mutex> lock(parts_mutex);
    parts.clear();
  }
}

void GetObjectStream::stop_fetching() {
  bool first;
  {
    std::lock_guard<std::mutex> lock(parts_mutex);
    stop = true;
    first = !abandoned.exchange(true);
  }
  wake.notify_all();
  // Its queued parts would only take room from other streams on a shared pool, and the prefetch
  // thread may be waiting for room. Once is enough: with `stop` set, no submit gets in after it.
  if (first && prefetching && worker) worker->discard(gate.get());
}

void GetObjectStream::shutdown() {
  if (stamp.inherited()) return;
  stop_fetching();
  if (prefetch_thread.joinable()) prefetch_thread.join();
  // Only the downloads already running are waited for, and they are being cancelled.
  gate->close();
  if (own_worker) {
    own_worker->stop();
    own_worker.reset();
  }
}

std::string GetObjectStream::stopped_text() {
  if (interrupted) return kInterruptedRead;
  std::lock_guard<std::mutex> lock(raised_mutex);
  return failed ? raised : std::string(kShutDownRead);
}

void GetObjectStream::mark_interrupted() {
  // In a forked child `next` refused to read, and the parent's locks may be held.
  if (stamp.inherited()) return;
  // Nothing is left to read: the end stays the end.
  if (has_ended()) return;
  interrupted = true;
  // No one reads on: the parts to come would only hold the pool.
  stop_fetching();
}

void GetObjectStream::mark_failed(const std::string& text, int64_t lost) {
  if (stamp.inherited()) return;
  position -= lost;
  {
    std::lock_guard<std::mutex> lock(raised_mutex);
    if (failed) return;
    raised = text;
    failed = true;
  }
  stop_fetching();
}

void GetObjectStream::abandon_inherited() {
  using halvo::vek::cppsdk::abandon;
  // The prefetch thread and the part downloads are not in this process; their state may be half
  // changed and their locks held.
  abandon(prefetch_thread);
  abandon(ready_mutex);
  abandon(data_ready);
  abandon(ready);
  abandon(end_error);
  abandon(parts);
  abandon(parts_mutex);
  abandon(wake);
  abandon(failure);
  abandon(raised);
  abandon(raised_mutex);
  abandon(gate);
  abandon(buffers_mutex);
  abandon(free_buffers);
  abandon(free_memory);
  abandon(lent_memory);
  abandon(whole_memory);
  abandon(version_etag);
}

bool GetObjectStream::next(std::string* chunk) {
  Chunk taken;
  if (!next(&taken)) return false;
  if (taken.memory != nullptr) {
    chunk->assign(taken.memory->data(), static_cast<size_t>(taken.length));
    lend(std::move(taken.memory));
  } else {
    *chunk = std::move(taken.text);
  }
  return true;
}

bool GetObjectStream::next(Chunk* chunk) {
  if (stamp.inherited()) throw VekException(kOpenedBeforeFork);
  if (interrupted) throw VekException(kInterruptedRead);
  // A read that failed stays failed: a later call that ended the iteration would pass for the end.
  if (failed) {
    std::lock_guard<std::mutex> lock(raised_mutex);
    throw VekException(raised);
  }
  // Its data stops wherever the cancel left it: an end now would pass for the object's.
  if (abandoned) throw VekException(kShutDownRead);
  try {
    return take_next(chunk);
  } catch (const VekException& e) {
    mark_failed(e.what());
    throw;
  }
}

bool GetObjectStream::take_next(Chunk* chunk) {
  chunk->memory.reset();
  chunk->length = 0;
  // A call made while the one request is under way (a signal handler's, inside that call's interrupt
  // check) is refused rather than told the read has ended, which would pass for the object's end.
  if (sending_whole) throw std::runtime_error(kNestedRead);
  if (ended) return false;
  if (!missing_object.empty()) {
    ended = true;
    throw VekException(missing_object);
  }
  if (!prefetching) return read_whole_range(chunk);

  std::unique_lock<std::mutex> lock(ready_mutex);
  try {
    wait_interruptibly(data_ready, lock, [this] { return !ready.empty() || producer_done; });
  } catch (const Interrupted&) {
    // stop_fetching takes parts_mutex, which comes before ready_mutex.
    lock.unlock();
    mark_interrupted();
    throw;
  }
  // Another caller's next lost a chunk, or the stream was shut down, while this one waited: what
  // comes now would skip that chunk, and an end would pass for the object's.
  if (abandoned) {
    lock.unlock();
    throw VekException(stopped_text());
  }
  if (ready.empty()) {
    ended = true;
    if (!end_error.empty()) throw VekException(end_error);
    return false;
  }
  Part part = std::move(ready.front());
  ready.pop_front();
  position += part.length;
  lock.unlock();
  wake.notify_one();
  chunk->length = part.length;
  if (part.memory) {
    chunk->memory = std::move(part.memory);
    std::lock_guard<std::mutex> buffers(buffers_mutex);
    --held_memory;
  } else {
    chunk->text = std::move(part.text);
  }
  return true;
}

int64_t GetObjectStream::bytes_within_object(int64_t start, int64_t end, int64_t object_size) {
  const int64_t last = std::min(end, object_size - 1);
  return last >= start ? last - start + 1 : 0;
}

std::string GetObjectStream::check_answer(int64_t start, int64_t end, int ret, int64_t received, int64_t total,
                                          const std::string& etag) {
  if (ret == 0 && !etag.empty()) {
    if (version_etag.empty()) {
      version_etag = etag;
    } else if (etag != version_etag) {
      return "the object changed during the read, entity tag " + etag + " instead of " + version_etag;
    }
  }
  const int64_t known = size >= 0 ? size : answer_size;
  if (known < 0) {
    // Without the size, a 416 or a short answer is how the object's end shows, until an answer shows
    // the size; the SDK took a short answer only when it reached the end that the answer names.
    if (ret == 0) answer_size = total;
    return std::string();
  }
  const int64_t expected = bytes_within_object(start, end, known);
  if (ret == kRangeNotSatisfiable) {
    if (expected == 0) return std::string();
    return "ret:416 at offset " + std::to_string(start) + " of an object of " + std::to_string(known) + " bytes";
  }
  if (received < expected) {
    return "short answer, " + std::to_string(received) + " of " + std::to_string(expected) + " bytes at offset " +
           std::to_string(start);
  }
  // Bytes of an object of another size than the one read are not its bytes, even where they fill the range.
  if (total >= 0 && total != known) {
    return "the answer shows an object of " + std::to_string(total) + " bytes, not " + std::to_string(known);
  }
  return std::string();
}

void GetObjectStream::announce_failure_if_reached() {
  if (failure.empty() || failure_offset.load() > next_to_deliver) return;
  {
    std::lock_guard<std::mutex> lock(ready_mutex);
    if (producer_done) return;
    end_error = failure;
    producer_done = true;
  }
  data_ready.notify_all();
}

void GetObjectStream::offer(std::unique_ptr<PartMemory> memory) {
  if (!memory || !prefetching || stop || memory->capacity() < part_size || stamp.inherited()) return;
  std::lock_guard<std::mutex> lock(buffers_mutex);
  if (held_memory >= kMaxHeldMemory) return;
  free_memory.push_back(std::move(memory));
  ++held_memory;
}

size_t GetObjectStream::wanted_offers() {
  if (!prefetching || stop || stamp.inherited()) return 0;
  std::lock_guard<std::mutex> lock(buffers_mutex);
  return held_memory < kMaxHeldMemory ? kMaxHeldMemory - held_memory : 0;
}

void GetObjectStream::lend(std::unique_ptr<PartMemory> memory) {
  // Without prefetch no later part could use it: it goes now, on the consumer's thread.
  if (!memory || stamp.inherited() || !prefetching) return;
  std::lock_guard<std::mutex> lock(buffers_mutex);
  lent_memory.push_back(std::move(memory));
}

void GetObjectStream::reclaim() {
  // In a forked child the lists may be half changed by threads the child lacks.
  if (stamp.inherited()) return;
  std::vector<std::unique_ptr<PartMemory>> dropped;
  {
    std::lock_guard<std::mutex> lock(buffers_mutex);
    size_t kept = 0;
    for (auto& memory : lent_memory) {
      if (!memory->reusable()) {
        lent_memory[kept++] = std::move(memory);
      } else if (held_memory < kMaxHeldMemory && !stop) {
        free_memory.push_back(std::move(memory));
        ++held_memory;
      } else {
        dropped.push_back(std::move(memory));
      }
    }
    lent_memory.resize(kept);
  }
}

std::unique_ptr<PartMemory> GetObjectStream::take_memory() {
  std::lock_guard<std::mutex> lock(buffers_mutex);
  if (free_memory.empty()) return nullptr;
  std::unique_ptr<PartMemory> memory = std::move(free_memory.back());
  free_memory.pop_back();
  return memory;
}

void GetObjectStream::give_back_memory(std::unique_ptr<PartMemory> memory) {
  if (!memory) return;
  std::lock_guard<std::mutex> lock(buffers_mutex);
  free_memory.push_back(std::move(memory));
}

int64_t GetObjectStream::wanted_whole_length() {
  if (prefetching || ended || !missing_object.empty() || size < 0 || stamp.inherited()) return -1;
  {
    std::lock_guard<std::mutex> lock(buffers_mutex);
    if (whole_memory) return -1;
  }
  return bytes_within_object(range_start, range_end, size);
}

void GetObjectStream::offer_whole(std::unique_ptr<PartMemory> memory) {
  if (!memory || memory->capacity() <= 0 || memory->capacity() != wanted_whole_length()) return;
  std::lock_guard<std::mutex> lock(buffers_mutex);
  if (!whole_memory) whole_memory = std::move(memory);
}

bool GetObjectStream::read_whole_range(Chunk* chunk) {
  // Also keeps a second, concurrent caller from sending the request again.
  if (ended.exchange(true)) return false;
  stop = true;
  sending_whole = true;
  struct Sent {
    std::atomic<bool>& flag;
    ~Sent() { flag = false; }
  } sent{sending_whole};
  // The service answers a reversed range with the whole object; this range holds no byte.
  if (range_end >= 0 && range_start > range_end) return false;

  // The body goes into the offered memory when there is some, else into a string of its own.
  PartSink sink(
      [this] {
        std::lock_guard<std::mutex> lock(buffers_mutex);
        return std::move(whole_memory);
      },
      [] { return std::string(); });
  GetObjectRequest request(bucket, key);
  request.range_start = range_start;
  request.range_end = range_end;
  bool interrupt = false;
  abort_on_interrupt(request, &interrupt);
  // Until the answer is handed out, its memory stays with the stream, never goes with the sink: only
  // the binding, holding its lock, may drop it.
  auto keep_memory = [&] {
    std::unique_ptr<PartMemory> memory = sink.release_memory();
    if (!memory) return;
    std::lock_guard<std::mutex> lock(buffers_mutex);
    whole_memory = std::move(memory);
  };
  int ret;
  std::string etag;
  std::string failed;
  int64_t total = -1;
  try {
    GetObjectResponse response(&sink, false);
    response.expect_range_of(request);
    ret = client->get_object(request, &response);
    if (ret == 0) {
      etag = response.meta.get_etag();
      total = object_size_shown(response, sink.length());
    } else if (ret != kRangeNotSatisfiable) {
      failed = failure_of("get_object failed", key, ret, response);
    }
  } catch (...) {
    keep_memory();
    throw;
  }
  const int64_t received = sink.length();
  const bool in_memory = sink.in_memory();
  keep_memory();
  std::string body = sink.release_string();
  if (interrupt) {
    interrupted = true;
    throw Interrupted();
  }
  if (ret == 0 || ret == kRangeNotSatisfiable) {
    // Single-request mode always knows the size, so every byte of the range must arrive.
    const std::string reason = check_answer(range_start, range_end, ret, received, total, etag);
    if (!reason.empty()) {
      const std::string message = "get_object failed, key:" + key + " " + reason;
      KRO_LOG(halvo::vek::cppsdk::LOG_FATAL, kLogPath, "%s", escape_for_log(message).c_str());
      throw VekException(message);
    }
  }
  // The range starts at or past the object's end (an empty object included): nothing to read.
  if (ret == kRangeNotSatisfiable) return false;
  if (ret != 0) {
    KRO_LOG(halvo::vek::cppsdk::LOG_FATAL, kLogPath, "%s", escape_for_log(failed).c_str());
    throw VekException(failed);
  }
  position += received;
  chunk->length = received;
  if (in_memory) {
    std::lock_guard<std::mutex> lock(buffers_mutex);
    chunk->memory = std::move(whole_memory);
  } else {
    chunk->text = std::move(body);
  }
  return true;
}

void GetObjectStream::recycle(std::string&& buffer) {
  if (!prefetching || stamp.inherited()) return;
  const size_t want = static_cast<size_t>(part_size);
  // A buffer that outgrew its part (or is too small to hold one) would cost more than it saves.
  if (buffer.capacity() < want || buffer.capacity() / 2 >= want) return;
  std::string taken(std::move(buffer));
  std::lock_guard<std::mutex> lock(buffers_mutex);
  // As many as can be in use at once; more would only hold memory.
  if (free_buffers.size() < kMaxReadAhead) free_buffers.push_back(std::move(taken));
}

std::string GetObjectStream::take_buffer() {
  std::string buffer;
  {
    std::lock_guard<std::mutex> lock(buffers_mutex);
    if (!free_buffers.empty()) {
      buffer = std::move(free_buffers.back());
      free_buffers.pop_back();
    }
  }
  buffer.clear();
  // Room for the whole part, so the body is written without reallocation.
  buffer.reserve(static_cast<size_t>(part_size));
  return buffer;
}

void GetObjectStream::record_failure(int64_t offset, std::string message) {
  if (offset < failure_offset.load()) {
    failure = std::move(message);
    failure_offset = offset;
  }
  announce_failure_if_reached();
}

void GetObjectStream::prefetch() {
  bool all_scheduled = false;
  std::unique_lock<std::mutex> lock(parts_mutex, std::defer_lock);
  while (!stop) {
    lock.lock();
    deliver_ready_parts();
    if (eof || all_scheduled) {
      if (in_flight == 0) {
        lock.unlock();
        break;
      }
      wake.wait_for(lock, kWaitSlice);
      lock.unlock();
      continue;
    }

    bool refused = false;
    while (!stop && !eof && in_flight < kMaxInFlight) {
      size_t waiting;
      {
        std::lock_guard<std::mutex> ready_lock(ready_mutex);
        waiting = ready.size();
      }
      // Parts parked behind a lagging one count too, or they would pile up without bound.
      if (waiting + parts.size() + static_cast<size_t>(in_flight.load()) >= kMaxReadAhead) break;

      const int64_t s = next_to_schedule;
      if (s > range_end || (size > 0 && s >= size)) {
        all_scheduled = true;
        break;
      }
      int64_t e = range_end;
      if (range_end - s >= part_size) e = s + part_size - 1;
      if (e == range_end) {
        all_scheduled = true;  // also keeps e + 1 from overflowing at the open end
      } else {
        next_to_schedule = e + 1;
      }
      ++in_flight;
      const bool last_part = all_scheduled;

      lock.unlock();
      int ret = worker->submit(
          [this, gate = gate, s, e] {
            GatePass pass(*gate);
            if (pass.entered()) download_part(s, e, s);
          },
          kSubmitTimeoutMs, gate.get(), &stop);
      lock.lock();
      if (ret != 0 && stop) {
        // The stream stopped fetching meanwhile (-4 among them): not a failure of the pool's.
        --in_flight;
        refused = true;
        break;
      }
      if (ret != 0) {
        KRO_LOG(halvo::vek::cppsdk::LOG_FATAL, kLogPath,
                "enqueue download_part task failed, key:%s part_start:%lld ret:%d", escape_for_log(key).c_str(),
                static_cast<long long>(s), ret);
        --in_flight;
        std::string message = "enqueue download_part task failed, key:" + key + " part_start:" + std::to_string(s) +
                              " ret:" + std::to_string(ret);
        if (ret == kNoThreads) message += ": the client's pool has no threads (pool_threads_num is 0)";
        record_failure(s, std::move(message));
        stop = true;
        refused = true;
        break;
      }
      if (last_part) break;
    }
    if (refused) {
      lock.unlock();
      break;
    }
    if (all_scheduled) {
      lock.unlock();
      continue;
    }
    wake.wait_for(lock, kWaitSlice);
    lock.unlock();
  }
  end_prefetch();
}

void GetObjectStream::end_prefetch() {
  std::string error;
  {
    std::unique_lock<std::mutex> lock(parts_mutex);
    // Parts that finish meanwhile still go to the consumer, who may be waiting for them.
    deliver_ready_parts();
    // A stream being shut down waits for no part: the running ones are cancelled, the queued ones
    // will never touch it.
    while (in_flight != 0 && !abandoned) {
      wake.wait(lock);
      deliver_ready_parts();
    }
    // The data stops at next_to_deliver; a failure there is why. One further on lies past an end the
    // data reached anyway (a 416 or a short part before it).
    if (failure_offset.load() <= next_to_deliver) {
      error = failure;
    } else if (eof && size < 0 && answer_size >= 0 && next_to_deliver < std::min(range_end, answer_size - 1) + 1) {
      // A 416 or a short part ended the data before the end that another answer showed.
      error = "get_object range failed, key:" + key + " the data ends at byte " + std::to_string(next_to_deliver) +
              " of an object of " + std::to_string(answer_size) + " bytes";
      KRO_LOG(halvo::vek::cppsdk::LOG_FATAL, kLogPath, "%s", escape_for_log(error).c_str());
    }
  }
  {
    // Under ready_mutex, so a consumer about to wait cannot miss the end.
    std::lock_guard<std::mutex> lock(ready_mutex);
    stop = true;
    if (!producer_done) end_error = std::move(error);
    producer_done = true;
  }
  data_ready.notify_all();
  running = false;
}

void GetObjectStream::download_part(int64_t start, int64_t end, int64_t part_key) {
  // A part past a failed one would never be handed out, nor any part of a stream shutting down.
  auto unwanted = [this, start] { return start > failure_offset.load() || abandoned.load(); };
  if (unwanted()) {
    std::lock_guard<std::mutex> lock(parts_mutex);
    --in_flight;
    wake.notify_one();
    return;
  }
  int ret = 0;
  std::string error;
  std::string etag;
  int64_t total = -1;
  // The sink asks for its memory from inside a libcurl callback, where nothing may throw.
  PartSink sink([this] { return take_memory(); },
                [this]() -> std::string {
                  try {
                    return take_buffer();
                  } catch (const std::exception&) {
                    return std::string();
                  }
                });
  try {
    GetObjectRequest request(bucket, key);
    request.range_start = start;
    request.range_end = end;
    // Ends the transfer once an earlier part has failed (where the client lets requests be cancelled).
    request.cancelable = true;
    request.cancel_check = [unwanted](int64_t, int64_t) { return unwanted(); };
    GetObjectResponse response(&sink, false);
    response.expect_range_of(request);
    ret = client->get_object(request, &response);
    if (ret == 0) {
      etag = response.meta.get_etag();
      total = object_size_shown(response, sink.length());
    } else if (ret != kRangeNotSatisfiable) {
      error = failure_of("get_object range failed", key, ret, response);
    }
  } catch (const std::exception& e) {
    // The pool drops a task's exception; the part must still be accounted for.
    error = "get_object range failed, key:" + key + " error:" + e.what();
  }
  // Cancelled, or come too late to matter: no failure of its own.
  const bool cancelled = unwanted();
  if (cancelled) error.clear();
  if (!error.empty()) KRO_LOG(halvo::vek::cppsdk::LOG_FATAL, kLogPath, "%s", escape_for_log(error).c_str());
  const int64_t received = sink.length();
  const bool in_memory = sink.in_memory();
  std::unique_ptr<PartMemory> memory = sink.release_memory();
  std::string text = sink.release_string();

  // Once in_flight drops the prefetch thread may end; the gate keeps the stream until this returns.
  std::unique_lock<std::mutex> lock(parts_mutex);
  if (error.empty() && !cancelled) {
    const std::string reason = check_answer(start, end, ret, received, total, etag);
    if (!reason.empty()) {
      error = "get_object range failed, key:" + key + " " + reason;
      KRO_LOG(halvo::vek::cppsdk::LOG_FATAL, kLogPath, "%s", escape_for_log(error).c_str());
    }
  }
  const bool keep = error.empty() && !cancelled && ret == 0 && received > 0;
  Part part;
  part.length = received;
  if (keep && in_memory) {
    part.memory = std::move(memory);
  } else {
    give_back_memory(std::move(memory));
    if (keep) {
      part.text = std::move(text);
    } else {
      recycle(std::move(text));
    }
  }
  const bool failed_here = !error.empty();
  if (failed_here) {
    record_failure(start, std::move(error));
    stop = true;
  } else if (ret == kRangeNotSatisfiable) {
    eof = true;  // the part starts past the object's end
  } else if (!cancelled) {
    if (received < end - start + 1) eof = true;  // the object's last part
    if (keep) parts[part_key] = std::move(part);
  }
  --in_flight;
  wake.notify_one();
  lock.unlock();
  if (failed_here) drop_queued_parts();
}

void GetObjectStream::drop_queued_parts() {
  // The pool starts tasks in the order they were queued, so every part of this stream still queued
  // lies past the one that failed: none would be handed out. Taking them off leaves their room to
  // other streams, and the discard ends the prefetch thread's wait for room, which `stop` alone does
  // not. They never run, so they are counted out of in_flight here.
  const size_t dropped = worker->discard(gate.get());
  if (dropped == 0) return;
  {
    std::lock_guard<std::mutex> lock(parts_mutex);
    in_flight -= static_cast<int32_t>(dropped);
  }
  wake.notify_one();
}

void GetObjectStream::deliver_ready_parts() {
  for (auto it = parts.find(next_to_deliver); it != parts.end(); it = parts.find(next_to_deliver)) {
    const int64_t length = it->second.length;
    {
      std::lock_guard<std::mutex> lock(ready_mutex);
      ready.push_back(std::move(it->second));
    }
    data_ready.notify_one();
    parts.erase(it);
    next_to_deliver += length;
  }
  announce_failure_if_reached();
}

}  // namespace vek_connector
