#include "put_object_stream.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <future>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async_worker.h"
#include "krosdk/util/crc.h"
#include "krosdk/util/log.h"
#include "krosdk/vek/client.h"
#include "krosdk/vek/client_options.h"
#include "my_input_stream.h"
#include "stand_in_fixture.h"
#include "test_support.h"

namespace vek_connector {
namespace {

using halvo::vek::cppsdk::Client;
using halvo::vek::cppsdk::ClientOptions;
using vek_test::kStandInBucket;
using vek_test::pattern;
using vek_test::StandIn;
using vek_test::StandInTest;

std::string throw_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// The service's view of one upload: what each kind of request was.
struct Traffic {
  int puts = 0;
  int inits = 0;
  std::map<int, std::string> part_bodies;  // part number -> body
  std::vector<Json::Value> parts;
  std::vector<Json::Value> completes;
  int aborts = 0;
};

Traffic traffic(const StandIn& service) {
  Traffic t;
  for (const Json::Value& r : service.requests()) {
    const std::string method = r["method"].asString();
    const Json::Value& q = r["query"];
    if (method == "PUT" && q.isMember("partNumber")) {
      t.part_bodies[std::stoi(q["partNumber"].asString())] = StandIn::record_body(r);
      t.parts.push_back(r);
    } else if (method == "PUT") {
      ++t.puts;
    } else if (method == "POST" && q.isMember("uploads")) {
      ++t.inits;
    } else if (method == "POST" && q.isMember("uploadId")) {
      t.completes.push_back(r);
    } else if (method == "DELETE" && q.isMember("uploadId")) {
      ++t.aborts;
    }
  }
  return t;
}

// The arrival number of the last abort of an upload, -1 when none came.
int64_t abort_seq(const StandIn& service) {
  int64_t seq = -1;
  for (const Json::Value& r : service.requests()) {
    if (r["method"].asString() == "DELETE" && r["query"].isMember("uploadId")) seq = r["seq"].asInt64();
  }
  return seq;
}

std::vector<int> completed_numbers(const Json::Value& complete) {
  Json::Value body;
  const std::string text = complete["body_text"].asString();
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &body, &errors)) << text;
  std::vector<int> numbers;
  for (const Json::Value& p : body["parts"]) numbers.push_back(p["partNumber"].asInt());
  return numbers;
}

// A pool that takes the first parts and then answers every submit with a failure code.
class RefusingWorker : public AsyncWorker {
 public:
  RefusingWorker(uint64_t threads, int refusal, int take) : AsyncWorker(threads), refusal(refusal), take(take) {}
  int submit(const std::function<void()>& task, int32_t timeout_ms, const void* owner,
             const std::atomic<bool>* stopped, RoomWait wait) override {
    if (refusal != 0 && taken.load() >= take) return refusal;
    ++taken;
    return AsyncWorker::submit(task, timeout_ms, owner, stopped, wait);
  }

 private:
  const int refusal;
  const int take;
  std::atomic<int> taken{0};
};

class PutObjectStreamTest : public StandInTest {
 protected:
  static void SetUpTestSuite() {
    halvo::vek::cppsdk::set_log_level(halvo::vek::cppsdk::LOG_FATAL);
    StandInTest::SetUpTestSuite();
  }

  void SetUp() override {
    StandInTest::SetUp();
    ClientOptions options;
    options.endpoint = service->endpoint();
    options.max_retries = 0;
    client = std::make_shared<Client>(service->access_key(), service->secret_key(), options);
    worker = std::make_shared<AsyncWorker>(kThreads);
    worker->start();
  }

  std::unique_ptr<PutObjectStream> open(const std::string& key, int32_t part_size) {
    return std::make_unique<PutObjectStream>(client, kStandInBucket, key, part_size, worker, kThreads);
  }

  std::string stored(const std::string& key) {
    std::string data;
    EXPECT_TRUE(service->get_raw(kStandInBucket, key, &data)) << key;
    return data;
  }
  bool exists(const std::string& key) {
    std::string data;
    return service->get_raw(kStandInBucket, key, &data);
  }

  static constexpr int32_t kThreads = 4;
  std::shared_ptr<Client> client;
  std::shared_ptr<AsyncWorker> worker;
};

