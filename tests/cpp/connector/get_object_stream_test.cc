#include "get_object_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async_worker.h"
#include "krosdk/util/log.h"
#include "krosdk/vek/client.h"
#include "krosdk/vek/client_options.h"
#include "stand_in_fixture.h"
#include "test_support.h"
#include "vek_exception.h"

namespace {

using halvo::vek::cppsdk::Client;
using halvo::vek::cppsdk::ClientOptions;
using vek_connector::AsyncWorker;
using vek_connector::GetObjectStream;
using vek_connector::RoomWait;
using vek_connector::VekException;
using std::optional;

constexpr int64_t kHuge = int64_t{1} << 40;
const std::string kBucket = vek_test::kStandInBucket;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

// A pool whose tasks run only when the test says so (or, with the runner on, one at a time in the
// order they were handed over), so the order in which parts finish is the test's choice.
class ManualWorker : public AsyncWorker {
 public:
  ManualWorker() : AsyncWorker(0) {}
  ~ManualWorker() override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      quit = true;
    }
    changed.notify_all();
    if (runner.joinable()) runner.join();
  }

  void start() override {}
  void stop() override {}
  int submit(const std::function<void()>& task, int32_t, const void*, const std::atomic<bool>*,
             RoomWait) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (tasks.size() >= accept_limit) return -1;
    tasks.push_back(task);
    done.push_back(false);
    changed.notify_all();
    return 0;
  }

  // Hand-overs beyond this many are refused as a stopped pool refuses them.
  void set_accept_limit(size_t limit) {
    std::lock_guard<std::mutex> lock(mutex);
    accept_limit = limit;
  }
  size_t submitted() {
    std::lock_guard<std::mutex> lock(mutex);
    return tasks.size();
  }
  bool wait_submitted(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return tasks.size() >= n; });
  }
  // Runs task `index` on the calling thread.
  void run(size_t index) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ASSERT_LT(index, tasks.size());
      ASSERT_FALSE(done[index]);
      done[index] = true;
      task = tasks[index];
    }
    task();
  }
  // From now on every task not yet run is run, lowest index first, on a thread of its own.
  void start_runner() {
    runner = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex);
      for (;;) {
        size_t i = 0;
        while (i < tasks.size() && done[i]) ++i;
        if (i < tasks.size()) {
          done[i] = true;
          std::function<void()> task = tasks[i];
          lock.unlock();
          task();
          lock.lock();
          continue;
        }
        if (quit) return;
        changed.wait(lock);
      }
    });
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::function<void()>> tasks;
  std::vector<bool> done;
  size_t accept_limit = SIZE_MAX;
  bool quit = false;
  std::thread runner;
};

struct ReadResult {
  std::string data;
  std::vector<size_t> chunks;
  std::string error;
  std::vector<int64_t> tells;
};

// Reads to the end the way the binding does, handing every chunk's buffer back dirty, so a reused
// buffer that is not emptied shows up as foreign bytes.
ReadResult read_all(GetObjectStream& stream) {
  ReadResult result;
  std::string chunk;
  try {
    while (stream.next(&chunk)) {
      result.data += chunk;
      result.chunks.push_back(chunk.size());
      result.tells.push_back(stream.tell());
      std::fill(chunk.begin(), chunk.end(), '#');
      stream.recycle(std::move(chunk));
      chunk = std::string();
    }
  } catch (const VekException& e) {
    result.error = e.what();
  }
  if (result.error.empty()) {
    EXPECT_FALSE(stream.next(&chunk)) << "the iteration must stay ended";
  } else {
    // A loop that goes on must never read a failed read as the object's end.
    for (int i = 0; i < 2; ++i) {
      try {
        stream.next(&chunk);
        ADD_FAILURE() << "a failed read must keep failing";
      } catch (const VekException& e) {
        EXPECT_EQ(std::string(e.what()), result.error);
      }
    }
  }
  return result;
}

class GetObjectStreamTest : public vek_test::StandInTest {
 protected:
  static void SetUpTestSuite() {
    StandInTest::SetUpTestSuite();
    log_dir = new vek_test::TempDir();
    log_file = std::fopen(log_dir->file("log").c_str(), "a");
    ASSERT_NE(log_file, nullptr);
    halvo::vek::cppsdk::set_log_file(log_file);
  }
  static void TearDownTestSuite() {
    halvo::vek::cppsdk::set_log_file(stderr);
    std::fclose(log_file);
    delete log_dir;
    StandInTest::TearDownTestSuite();
  }

  void SetUp() override {
    StandInTest::SetUp();
    ClientOptions options;
    options.endpoint = service->endpoint();
    options.max_retries = 0;
    client = std::make_shared<Client>(service->access_key(), service->secret_key(), options);
    std::fflush(log_file);
    log_mark = vek_test::read_file(log_dir->file("log")).size();
  }

  // Log text written since the test (or the last call) began.
  std::string new_log() {
    std::fflush(log_file);
    std::string all = vek_test::read_file(log_dir->file("log"));
    std::string text = all.substr(std::min(log_mark, all.size()));
    log_mark = all.size();
    return text;
  }

  std::vector<Json::Value> requests(const std::string& method) {
    std::vector<Json::Value> found;
    for (const auto& record : service->requests())
      if (record["method"].asString() == method) found.push_back(record);
    return found;
  }

  void fail_heads() { ASSERT_GE(service->add_fault(R"({"method": "HEAD", "status": 500, "count": -1})"), 0); }

  // Requests the service holds at a fault (no status yet).
  size_t held_requests() {
    size_t n = 0;
    for (const auto& r : service->requests()) n += r["status"].isNull() && !r["fault"].isNull();
    return n;
  }

