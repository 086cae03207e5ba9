// Parallel download of an object or a range into a file: the single-get road below 10 MiB, parts
// written into their own bounded windows, the part callbacks, and failed or short parts that must
// fail the whole download.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "client_test_fixture.h"
#include "krosdk/util/file_output_stream.h"
#include "krosdk/util/return_code.h"
#include "krosdk/util/string_output_stream.h"
#include "krosdk/vek/client.h"
#include "krosdk/vek/model/object_meta_data.h"
#include "krosdk/vek/parallel_download.h"
#include "krosdk/vek/stream_window.h"
#include "request/wire_test_util.h"
#include "test_support.h"

using namespace halvo::vek::cppsdk;

namespace vek_test {
namespace {

constexpr int64_t kMiB = 1048576;
constexpr int64_t kObjectSize = 12 * kMiB + 777;
typedef std::vector<std::pair<int64_t, int64_t>> Spans;

TEST(ContentRangeSpanTest, ReadsOffsetAndLength) {
  struct Case {
    const char* text;
    int64_t offset;
    int64_t length;
  };
  const std::vector<Case> cases = {
      {"bytes 0-1048575/2000000", 0, 1048576},
      {"bytes 0-1048575/*", 0, 1048576},
      {"bytes 4194304-8388607/12583689", 4194304, 4194304},
      {"", 0, 0},
      {"bytes 5-9", 5, 0},
      // 2^63 bytes have no int64_t length: the largest one stands for them.
      {"bytes 0-9223372036854775807/*", 0, INT64_MAX},
      {"bytes 0-99999999999999999999/*", 0, INT64_MAX},
      {"bytes 1-9223372036854775807/*", 1, INT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t offset = -1;
    int64_t length = -1;
    content_range_span(c.text, &offset, &length);
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(length, c.length);
  }
}

TEST(CheckPartAnswerTest, TheAnswerMustFillThePartsRange) {
  struct Case {
    const char* name;
    const char* content_range;
    int64_t first;
    int64_t length;
    int64_t received;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"whole part", "bytes 100-199/1000", 100, 100, 100, true},
      {"short part", "bytes 100-199/1000", 100, 100, 60, false},
      {"object ends inside the part", "bytes 900-999/1000", 900, 200, 100, true},
      {"object ends inside, still short", "bytes 900-999/1000", 900, 200, 50, false},
      {"unknown total", "bytes 100-199/*", 100, 100, 100, true},
      {"another range", "bytes 0-99/1000", 100, 100, 100, false},
      {"ends before the part while the object goes on", "bytes 100-150/1000", 100, 100, 100, false},
      {"ends past the object's own end", "bytes 100-199/150", 100, 100, 50, false},
      {"unreadable", "bytes x-y/z", 100, 100, 100, false},
      {"no content range, whole", "", 0, 100, 100, true},
      {"no content range, short", "", 0, 100, 99, false},
      // Without a Content-Range the answer is the object from its first byte, not the range.
      {"no content range at an offset", "", 100, 100, 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_part_answer(c.content_range, c.first, c.length, c.received).empty(), c.ok);
  }
}

TEST(OutputStreamWindowTest, WritesStayInsideTheWindow) {
  std::string text(10, '.');
  StringOutputStream parent(&text);
  OutputStreamWindow a(&parent, 2, 3);
  OutputStreamWindow b(&parent, 5, 4);
  EXPECT_EQ(b.write("BB", 2), 2);
  EXPECT_EQ(a.write("AA", 2), 2);
  // Would pass the end: refused whole, nothing written.
  EXPECT_EQ(a.write("xx", 2), -1);
  EXPECT_EQ(a.write("A", 1), 1);
  EXPECT_EQ(b.write("BB", 2), 2);
  EXPECT_EQ(b.write("x", 1), -1);
  EXPECT_EQ(text, "..AAABBBB.");
  EXPECT_EQ(a.tell(), 3);
  EXPECT_EQ(a.seek(4), -1);
  EXPECT_EQ(a.seek(-1), -1);
  // A retry starts again at the window's first byte.
  EXPECT_EQ(a.seek(0), 0);
  EXPECT_EQ(a.write("ZZZ", 3), 3);
  EXPECT_EQ(text, "..ZZZBBBB.");
}

class ParallelDownloadTest : public ClientServiceTest {
 protected:
  static void SetUpTestSuite() {
    ClientServiceTest::SetUpTestSuite();
    object = new std::string(pattern(static_cast<size_t>(kObjectSize), 41));
  }
  static void TearDownTestSuite() {
    delete object;
    object = nullptr;
    ClientServiceTest::TearDownTestSuite();
  }
  void SetUp() override {
    ClientServiceTest::SetUp();
    ASSERT_TRUE(service->put_raw(kBucket, "big", *object));
    ASSERT_TRUE(service->clear_requests());
  }
  static std::unique_ptr<Client> client_with(int32_t part_size, int32_t max_parallel = 10) {
    ClientOptions o = options();
    o.multipart_part_size = part_size;
    o.max_parallel = max_parallel;
    return make_client(o);
  }
  // The Range headers of the gets sent, sorted.
  static std::vector<std::string> ranges() {
    std::vector<std::string> out;
    for (const Json::Value& r : records()) {
      if (r["method"].asString() == "GET") out.push_back(header(r, "Range"));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string range_text(int64_t first, int64_t length) {
    return "bytes=" + std::to_string(first) + "-" + std::to_string(first + length - 1);
  }
  // The file as it must look: the filler with the object's bytes from `from` written at `at`.
  static std::string expected_file(const std::string& filler, int64_t at, int64_t from, int64_t length) {
    std::string out = filler;
    const std::string bytes = object->substr(static_cast<size_t>(from), static_cast<size_t>(length));
    if (out.size() < static_cast<size_t>(at) + bytes.size()) out.resize(static_cast<size_t>(at) + bytes.size(), '\0');
    out.replace(static_cast<size_t>(at), bytes.size(), bytes);
    return out;
  }

  TempDir dir;
  static std::string* object;
};

std::string* ParallelDownloadTest::object = nullptr;

TEST_F(ParallelDownloadTest, RangesArriveAtTheirOffsetsInOneGetOrInParts) {
  struct Case {
    const char* name;
    int32_t part_size;
    int64_t start;
    int64_t size;  // below 0: the object's length
    std::vector<std::string> ranges;
  };
  const int64_t P4 = 4 * kMiB;
  const int64_t P5 = 5 * kMiB;
  const std::vector<Case> cases = {
      {"just below 10 MiB: one get", static_cast<int32_t>(P4), 0, 10485759, {range_text(0, 10485759)}},
      {"10 MiB in one part", 10485760, 0, 10485760, {range_text(0, 10485760)}},
      {"three parts from an offset",
       static_cast<int32_t>(P4),
       1000,
       11 * kMiB,
       {range_text(1000, P4), range_text(1000 + P4, P4), range_text(1000 + 2 * P4, 3 * kMiB)}},
      {"the whole object", static_cast<int32_t>(P5), 0, -1,
       {range_text(0, P5), range_text(P5, P5), range_text(2 * P5, kObjectSize - 2 * P5)}},
      // A part size of 0 takes 10 MiB parts.
      {"part size 0", 0, 0, -1, {range_text(0, 10485760), range_text(10485760, kObjectSize - 10485760)}},
      {"part size larger than the range", 64 * 1024 * 1024, 5, 10485760, {range_text(5, 10485760)}},
  };
  const std::string filler(100, '#');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->clear_requests());
    auto client = client_with(c.part_size);
    const std::string path = dir.file("out.bin");
    write_file(path, filler);
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ObjectMetaData meta;
    Spans done;
    Spans failed;
    const int ret = client->parallel_download(
        kBucket, "big", fd, c.start, c.size, &meta, [&](int64_t o, int64_t l) { done.emplace_back(o, l); },
        [&](int64_t o, int64_t l) { failed.emplace_back(o, l); });
    EXPECT_EQ(::fcntl(fd, F_GETFD), 0) << "descriptor closed";
    ::close(fd);
    ASSERT_EQ(ret, 0);

    const int64_t size = c.size < 0 ? kObjectSize : c.size;
    std::vector<std::string> want = c.ranges;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ranges(), want);
    EXPECT_TRUE(read_file(path) == expected_file(filler, c.start, c.start, size)) << "file differs";
    EXPECT_TRUE(failed.empty());
    // The first part's metadata.
    EXPECT_EQ(meta.get_etag(), md5_hex(*object));
    if (c.ranges.size() == 1 && size < 10485760) {
      // The single get calls no callback.
      EXPECT_TRUE(done.empty());
    } else {
      ASSERT_EQ(done.size(), c.ranges.size());
      const int64_t first_length = std::min<int64_t>(size, c.part_size > 0 ? c.part_size : 10485760);
      EXPECT_EQ(done[0], std::make_pair(c.start, first_length));
      EXPECT_EQ(meta.get_content_length(), first_length);
      int64_t next = c.start;
      for (const auto& span : done) {
        EXPECT_EQ(span.first, next);
        next += span.second;
      }
      EXPECT_EQ(next, c.start + size);
    }
  }
}

TEST_F(ParallelDownloadTest, ATargetStreamTakesTheRangeAtItsPosition) {
  // The single get and the parts both write from the target's position.
  for (int64_t size : {int64_t{5000}, 11 * kMiB}) {
    SCOPED_TRACE(size);
    const std::string path = dir.file("stream.bin");
    const std::string filler(2000, '#');
    write_file(path, filler);
    auto client = client_with(static_cast<int32_t>(4 * kMiB));
    FileOutputStream target(path, 500);
    ASSERT_EQ(target.last_errno(), 0);
    ASSERT_EQ(client->parallel_download(kBucket, "big", &target, 1000, size, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(read_file(path) == expected_file(filler, 500, 1000, size)) << "file differs";
  }
}

TEST_F(ParallelDownloadTest, AFailedPartFailsTheDownloadAndNamesItsRange) {
  const int64_t P4 = 4 * kMiB;
  struct Case {
    const char* name;
    const char* fault;  // applied to the second get; the parts go one at a time
    int64_t start;
    int64_t size;
    Spans done;
    Spans failed;
  };
  // Every attempt of the second part: an answer that is not the range is refused and retried.
  const std::string short_answer =
      R"({"method": "GET", "range": "^bytes=4194304-", "count": -1, "status": 206, "body": "short",
          "headers": {"Content-Range": "bytes 4194304-8388607/12583689"}})";
  const std::string wrong_start = R"({"method": "GET", "range": "^bytes=4194304-", "count": -1, "status": 206,
          "body": "12345", "headers": {"Content-Range": "bytes 0-4/12583689"}})";
  const std::vector<Case> cases = {
      {"second part refused", R"({"method": "GET", "skip": 1, "status": 404})", 0, 11 * kMiB,
       {{0, P4}, {2 * P4, 3 * kMiB}}, {{P4, P4}}},
      // A clean answer that does not fill the range is no success.
      {"second part short", short_answer.c_str(), 0, 11 * kMiB, {{0, P4}, {2 * P4, 3 * kMiB}}, {{P4, P4}}},
      {"second part from another offset", wrong_start.c_str(), 0, 11 * kMiB, {{0, P4}, {2 * P4, 3 * kMiB}},
       {{P4, P4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->clear_requests());
    service->control("DELETE", "/faults");
    if (c.fault != nullptr) fault(c.fault);
    auto client = client_with(static_cast<int32_t>(P4), 1);
    const std::string path = dir.file("fail.bin");
    write_file(path, "");
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ObjectMetaData meta;
    meta.set_content_type("untouched");
    Spans done;
    Spans failed;
    LogCapture log(LOG_ERROR);
    const int ret = client->parallel_download(
        kBucket, "big", fd, c.start, c.size, &meta, [&](int64_t o, int64_t l) { done.emplace_back(o, l); },
        [&](int64_t o, int64_t l) { failed.emplace_back(o, l); });
    ::close(fd);
    EXPECT_EQ(ret, RET_SERVICE_ERROR);
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(failed, c.failed);
    EXPECT_NE(log.text().find("parallel download vek:/test-bucket/big:[" + std::to_string(c.failed[0].first) + "," +
                              std::to_string(c.failed[0].first + c.failed[0].second - 1) + "] failed"),
              std::string::npos)
        << log.text();
    // meta out is only filled when every part arrived.
    EXPECT_EQ(meta.get_content_type(), "untouched");
    // The parts that arrived stay written, at the object's offsets.
    const std::string file = read_file(path);
    for (const auto& span : c.done) {
      ASSERT_GE(file.size(), static_cast<size_t>(span.first + span.second));
      EXPECT_TRUE(file.compare(static_cast<size_t>(span.first), static_cast<size_t>(span.second), *object,
                               static_cast<size_t>(span.first), static_cast<size_t>(span.second)) == 0)
          << span.first;
    }
  }
}

TEST_F(ParallelDownloadTest, ATruncatedPartIsRetriedIntoItsOwnWindow) {
  // A cut body, and an answer for another range, once each.
  for (const char* once :
       {R"({"method": "GET", "skip": 1, "truncate_body": 1000})",
        R"({"method": "GET", "skip": 1, "headers": {"Content-Range": "bytes 0-4194303/12583689"}})"}) {
    SCOPED_TRACE(once);
    ASSERT_TRUE(service->clear_requests());
    fault(once);
    auto client = client_with(static_cast<int32_t>(4 * kMiB), 1);
    const std::string path = dir.file("retry.bin");
    write_file(path, "");
    LogCapture quiet(LOG_FATAL);
    FileOutputStream target(path, 0);
    ASSERT_EQ(client->parallel_download(kBucket, "big", &target, 0, -1, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(read_file(path) == *object) << "file differs";
    EXPECT_EQ(ranges().size(), 5u);  // 4 parts, one of them twice
  }
}

// Below the threshold the single get must deliver exactly the range, as every part of the batch must.
TEST_F(ParallelDownloadTest, ShortOrMisplacedSingleAnswersFail) {
  struct Case {
    const char* name;
    std::string fault;
    int64_t start;
  };
  const std::vector<Case> cases = {
      {"206 shorter than the range",
       R"({"method": "GET", "status": 206, "body": "12345", "count": -1,
           "headers": {"Content-Range": "bytes 0-4/12583689"}})",
       0},
      {"206 of another range",
       R"({"method": "GET", "status": 206, "body": ")" + std::string(1000, 'x') + R"(", "count": -1,
           "headers": {"Content-Range": "bytes 0-999/12583689"}})",
       500},
      {"200 without Content-Range at an offset",
       R"({"method": "GET", "status": 200, "body": ")" + std::string(1000, 'x') + R"(", "count": -1})", 500},
      {"200 shorter than the range", R"({"method": "GET", "status": 200, "body": "abc", "count": -1})", 0},
  };
  struct Road {
    const char* name;
    std::function<int(Client&, int fd, int64_t start)> download;
  };
  const std::vector<Road> roads = {
      {"parallel_download",
       [](Client& c, int fd, int64_t start) {
         return c.parallel_download(kBucket, "big", fd, start, 1000, nullptr, nullptr, nullptr);
       }},
      {"download_file",
       [](Client& c, int fd, int64_t start) {
         return c.download_file(kBucket, "big", fd, start, 1000, nullptr, nullptr, nullptr, nullptr);
       }},
  };
  auto client = client_with(static_cast<int32_t>(4 * kMiB));
  for (const Road& road : roads) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(road.name) + ": " + c.name);
      ASSERT_TRUE(service->reset());
      ASSERT_TRUE(service->put_raw(kBucket, "big", *object));
      fault(c.fault);
      const std::string path = dir.file("short.bin");
      write_file(path, "");
      const int fd = ::open(path.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      LogCapture quiet(LOG_FATAL);
      EXPECT_EQ(road.download(*client, fd, c.start), RET_SERVICE_ERROR);
      ::close(fd);
    }
  }
}