TEST(MyInputStreamTest, SeekReadAndBounds) {
  MyInputStream in(std::string("abcdef"));
  EXPECT_EQ(in.get_size(), 6);
  char buf[8] = {};
  EXPECT_EQ(in.read(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  std::string out;
  EXPECT_EQ(in.read_string(10, out), 2);
  EXPECT_EQ(out, "ef");
  EXPECT_EQ(in.read(buf, 4), 0);
  EXPECT_EQ(in.seek(-1), -1);
  EXPECT_EQ(in.seek(7), -1);
  EXPECT_EQ(in.tell(), 6);
  EXPECT_EQ(in.seek(6), 6);
  EXPECT_EQ(in.read(buf, 1), 0);
  EXPECT_EQ(in.seek(1), 1);
  EXPECT_EQ(in.read_string(3, out), 3);
  EXPECT_EQ(out, "bcd");
  // Released bytes are whole, and the stream is empty after.
  EXPECT_EQ(in.release(), "abcdef");
  EXPECT_EQ(in.get_size(), 0);
  EXPECT_EQ(in.tell(), 0);
  EXPECT_EQ(in.read_string(3, out), 0);
  EXPECT_EQ(out, "");
}

// Writes that stay within the part size: one put at close, or nothing at all.
TEST_F(PutObjectStreamTest, WithinOnePartGivesOnePutOrNothing) {
  struct Case {
    const char* name;
    std::vector<size_t> writes;
    int puts;
  };
  const std::vector<Case> cases = {
      {"no-writes", {}, 0},
      {"empty-writes", {0, 0}, 0},
      {"one-byte", {1}, 1},
      {"exactly-part-size", {600, 400}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->reset());
    std::string expected;
    {
      auto stream = open(c.name, 1000);
      for (size_t i = 0; i < c.writes.size(); ++i) {
        std::string chunk = pattern(c.writes[i], static_cast<unsigned>(i));
        stream->write(chunk.data(), chunk.size());
        expected += chunk;
      }
      stream->close();
      stream->close();
    }
    Traffic t = traffic(*service);
    EXPECT_EQ(t.puts, c.puts);
    EXPECT_EQ(t.inits, 0);
    EXPECT_TRUE(t.parts.empty());
    EXPECT_EQ(exists(c.name), c.puts == 1);
    if (c.puts == 1) {
      EXPECT_EQ(stored(c.name), expected);
    }
  }
}

// Each part is the whole buffer at the write that overfilled it; close sends the rest as the last
// part (none when the buffer is empty) and completes with the parts in number order.
TEST_F(PutObjectStreamTest, MultipartPartsAreWholeBuffers) {
  struct Case {
    const char* name;
    int32_t part_size;
    std::vector<size_t> writes;
    std::vector<size_t> part_sizes;
  };
  const std::vector<Case> cases = {
      {"overfill-then-rest", 1000, {600, 600, 2500, 10}, {1200, 2500, 10}},
      {"one-large-write", 1000, {5000}, {5000}},
      {"last-part-by-write", 1000, {1001, 999, 2}, {1001, 1001}},
      {"part-size-zero", 0, {3, 0, 5}, {3, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->reset());
    std::string expected;
    auto stream = open(c.name, c.part_size);
    for (size_t i = 0; i < c.writes.size(); ++i) {
      std::string chunk = pattern(c.writes[i], static_cast<unsigned>(i + 3));
      stream->write(std::string_view(chunk));
      expected += chunk;
    }
    stream->close();
    EXPECT_EQ(stored(c.name), expected);

    Traffic t = traffic(*service);
    EXPECT_EQ(t.puts, 0);
    EXPECT_EQ(t.inits, 1);
    ASSERT_EQ(t.part_bodies.size(), c.part_sizes.size());
    size_t offset = 0;
    for (size_t n = 0; n < c.part_sizes.size(); ++n) {
      const std::string& body = t.part_bodies[static_cast<int>(n + 1)];
      EXPECT_EQ(body, expected.substr(offset, c.part_sizes[n])) << "part " << n + 1;
      offset += c.part_sizes[n];
    }
    for (const Json::Value& part : t.parts) {
      std::string body = StandIn::record_body(part);
      uint32_t crc = halvo::vek::cppsdk::crc32_update(0, body.data(), body.size());
      EXPECT_EQ(StandIn::record_header(part, "x-kro-content-crc32"), std::to_string(crc));
    }
    ASSERT_EQ(t.completes.size(), 1u);
    std::vector<int> want;
    for (size_t n = 1; n <= c.part_sizes.size(); ++n) want.push_back(static_cast<int>(n));
    EXPECT_EQ(completed_numbers(t.completes[0]), want);
    EXPECT_EQ(t.aborts, 0);
  }
}

TEST_F(PutObjectStreamTest, PartsWrittenWhileOthersUploadKeepTheirBytes) {
  // Sent parts' buffers take later parts. Every part's answer is held a while, so the writer waits
  // for room and most parts go into a buffer an earlier part used; a few parts fail once and are
  // sent again, which reads their buffer a second time after later parts were written. One large
  // write grows a buffer past the reserve.
  ClientOptions options;
  options.endpoint = service->endpoint();
  options.max_retries = 1;
  client = std::make_shared<Client>(service->access_key(), service->secret_key(), options);
  for (int number : {3, 8, 12, 17, 21}) {
    const std::string fault = R"({"method": "PUT", "query": "partNumber=)" + std::to_string(number) +
                              R"(&", "delay_ms": 60, "status": 503})";
    ASSERT_GE(service->add_fault(fault), 0);
  }
  ASSERT_GE(service->add_fault(R"({"method": "PUT", "query": "partNumber=", "count": -1, "delay_ms": 20})"), 0);
  std::vector<size_t> writes(24, 1001);
  writes[9] = 5000;
  std::string expected;
  std::vector<std::string> want_parts;
  auto stream = open("reused", 1000);
  for (size_t i = 0; i < writes.size(); ++i) {
    std::string chunk = pattern(writes[i], static_cast<unsigned>(i + 1));
    stream->write(std::string_view(chunk));
    expected += chunk;
    want_parts.push_back(chunk);
  }
  stream->close();
  EXPECT_EQ(stored("reused"), expected);
  Traffic t = traffic(*service);
  EXPECT_EQ(t.parts.size(), want_parts.size() + 5) << "each failed part is sent twice";
  ASSERT_EQ(t.part_bodies.size(), want_parts.size());
  for (size_t n = 0; n < want_parts.size(); ++n) {
    EXPECT_EQ(t.part_bodies[static_cast<int>(n + 1)], want_parts[n]) << "part " << n + 1;
  }
}