  // Polls `reached` for up to 20 s; its last answer.
  static bool eventually(const std::function<bool()>& reached) {
    for (int i = 0; i < 2000 && !reached(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return reached();
  }

  static vek_test::TempDir* log_dir;
  static FILE* log_file;
  // A client whose requests a cancel check can end, with two retries that a cancelled attempt must
  // not use.
  std::shared_ptr<Client> cancelling_client() {
    ClientOptions options;
    options.endpoint = service->endpoint();
    options.max_retries = 2;
    options.enable_cancel = true;
    return std::make_shared<Client>(service->access_key(), service->secret_key(), options);
  }

  std::shared_ptr<Client> client;
  size_t log_mark = 0;
};

vek_test::TempDir* GetObjectStreamTest::log_dir = nullptr;
FILE* GetObjectStreamTest::log_file = nullptr;

TEST_F(GetObjectStreamTest, RejectsPartSizeBelowOne) {
  for (int32_t part_size : {0, -1, INT32_MIN}) {
    EXPECT_THROW(GetObjectStream(client, kBucket, "k", part_size, nullptr), std::invalid_argument) << part_size;
  }
  EXPECT_TRUE(requests("HEAD").empty());
}

// Which mode a range takes, and what one-request reads send and give.
TEST_F(GetObjectStreamTest, SingleRequestAndPrefetchAcrossTheThreshold) {
  const std::string content = pattern(100);
  ASSERT_TRUE(service->put_raw(kBucket, "obj", content));
  ASSERT_TRUE(service->put_raw(kBucket, "empty", ""));
  struct Case {
    const char* name;
    const char* key;
    optional<int64_t> size, start, end;
    bool prefetch;
    int heads;
    const char* range;  // the one GET's Range header; nullptr: no GET expected
    std::string data;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"known size", "obj", 100, {}, {}, false, 0, "bytes=0-99", content, ""},
      {"start and end", "obj", 100, 10, 19, false, 0, "bytes=10-19", content.substr(10, 10), ""},
      // A given size larger than the object: the modes show, and the missing bytes fail the read.
      {"last byte 64 MiB past the first", "obj", 67108865, {}, {}, false, 0, "bytes=0-67108864", "",
       "get_object failed, key:obj short answer, 100 of 67108865 bytes at offset 0"},
      {"one byte more prefetches", "obj", 67108866, {}, {}, true, 0, nullptr, "",
       "get_object range failed, key:obj short answer, 100 of 1048576 bytes at offset 0"},
      {"end 64 MiB past start", "obj", kHuge, 1, 67108865, false, 0, "bytes=1-67108865", "",
       "get_object failed, key:obj short answer, 99 of 67108865 bytes at offset 1"},
      {"end one further prefetches", "obj", kHuge, 0, 67108865, true, 0, nullptr, "",
       "get_object range failed, key:obj short answer, 100 of 1048576 bytes at offset 0"},
      {"size learnt by head", "obj", {}, {}, {}, false, 1, "bytes=0-99", content, ""},
      {"negative size asks too", "obj", -7, {}, {}, false, 1, "bytes=0-99", content, ""},
      {"empty object of size 0", "empty", 0, {}, {}, false, 0, "bytes=0-", "", ""},
      {"empty object learnt by head", "empty", {}, {}, {}, false, 1, "bytes=0-", "", ""},
      {"range past the end", "obj", 100, 200, 300, false, 0, "bytes=200-300", "", ""},
      {"reversed range holds nothing", "obj", 100, 50, 40, false, 0, nullptr, "", ""},
      {"missing object, size given", "nope", 100, {}, {}, false, 0, "bytes=0-99", "",
       "Service error: The object was not found, key:nope"},
      {"missing object, size absent", "nope", {}, {}, {}, false, 1, nullptr, "",
       "Service error: The object was not found, key:nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->clear_requests());
    ReadResult result;
    {
      GetObjectStream stream(client, kBucket, c.key, 1048576, nullptr, c.size, c.start, c.end);
      EXPECT_EQ(stream.is_prefetching(), c.prefetch);
      EXPECT_EQ(stream.tell(), c.start.value_or(0));
      result = read_all(stream);
    }
    EXPECT_EQ(result.data, c.data);
    EXPECT_EQ(result.error, c.error);
    if (!c.prefetch) {
      EXPECT_LE(result.chunks.size(), 1u);
    }
    if (!c.prefetch && !result.chunks.empty()) {
      EXPECT_EQ(result.tells[0], c.start.value_or(0) + int64_t(c.data.size()));
    }
    EXPECT_EQ(requests("HEAD").size(), size_t(c.heads));
    if (!c.prefetch) {
      auto gets = requests("GET");
      ASSERT_EQ(gets.size(), c.range ? 1u : 0u);
      if (c.range) {
        EXPECT_EQ(vek_test::StandIn::record_header(gets[0], "Range"), c.range);
      }
    }
  }
  EXPECT_NE(new_log().find("cpp/src/get_object_stream.cc:"), std::string::npos);
}

// Prefetch reads with parts handed to the pool in order and run one after the other, so that a fault
// on the n-th GET hits the n-th part.
TEST_F(GetObjectStreamTest, PrefetchEndsAndFailures) {
  enum Size { kGiven, kHeadFails, kHeadAsked };
  struct Case {
    const char* name;
    const char* key;
    size_t length;  // of the stored object; SIZE_MAX: none stored
    int32_t part_size;
    Size size;
    optional<int64_t> start, end;
    const char* fault;  // on GETs of the key
    size_t accept;      // hand-overs the pool accepts
    size_t received;    // bytes returned, from the range's start
    const char* error;  // part of the exception's message; "" for a normal end
    const char* log;    // part of the FATAL line; "" for none
  };
  const std::vector<Case> cases = {
      {"known size", "a", 1000, 7, kGiven, {}, kHuge, nullptr, SIZE_MAX, 1000, "", ""},
      {"size absent, 3 full parts, then 416", "b", 48, 16, kHeadFails, {}, {}, nullptr, SIZE_MAX, 48, "", ""},
      {"size absent, short last part", "c", 50, 16, kHeadFails, {}, {}, nullptr, SIZE_MAX, 50, "", ""},
      {"size absent, empty object", "d", 0, 16, kHeadFails, {}, {}, nullptr, SIZE_MAX, 0, "", ""},
      {"start and end", "e", 1000, 64, kHeadFails, 100, 899, nullptr, SIZE_MAX, 800, "", ""},
      {"part fails in the middle", "f", 100, 16, kGiven, {}, kHuge, R"("skip": 2, "status": 500)", SIZE_MAX, 32,
       "get_object range failed, key:f ret:500", "get_object range failed, key:f ret:500"},
      {"first part fails", "g", 100, 16, kHeadFails, {}, {}, R"("status": 403)", SIZE_MAX, 0,
       "get_object range failed, key:g ret:403", "ret:403"},
      {"failure past a 416 is no failure", "h", 48, 16, kHeadFails, {}, {}, R"("skip": 4, "status": 500)",
       SIZE_MAX, 48, "", "ret:500"},
      {"failure past a short part is no failure", "i", 40, 16, kHeadFails, {}, {}, R"("skip": 3, "status": 500)",
       SIZE_MAX, 40, "", "ret:500"},
      {"hand-over refused", "j", 100, 16, kGiven, {}, kHuge, nullptr, 3, 48,
       "enqueue download_part task failed, key:j part_start:48 ret:-1",
       "enqueue download_part task failed, key:j part_start:48 ret:-1"},
      {"missing object, size given", "k", SIZE_MAX, 16, kGiven, {}, kHuge, nullptr, SIZE_MAX, 0,
       "Service error: The object was not found, key:k", "The object was not found, key:k"},
      {"missing object, size absent", "l", SIZE_MAX, 16, kHeadAsked, {}, {}, nullptr, SIZE_MAX, 0,
       "Service error: The object was not found, key:l", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->reset());
    const std::string content = pattern(c.length == SIZE_MAX ? 0 : c.length);
    if (c.length != SIZE_MAX) {
      ASSERT_TRUE(service->put_raw(kBucket, c.key, content));
    }
    if (c.size == kHeadFails) {
      fail_heads();
    }
    if (c.fault) {
      const std::string fault = std::string(R"({"method": "GET", "path": "/)") + c.key + "$\", " + c.fault + "}";
      ASSERT_GE(service->add_fault(fault), 0) << fault;
    }
    new_log();

    auto worker = std::make_shared<ManualWorker>();
    worker->set_accept_limit(c.accept);
    worker->start_runner();
    ReadResult result;
    {
      optional<int64_t> size;
      if (c.size == kGiven) size = c.length == SIZE_MAX ? 100 : static_cast<int64_t>(c.length);
      GetObjectStream stream(client, kBucket, c.key, c.part_size, worker, size, c.start, c.end);
      if (c.size != kHeadAsked) {
        EXPECT_TRUE(stream.is_prefetching());
      }
      result = read_all(stream);
    }
    const int64_t first = c.start.value_or(0);
    EXPECT_EQ(result.data, content.substr(first, c.received));
    EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
    if (!*c.error) {
      EXPECT_EQ(result.error, "");
    }
    int64_t at = first;
    for (size_t i = 0; i < result.chunks.size(); ++i) {
      EXPECT_LE(result.chunks[i], size_t(c.part_size));
      at += static_cast<int64_t>(result.chunks[i]);
      EXPECT_EQ(result.tells[i], at);
    }
    std::string log = new_log();
    if (*c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
      EXPECT_NE(log.find("[FATAL]"), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("get_object_stream"), std::string::npos) << log;
    }
  }
}

// Parts finishing in any order come out in offset order, and neither the parts parked behind a
// lagging one nor a consumer that does not read lets more than 24 parts be fetched ahead.
TEST_F(GetObjectStreamTest, OutOfOrderPartsAndReadAheadBound) {
  const std::string content = pattern(40 * 16);
  ASSERT_TRUE(service->put_raw(kBucket, "obj", content));
  auto worker = std::make_shared<ManualWorker>();
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
  {
    GetObjectStream stream(client, kBucket, "obj", 16, worker, int64_t(content.size()), {}, kHuge);
    ASSERT_TRUE(worker->wait_submitted(16));
    settle();
    EXPECT_EQ(worker->submitted(), 16u) << "at most 16 in flight";

    for (size_t i = 15; i >= 1; --i) worker->run(i);  // part 0 lags
    ASSERT_TRUE(worker->wait_submitted(24));
    settle();
    EXPECT_EQ(worker->submitted(), 24u) << "parked parts count towards the read-ahead";
    for (size_t i = 23; i >= 16; --i) worker->run(i);
    settle();
    EXPECT_EQ(worker->submitted(), 24u);

    worker->run(0);  // all 24 reach the consumer's queue, which nobody reads
    settle();
    EXPECT_EQ(worker->submitted(), 24u) << "queued chunks count towards the read-ahead";

    worker->start_runner();
    ReadResult result = read_all(stream);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.data, content);
    EXPECT_EQ(result.chunks, std::vector<size_t>(40, 16));
  }
}

// Buffers handed back are what later parts are written into.
TEST_F(GetObjectStreamTest, RecycledBuffersAreReused) {
  const int32_t part = 4096;
  const std::string content = pattern(32 * part);
  ASSERT_TRUE(service->put_raw(kBucket, "obj", content));
  auto worker = std::make_shared<ManualWorker>();
  GetObjectStream stream(client, kBucket, "obj", part, worker, int64_t(content.size()), {}, kHuge);
  ASSERT_TRUE(worker->wait_submitted(16));
  for (size_t i = 0; i < 16; ++i) worker->run(i);
  std::set<const char*> handed_back;
  std::string data;
  std::string chunk;
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(stream.next(&chunk));
    data += chunk;
    handed_back.insert(chunk.data());
    std::fill(chunk.begin(), chunk.end(), '#');
    stream.recycle(std::move(chunk));
    chunk = std::string();
  }
  ASSERT_TRUE(worker->wait_submitted(32));
  for (size_t i = 16; i < 32; ++i) worker->run(i);
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(stream.next(&chunk));
    data += chunk;
    EXPECT_EQ(handed_back.count(chunk.data()), 1u) << "chunk " << 16 + i << " was freshly allocated";
  }
  EXPECT_FALSE(stream.next(&chunk));
  EXPECT_EQ(data, content);
  // Strings that could not hold a part, or far larger ones, are simply dropped.
  stream.recycle(std::string());
  stream.recycle(std::string(size_t(part) * 4, 'x'));
}

