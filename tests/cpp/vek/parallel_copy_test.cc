// Copies of any size on the service's side: one copy request below one part, part copies of a
// multipart upload from there on, and failures that abort the upload.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "client_test_fixture.h"
#include "krosdk/util/return_code.h"
#include "krosdk/util/memory_input_stream.h"
#include "krosdk/vek/client.h"
#include "krosdk/vek/model/object_meta_data.h"
#include "krosdk/vek/request/head_object_request.h"
#include "krosdk/vek/request/head_object_response.h"
#include "request/wire_test_util.h"

using namespace halvo::vek::cppsdk;

namespace vek_test {
namespace {

constexpr int64_t kMiB = 1048576;

class ParallelCopyTest : public ClientServiceTest {
 protected:
  void SetUp() override {
    ClientServiceTest::SetUp();
    ClientOptions o = options();
    // 1 MiB parts keep the multipart road small.
    o.multipart_part_size = 1;
    client = make_client(o);
  }
  static std::vector<Json::Value> part_copies(const Json::Value& all) {
    std::vector<Json::Value> out;
    for (const Json::Value& r : all) {
      if (r["method"].asString() == "PUT" && r["query"].isMember("partNumber")) out.push_back(r);
    }
    std::sort(out.begin(), out.end(), [](const Json::Value& a, const Json::Value& b) {
      return std::stoi(a["query"]["partNumber"].asString()) < std::stoi(b["query"]["partNumber"].asString());
    });
    return out;
  }
  static int count(const Json::Value& all, const std::string& method, const std::string& query_key) {
    int n = 0;
    for (const Json::Value& r : all) {
      if (r["method"].asString() == method && r["query"].isMember(query_key)) ++n;
    }
    return n;
  }