TEST_F(PutObjectStreamTest, PartsFinishingOutOfOrderAreCompletedSorted) {
  // Part 1 answers last, part 3 first.
  ASSERT_GE(service->add_fault(R"({"method": "PUT", "query": "partNumber=1&", "delay_ms": 600})"), 0);
  ASSERT_GE(service->add_fault(R"({"method": "PUT", "query": "partNumber=2&", "delay_ms": 300})"), 0);
  std::string expected;
  auto stream = open("sorted", 100);
  for (int i = 0; i < 3; ++i) {
    std::string chunk = pattern(101, static_cast<unsigned>(i));
    stream->write(chunk.data(), chunk.size());
    expected += chunk;
  }
  stream->close();
  EXPECT_EQ(stored("sorted"), expected);
  Traffic t = traffic(*service);
  ASSERT_EQ(t.completes.size(), 1u);
  EXPECT_EQ(completed_numbers(t.completes[0]), (std::vector<int>{1, 2, 3}));
}

TEST_F(PutObjectStreamTest, FailedPartAbortsAtClose) {
  vek_test::TempDir dir;
  FILE* log = std::fopen(dir.file("log").c_str(), "a");
  ASSERT_NE(log, nullptr);
  halvo::vek::cppsdk::set_log_file(log);

  ASSERT_GE(service->add_fault(R"({"method": "PUT", "query": "partNumber=2&", "status": 500})"), 0);
  auto stream = open("failed-part", 100);
  for (int i = 0; i < 4; ++i) {
    std::string chunk = pattern(150, static_cast<unsigned>(i));
    // A failed part is reported only by close; later writes still hand parts over.
    stream->write(chunk.data(), chunk.size());
  }
  // The first failed part, with what the service answered.
  const char* failed = "Upload part failed, key:failed-part part_num:2 status:500: injected fault";
  EXPECT_EQ(throw_text([&] { stream->close(); }), failed);
  EXPECT_EQ(throw_text([&] { stream->close(); }), failed) << "a close that raised keeps raising";
  stream.reset();
  halvo::vek::cppsdk::set_log_file(stderr);
  std::fclose(log);

  Traffic t = traffic(*service);
  EXPECT_EQ(t.aborts, 1);
  EXPECT_TRUE(t.completes.empty());
  EXPECT_FALSE(exists("failed-part"));
  EXPECT_EQ(service->uploads().size(), 0u);
  std::string text = vek_test::read_file(dir.file("log"));
  EXPECT_NE(text.find("cpp/src/put_object_stream.cc:"), std::string::npos) << text;
  EXPECT_NE(text.find("upload_part failed, key:failed-part upload_id:"), std::string::npos) << text;
  EXPECT_NE(text.find(" part_num:2 ret:500"), std::string::npos) << text;
}

TEST_F(PutObjectStreamTest, RequestFailuresRaiseTheirErrors) {
  struct Case {
    const char* name;
    const char* fault;
    size_t bytes;  // one write, part size 100
    const char* write_error;
    // Names the key and what the service answered, or the SDK's code; one that ends in ": " is
    // followed by libcurl's own words.
    const char* close_error;
  };
  const std::vector<Case> cases = {
      {"put", R"({"method": "PUT", "status": 500})", 50, "", "put_object failed, key:put status:500: injected fault"},
      {"put with the connection reset", R"({"method": "PUT", "reset": "before_headers", "count": -1})", 50, "",
       "put_object failed, key:put with the connection reset ret:1001: "},
      {"complete", R"({"method": "POST", "query": "uploadId", "status": 500})", 150, "",
       "complete_multipart_upload failed, key:complete status:500: injected fault"},
      {"complete answered 200 with an error code",
       R"j({"method": "POST", "query": "uploadId", "status": 200, "body": "{\"code\":\"InternalError\"}"})j", 150, "",
       "complete_multipart_upload failed, key:complete answered 200 with an error code status:500: InternalError"},
      {"complete answered 200 with nothing", R"({"method": "POST", "query": "uploadId", "status": 200, "body": ""})",
       150, "", "complete_multipart_upload failed, key:complete answered 200 with nothing ret:1000: InvalidContent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->reset());
    ASSERT_GE(service->add_fault(c.fault), 0);
    auto stream = open(c.name, 100);
    std::string chunk = pattern(c.bytes, 1);
    EXPECT_EQ(throw_text([&] { stream->write(chunk.data(), chunk.size()); }), c.write_error);
    const std::string close_error = c.close_error;
    const std::string text = throw_text([&] { stream->close(); });
    if (close_error.size() >= 2 && close_error.compare(close_error.size() - 2, 2, ": ") == 0) {
      EXPECT_EQ(text.substr(0, close_error.size()), close_error);
      EXPECT_GT(text.size(), close_error.size());
    } else {
      EXPECT_EQ(text, close_error);
    }
    // A close that raised keeps raising: one that returned would read as the object stored.
    EXPECT_EQ(throw_text([&] { stream->close(); }), text);
    EXPECT_EQ(throw_text([&] { stream->write(chunk.data(), chunk.size()); }), text);
    EXPECT_FALSE(exists(c.name));
    // No upload is left open to hold its parts.
    EXPECT_EQ(service->uploads().size(), 0u);
  }
}