// Memory a consumer offers, as the binding offers bytes objects; the consumer says when it is done.
class OfferedMemory : public vek_connector::PartMemory {
 public:
  OfferedMemory(size_t capacity, std::shared_ptr<int> alive) : bytes(capacity, '.'), alive(std::move(alive)) {
    ++*this->alive;
  }
  ~OfferedMemory() override { --*alive; }
  char* data() override { return bytes.data(); }
  int64_t capacity() const override { return static_cast<int64_t>(bytes.size()); }
  bool reusable() const override { return !held; }
  bool held = false;

 private:
  std::vector<char> bytes;
  std::shared_ptr<int> alive;
};

// Parts go into offered memory, which comes back with the chunks; memory the consumer still holds
// is never written again, memory it let go of takes later parts; a short last part comes in memory
// too; the stream keeps no more offers than it wants.
TEST_F(GetObjectStreamTest, PartsLandInOfferedMemory) {
  const int32_t part = 16;
  const std::string content = pattern(40 * part + 5);
  ASSERT_TRUE(service->put_raw(kBucket, "obj", content));
  auto alive = std::make_shared<int>(0);
  auto worker = std::make_shared<ManualWorker>();
  {
    GetObjectStream stream(client, kBucket, "obj", part, worker, int64_t(content.size()), {}, kHuge);
    stream.offer(std::make_unique<OfferedMemory>(part - 1, alive));  // too small for a part
    EXPECT_EQ(*alive, 0);
    const size_t wanted = stream.wanted_offers();
    EXPECT_GE(wanted, 16u);
    EXPECT_LE(wanted, 32u);
    for (size_t i = 0; i < wanted + 3; ++i) stream.offer(std::make_unique<OfferedMemory>(part, alive));
    EXPECT_EQ(*alive, int(wanted)) << "offers beyond what the stream wants are dropped";
    EXPECT_EQ(stream.wanted_offers(), 0u);
    worker->start_runner();

    std::string data;
    std::set<vek_connector::PartMemory*> seen;
    bool reused = false;
    OfferedMemory* kept = nullptr;
    GetObjectStream::Chunk chunk;
    while (stream.next(&chunk)) {
      ASSERT_NE(chunk.memory, nullptr) << "chunk " << seen.size() << " was copied";
      EXPECT_TRUE(chunk.text.empty());
      data.append(chunk.memory->data(), size_t(chunk.length));
      if (!seen.insert(chunk.memory.get()).second) reused = true;
      if (kept == nullptr) {
        kept = static_cast<OfferedMemory*>(chunk.memory.get());
        kept->held = true;  // the consumer keeps its first chunk
      }
      stream.lend(std::move(chunk.memory));
      stream.reclaim();
    }
    EXPECT_EQ(data, content);
    EXPECT_EQ(chunk.length, 0);
    EXPECT_TRUE(reused) << "memory let go of takes later parts";
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(std::string(kept->data(), part), content.substr(0, part)) << "held memory was written again";
    EXPECT_EQ(stream.wanted_offers(), 0u) << "an ended stream wants nothing";
  }
  EXPECT_EQ(*alive, 0) << "the stream destroys every memory it was given";
}

