#include "list_object_stream.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "interruption.h"
#include "krosdk/util/log.h"
#include "krosdk/util/log_text.h"
#include "krosdk/vek/request/list_objects_request.h"
#include "krosdk/vek/request/list_objects_response.h"
#include "object_info.h"
#include "vek_exception.h"

namespace vek_connector {

using halvo::vek::cppsdk::Client;
using halvo::vek::cppsdk::ListObjectsRequest;
using halvo::vek::cppsdk::ListObjectsResponse;
using halvo::vek::cppsdk::escape_for_log;
using halvo::vek::cppsdk::LOG_FATAL;

namespace {
constexpr const char* kLogPath = "cpp/src/list_object_stream.cc";
constexpr const char* kOpenedBeforeFork =
    "ListObjectStream was opened in the parent process before fork(); open a new stream in this process";

std::string failure_text(const std::string& bucket, int ret, const ListObjectsResponse& response) {
  std::string text = "list_objects failed, bucket:" + bucket + " ret:" + std::to_string(ret);
  if (response.is_fail()) {
    const auto& info = response.error();
    if (!info.code.empty()) text += " code:" + info.code;
    if (!info.message.empty()) text += " message:" + info.message;
    if (!info.detail.empty()) text += " detail:" + info.detail;
  }
  return text;
}
}  // namespace

ListObjectStream::ListObjectStream(std::shared_ptr<Client> client, std::string bucket,
                                   std::optional<std::string> marker, bool done, std::string prefix,
                                   std::string delimiter, int32_t max_keys, std::optional<Sharding> sharding)
    : client(std::move(client)),
      bucket(std::move(bucket)),
      marker(std::move(marker)),
      done(done),
      prefix(std::move(prefix)),
      delimiter(std::move(delimiter)),
      max_keys(max_keys) {
  if (sharding) {
    validate(*sharding);
    sharded = true;
    shape = *sharding;
  }
  fetcher = std::thread(&ListObjectStream::fetch_loop, this);
}

ListObjectStream::~ListObjectStream() {
  if (stamp.inherited()) {
    abandon_inherited();
    return;
  }
  shutdown();
}

void ListObjectStream::shutdown() {
  if (stamp.inherited()) return;
  stop_fetching();
  if (fetcher.joinable()) fetcher.join();
}

void ListObjectStream::stop_fetching() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  page_ready.notify_all();
}

void ListObjectStream::mark_interrupted() {
  // In a forked child `next` refused to list, and the parent's locks may be held.
  if (stamp.inherited()) return;
  if (ended) return;
  interrupted = true;
  // No one lists on: the pages to come would only be requested for nothing.
  stop_fetching();
}

void ListObjectStream::mark_failed(const std::string& text) {
  if (stamp.inherited()) return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!lost) lost = text;
  }
  stop_fetching();
}

void ListObjectStream::abandon_inherited() {
  using halvo::vek::cppsdk::abandon;
  abandon(fetcher);
  abandon(mutex);
  abandon(page_ready);
  abandon(pages);
  abandon(failure);
  abandon(lost);
  abandon(marker);
}

std::shared_ptr<ListObjectStream> ListObjectStream::from_state(std::shared_ptr<Client> client, std::string bucket,
                                                               std::string prefix, std::string delimiter,
                                                               int32_t max_keys, std::optional<std::string> marker,
                                                               bool done) {
  return std::make_shared<ListObjectStream>(std::move(client), std::move(bucket), std::move(marker), done,
                                            std::move(prefix), std::move(delimiter), max_keys);
}

void ListObjectStream::validate(const Sharding& s) {
  if (s.world_size < 1) throw std::invalid_argument("world_size must be at least 1");
  if (s.num_workers < 1) throw std::invalid_argument("num_workers must be at least 1");
  if (s.rank < 0 || s.rank >= s.world_size) throw std::invalid_argument("rank must lie in [0, world_size)");
  if (s.worker_id < 0 || s.worker_id >= s.num_workers) {
    throw std::invalid_argument("worker_id must lie in [0, num_workers)");
  }
}