// A completion whose answer was lost may have been made: the abort that follows a failed completion
// then tells whether the upload is gone, and if so a head of the key whether the object is the one the
// completion made (the upload's size, no older than the upload). Only then has the object been stored.
TEST_F(PutObjectStreamTest, CompletionWhoseAnswerWasLostIsCheckedAgainstTheUploadAndTheObject) {
  enum class Other { none, older_same_size, newer_same_size, newer_other_size };
  struct Case {
    const char* name;
    const char* fault;
    int max_retries;
    bool upload_gone;  // another client ended the upload before the completion went out
    Other other;       // what another writer stored under the key once the upload had begun
    const char* close_error;  // the start of the text; "" = stored
    bool head;                // a head found the upload's object missing
  };
  const char* kCutBody = R"({"method": "POST", "query": "uploadId=", "truncate_body": 10})";
  const char* kHeadersOnly = R"({"method": "POST", "query": "uploadId=", "truncate_body": 0})";
  const char* kUnmadeOnce = R"({"method": "POST", "query": "uploadId=", "reset": "before_headers"})";
  const char* kNeverMade = R"({"method": "POST", "query": "uploadId=", "reset": "before_headers", "count": -1})";
  const char* kGone = "status:404: The specified multipart upload does not exist";
  const std::vector<Case> cases = {
      {"body cut, 3 attempts", kCutBody, 2, false, Other::none, "", false},
      {"headers only, 3 attempts", kHeadersOnly, 2, false, Other::none, "", false},
      {"body cut, 1 attempt", kCutBody, 0, false, Other::none, "", false},
      {"headers only, 1 attempt", kHeadersOnly, 0, false, Other::none, "", false},
      // The abort finds the upload still there: nothing was completed, whatever the key holds.
      {"never made, same size", kNeverMade, 2, false, Other::newer_same_size, "ret:1001: ", false},
      {"unmade, gone, no object", kUnmadeOnce, 2, true, Other::none, kGone, true},
      {"unmade, gone, older object", kUnmadeOnce, 2, true, Other::older_same_size, kGone, true},
      {"unmade, gone, other size", kUnmadeOnce, 2, true, Other::newer_other_size, kGone, true},
  };
  const std::string data = pattern(360, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->reset());
    ASSERT_GE(service->add_fault(c.fault), 0);
    ClientOptions options;
    options.endpoint = service->endpoint();
    options.max_retries = c.max_retries;
    auto sender = std::make_shared<Client>(service->access_key(), service->secret_key(), options);
    PutObjectStream stream(sender, kStandInBucket, c.name, 100, worker, kThreads);
    stream.write(data.substr(0, 120));
    std::string other;
    if (c.other == Other::older_same_size) {
      other = pattern(360, 8);
      ASSERT_TRUE(service->put_raw(kStandInBucket, c.name, other, std::time(nullptr) - 3600));
    } else if (c.other != Other::none) {
      other = pattern(c.other == Other::newer_same_size ? 360 : 359, 8);
      ASSERT_TRUE(service->put_raw(kStandInBucket, c.name, other));
    }
    stream.write(data.substr(120));
    if (c.upload_gone) {
      // Once both parts are in.
      Json::Value open_uploads;
      for (int i = 0; i < 1000; ++i) {
        open_uploads = service->uploads();
        if (open_uploads.size() == 1 && open_uploads[0]["parts"].size() == 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_EQ(open_uploads.size(), 1u);
      ASSERT_EQ(open_uploads[0]["parts"].size(), 2u);
      ASSERT_TRUE(service->drop_upload(open_uploads[0]["uploadId"].asString()));
    }
    vek_test::LogCapture log(halvo::vek::cppsdk::LOG_INFO);
    const std::string close_error = c.close_error;
    const std::string text = throw_text([&] { stream.close(); });
    EXPECT_EQ(log.count("complete_multipart_upload failed, but the upload is gone and the object it made is stored, "
                        "key:" + std::string(c.name) + " upload_id:"),
              close_error.empty() ? 1u : 0u)
        << log.text();
    EXPECT_EQ(log.count("but no object it made was found"), c.head ? 1u : 0u) << log.text();
    if (close_error.empty()) {
      EXPECT_EQ(text, "");
      EXPECT_EQ(stored(c.name), data);
      // Closed as after a completion answered 200.
      EXPECT_EQ(throw_text([&] { stream.close(); }), "");
      EXPECT_EQ(throw_text([&] { stream.write("x"); }), "write on a closed PutObjectStream");
    } else {
      const std::string start = std::string("complete_multipart_upload failed, key:") + c.name + " " + close_error;
      EXPECT_EQ(text.substr(0, start.size()), start);
      if (other.empty()) {
        EXPECT_FALSE(exists(c.name));
      } else {
        EXPECT_EQ(stored(c.name), other);
      }
    }
    EXPECT_EQ(traffic(*service).aborts, 1);
    EXPECT_EQ(service->uploads().size(), 0u);
  }
}

// Each initiation attempt whose answer was lost may have begun an upload that only that answer named:
// the stream goes on with the retry's, and the log names the key of the one left open.
TEST_F(PutObjectStreamTest, InitiationWhoseAnswerWasLostNamesTheUploadLeftOpen) {
  struct Case {
    std::string cut;
    bool begun;  // the service began the first upload before its answer was lost
  };
  const std::vector<Case> cases = {{R"("truncate_body": 10)", true},
                                   {R"("truncate_body": 0)", true},
                                   {R"("reset": "after_headers")", true},
                                   // Reached the service, which reset it unread: the log cannot tell.
                                   {R"("reset": "before_headers")", false}};
  const std::string data = pattern(250, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut);
    ASSERT_TRUE(service->reset());
    ASSERT_GE(service->add_fault(R"({"method": "POST", "query": "uploads", )" + c.cut + "}"), 0);
    ClientOptions options;
    options.endpoint = service->endpoint();
    options.max_retries = 2;
    auto sender = std::make_shared<Client>(service->access_key(), service->secret_key(), options);
    vek_test::LogCapture log(halvo::vek::cppsdk::LOG_WARN);
    PutObjectStream stream(sender, kStandInBucket, "lost-init", 100, worker, kThreads);
    stream.write(data);
    stream.close();
    EXPECT_EQ(stored("lost-init"), data);
    const Traffic t = traffic(*service);
    EXPECT_EQ(t.inits, 2);
    ASSERT_EQ(t.completes.size(), 1u);
    // The first upload is the one left open, without parts.
    const Json::Value open_uploads = service->uploads();
    ASSERT_EQ(open_uploads.size(), c.begun ? 1u : 0u);
    if (c.begun) {
      EXPECT_NE(open_uploads[0]["uploadId"].asString(), t.completes[0]["query"]["uploadId"].asString());
    }
    EXPECT_EQ(log.count("init_multipart_upload answer lost, key:lost-init attempts:1: "
                        "an upload the service may have begun for each is left open"),
              1u)
        << log.text();
  }
}