// A read in one request goes into memory offered for exactly its length; memory of another length,
// or a second offer, is refused, and a read without memory still comes as text. Memory the answer
// could not take (a failed read) stays with the stream until it goes.
TEST_F(GetObjectStreamTest, OneRequestReadLandsInMemoryOfItsLength) {
  const std::string content = pattern(1000);
  ASSERT_TRUE(service->put_raw(kBucket, "obj", content));
  auto alive = std::make_shared<int>(0);
  {
    GetObjectStream stream(client, kBucket, "obj", 16, nullptr, int64_t(content.size()), 100, 299);
    ASSERT_FALSE(stream.is_prefetching());
    EXPECT_EQ(stream.wanted_whole_length(), 200);
    stream.offer_whole(std::make_unique<OfferedMemory>(199, alive));
    stream.offer(std::make_unique<OfferedMemory>(200, alive));  // part memory is for prefetching streams
    EXPECT_EQ(*alive, 0);
    stream.offer_whole(std::make_unique<OfferedMemory>(200, alive));
    EXPECT_EQ(stream.wanted_whole_length(), -1) << "it has its memory";
    stream.offer_whole(std::make_unique<OfferedMemory>(200, alive));
    EXPECT_EQ(*alive, 1);
    GetObjectStream::Chunk chunk;
    ASSERT_TRUE(stream.next(&chunk));
    ASSERT_NE(chunk.memory, nullptr);
    EXPECT_TRUE(chunk.text.empty());
    EXPECT_EQ(std::string(chunk.memory->data(), size_t(chunk.length)), content.substr(100, 200));
    stream.lend(std::move(chunk.memory));
    EXPECT_EQ(*alive, 0) << "without prefetch lent memory goes at once";
    EXPECT_FALSE(stream.next(&chunk));
    EXPECT_EQ(stream.wanted_whole_length(), -1);
  }
  {
    GetObjectStream stream(client, kBucket, "obj", 16, nullptr, int64_t(content.size()));
    std::string text;
    ASSERT_TRUE(stream.next(&text));
    EXPECT_EQ(text, content);
  }
  {
    // The size given is larger than the object's: the answer is short, the read fails.
    GetObjectStream stream(client, kBucket, "obj", 16, nullptr, int64_t(content.size()) + 1);
    stream.offer_whole(std::make_unique<OfferedMemory>(content.size() + 1, alive));
    GetObjectStream::Chunk chunk;
    EXPECT_THROW(stream.next(&chunk), VekException);
    EXPECT_EQ(chunk.memory, nullptr);
    EXPECT_EQ(*alive, 1);
  }
  EXPECT_EQ(*alive, 0);
  // An empty range and an empty object want no memory.
  ASSERT_TRUE(service->put_raw(kBucket, "empty", ""));
  GetObjectStream empty(client, kBucket, "empty", 16, nullptr, int64_t(0));
  EXPECT_EQ(empty.wanted_whole_length(), 0);
}

// An answer with more bytes than the part asked for fails alike whether or not memory was offered.
TEST_F(GetObjectStreamTest, OversizedAnswerFailsAlikeInOfferedMemory) {
  const int32_t part = 16;
  const std::string content = pattern(4 * part);
  std::vector<std::string> outcomes;
  for (bool offer : {false, true}) {
    SCOPED_TRACE(offer ? "offered" : "not offered");
    ASSERT_TRUE(service->reset());
    ASSERT_TRUE(service->put_raw(kBucket, "obj", content));
    ASSERT_GE(service->add_fault(R"({"method": "GET", "path": "/obj$", "skip": 1, "status": 206, "body": ")" +
                                 pattern(3 * part) + R"("})"),
              0);
    auto worker = std::make_shared<ManualWorker>();
    auto alive = std::make_shared<int>(0);
    GetObjectStream stream(client, kBucket, "obj", part, worker, int64_t(content.size()), {}, kHuge);
    if (offer) {
      while (stream.wanted_offers() > 0) stream.offer(std::make_unique<OfferedMemory>(part, alive));
    }
    worker->start_runner();
    ReadResult result = read_all(stream);
    EXPECT_EQ(result.data, content.substr(0, part));
    outcomes.push_back(result.error);
  }
  EXPECT_NE(outcomes[0], "");
  EXPECT_EQ(outcomes[0], outcomes[1]);
}

// The real pool, shared or the stream's own, with parts overtaking a delayed one.
TEST_F(GetObjectStreamTest, ReadsThroughARealPool) {
  const std::string content = pattern(20 * 1000 + 17);
  ASSERT_TRUE(service->put_raw(kBucket, "obj", content));
  auto shared = std::make_shared<AsyncWorker>(8);
  shared->start();
  for (bool own : {false, true}) {
    SCOPED_TRACE(own ? "own worker" : "shared worker");
    ASSERT_TRUE(service->reset());
    ASSERT_TRUE(service->put_raw(kBucket, "obj", content));
    fail_heads();
    ASSERT_GE(service->add_fault(R"({"method": "GET", "path": "/obj$", "delay_ms": 300})"), 0);
    GetObjectStream stream(client, kBucket, "obj", 1000, own ? nullptr : shared);
    ReadResult result = read_all(stream);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.data, content);
    EXPECT_EQ(result.chunks.size(), 21u);
    EXPECT_EQ(stream.tell(), int64_t(content.size()));
  }
  shared->stop();
}