void ListObjectStream::fetch_loop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      page_ready.wait(lock, [this] { return stopping || done || pages.size() < kMaxQueuedPages; });
      if (stopping || done) return;
    }

    ListObjectsRequest request(bucket);
    request.prefix = prefix;
    request.delimiter = delimiter;
    request.max_keys = max_keys;
    if (marker) request.marker = *marker;
    // A stream that is going does not wait for its page.
    request.cancelable = true;
    request.cancel_check = [this](int64_t, int64_t) { return stopping.load(); };
    ListObjectsResponse response;
    int ret = client->list_objects(request, &response);
    // Its failure is the cancel's, and no one wants the page.
    if (stopping) return;

    std::optional<std::string> failed;
    std::optional<std::string> next_marker;
    ListObjectResult page;
    bool deliver = false;
    bool stalled = false;
    if (ret != 0) {
      KRO_LOG(LOG_FATAL, kLogPath, "list_objects failed, ret:%d", ret);
      failed = failure_text(bucket, ret, response);
    } else {
      if (response.is_truncated) {
        if (!response.next_marker.empty()) {
          next_marker = response.next_marker;
        } else {
          // The page's greatest entry, over every object (sharded or not, so that all ranks go on
          // from the same place) and every common prefix.
          const std::string* greatest = nullptr;
          for (const auto& summary : response.contents) {
            if (greatest == nullptr || summary.key > *greatest) greatest = &summary.key;
          }
          for (const auto& p : response.common_prefixes) {
            if (greatest == nullptr || p > *greatest) greatest = &p;
          }
          if (greatest != nullptr) next_marker = *greatest;
        }
        if (!next_marker) {
          KRO_LOG(LOG_FATAL, kLogPath, "list_objects failed, truncated page without a next marker, bucket:%s",
                  escape_for_log(bucket).c_str());
          failed = "list_objects failed, bucket:" + bucket + ": truncated page without a next marker";
        } else if (marker && *next_marker <= *marker) {
          // Asking again from there would give the same page for ever.
          KRO_LOG(LOG_FATAL, kLogPath, "list_objects failed, truncated page does not advance, bucket:%s",
                  escape_for_log(bucket).c_str());
          failed = "list_objects failed, bucket:" + bucket + ": truncated page does not advance past " + *marker;
          next_marker.reset();
          // Its keys were delivered already, or the next request would give them again.
          stalled = true;
        }
      }

      const size_t n = response.contents.size();
      deliver = !stalled && (n > 0 || !response.common_prefixes.empty());
      const uint64_t first = shard_counter;
      shard_counter += n;
      page.object_info.reserve(sharded ? 0 : n);
      for (size_t i = 0; i < n; ++i) {
        if (sharded) {
          uint64_t g = first + i;
          uint64_t ws = static_cast<uint64_t>(shape.world_size);
          uint64_t nw = static_cast<uint64_t>(shape.num_workers);
          if (g % ws != static_cast<uint64_t>(shape.rank) ||
              (g / ws) % nw != static_cast<uint64_t>(shape.worker_id)) {
            continue;
          }
        }
        auto& summary = response.contents[i];
        page.object_info.emplace_back(std::move(summary.key), std::move(summary.etag), summary.size,
                                      summary.last_modified);
      }
      page.common_prefixes = std::move(response.common_prefixes);
    }

    if (next_marker) marker = std::move(next_marker);
    else marker.reset();
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (deliver) pages.push_back(std::move(page));
      if (failed) failure = std::move(failed);
      if (failure || !marker) done = true;
    }
    page_ready.notify_all();
  }
}

bool ListObjectStream::next(ListObjectResult* out) {
  if (stamp.inherited()) throw VekException(kOpenedBeforeFork);
  // An interrupted listing is given up, like an interrupted read or write.
  if (interrupted) throw VekException("The listing was interrupted; list again to go on");
  std::unique_lock<std::mutex> lock(mutex);
  // A page this stream handed out was lost on its way: going on would skip it.
  if (lost) throw VekException(*lost);
  try {
    wait_interruptibly(page_ready, lock, [this] { return !pages.empty() || done || stopping; });
  } catch (const Interrupted&) {
    lock.unlock();
    mark_interrupted();
    throw;
  }
  // The fetch thread is gone wherever the listing stood, perhaps past a page another caller lost: a
  // page now could skip it, and an end would pass for the listing's.
  if (stopping) throw VekException("ListObjectStream was shut down; list again to go on");
  if (pages.empty()) {
    if (failure) throw VekException(*failure);
    ended = true;
    return false;
  }
  *out = std::move(pages.front());
  pages.pop_front();
  page_ready.notify_all();
  return true;
}

}  // namespace vek_connector