  std::unique_ptr<Client> client;
};

TEST_F(ParallelCopyTest, SmallSourcesTakeOneCopyAndLargeOnesPartCopies) {
  struct Case {
    const char* name;
    int64_t size;
    const char* storage_class;
    int parts;  // 0: one copy request
  };
  const std::vector<Case> cases = {
      {"below one part", 512 * 1024, "COLD", 0},
      {"empty", 0, "", 0},
      {"exactly one part", kMiB, "", 1},
      {"two and a half parts", 2 * kMiB + kMiB / 2, "COLD", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->reset());
    const std::string data = pattern(static_cast<size_t>(c.size), 31);
    ASSERT_TRUE(service->put_raw(kBucket, "src", data));
    std::string etag;
    {
      const Json::Value objects = service->control_json("GET", "/objects/" + std::string(kBucket));
      ASSERT_EQ(objects.size(), 1u);
      etag = objects[0]["etag"].asString();
    }
    ASSERT_TRUE(service->clear_requests());

    ASSERT_EQ(client->parallel_copy(kBucket, "src", kBucket, "dst", c.storage_class), 0);
    std::string stored;
    ASSERT_TRUE(service->get_raw(kBucket, "dst", &stored));
    EXPECT_TRUE(stored == data) << "stored " << stored.size() << " of " << data.size() << " bytes";

    const Json::Value all = records();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[0]["method"].asString(), "HEAD");
    const std::vector<Json::Value> parts = part_copies(all);
    if (c.parts == 0) {
      ASSERT_EQ(all.size(), 2u);
      EXPECT_EQ(all[1]["method"].asString(), "PUT");
      EXPECT_FALSE(has_header(all[1], "x-kro-metadata-directive"));
      EXPECT_EQ(header(all[1], "x-kro-storage-class"), c.storage_class);
      EXPECT_EQ(count(all, "POST", "uploads"), 0);
    } else {
      ASSERT_EQ(static_cast<int>(parts.size()), c.parts);
      for (int i = 0; i < c.parts; ++i) {
        const int64_t first = i * kMiB;
        const int64_t last = std::min(c.size, first + kMiB) - 1;
        EXPECT_EQ(header(parts[i], "x-kro-copy-source-range"),
                  "bytes=" + std::to_string(first) + "-" + std::to_string(last))
            << i;
        // Each part comes from the object the head saw.
        EXPECT_EQ(header(parts[i], "x-kro-copy-source-if-match"), etag) << i;
        EXPECT_FALSE(has_header(parts[i], "x-kro-storage-class"));
      }
      EXPECT_EQ(count(all, "POST", "uploads"), 1);
      EXPECT_EQ(count(all, "POST", "uploadId"), 1);
      EXPECT_EQ(count(all, "DELETE", "uploadId"), 0);
    }
    // The storage class asked for, else the source's.
    HeadObjectRequest head_request(kBucket, "dst");
    HeadObjectResponse head;
    ASSERT_EQ(client->head_object(head_request, &head), 0);
    EXPECT_EQ(head.meta.get_storage_class(), *c.storage_class != '\0' ? c.storage_class : "STANDARD");
  }
}

TEST_F(ParallelCopyTest, MultipartRoadCarriesTheSourceMetadata) {
  const std::string data = pattern(static_cast<size_t>(2 * kMiB), 32);
  ObjectMetaData meta;
  meta.set_content_type("text/source");
  meta.set_user_meta("tag", "kept");
  meta.set_storage_class("WARM");
  MemoryInputStream body(data.data(), static_cast<int64_t>(data.size()));
  ASSERT_EQ(client->put_object(kBucket, "src", body, &meta), 0);
  ASSERT_TRUE(service->clear_requests());

  ASSERT_EQ(client->parallel_copy(kBucket, "src", kBucket, "dst", "COLD"), 0);
  const Json::Value all = records();
  ASSERT_EQ(count(all, "POST", "uploads"), 1);
  for (const Json::Value& r : all) {
    if (r["method"].asString() != "POST" || !r["query"].isMember("uploads")) continue;
    EXPECT_EQ(header(r, "Content-Type"), "text/source");
    EXPECT_EQ(header(r, "x-kro-storage-class"), "COLD");
  }
  HeadObjectRequest head_request(kBucket, "dst");
  HeadObjectResponse head;
  ASSERT_EQ(client->head_object(head_request, &head), 0);
  EXPECT_EQ(head.meta.get_content_type(), "text/source");
  EXPECT_EQ(head.meta.get_storage_class(), "COLD");
  EXPECT_EQ(head.meta.get_user_meta().at("tag"), "kept");
  std::string stored;
  ASSERT_TRUE(service->get_raw(kBucket, "dst", &stored));
  EXPECT_TRUE(stored == data);
}

TEST_F(ParallelCopyTest, FailuresLeaveNoObjectAndNoOpenUpload) {
  struct Case {
    const char* name;
    const char* source;
    const char* fault;
    int expected;
    bool started;
    const char* log;
  };
  const std::vector<Case> cases = {
      // A missing source fails at the head, not with 1002.
      {"missing source", "absent", nullptr, RET_SERVICE_ERROR, false, "get meta of vek:/test-bucket/absent failed"},
      {"second part refused", "src", R"j({"method": "PUT", "query": "partNumber=2(&|$)", "status": 412})j",
       RET_SERVICE_ERROR, true, ", part 2 failed, error:(412)"},
      // An error inside a 200 answer is a failed part too (500, retried, then left).
      {"error inside 200", "src",
       R"j({"method": "PUT", "query": "partNumber=3(&|$)", "count": -1, "status": 200,
            "body": {"code": "InternalError", "message": "copy broke"}})j",
       RET_SERVICE_ERROR, true, ", part 3 failed, error:(500)copy broke"},
      {"completion refused", "src", R"({"method": "POST", "query": "uploadId=", "status": 400})", RET_SERVICE_ERROR,
       true, "complete multi upload "},
  };
  const std::string data = pattern(static_cast<size_t>(2 * kMiB + 5), 33);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->reset());
    ASSERT_TRUE(service->put_raw(kBucket, "src", data));
    if (c.fault != nullptr) fault(c.fault);
    LogCapture log(LOG_WARN);
    EXPECT_EQ(client->parallel_copy(kBucket, c.source, kBucket, "dst", ""), c.expected);
    EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    const Json::Value all = records();
    EXPECT_EQ(count(all, "DELETE", "uploadId"), c.started ? 1 : 0);
    EXPECT_EQ(service->uploads().size(), 0u) << "upload left open";
    EXPECT_FALSE(service->get_raw(kBucket, "dst", nullptr)) << "object written";
  }
}