// Once a write has raised, every later write and close raises, and neither close nor the destructor
// stores anything; an upload begun is aborted.
TEST_F(PutObjectStreamTest, FailedWriteStoresNothing) {
  struct Case {
    const char* name;
    const char* fault;
    uint64_t threads;    // of the worker
    int refusal;         // what submit answers once refuse_after parts were handed over
    int refuse_after;
    size_t failing;      // index of the write that raises
    const char* error;   // its text, "{key}" standing for the key
    const char* later;   // the text of every later call
    int inits;
    int aborts;
  };
  const char* kEarlierWrite = "PutObjectStream failed in an earlier write; the upload was abandoned";
  const std::vector<Case> cases = {
      {"initiation refused", R"({"method": "POST", "query": "uploads", "status": 503})", kThreads, 0, 0, 1,
       "init_multipart_upload failed! key:{key} status:503: injected fault", kEarlierWrite, 1, 0},
      {"pool stopped", nullptr, kThreads, -1, 0, 1,
       "Failed to enqueue upload part task, key:{key} part_num:1 ret:-1: the worker pool is not running",
       "Upload part failed, key:{key} part_num:1 ret:-1: the worker pool is not running", 1, 1},
      {"pool stopped after a part", nullptr, kThreads, -1, 1, 2,
       "Failed to enqueue upload part task, key:{key} part_num:2 ret:-1: the worker pool is not running",
       "Upload part failed, key:{key} part_num:2 ret:-1: the worker pool is not running", 1, 1},
      {"submit timed out after a part", nullptr, kThreads, -2, 1, 2,
       "Failed to enqueue upload part task, key:{key} part_num:2 ret:-2: the worker queue stayed full",
       "Upload part failed, key:{key} part_num:2 ret:-2: the worker queue stayed full", 1, 1},
      // Refused before any upload is started for the part.
      {"pool of no threads", nullptr, 0, 0, 0, 1,
       "Failed to enqueue upload part task, key:{key}: pool_threads_num is 0", kEarlierWrite, 0, 0},
  };
  auto with_key = [](std::string text, const std::string& key) {
    const size_t at = text.find("{key}");
    if (at != std::string::npos) text.replace(at, 5, key);
    return text;
  };
  // Part size 100: the second write starts the upload with part 1, the third hands over part 2.
  const std::vector<size_t> writes = {60, 90, 150, 30, 200};
  for (const Case& c : cases) {
    for (bool dropped : {false, true}) {
      const std::string key = std::string(c.name) + (dropped ? ", dropped" : ", closed");
      SCOPED_TRACE(key);
      ASSERT_TRUE(service->reset());
      if (c.fault != nullptr) {
        ASSERT_GE(service->add_fault(c.fault), 0);
      }
      auto refusing = std::make_shared<RefusingWorker>(c.threads, c.refusal, c.refuse_after);
      refusing->start();
      auto stream = std::make_unique<PutObjectStream>(client, kStandInBucket, key, 100, refusing,
                                                      static_cast<int32_t>(c.threads));
      const std::string later = with_key(c.later, key);
      for (size_t i = 0; i < writes.size(); ++i) {
        std::string chunk = pattern(writes[i], static_cast<unsigned>(i));
        const std::string want = i < c.failing ? "" : i == c.failing ? with_key(c.error, key) : later;
        EXPECT_EQ(throw_text([&] { stream->write(chunk.data(), chunk.size()); }), want) << "write " << i;
      }
      if (!dropped) {
        EXPECT_EQ(throw_text([&] { stream->close(); }), later);
        EXPECT_EQ(throw_text([&] { stream->close(); }), later);
      }
      stream.reset();
      Traffic t = traffic(*service);
      EXPECT_FALSE(exists(key));
      EXPECT_EQ(t.puts, 0);
      EXPECT_TRUE(t.completes.empty());
      EXPECT_EQ(t.inits, c.inits);
      EXPECT_EQ(t.aborts, c.aborts);
      EXPECT_EQ(service->uploads().size(), 0u);
    }
  }
}