// Positioned writes into a descriptor opened for appending would land in arrival order.
TEST_F(ParallelDownloadTest, AppendingDescriptorIsRefused) {
  auto client = client_with(static_cast<int32_t>(4 * kMiB));
  const std::string path = dir.file("append.bin");
  write_file(path, "kept");
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  LogCapture quiet(LOG_FATAL);
  for (int64_t size : {int64_t{5000}, 11 * kMiB, int64_t{-1}}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(client->parallel_download(kBucket, "big", fd, 0, size, nullptr, nullptr, nullptr), RET_ILLEGAL_ARGUMENT);
  }
  FileOutputStream target(fd, 0);
  EXPECT_EQ(client->parallel_download(kBucket, "big", &target, 0, 11 * kMiB, nullptr, nullptr, nullptr),
            RET_ILLEGAL_ARGUMENT);
  EXPECT_EQ(client->download_file(kBucket, "big", fd, 0, 5000, nullptr, nullptr, nullptr, nullptr),
            RET_ILLEGAL_ARGUMENT);
  ::close(fd);
  EXPECT_EQ(records().size(), 0u);
  EXPECT_EQ(read_file(path), "kept");
}

// A negative size reads from start to the end of the object.
TEST_F(ParallelDownloadTest, NegativeSizeReadsToTheEndFromStart) {
  ASSERT_TRUE(service->put_raw(kBucket, "empty", ""));
  struct Case {
    const char* name;
    const char* key;
    int64_t start;
    int expected;
    int64_t written;  // bytes of the object from start
  };
  const std::vector<Case> cases = {
      {"empty object", "empty", 0, 0, 0},
      {"from an offset, in parts", "big", 1000, 0, kObjectSize - 1000},
      {"from an offset, one get", "big", kObjectSize - 100, 0, 100},
      {"from the end", "big", kObjectSize, 0, 0},
      {"past the end", "big", kObjectSize + 1, RET_ILLEGAL_ARGUMENT, 0},
  };
  auto client = client_with(static_cast<int32_t>(4 * kMiB));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->clear_requests());
    const std::string path = dir.file("tail.bin");
    write_file(path, "");
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ObjectMetaData meta;
    LogCapture log(LOG_WARN);
    EXPECT_EQ(client->parallel_download(kBucket, c.key, fd, c.start, -1, &meta, nullptr, nullptr), c.expected)
        << log.text();
    ::close(fd);
    const std::string got = read_file(path);
    if (c.written == 0) {
      EXPECT_EQ(got.size(), 0u);
      EXPECT_EQ(records().size(), 1u) << "only the head";
    } else {
      EXPECT_TRUE(got == expected_file("", c.start, c.start, c.written)) << "file differs";
      for (const std::string& range : ranges()) {
        EXPECT_LE(std::stoll(range.substr(range.find('-') + 1)), kObjectSize - 1) << range;
      }
    }
  }
}