// A pool that stops (its client went away) refuses the next hand-over: the stream fails, never hangs.
TEST_F(GetObjectStreamTest, StoppedPoolFailsTheRead) {
  const std::string content = pattern(200 * 64);
  ASSERT_TRUE(service->put_raw(kBucket, "obj", content));
  {
    auto worker = std::make_shared<AsyncWorker>(2);
    worker->start();
    worker->stop();
    GetObjectStream stream(client, kBucket, "obj", 64, worker, int64_t(content.size()), {}, kHuge);
    ReadResult result = read_all(stream);
    EXPECT_EQ(result.data, "");
    EXPECT_EQ(result.error, "enqueue download_part task failed, key:obj part_start:0 ret:-1");
  }
  {
    auto worker = std::make_shared<AsyncWorker>(2);
    worker->start();
    GetObjectStream stream(client, kBucket, "obj", 64, worker, int64_t(content.size()), {}, kHuge);
    std::string chunk;
    ASSERT_TRUE(stream.next(&chunk));
    worker->stop();  // at most 25 of the 200 parts can have been handed over by now
    ReadResult result = read_all(stream);
    result.data = chunk + result.data;
    EXPECT_EQ(result.data, content.substr(0, result.data.size()));
    EXPECT_LT(result.data.size(), content.size());
    EXPECT_EQ(result.error, "enqueue download_part task failed, key:obj part_start:" +
                                std::to_string(result.data.size()) + " ret:-1");
  }
}