TEST_F(PutObjectStreamTest, WriteAfterCloseRaises) {
  struct Case {
    const char* name;
    size_t before;
  };
  for (const Case& c : std::vector<Case>{{"after-nothing", 0}, {"after-put", 10}, {"after-multipart", 250}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->reset());
    auto stream = open(c.name, 100);
    std::string chunk = pattern(c.before, 1);
    stream->write(chunk.data(), chunk.size());
    stream->close();
    service->clear_requests();
    std::string more = pattern(500, 2);
    EXPECT_EQ(throw_text([&] { stream->write(more.data(), more.size()); }), "write on a closed PutObjectStream");
    stream.reset();
    EXPECT_EQ(service->requests().size(), 0u);
    if (c.before > 0) {
      EXPECT_EQ(stored(c.name), chunk);
    }
  }
}

// Once the pool has stopped, a hand-over fails at once and close aborts instead of waiting; data that
// needs no pool task still goes out.
TEST_F(PutObjectStreamTest, StoppedPoolFailsHandOverWithoutHanging) {
  auto stream = open("stopped-pool", 100);
  auto small = open("stopped-pool-small", 100);
  worker->stop();
  std::string chunk = pattern(150, 1);
  EXPECT_EQ(throw_text([&] { stream->write(chunk.data(), chunk.size()); }),
            "Failed to enqueue upload part task, key:stopped-pool part_num:1 ret:-1: the worker pool is not running");
  EXPECT_EQ(throw_text([&] { stream->close(); }),
            "Upload part failed, key:stopped-pool part_num:1 ret:-1: the worker pool is not running");
  EXPECT_EQ(traffic(*service).aborts, 1);

  small->write(chunk.data(), 50);
  small->close();
  EXPECT_EQ(stored("stopped-pool-small"), chunk.substr(0, 50));
}

// A stream dropped without close is completed by its destructor, which returns only once every
// part task has finished.
TEST_F(PutObjectStreamTest, DestructorClosesAndWaitsForParts) {
  ASSERT_GE(service->add_fault(R"({"method": "PUT", "query": "partNumber", "delay_ms": 300, "count": -1})"), 0);
  std::string expected;
  {
    auto stream = open("dropped", 100);
    for (int i = 0; i < 5; ++i) {
      std::string chunk = pattern(120, static_cast<unsigned>(i));
      stream->write(chunk.data(), chunk.size());
      expected += chunk;
    }
  }
  EXPECT_EQ(stored("dropped"), expected);

  // After a failed part the parts in flight are cancelled and the queued ones never sent: the abort
  // comes after every part that went out.
  ASSERT_TRUE(service->reset());
  ASSERT_GE(service->add_fault(R"({"method": "PUT", "query": "partNumber=1&", "status": 500})"), 0);
  ASSERT_GE(service->add_fault(R"({"method": "PUT", "query": "partNumber", "delay_ms": 500, "count": -1})"), 0);
  {
    auto stream = open("dropped-failed", 100);
    for (int i = 0; i < 4; ++i) {
      std::string chunk = pattern(120, static_cast<unsigned>(i));
      stream->write(chunk.data(), chunk.size());
    }
  }
  Traffic t = traffic(*service);
  EXPECT_GE(t.parts.size(), 1u);
  EXPECT_LE(t.parts.size(), 4u);
  EXPECT_EQ(t.aborts, 1);
  const int64_t abort = abort_seq(*service);
  for (const Json::Value& part : t.parts) EXPECT_LT(part["seq"].asInt64(), abort) << "a part went out after the abort";
  EXPECT_FALSE(exists("dropped-failed"));
}

// The parts of a dropped stream that gave its upload up leave the shared pool's queue, where they
// would take room from other streams' tasks until a busy pool thread came to them.
TEST_F(PutObjectStreamTest, DroppedStreamTakesItsQueuedPartsOffThePool) {
  auto pool = std::make_shared<AsyncWorker>(1);
  pool->start();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  ASSERT_EQ(0, pool->submit(
                   [&started, released] {
                     started.set_value();
                     released.wait();
                   },
                   0));
  started.get_future().wait();
  {
    PutObjectStream stream(client, kStandInBucket, "dropped-queued", 100, pool, 1);
    for (int i = 0; i < 3; ++i) {
      std::string chunk = pattern(120, static_cast<unsigned>(i));
      stream.write(chunk.data(), chunk.size());
    }
    stream.mark_interrupted();
  }
  // The queue holds 1024 tasks: all of them fit only once the stream's three are gone.
  int queued = 0;
  for (int i = 0; i < 1024; ++i) queued += pool->submit([] {}, 0) == 0 ? 1 : 0;
  release.set_value();
  pool->stop();
  EXPECT_EQ(queued, 1024);
  Traffic t = traffic(*service);
  EXPECT_TRUE(t.parts.empty());
  EXPECT_EQ(t.aborts, 1);
}