// With a cancel check the copy gives up once the check says so: every request but the abort carries
// it, nothing further is sent, and an upload begun is aborted. A check that never says so changes
// nothing.
TEST_F(ParallelCopyTest, CancelCheckStopsTheCopyAndAbortsItsUpload) {
  struct Case {
    const char* name;
    const char* fault;  // holds one request for 20 s unless the gate opens; none: nothing is stopped
    int64_t size;
    int expected;
    bool aborts;
    int completes;
  };
  const std::vector<Case> cases = {
      {"head", R"({"method": "HEAD", "gate": "g", "gate_timeout_ms": 20000})", 2 * kMiB + 5, RET_CANCELED, false, 0},
      {"single copy", R"({"method": "PUT", "path": "/dst$", "gate": "g", "gate_timeout_ms": 20000})", 1000,
       RET_CANCELED, false, 0},
      {"initiation", R"({"method": "POST", "query": "uploads", "gate": "g", "gate_timeout_ms": 20000})", 2 * kMiB + 5,
       RET_CANCELED, false, 0},
      {"second part copy",
       R"j({"method": "PUT", "query": "partNumber=2(&|$)", "gate": "g", "gate_timeout_ms": 20000})j", 3 * kMiB + 5,
       RET_CANCELED, true, 0},
      {"completion", R"({"method": "POST", "query": "uploadId", "gate": "g", "gate_timeout_ms": 20000})",
       2 * kMiB + 5, RET_CANCELED, true, 1},
      {"nothing held", nullptr, 2 * kMiB + 5, 0, false, 1},
  };
  ClientOptions o = options();
  o.multipart_part_size = 1;
  o.enable_cancel = true;
  o.max_parallel = 1;
  std::unique_ptr<Client> cancelling = make_client(o);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->reset());
    const std::string data = pattern(static_cast<size_t>(c.size), 34);
    ASSERT_TRUE(service->put_raw(kBucket, "src", data));
    ASSERT_TRUE(service->clear_requests());
    if (c.fault != nullptr) fault(c.fault);
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    int calls = 0;
    std::thread stopper([&stop, &done] {
      for (int i = 0; i < 2000 && !stop && !done; ++i) {
        for (const Json::Value& r : service->requests()) {
          if (r["status"].isNull() && !r["fault"].isNull()) stop = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    const auto started = std::chrono::steady_clock::now();
    const int ret = cancelling->parallel_copy(kBucket, "src", kBucket, "dst", "", [&](int64_t, int64_t) {
      ++calls;
      return stop.load();
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    done = true;
    stopper.join();
    EXPECT_EQ(ret, c.expected);
    EXPECT_GT(calls, 0);
    // Well before the hold ends.
    EXPECT_LT(seconds, 5.0);
    // The abort went out before the call returned, while the stopped request is still held.
    const Json::Value all = records();
    EXPECT_EQ(count(all, "DELETE", "uploadId"), c.aborts ? 1 : 0);
    EXPECT_EQ(count(all, "POST", "uploadId"), c.completes);
    if (c.fault != nullptr) {
      // Nothing is sent after the stopped request but the abort.
      int64_t held = 0;
      for (const Json::Value& r : all) {
        if (r["status"].isNull() && !r["fault"].isNull()) held = r["seq"].asInt64();
      }
      EXPECT_GT(held, 0);
      for (const Json::Value& r : all) {
        if (r["seq"].asInt64() <= held) continue;
        EXPECT_TRUE(r["method"].asString() == "DELETE" && r["query"].isMember("uploadId"))
            << "sent after the stop: " << r["method"].asString() << " " << r["target"].asString();
      }
      if (c.aborts) {
        EXPECT_EQ(service->uploads().size(), 0u) << "upload left open";
      }
      ASSERT_TRUE(service->open_gate("g"));
      // Every case waits until the held request is answered, so none lands in the next case's store
      // (an initiation let through then opens an upload nobody can name); an aborted upload stays gone.
      auto answered = [held] {
        for (const Json::Value& r : records()) {
          if (r["seq"].asInt64() == held) return !r["status"].isNull();
        }
        return false;
      };
      for (int i = 0; i < 1000 && !answered(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(answered());
      if (c.aborts) {
        EXPECT_EQ(service->uploads().size(), 0u) << "upload left open";
        EXPECT_FALSE(service->get_raw(kBucket, "dst", nullptr)) << "object written";
      }
    } else {
      std::string stored;
      ASSERT_TRUE(service->get_raw(kBucket, "dst", &stored));
      EXPECT_TRUE(stored == data);
    }
  }
}

}  // namespace
}  // namespace vek_test