// Dropping a stream mid-read returns only once the downloads it handed out have finished.
// Dropping a stream waits only for the downloads running for it, and cancels them: parts still
// queued on a shared pool do nothing when they come to run, and nothing is scheduled after.
TEST_F(GetObjectStreamTest, DestructionCancelsRunningDownloadsAndLeavesQueuedOnes) {
  const std::string content = pattern(40 * 16);
  ASSERT_TRUE(service->put_raw(kBucket, "obj", content));
  {
    SCOPED_TRACE("queued on a pool that has not run them");
    auto worker = std::make_shared<ManualWorker>();
    auto stream = std::make_unique<GetObjectStream>(client, kBucket, "obj", 16, worker, int64_t(content.size()),
                                                    std::nullopt, kHuge);
    ASSERT_TRUE(worker->wait_submitted(16));
    for (size_t i = 0; i < 4; ++i) worker->run(i);
    std::string chunk;
    ASSERT_TRUE(stream->next(&chunk));
    EXPECT_EQ(chunk, content.substr(0, 16));
    // Three chunks queued and 16 in flight.
    ASSERT_TRUE(worker->wait_submitted(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(worker->submitted(), 20u);
    ASSERT_TRUE(service->clear_requests());

    std::atomic<bool> destroyed{false};
    std::thread dropper([&] {
      stream.reset();
      destroyed = true;
    });
    for (int i = 0; i < 500 && !destroyed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(destroyed) << "the drop waited for downloads that had not started";
    // Run once the stream is gone (under ASan this also shows they leave it alone).
    for (size_t i = 4; i < 20; ++i) worker->run(i);
    dropper.join();
    EXPECT_EQ(worker->submitted(), 20u) << "nothing is scheduled once the stream is dropped";
    EXPECT_EQ(requests("GET").size(), 0u) << "a part queued before the drop was sent after it";
  }
  {
    SCOPED_TRACE("running, held by the service");
    ASSERT_GE(service->add_fault(R"x({"method": "GET", "range": "^bytes=(?!0-15$)", "gate": "held",
                                      "gate_timeout_ms": 30000, "count": -1})x"),
              0);
    auto cancelling = cancelling_client();
    auto worker = std::make_shared<AsyncWorker>(4);
    worker->start();
    auto stream = std::make_unique<GetObjectStream>(cancelling, kBucket, "obj", 16, worker,
                                                    int64_t(content.size()), std::nullopt, kHuge);
    std::string chunk;
    ASSERT_TRUE(stream->next(&chunk));
    eventually([&] { return held_requests() >= 4; });
    ASSERT_EQ(held_requests(), 4u);
    const auto began = std::chrono::steady_clock::now();
    stream.reset();
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(service->open_gate("held"));
    worker->stop();
    // libcurl looks at the cancel within about a second; the service would hold them for 30.
    EXPECT_LT(took, std::chrono::seconds(5)) << "the drop waited for the held downloads";
    std::map<std::string, int> sent;
    for (const auto& record : requests("GET")) ++sent[vek_test::StandIn::record_header(record, "Range")];
    for (const auto& [range, times] : sent) EXPECT_EQ(times, 1) << range << " was sent again after its cancel";
  }

  // With its own pool, mid-stream, downloads in flight.
  {
    std::string chunk;
    GetObjectStream own(client, kBucket, "obj", 16, nullptr, int64_t(content.size()), {}, kHuge);
    ASSERT_TRUE(own.next(&chunk));
  }
}

// A stream marked interrupted (its caller lost a chunk) fails a next already waiting on another
// thread too, rather than ending it as if the object ended there.
TEST_F(GetObjectStreamTest, MarkedStreamFailsAWaitingNext) {
  const std::string content = pattern(40 * 16);
  ASSERT_TRUE(service->put_raw(kBucket, "obj", content));
  auto worker = std::make_shared<ManualWorker>();
  GetObjectStream stream(client, kBucket, "obj", 16, worker, int64_t(content.size()), std::nullopt, kHuge);
  ASSERT_TRUE(worker->wait_submitted(16));
  worker->run(0);
  std::string chunk;
  ASSERT_TRUE(stream.next(&chunk));
  std::string outcome;
  std::thread reader([&] {
    try {
      outcome = stream.next(&chunk) ? "chunk" : "end";
    } catch (const VekException& e) {
      outcome = e.what();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stream.mark_interrupted();
  reader.join();
  EXPECT_EQ(outcome, "The read was interrupted; open the object again to read it");
}

// Each range of a prefetch read goes out once, the one that ends at the range's end included.
TEST_F(GetObjectStreamTest, EveryRangeIsRequestedOnce) {
  const std::string content = pattern(100);
  struct Case {
    const char* name;
    optional<int64_t> size, start, end;
    std::vector<std::string> ranges;
  };
  auto ranges_of = [](int64_t first, int64_t last, int64_t part) {
    std::vector<std::string> out;
    for (int64_t s = first; s <= last; s += part) {
      out.push_back("bytes=" + std::to_string(s) + "-" + std::to_string(std::min(s + part - 1, last)));
    }
    return out;
  };
  const std::vector<Case> cases = {
      {"size absent, end inside the object", {}, {}, 95, ranges_of(0, 95, 16)},
      {"size absent, end at the object's last byte", {}, {}, 99, ranges_of(0, 99, 16)},
      {"size absent, start and end", {}, 10, 41, ranges_of(10, 41, 16)},
      {"size absent, one part", {}, {}, 9, ranges_of(0, 9, 16)},
  };
  auto shared = std::make_shared<AsyncWorker>(16);
  shared->start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->reset());
    ASSERT_TRUE(service->put_raw(kBucket, "obj", content));
    fail_heads();
    ReadResult result;
    {
      GetObjectStream stream(client, kBucket, "obj", 16, shared, c.size, c.start, c.end);
      ASSERT_TRUE(stream.is_prefetching());
      result = read_all(stream);
    }
    EXPECT_EQ(result.error, "");
    const int64_t first = c.start.value_or(0);
    EXPECT_EQ(result.data, content.substr(first, *c.end - first + 1));
    std::vector<std::string> sent;
    for (const auto& record : requests("GET")) sent.push_back(vek_test::StandIn::record_header(record, "Range"));
    std::sort(sent.begin(), sent.end());
    std::vector<std::string> expected = c.ranges;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sent, expected);
  }
  shared->stop();
}

// With the size known, every byte up to the range's end (bounded by the size) must arrive: a short
// answer or a 416 fails the read after the bytes before it.
TEST_F(GetObjectStreamTest, KnownSizeReadsFailWhenBytesAreMissing) {
  struct Case {
    const char* name;
    size_t length;      // of the stored object
    int32_t part_size;  // 0: single-request read of the whole object
    optional<int64_t> end;
    const char* fault;  // on GETs of the key
    size_t received;    // bytes returned before the failure
    const char* error;  // part of the exception's message
  };
  const std::vector<Case> cases = {
      {"single request, body shorter than the object", 1048576, 0, {}, R"("status": 200, "body": "0123456789")", 0,
       "key:obj"},
      {"single request, 206 of five bytes", 1048576, 0, {},
       R"("status": 206, "body": "abcde", "headers": {"Content-Range": "bytes 0-4/1048576"})", 0, "key:obj"},
      {"single request, 416 inside the object", 1000, 0, {}, R"("status": 416)", 0, "key:obj"},
      {"prefetch, short part in the middle", 320, 16, int64_t{kHuge},
       R"("skip": 3, "status": 206, "body": "0123456789")", 48, "key:obj"},
      {"prefetch, 416 on the fifth part", 320, 16, int64_t{kHuge}, R"("skip": 4, "status": 416)", 64, "key:obj"},
      {"prefetch, short last part", 320, 16, int64_t{kHuge}, R"("skip": 19, "status": 206, "body": "0123456789")",
       304, "key:obj"},
      {"single request, short bounded range", 320, 0, int64_t{199}, R"("status": 206, "body": "01234")", 0,
       "key:obj"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->reset());
    const std::string content = pattern(c.length);
    ASSERT_TRUE(service->put_raw(kBucket, "obj", content));
    ASSERT_GE(service->add_fault(std::string(R"({"method": "GET", "path": "/obj$", )") + c.fault + "}"), 0);
    auto worker = std::make_shared<ManualWorker>();
    worker->start_runner();
    ReadResult result;
    {
      GetObjectStream stream(client, kBucket, "obj", c.part_size > 0 ? c.part_size : 1048576, worker,
                             int64_t(c.length), std::nullopt, c.end);
      EXPECT_EQ(stream.is_prefetching(), c.part_size > 0);
      result = read_all(stream);
    }
    EXPECT_EQ(result.data, content.substr(0, c.received));
    EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
  }
}

// Every part of one read comes from one version of the object.
TEST_F(GetObjectStreamTest, PartsFromAnotherVersionFailTheRead) {
  const std::string content = pattern(320);
  struct Case {
    const char* name;
    optional<int64_t> size;  // absent: learnt by the head, whose entity tag counts as the first
    optional<int64_t> end;
    const char* fault;  // on GETs of the key
    size_t received;
  };
  const std::vector<Case> cases = {
      {"prefetch, third part of another version", 320, kHuge, R"("skip": 2, "headers": {"ETag": "\"other\""})", 32},
      {"prefetch, first part differs from the head", {}, kHuge, R"("headers": {"ETag": "\"other\""})", 0},
      {"single request differs from the head", {}, {}, R"("headers": {"ETag": "\"other\""})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->reset());
    ASSERT_TRUE(service->put_raw(kBucket, "obj", content));
    ASSERT_GE(service->add_fault(std::string(R"({"method": "GET", "path": "/obj$", )") + c.fault + "}"), 0);
    auto worker = std::make_shared<ManualWorker>();
    worker->start_runner();
    ReadResult result;
    {
      GetObjectStream stream(client, kBucket, "obj", 16, worker, c.size, std::nullopt, c.end);
      result = read_all(stream);
    }
    EXPECT_EQ(result.data, content.substr(0, c.received));
    EXPECT_NE(result.error.find("key:obj"), std::string::npos) << result.error;
  }

  // The object replaced while the read is under way.
  ASSERT_TRUE(service->reset());
  ASSERT_TRUE(service->put_raw(kBucket, "obj", content));
  auto worker = std::make_shared<ManualWorker>();
  GetObjectStream stream(client, kBucket, "obj", 16, worker, std::nullopt, std::nullopt, kHuge);
  ASSERT_TRUE(worker->wait_submitted(16));
  worker->run(0);
  worker->run(1);
  ASSERT_TRUE(service->put_raw(kBucket, "obj", pattern(200).replace(0, 10, "new bytes!")));
  worker->start_runner();
  ReadResult result = read_all(stream);
  EXPECT_EQ(result.data, content.substr(0, 32));
  EXPECT_NE(result.error.find("key:obj"), std::string::npos) << result.error;
}