// A failed part cancels the parts being sent (where the client lets requests be cancelled): the
// stream goes without waiting for what the service holds, and nothing is sent again.
TEST_F(PutObjectStreamTest, FailedPartCancelsThePartsBeingSent) {
  ASSERT_GE(service->add_fault(R"({"method": "PUT", "query": "partNumber=1&", "status": 400, "delay_ms": 300})"), 0);
  ASSERT_GE(service->add_fault(R"({"method": "PUT", "query": "partNumber", "gate": "held", "gate_timeout_ms": 30000,
                                   "count": -1})"),
            0);
  ClientOptions options;
  options.endpoint = service->endpoint();
  options.max_retries = 2;
  options.enable_cancel = true;
  auto cancelling = std::make_shared<Client>(service->access_key(), service->secret_key(), options);
  auto stream = std::make_unique<PutObjectStream>(cancelling, kStandInBucket, "cancelled", 100, worker, kThreads);
  for (int i = 0; i < kThreads; ++i) {
    std::string chunk = pattern(120, static_cast<unsigned>(i));
    stream->write(chunk.data(), chunk.size());
  }
  const auto began = std::chrono::steady_clock::now();
  stream.reset();
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(service->open_gate("held"));
  EXPECT_LT(took, std::chrono::seconds(5)) << "the drop waited for the parts the service held";
  Traffic t = traffic(*service);
  EXPECT_EQ(t.aborts, 1);
  EXPECT_TRUE(t.completes.empty());
  std::map<std::string, int> sent;
  for (const Json::Value& part : t.parts) ++sent[part["query"]["partNumber"].asString()];
  // Each part once: part 1's refusal is not retried, and the others were cancelled, not sent again.
  EXPECT_EQ(sent.size(), static_cast<size_t>(kThreads));
  for (const auto& [number, times] : sent) EXPECT_EQ(times, 1) << "part " << number;
  EXPECT_FALSE(exists("cancelled"));
}

// Nobody can interrupt a drop, so its abort is bounded: an abort the service holds is given up and
// logged, the upload left open. A part that cannot be cancelled is waited for, as the stream must
// outlive it, and the abort goes out after it.
TEST_F(PutObjectStreamTest, DropBoundsItsAbort) {
  struct Case {
    const char* name;
    bool cancelable;   // whether the client lets requests be cancelled
    const char* held;  // the fault holding a request for 30 s
    bool given_up;     // the abort was given up: logged, and the upload still open
  };
  const Case cases[] = {
      {"abort held", true, R"({"method": "DELETE", "query": "uploadId", "gate": "g", "gate_timeout_ms": 30000})", true},
      {"part not cancellable", false,
       R"({"method": "PUT", "query": "partNumber=2&", "gate": "g", "gate_timeout_ms": 30000})", false},
  };
  vek_test::TempDir dir;
  const std::string log_path = dir.file("log");
  FILE* log = std::fopen(log_path.c_str(), "a");
  ASSERT_NE(log, nullptr);
  halvo::vek::cppsdk::set_log_file(log);
  halvo::vek::cppsdk::set_log_level(halvo::vek::cppsdk::LOG_WARN);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->reset());
    // Part 2 is under way when part 1 fails.
    ASSERT_GE(service->add_fault(R"({"method": "PUT", "query": "partNumber=1&", "status": 400, "delay_ms": 300})"), 0);
    ASSERT_GE(service->add_fault(c.held), 0);
    ClientOptions options;
    options.endpoint = service->endpoint();
    options.max_retries = 2;
    options.enable_cancel = c.cancelable;
    auto sender = std::make_shared<Client>(service->access_key(), service->secret_key(), options);
    auto stream = std::make_unique<PutObjectStream>(sender, kStandInBucket, c.name, 100, worker, kThreads);
    for (int i = 0; i < 2; ++i) stream->write(pattern(120, static_cast<unsigned>(i)));
    const Json::Value uploads = service->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    const std::string warning = std::string("abort_multipart_upload failed, key:") + c.name +
                                " upload_id:" + uploads[0]["uploadId"].asString() + " ret:1011";
    // The held part lets go well past the time a bounded abort waits for parts.
    std::thread opener;
    if (!c.given_up) {
      opener = std::thread([&] {
        std::this_thread::sleep_for(PutObjectStream::kPartsUnwind + std::chrono::seconds(1));
        service->open_gate("g");
      });
    }
    const auto began = std::chrono::steady_clock::now();
    stream.reset();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (opener.joinable()) opener.join();
    Traffic t = traffic(*service);
    EXPECT_EQ(t.aborts, 1);
    EXPECT_TRUE(t.completes.empty());
    const int64_t abort = abort_seq(*service);
    for (const Json::Value& part : t.parts) EXPECT_LT(part["seq"].asInt64(), abort) << "a part went out after the abort";
    EXPECT_EQ(vek_test::read_file(log_path).find(warning) != std::string::npos, c.given_up);
    if (c.given_up) {
      EXPECT_LT(took, 5.0);
      EXPECT_EQ(service->uploads().size(), 1u);
      ASSERT_TRUE(service->open_gate("g"));
    }
    EXPECT_FALSE(exists(c.name));
  }
  halvo::vek::cppsdk::set_log_level(halvo::vek::cppsdk::LOG_FATAL);
  halvo::vek::cppsdk::set_log_file(stderr);
  std::fclose(log);
}

