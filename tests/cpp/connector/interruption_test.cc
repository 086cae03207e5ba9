// Blocking connector calls stop with Interrupted once the installed check says so, while the
// stand-in holds their answer; the stream is then refused and the client goes on working.
#include "interruption.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "stand_in_fixture.h"
#include "test_support.h"
#include "vek_client_imp.h"
#include "vek_exception.h"

namespace {

using vek_connector::GetObjectStream;
using vek_connector::Interrupted;
using vek_connector::ListObjectResult;
using vek_connector::ListObjectStream;
using vek_connector::PutObjectStream;
using vek_connector::VekClientConfig;
using vek_connector::VekClientImp;
using vek_connector::VekException;
using vek_test::TempDir;

const std::string kBucket = vek_test::kStandInBucket;
// A range end past this span from its start makes a read go in parts through the prefetch thread.
constexpr int64_t kPrefetchedEnd = 67108864 + 2;

std::atomic<bool> stop_now{false};
std::mutex asked_mutex;
std::set<std::thread::id> asked_from;

bool test_check() {
  {
    std::lock_guard<std::mutex> lock(asked_mutex);
    asked_from.insert(std::this_thread::get_id());
  }
  return stop_now.load();
}

class InterruptionTest : public vek_test::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    config.credentials_path = dir.file("credentials");
    config.log_path = dir.file("log/sdk.log");
    config.part_size = 4096;
    config.pool_threads_num = 1;
    config.max_attempts = 1;
    use_stand_in_keys(dir.path(), config.credentials_path);
    ASSERT_TRUE(service->put_raw(kBucket, "obj", std::string(1000, 'o')));
    ASSERT_TRUE(service->put_raw(kBucket, "probe", "probe"));
    stop_now = false;
    {
      std::lock_guard<std::mutex> lock(asked_mutex);
      asked_from.clear();
    }
    vek_connector::set_interrupt_check(&test_check);
    client = std::make_unique<VekClientImp>("test", config, service->endpoint(), std::nullopt, std::nullopt,
                                            std::nullopt, std::nullopt, vek_connector::ClientEnvironment::read());
  }
  void TearDown() override {
    vek_connector::set_interrupt_check(nullptr);
    client.reset();
  }

  // Whether the service holds a request at a fault's gate.
  static bool held_at_gate() {
    for (const Json::Value& r : service->requests()) {
      if (r["status"].isNull() && !r["fault"].isNull()) return true;
    }
    return false;
  }

  // Says stop once the service holds a request at the fault's gate, as a signal would arrive during
  // the wait. A request merely on its way (no status yet, no fault) does not count: stopping it would
  // interrupt a call the case does not expect to block.
  std::thread stop_when_held() {
    return std::thread([] {
      for (int i = 0; i < 2000; ++i) {
        if (held_at_gate()) {
          stop_now = true;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }

  TempDir dir;
  VekClientConfig config;
  std::unique_ptr<VekClientImp> client;
};

struct Case {
  const char* name;
  const char* fault;
  // Makes the stream (if any) and blocks in the call under test; returns the stream's next call.
  std::function<std::function<void()>(VekClientImp&)> block;
};

TEST_F(InterruptionTest, BlockedCallsStopAndTheirStreamIsRefused) {
  const Case cases[] = {
      {"prefetch part", R"({"method": "GET", "path": "/obj$", "count": -1, "gate": "g", "gate_timeout_ms": 10000})",
       [](VekClientImp& c) -> std::function<void()> {
         std::shared_ptr<GetObjectStream> s = c.get_object(kBucket, "obj", 1000, 0, kPrefetchedEnd);
         std::string chunk;
         EXPECT_THROW(s->next(&chunk), Interrupted);
         return [s] {
           std::string more;
           s->next(&more);
         };
       }},
      {"single get", R"({"method": "GET", "path": "/obj$", "gate": "g", "gate_timeout_ms": 10000})",
       [](VekClientImp& c) -> std::function<void()> {
         std::shared_ptr<GetObjectStream> s = c.get_object(kBucket, "obj", 1000, std::nullopt, std::nullopt);
         std::string chunk;
         EXPECT_THROW(s->next(&chunk), Interrupted);
         // Not ended: the binding's shortcut for ended streams would end the iteration quietly.
         EXPECT_FALSE(s->has_ended());
         return [s] {
           std::string more;
           s->next(&more);
         };
       }},
      {"listing page", R"({"method": "GET", "path": "^/test-bucket$", "gate": "g", "gate_timeout_ms": 10000})",
       [](VekClientImp& c) -> std::function<void()> {
         std::shared_ptr<ListObjectStream> s = c.list_objects(kBucket, "", "", 1000);
         ListObjectResult page;
         EXPECT_THROW(s->next(&page), Interrupted);
         return [s] {
           ListObjectResult more;
           s->next(&more);
         };
       }},
      {"head", R"({"method": "HEAD", "path": "/obj$", "gate": "g", "gate_timeout_ms": 10000})",
       [](VekClientImp& c) -> std::function<void()> {
         EXPECT_THROW(c.head_object(kBucket, "obj"), Interrupted);
         EXPECT_THROW(c.get_object(kBucket, "obj", std::nullopt, std::nullopt, std::nullopt), Interrupted);
         return nullptr;
       }},
      {"write slot", R"({"method": "PUT", "query": "partNumber", "count": -1, "gate": "g", "gate_timeout_ms": 10000})",
       [](VekClientImp& c) -> std::function<void()> {
         std::shared_ptr<PutObjectStream> s = c.put_object(kBucket, "multi");
         const std::string part(5000, 'w');
         EXPECT_THROW(
             {
               for (int i = 0; i < 100; ++i) s->write(part);
             },
             Interrupted);
         return [s] { s->write("x"); };
       }},
      {"close", R"({"method": "PUT", "query": "partNumber", "count": -1, "gate": "g", "gate_timeout_ms": 10000})",
       [](VekClientImp& c) -> std::function<void()> {
         std::shared_ptr<PutObjectStream> s = c.put_object(kBucket, "multi");
         s->write(std::string(5000, 'c'));
         EXPECT_THROW(s->close(), Interrupted);
         return [s] { s->close(); };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ASSERT_GE(service->add_fault(c.fault), 0);
    std::thread stopper = stop_when_held();
    std::function<void()> after = c.block(*client);
    stopper.join();
    ASSERT_TRUE(service->open_gate("g"));
    stop_now = false;
    if (after) {
      try {
        after();
        ADD_FAILURE() << "the interrupted stream's next call returned";
      } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("interrupted"), std::string::npos) << e.what();
      }
    }
    after = nullptr;
    EXPECT_EQ(client->head_object(kBucket, "probe")->size, 5);
    // An interrupted upload is abandoned, never completed.
    EXPECT_EQ(service->uploads().size(), 0u);
    std::string stored;
    EXPECT_FALSE(service->get_raw(kBucket, "multi", &stored));
    {
      std::lock_guard<std::mutex> lock(asked_mutex);
      EXPECT_EQ(asked_from, std::set<std::thread::id>{std::this_thread::get_id()});
    }
    TearDown();
  }
}

// What the service saw of the interrupted upload: the seq of the first abort (0: none), and of the
// completions.
struct UploadTraffic {
  int64_t abort = 0;
  std::vector<int64_t> completes;
};

UploadTraffic upload_traffic(const vek_test::StandIn& service, const std::string& key) {
  UploadTraffic t;
  for (const Json::Value& r : service.requests()) {
    if (r["key"].asString() != key || !r["query"].isMember("uploadId")) continue;
    const int64_t seq = r["seq"].asInt64();
    if (r["method"].asString() == "DELETE" && t.abort == 0) t.abort = seq;
    if (r["method"].asString() == "POST") t.completes.push_back(seq);
  }
  return t;
}

// Waits (10 s at most) until the service has answered every request it received.
bool all_answered(const vek_test::StandIn& service) {
  for (int i = 0; i < 1000; ++i) {
    bool pending = false;
    for (const Json::Value& r : service.requests()) pending = pending || r["status"].isNull();
    if (!pending) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The requests that store an object stop too while the service holds them: the single put, the last
// part and the completion of close, and the copies of copy_object. An upload begun is aborted before
// the call returns, and nothing completes it afterwards.
TEST_F(InterruptionTest, HeldStoresStopPromptlyAndAbortTheirUpload) {
  struct HeldCase {
    const char* name;
    // Held for 20 s unless the gate opens.
    const char* fault;
    const char* key;
    // Blocks in the call under test; returns the stream's next call, if there is a stream.
    std::function<std::function<void()>(VekClientImp&)> block;
    bool aborts;  // an upload was begun
  };
  auto closes = [](const std::string& key, std::vector<size_t> writes) {
    return [key, writes](VekClientImp& c) -> std::function<void()> {
      std::shared_ptr<PutObjectStream> s = c.put_object(kBucket, key);
      for (size_t n : writes) s->write(std::string(n, 'c'));
      EXPECT_THROW(s->close(), Interrupted);
      return [s] { s->close(); };
    };
  };
  auto copies = [](const std::string& source) {
    return [source](VekClientImp& c) -> std::function<void()> {
      EXPECT_THROW(c.copy_object(kBucket, source, kBucket, "copy"), Interrupted);
      return nullptr;
    };
  };
  const HeldCase cases[] = {
      {"close, single put", R"({"method": "PUT", "path": "/small$", "gate": "g", "gate_timeout_ms": 20000})", "small",
       closes("small", {100}), false},
      // Part 1 goes out on the pool; close sends part 2 itself.
      {"close, last part",
       R"j({"method": "PUT", "path": "/multi$", "query": "partNumber=2(&|$)", "gate": "g", "gate_timeout_ms": 20000})j",
       "multi", closes("multi", {5000, 100}), true},
      {"close, completion",
       R"({"method": "POST", "path": "/multi$", "query": "uploadId", "gate": "g", "gate_timeout_ms": 20000})", "multi",
       closes("multi", {5000}), true},
      {"copy, single", R"({"method": "PUT", "path": "/copy$", "gate": "g", "gate_timeout_ms": 20000})", "copy",
       copies("obj"), false},
      {"copy, part copies",
       R"({"method": "PUT", "path": "/copy$", "query": "partNumber", "count": -1, "gate": "g",
           "gate_timeout_ms": 20000})",
       "copy", copies("big"), true},
      {"copy, completion",
       R"({"method": "POST", "path": "/copy$", "query": "uploadId", "gate": "g", "gate_timeout_ms": 20000})", "copy",
       copies("big"), true},
  };
  // Above the SDK's part size, so the copy goes in parts.
  const std::string big(10485760 + 5, 'b');
  for (const HeldCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ASSERT_TRUE(service->put_raw(kBucket, "big", big));
    ASSERT_GE(service->add_fault(c.fault), 0);
    std::thread stopper = stop_when_held();
    const auto started = std::chrono::steady_clock::now();
    std::function<void()> after = c.block(*client);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    stopper.join();
    // Well before the hold ends.
    EXPECT_LT(seconds, 5.0);
    // Aborted before the call returned, while the request is still held.
    EXPECT_EQ(upload_traffic(*service, c.key).abort != 0, c.aborts);
    EXPECT_EQ(service->uploads().size(), 0u);
    ASSERT_TRUE(service->open_gate("g"));
    stop_now = false;
    if (after) {
      try {
        after();
        ADD_FAILURE() << "the interrupted stream's next call returned";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "PutObjectStream was interrupted; the upload was abandoned");
      }
    }
    after = nullptr;
    ASSERT_TRUE(all_answered(*service));
    const UploadTraffic t = upload_traffic(*service, c.key);
    for (int64_t complete : t.completes) EXPECT_LT(complete, t.abort) << "completed after the abort";
    EXPECT_EQ(service->uploads().size(), 0u);
    if (c.aborts) {
      std::string stored;
      EXPECT_FALSE(service->get_raw(kBucket, c.key, &stored));
    }
    EXPECT_EQ(client->head_object(kBucket, "probe")->size, 5);
    {
      std::lock_guard<std::mutex> lock(asked_mutex);
      EXPECT_EQ(asked_from, std::set<std::thread::id>{std::this_thread::get_id()});
    }
    TearDown();
  }
}

// An abort the caller waits in stops too: a close after a failed part, while the service holds the
// abort. The abort then goes out once more, bounded; held too, the upload is left open, and logged
// so that it can be aborted later.
TEST_F(InterruptionTest, HeldAbortOfACloseStops) {
  ASSERT_GE(service->add_fault(R"({"method": "PUT", "query": "partNumber", "status": 400, "count": -1})"), 0);
  ASSERT_GE(service->add_fault(
                R"({"method": "DELETE", "query": "uploadId", "gate": "g", "gate_timeout_ms": 30000, "count": -1})"),
            0);
  std::shared_ptr<PutObjectStream> s = client->put_object(kBucket, "multi");
  s->write(std::string(5000, 'w'));
  std::thread stopper = stop_when_held();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(s->close(), Interrupted);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  stopper.join();
  EXPECT_LT(seconds, 5.0);
  const Json::Value uploads = service->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  stop_now = false;
  try {
    s->close();
    ADD_FAILURE() << "the interrupted stream's close returned";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "PutObjectStream was interrupted; the upload was abandoned");
  }
  s.reset();
  const std::string warning = "abort_multipart_upload failed, key:multi upload_id:" +
                              uploads[0]["uploadId"].asString() + " ret:1011";
  const std::string log = vek_test::read_file(config.log_path);
  EXPECT_NE(log.find(warning), std::string::npos) << log;
  {
    std::lock_guard<std::mutex> lock(asked_mutex);
    EXPECT_EQ(asked_from, std::set<std::thread::id>{std::this_thread::get_id()});
  }
  ASSERT_TRUE(service->open_gate("g"));
  ASSERT_TRUE(all_answered(*service));
  // The stopped abort goes out once more, bounded, as nobody waits for it now; neither the later
  // close nor the drop sent another.
  int aborts = 0;
  for (const Json::Value& r : service->requests()) aborts += r["method"].asString() == "DELETE" ? 1 : 0;
  EXPECT_EQ(aborts, 2);
  EXPECT_TRUE(upload_traffic(*service, "multi").completes.empty());
}

std::thread::id checked_thread;

// Says stop only on one thread, as the Python check does on the main thread alone.
bool one_thread_check() { return stop_now.load() && std::this_thread::get_id() == checked_thread; }

// A write waiting for the turn that another thread's blocked write holds stops too, and the stream is
// then refused to both threads.
TEST_F(InterruptionTest, WaitForTheTurnStops) {
  checked_thread = std::this_thread::get_id();
  vek_connector::set_interrupt_check(&one_thread_check);
  ASSERT_GE(service->add_fault(
                R"({"method": "PUT", "query": "partNumber", "count": -1, "gate": "g", "gate_timeout_ms": 10000})"),
            0);
  std::shared_ptr<PutObjectStream> s = client->put_object(kBucket, "multi");
  std::atomic<int> writes{0};
  std::string holder_error;
  std::thread holder([&] {
    const std::string part(5000, 'h');
    try {
      for (int i = 0; i < 100; ++i) {
        ++writes;
        s->write(part);
      }
    } catch (const std::exception& e) {
      holder_error = e.what();
    }
  });
  // One part is held and two are queued: the fourth write waits for room, in its turn.
  for (int i = 0; i < 2000 && writes < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(writes.load(), 4);
  std::thread stopper = stop_when_held();
  EXPECT_THROW(s->write(std::string(10, 'm')), Interrupted);
  stopper.join();
  // It stopped while the holder was still blocked.
  EXPECT_EQ(writes.load(), 4);
  stop_now = false;
  ASSERT_TRUE(service->open_gate("g"));
  holder.join();
  EXPECT_NE(holder_error.find("interrupted"), std::string::npos) << holder_error;
  try {
    s->close();
    ADD_FAILURE() << "the interrupted stream's close returned";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("interrupted"), std::string::npos) << e.what();
  }
  s.reset();
  EXPECT_EQ(service->uploads().size(), 0u);
  std::string stored;
  EXPECT_FALSE(service->get_raw(kBucket, "multi", &stored));
}

PutObjectStream* nested_target = nullptr;
std::string nested_error;
std::atomic<bool> nested_done{false};
bool in_nested = false;

// Calls the blocked stream's write from inside its own wait, as a signal handler may.
bool nested_write_check() {
  // A nested call that waits is stopped, so that the case cannot hang.
  if (in_nested) return true;
  if (nested_target == nullptr || nested_done) return false;
  in_nested = true;
  try {
    nested_target->write("n");
    nested_error = "returned";
  } catch (const Interrupted&) {
    nested_error = "waited for its own turn";
  } catch (const std::exception& e) {
    nested_error = e.what();
  }
  in_nested = false;
  nested_done = true;
  return false;
}

// A call on a stream from inside that stream's own call on the same thread throws at once and
// changes nothing: the outer calls go on, and the object holds exactly what they wrote.
TEST_F(InterruptionTest, CallFromInsideTheSameStreamsCallIsRefusedAndChangesNothing) {
  ASSERT_GE(service->add_fault(
                R"({"method": "PUT", "query": "partNumber", "count": -1, "gate": "g", "gate_timeout_ms": 10000})"),
            0);
  std::shared_ptr<PutObjectStream> s = client->put_object(kBucket, "multi");
  nested_target = s.get();
  nested_error.clear();
  nested_done = false;
  vek_connector::set_interrupt_check(&nested_write_check);
  std::thread opener([] {
    for (int i = 0; i < 2000 && !nested_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    service->open_gate("g");
  });
  // The check runs inside these writes: at the latest in the fourth, which waits for room.
  std::string expected;
  for (int i = 0; i < 5; ++i) {
    const std::string part(5000, static_cast<char>('a' + i));
    EXPECT_NO_THROW(s->write(part));
    expected += part;
  }
  opener.join();
  vek_connector::set_interrupt_check(nullptr);
  nested_target = nullptr;
  EXPECT_EQ(nested_error, "PutObjectStream is already in a call on this thread");
  EXPECT_NO_THROW(s->close());
  EXPECT_NO_THROW(s->close());
  s.reset();
  EXPECT_EQ(service->uploads().size(), 0u);
  std::string stored;
  ASSERT_TRUE(service->get_raw(kBucket, "multi", &stored));
  EXPECT_TRUE(stored == expected) << stored.size();
}

// A close whose parts stop because another call on the stream was interrupted (the binding marks
// it) says so: no part failed.
TEST_F(InterruptionTest, CloseStoppedByAnotherCallsInterruptionSaysSo) {
  ASSERT_GE(service->add_fault(
                R"({"method": "PUT", "query": "partNumber", "count": -1, "gate": "g", "gate_timeout_ms": 10000})"),
            0);
  std::shared_ptr<PutObjectStream> s = client->put_object(kBucket, "multi");
  s->write(std::string(5000, 'w'));
  std::string error;
  std::thread closer([&] {
    try {
      s->close();
      error = "returned";
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  for (int i = 0; i < 2000 && !held_at_gate(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  s->mark_interrupted();
  closer.join();
  EXPECT_EQ(error, "PutObjectStream was interrupted; the upload was abandoned");
  ASSERT_TRUE(service->open_gate("g"));
  s.reset();
  EXPECT_EQ(service->uploads().size(), 0u);
  std::string stored;
  EXPECT_FALSE(service->get_raw(kBucket, "multi", &stored));
}

std::mutex* awaited_mutex = nullptr;
std::condition_variable* awaited_cv = nullptr;
bool awaited = false;

// Makes what the wait waits for come while the check runs, and says stop.
bool arrive_and_stop() {
  {
    std::lock_guard<std::mutex> lock(*awaited_mutex);
    awaited = true;
  }
  awaited_cv->notify_all();
  return true;
}

// A caller told to stop takes nothing, even what came while it was being told.
TEST(WaitInterruptiblyTest, StopsEvenWhenWhatItAwaitsCameDuringTheCheck) {
  std::mutex mutex;
  std::condition_variable cv;
  awaited_mutex = &mutex;
  awaited_cv = &cv;
  awaited = false;
  vek_connector::set_interrupt_check(&arrive_and_stop);
  std::unique_lock<std::mutex> lock(mutex);
  EXPECT_THROW(vek_connector::wait_interruptibly(cv, lock, [] { return awaited; }), Interrupted);
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_TRUE(awaited);
  vek_connector::set_interrupt_check(nullptr);
}

TEST_F(InterruptionTest, WithoutACheckNothingIsInterrupted) {
  vek_connector::set_interrupt_check(nullptr);
  stop_now = true;
  EXPECT_FALSE(vek_connector::interrupt_requested());
  ASSERT_GE(service->add_fault(R"({"method": "GET", "path": "/obj$", "delay_ms": 300})"), 0);
  std::shared_ptr<GetObjectStream> s = client->get_object(kBucket, "obj", 1000, 0, kPrefetchedEnd);
  ASSERT_TRUE(s->is_prefetching());
  std::string chunk;
  ASSERT_TRUE(s->next(&chunk));
  EXPECT_EQ(chunk, std::string(1000, 'o'));
}

}  // namespace