// An answer is taken only when it is the range asked of the object the read expects: a Content-Range
// of another range, a whole object for a range further on, a total other than the size given or the
// one the first answers showed, a 416 inside the object, or an answer cut inside its headers (a 200
// with nothing) fails the read after the bytes before it, never ends it as if complete.
TEST_F(GetObjectStreamTest, AnswersThatAreNotTheRangeFailTheRead) {
  struct Case {
    const char* name;
    size_t length;      // of the stored object
    int32_t part_size;  // 0: a read in one request
    optional<int64_t> size, start, end;
    std::vector<std::string> faults;  // on the key
    size_t received;                  // bytes returned before the failure, from the range's start
    std::vector<std::string> error;   // parts of the exception's message
  };
  const std::string part_body = R"("status": 200, "body": ")" + pattern(16) + R"(")";
  const std::vector<Case> cases = {
      {"one request, Content-Range of another range", 1000, 0, 1000, 10, 19,
       {R"("method": "GET", "headers": {"Content-Range": "bytes 0-9/1000"})"}, 0, {"key:obj", "bytes 0-9/1000"}},
      {"part with the Content-Range of another part", 320, 16, 320, {}, kHuge,
       {R"("method": "GET", "skip": 1, "headers": {"Content-Range": "bytes 0-15/320"})"}, 16, {"key:obj"}},
      {"one request, whole object for a range further on", 100, 0, 100, 90, 199,
       {R"("method": "GET", "status": 200, "body": "0123456789")"}, 0, {"key:obj"}},
      {"part answered with a whole object", 320, 16, 320, {}, kHuge, {R"("method": "GET", "skip": 1, )" + part_body},
       16, {"key:obj"}},
      {"one request, object larger than the size given", 3000, 0, 1000, {}, {}, {}, 0, {"key:obj", "3000", "1000"}},
      {"parts, object larger than the size given", 80 * 16, 16, 70 * 16, {}, kHuge, {}, 0,
       {"key:obj", "1280", "1120"}},
      {"size absent, a later part shows another size", 320, 16, {}, {}, {},
       {R"("method": "HEAD", "status": 500, "count": -1)",
        R"("method": "GET", "skip": 2, "headers": {"Content-Range": "bytes 32-47/999"})"},
       32, {"key:obj", "999", "320"}},
      {"size absent, 416 inside the object", 320, 16, {}, {}, {},
       {R"("method": "HEAD", "status": 500, "count": -1)", R"("method": "GET", "skip": 2, "status": 416)"}, 32,
       {"key:obj", "416"}},
      {"size absent, head and first part cut inside the headers", 320, 16, {}, {}, {},
       {R"("method": "HEAD", "cut_headers": 2, "count": -1)", R"("method": "GET", "cut_headers": 2)"}, 0,
       {"key:obj"}},
      {"size absent, head and second part cut inside the headers", 320, 16, {}, {}, {},
       {R"("method": "HEAD", "cut_headers": 2, "count": -1)", R"("method": "GET", "skip": 1, "cut_headers": 2)"},
       16, {"key:obj"}},
      {"one request, cut inside the headers", 320, 0, 320, {}, {}, {R"("method": "GET", "cut_headers": 2)"}, 0,
       {"key:obj"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->reset());
    const std::string content = pattern(c.length);
    ASSERT_TRUE(service->put_raw(kBucket, "obj", content));
    for (const std::string& f : c.faults) {
      ASSERT_GE(service->add_fault(R"({"path": "/obj$", )" + f + "}"), 0) << f;
    }
    auto worker = std::make_shared<ManualWorker>();
    worker->start_runner();
    ReadResult result;
    {
      GetObjectStream stream(client, kBucket, "obj", c.part_size > 0 ? c.part_size : 1048576, worker, c.size,
                             c.start, c.end);
      EXPECT_EQ(stream.is_prefetching(), c.part_size > 0);
      result = read_all(stream);
    }
    EXPECT_EQ(result.data, content.substr(c.start.value_or(0), c.received));
    EXPECT_NE(result.error, "");
    for (const std::string& part : c.error) {
      EXPECT_NE(result.error.find(part), std::string::npos) << result.error;
    }
  }
}

// Once a part has failed, no later part is sent: those handed to the pool but not started are
// dropped, and the reader raises on reaching the failed part, not once the others are done.
TEST_F(GetObjectStreamTest, FailedPartEndsTheReadAtOnce) {
  const std::string content = pattern(40 * 16);
  ASSERT_TRUE(service->put_raw(kBucket, "obj", content));
  ASSERT_GE(service->add_fault(R"({"method": "GET", "path": "/obj$", "skip": 1, "status": 500})"), 0);
  auto worker = std::make_shared<ManualWorker>();
  {
    GetObjectStream stream(client, kBucket, "obj", 16, worker, int64_t(content.size()), {}, kHuge);
    ASSERT_TRUE(worker->wait_submitted(16));
    worker->run(0);
    worker->run(1);  // fails; parts 2 to 15 wait in the pool
    auto reader = std::async(std::launch::async, [&] { return read_all(stream); });
    const bool raised_at_once = reader.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(raised_at_once) << "the reader waits for parts after the failed one";
    worker->start_runner();
    ReadResult result = reader.get();
    EXPECT_EQ(result.data, content.substr(0, 16));
    EXPECT_EQ(result.error, "get_object range failed, key:obj ret:500");
  }
  EXPECT_EQ(requests("GET").size(), 2u) << "parts after the failed one were sent";
}

// With a real pool, downloads after the failed part that are under way are cancelled, not retried,
// and not waited for: the service holds them far longer than the read takes to fail and go.
TEST_F(GetObjectStreamTest, FailedPartCancelsTheDownloadsAfterIt) {
  const int32_t part = 16;
  const int threads = 4;
  const std::string content = pattern(40 * part);
  ASSERT_TRUE(service->put_raw(kBucket, "obj", content));
  ASSERT_GE(service->add_fault(R"({"method": "GET", "range": "^bytes=16-31$", "status": 500, "delay_ms": 200,
                                   "count": -1})"),
            0);
  // Every part but the first two is held.
  ASSERT_GE(service->add_fault(R"x({"method": "GET", "range": "^bytes=(?!0-15$)", "gate": "stall",
                                    "gate_timeout_ms": 30000, "count": -1})x"),
            0);
  auto cancelling = cancelling_client();
  auto worker = std::make_shared<AsyncWorker>(threads);
  worker->start();
  const auto began = std::chrono::steady_clock::now();
  ReadResult result;
  {
    GetObjectStream stream(cancelling, kBucket, "obj", part, worker, int64_t(content.size()), {}, kHuge);
    result = read_all(stream);
  }
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(service->open_gate("stall"));
  worker->stop();
  EXPECT_EQ(result.data, content.substr(0, part));
  EXPECT_EQ(result.error, "get_object range failed, key:obj ret:500");
  EXPECT_LT(took, std::chrono::seconds(15)) << "the read waited for the held downloads";
  // The failed part three times; besides it only parts the pool's other threads had started.
  std::map<std::string, int> sent;
  for (const auto& record : requests("GET")) ++sent[vek_test::StandIn::record_header(record, "Range")];
  EXPECT_EQ(sent["bytes=16-31"], 3);
  sent.erase("bytes=16-31");
  sent.erase("bytes=0-15");
  EXPECT_LE(sent.size(), size_t(threads));
  for (const auto& [range, times] : sent) {
    EXPECT_EQ(times, 1) << range << " was sent again after it was cancelled";
    EXPECT_LE(std::stoll(range.substr(6)), int64_t(part) * (2 + threads)) << range;
  }
}