// No more than pool threads + 2 parts of one stream are queued or uploading: the next write waits.
TEST_F(PutObjectStreamTest, WriteWaitsWhileTooManyPartsAreInFlight) {
  ASSERT_GE(service->add_fault(R"({"method": "PUT", "query": "partNumber", "gate": "parts", "count": -1})"), 0);
  const int kWrites = 10;
  const int kBound = kThreads + 2;
  std::atomic<int> writes_done{0};
  std::string expected;
  for (int i = 0; i < kWrites; ++i) expected += pattern(101, static_cast<unsigned>(i));
  auto stream = open("bounded", 100);
  std::thread writer([&] {
    for (int i = 0; i < kWrites; ++i) {
      stream->write(expected.data() + 101 * i, 101);
      ++writes_done;
    }
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (writes_done < kBound && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(writes_done.load(), kBound);
  // Nothing can finish while the gate is shut, so the writer stays at the bound.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(writes_done.load(), kBound);
  EXPECT_LE(traffic(*service).parts.size(), static_cast<size_t>(kThreads));
  ASSERT_TRUE(service->open_gate("parts"));
  writer.join();
  stream->close();
  EXPECT_EQ(stored("bounded"), expected);
}

// An upload never completes with fewer parts than the data needs: the write that would need part
// 10001 fails, and close aborts.
TEST_F(PutObjectStreamTest, MoreThanTenThousandPartsFail) {
  // Parts answered at once without touching the store keep the ten thousand requests quick.
  ASSERT_GE(service->add_fault(
                R"({"method": "PUT", "query": "partNumber", "count": -1, "status": 200, "headers": {"ETag": "\"e\""}})"),
            0);
  auto stream = open("too-many", 0);
  const char byte = 'x';
  for (int i = 0; i < PutObjectStream::kMaxPartNumber; ++i) stream->write(&byte, 1);
  EXPECT_EQ(throw_text([&] { stream->write(&byte, 1); }), "Upload needs more than 10000 parts");
  EXPECT_EQ(throw_text([&] { stream->write(&byte, 1); }), "Upload needs more than 10000 parts");
  EXPECT_EQ(throw_text([&] { stream->close(); }), "Upload needs more than 10000 parts");
  EXPECT_EQ(throw_text([&] { stream->close(); }), "Upload needs more than 10000 parts");
  // Parts still queued when the stream failed are not sent, and the abort follows the last one sent.
  stream.reset();
  Traffic t = traffic(*service);
  EXPECT_LE(t.parts.size(), static_cast<size_t>(PutObjectStream::kMaxPartNumber));
  EXPECT_EQ(t.aborts, 1);
  const int64_t abort = abort_seq(*service);
  for (const Json::Value& part : t.parts) EXPECT_LT(part["seq"].asInt64(), abort) << "a part went out after the abort";
  EXPECT_TRUE(t.completes.empty());
  EXPECT_FALSE(exists("too-many"));
}

// Whether `stored` is made of whole blocks, each thread's in the order it wrote them, and of all the
// blocks of every thread up to its count in `taken`.
bool whole_blocks_in_order(const std::string& stored, const std::vector<std::vector<std::string>>& blocks,
                           const std::vector<size_t>& taken) {
  std::vector<size_t> next(blocks.size(), 0);
  size_t offset = 0;
  while (offset < stored.size()) {
    bool matched = false;
    for (size_t t = 0; t < blocks.size() && !matched; ++t) {
      if (next[t] >= taken[t]) continue;
      const std::string& block = blocks[t][next[t]];
      if (stored.compare(offset, block.size(), block) == 0) {
        offset += block.size();
        ++next[t];
        matched = true;
      }
    }
    if (!matched) return false;
  }
  return next == taken;
}

// Calls on one stream from several threads take turns. A close racing a writer stores exactly the
// writes that returned, in order; every write after it raises. Writes from two threads stay whole.
TEST_F(PutObjectStreamTest, CallsFromSeveralThreadsTakeTurns) {
  constexpr int32_t kPart = 64 * 1024;
  constexpr int kWrites = 60;
  std::vector<std::vector<std::string>> blocks(2);
  for (size_t t = 0; t < blocks.size(); ++t) {
    for (int i = 0; i < kWrites; ++i) blocks[t].push_back(pattern(10 * 1024, static_cast<unsigned>(1000 * t + i)));
  }
  std::mt19937 random(7);
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE("close racing a write, round " + std::to_string(round));
    const std::string key = "race-" + std::to_string(round);
    auto stream = open(key, kPart);
    std::vector<std::string> outcomes(kWrites);
    std::thread writer([&] {
      for (int i = 0; i < kWrites; ++i) outcomes[i] = throw_text([&] { stream->write(blocks[0][i]); });
    });
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
    const std::string close_error = throw_text([&] { stream->close(); });
    writer.join();
    stream.reset();
    EXPECT_EQ(close_error, "");
    size_t returned = 0;
    while (returned < kWrites && outcomes[returned].empty()) ++returned;
    for (size_t i = returned; i < kWrites; ++i) EXPECT_EQ(outcomes[i], "write on a closed PutObjectStream") << i;
    std::string data;
    const bool stored = service->get_raw(kStandInBucket, key, &data);
    EXPECT_EQ(stored, returned > 0);
    EXPECT_TRUE(whole_blocks_in_order(data, {blocks[0]}, {returned})) << data.size() << " bytes, " << returned;
  }
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("two writers, round " + std::to_string(round));
    const std::string key = "two-writers-" + std::to_string(round);
    auto stream = open(key, kPart);
    std::vector<std::thread> writers;
    for (size_t t = 0; t < blocks.size(); ++t) {
      writers.emplace_back([&, t] {
        for (const std::string& block : blocks[t]) stream->write(block);
      });
    }
    for (std::thread& w : writers) w.join();
    stream->close();
    EXPECT_TRUE(whole_blocks_in_order(stored(key), blocks, {kWrites, kWrites}));
  }
}

}  // namespace
}  // namespace vek_connector