TEST_F(ParallelDownloadTest, RefusedArguments) {
  auto client = client_with(static_cast<int32_t>(4 * kMiB));
  const std::string path = dir.file("args.bin");
  FileOutputStream target(path, 0);
  struct Case {
    const char* name;
    FileOutputStream* target;
    const char* key;
    int64_t start;
    int64_t size;
    int expected;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"negative start", &target, "big", -1, 11 * kMiB, RET_ILLEGAL_ARGUMENT, nullptr},
      {"null target", nullptr, "big", 0, 11 * kMiB, RET_ILLEGAL_ARGUMENT, nullptr},
      {"null target, small", nullptr, "big", 0, 100, RET_ILLEGAL_ARGUMENT, nullptr},
      {"missing object", &target, "absent", 0, -1, RET_SERVICE_ERROR,
       "get size of vek:/test-bucket/absent failed, error:(404)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->clear_requests());
    LogCapture log(LOG_WARN);
    bool called = false;
    EXPECT_EQ(client->parallel_download(kBucket, c.key, c.target, c.start, c.size, nullptr,
                                        [&](int64_t, int64_t) { called = true; },
                                        [&](int64_t, int64_t) { called = true; }),
              c.expected);
    EXPECT_FALSE(called);
    if (c.log != nullptr) {
      EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    } else {
      EXPECT_EQ(records().size(), 0u);
    }
  }
}

}  // namespace
}  // namespace vek_test