// On a shared pool whose threads are busy with other work, the parts a failed read still has queued
// leave the queue at once instead of holding their room until a thread comes to them.
TEST_F(GetObjectStreamTest, FailedPartTakesTheReadsQueuedPartsOffASharedPool) {
  const int32_t part = 16;
  const std::string content = pattern(40 * part);
  ASSERT_TRUE(service->put_raw(kBucket, "obj", content));
  // Part 24, the first sent once the read-ahead has room, fails once the test lets it.
  ASSERT_GE(service->add_fault(R"({"method": "GET", "range": "^bytes=384-399$", "gate": "g", "gate_timeout_ms": 60000,
                                   "status": 500})"),
            0);
  // Waits that end at once when the code is right; the blockers outlast them.
  const auto kLong = std::chrono::seconds(30);
  // A real pool of two threads (a queue of 2048) that counts the read's parts it took.
  int other = 0;
  struct CountingWorker : AsyncWorker {
    explicit CountingWorker(const void* other) : AsyncWorker(2), other(other) {}
    int submit(const std::function<void()>& task, int32_t timeout_ms, const void* owner = nullptr,
               const std::atomic<bool>* stopped = nullptr, RoomWait wait = RoomWait::bounded) override {
      const int ret = AsyncWorker::submit(task, timeout_ms, owner, stopped, wait);
      if (ret == 0 && owner != nullptr && owner != other) ++parts;
      return ret;
    }
    const void* const other;
    std::atomic<int> parts{0};
  };
  auto worker = std::make_shared<CountingWorker>(&other);
  worker->start();
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  auto blocker = [opened, kLong] { opened.wait_for(4 * kLong); };
  auto answered = [&] {
    size_t n = 0;
    for (const auto& r : requests("GET")) n += !r["status"].isNull();
    return n;
  };

  GetObjectStream stream(client, kBucket, "obj", part, worker, int64_t(content.size()), {}, kHuge);
  // The read-ahead is full: 24 parts are in and nothing more is sent until the reader takes one.
  ASSERT_TRUE(eventually([&] { return answered() == 24; }));
  std::promise<void> blocking;
  ASSERT_EQ(0, worker->submit(
                   [&blocking, blocker] {
                     blocking.set_value();
                     blocker();
                   },
                   0));
  ASSERT_EQ(std::future_status::ready, blocking.get_future().wait_for(kLong));
  std::string chunk;
  ASSERT_TRUE(stream.next(&chunk));
  // Part 24 is held on the other thread; another owner's task comes next, then five of the read's.
  ASSERT_TRUE(eventually([&] { return held_requests() > 0; }));
  ASSERT_EQ(0, worker->submit(blocker, 0, &other));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(stream.next(&chunk));
  ASSERT_TRUE(eventually([&] { return worker->parts.load() == 30; }));
  int filled = 0;
  while (worker->submit([] {}, 0, &other) == 0) ++filled;
  ASSERT_EQ(filled, 2048 - 1 - 5) << "the read's five parts are not queued";
  auto waiting = [&] { return std::async(std::launch::async, [&] { return worker->submit([] {}, 600000, &other); }); };
  auto first = waiting();
  auto second = waiting();
  EXPECT_EQ(std::future_status::timeout, second.wait_for(std::chrono::milliseconds(50)));

  // Part 24 fails; its thread then takes the other owner's task, which holds it.
  ASSERT_TRUE(service->open_gate("g"));
  EXPECT_EQ(std::future_status::ready, first.wait_for(kLong));
  EXPECT_EQ(std::future_status::ready, second.wait_for(kLong)) << "the failed read's parts kept their room";
  open.set_value();
  EXPECT_EQ(first.get(), 0);
  EXPECT_EQ(second.get(), 0);
  ReadResult rest = read_all(stream);
  EXPECT_EQ(rest.data, content.substr(6 * part, 18 * part));
  EXPECT_EQ(rest.error, "get_object range failed, key:obj ret:500");
  worker->stop();
}

// Bounds that name no byte range are refused before any request; a reversed range reads as empty.
TEST_F(GetObjectStreamTest, BadBoundsAreRefused) {
  const std::string content = pattern(100);
  ASSERT_TRUE(service->put_raw(kBucket, "obj", content));
  struct Bad {
    optional<int64_t> start, end;
  };
  for (const Bad& b : std::vector<Bad>{{-1, {}}, {-10, 20}, {INT64_MIN, {}}, {{}, -2}, {0, -1023}, {{}, INT64_MIN}}) {
    for (optional<int64_t> size : {optional<int64_t>(100), optional<int64_t>()}) {
      EXPECT_THROW(GetObjectStream(client, kBucket, "obj", 16, nullptr, size, b.start, b.end), std::invalid_argument)
          << b.start.value_or(0) << " " << b.end.value_or(0);
    }
  }
  EXPECT_TRUE(service->requests().empty());

  struct Good {
    const char* name;
    optional<int64_t> size, start, end;
    std::string data;
  };
  const std::vector<Good> cases = {
      {"end -1 is the open end, size known", 100, 10, -1, content.substr(10)},
      {"end -1 is the open end, size learnt", {}, 10, -1, content.substr(10)},
      {"end -1 from the first byte", {}, {}, -1, content},
      {"reversed range", 100, 50, 40, ""},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->clear_requests());
    GetObjectStream stream(client, kBucket, "obj", 16, nullptr, c.size, c.start, c.end);
    ReadResult result = read_all(stream);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.data, c.data);
    EXPECT_EQ(stream.tell(), c.start.value_or(0) + int64_t(c.data.size()));
    if (c.data.empty()) {
      EXPECT_TRUE(requests("GET").empty());
    }
  }
}

// An empty key, or one of only slashes, names no object: nothing is sent.
TEST_F(GetObjectStreamTest, KeyThatNamesNoObjectSendsNothing) {
  for (const char* key : {"", "/", "///"}) {
    for (optional<int64_t> size : {optional<int64_t>(100), optional<int64_t>()}) {
      SCOPED_TRACE(std::string("key '") + key + "'");
      GetObjectStream stream(client, kBucket, key, 16, nullptr, size);
      ReadResult result = read_all(stream);
      EXPECT_EQ(result.data, "");
      EXPECT_NE(result.error, "");
    }
  }
  EXPECT_TRUE(service->requests().empty());
}

}  // namespace
