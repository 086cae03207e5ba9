// Multipart upload of files: the part-size rule, uploads from a path, a descriptor and a stream window
// read back byte for byte, and the failures that must abort the upload and leave no object behind.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client_test_fixture.h"
#include "krosdk/util/file_input_stream.h"
#include "krosdk/util/memory_input_stream.h"
#include "krosdk/util/return_code.h"
#include "krosdk/vek/client.h"
#include "krosdk/vek/model/object_meta_data.h"
#include "krosdk/vek/model/part_info.h"
#include "krosdk/vek/multipart_upload.h"
#include "krosdk/vek/request/complete_multipart_upload_request.h"
#include "krosdk/vek/request/head_object_request.h"
#include "krosdk/vek/request/head_object_response.h"
#include "krosdk/vek/request/upload_part_request.h"
#include "krosdk/vek/request/upload_part_response.h"
#include "krosdk/vek/stream_window.h"
#include "request/wire_test_util.h"
#include "test_support.h"

using namespace halvo::vek::cppsdk;

namespace vek_test {
namespace {

constexpr int64_t kMiB = 1048576;

TEST(PartPlanTest, PartSizeRule) {
  struct Case {
    const char* name;
    int64_t size;
    int32_t configured;
    int64_t part_size;
    int64_t part_count;
  };
  const std::vector<Case> cases = {
      {"empty", 0, 10485760, 10485760, 0},
      {"one byte over", 10485761, 10485760, 10485760, 2},
      {"the limit exactly", 10000 * 10 * kMiB, 10485760, 10485760, 10000},
      {"one part over the limit", 10000 * 10 * kMiB + 1, 10485760, 11 * kMiB, 9091},
      {"200 GiB", 200 * 1024 * kMiB, 10485760, 21 * kMiB, 9753},
      {"rounded up to MiB", 10485760, 5 * 1048576 + 1, 6 * kMiB, 2},
      {"tiny configured", 10485760, 100, kMiB, 10},
      {"zero configured", 10485760, 0, 10485760, 1},
      {"negative configured", 10485760, -5, 10485760, 1},
      {"unknown size", -1, 10485760, 10485760, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PartPlan plan = plan_parts(c.size, c.configured);
    EXPECT_EQ(plan.part_size, c.part_size);
    EXPECT_EQ(plan.part_count, c.part_count);
  }
  // Counts that do not fit 32 bits still raise the part size: never more than the last part number.
  for (int64_t size : {int64_t{1} << 55, INT64_MAX / 2, INT64_MAX}) {
    SCOPED_TRACE(size);
    const PartPlan plan = plan_parts(size, 10485760);
    EXPECT_LE(plan.part_count, MAX_PART_NUMBER);
    EXPECT_GE(plan.part_count, 1);
    EXPECT_EQ(plan.part_size % kMiB, 0);
    EXPECT_GE(static_cast<long double>(plan.part_size) * plan.part_count, static_cast<long double>(size));
  }
}

TEST(InputStreamWindowTest, ReadsStayInsideTheWindowOfItsParent) {
  const std::string text = "0123456789";
  MemoryInputStream parent(text.data(), static_cast<int64_t>(text.size()));
  InputStreamWindow a(&parent, 2, 3);
  InputStreamWindow b(&parent, 6, 10);  // past the parent's end: only what the parent has
  char buffer[16];
  EXPECT_EQ(a.get_size(), 3);
  EXPECT_EQ(a.read(buffer, 2), 2);
  EXPECT_EQ(std::string(buffer, 2), "23");
  // Another window moves the parent in between; each read seeks it back.
  EXPECT_EQ(b.read(buffer, 16), 4);
  EXPECT_EQ(std::string(buffer, 4), "6789");
  EXPECT_EQ(a.read(buffer, 16), 1);
  EXPECT_EQ(buffer[0], '4');
  EXPECT_EQ(a.read(buffer, 16), 0);
  EXPECT_EQ(a.seek(4), -1);
  EXPECT_EQ(a.seek(1), 0);
  EXPECT_EQ(a.tell(), 1);
  EXPECT_EQ(a.read(buffer, 16), 2);
  EXPECT_EQ(std::string(buffer, 2), "34");
}

class MultipartUploadTest : public ClientServiceTest {
 protected:
  void SetUp() override {
    ClientServiceTest::SetUp();
    ClientOptions o = options();
    // Rounded up to 1 MiB parts.
    o.multipart_part_size = 1;
    client = make_client(o);
  }
  // The upload parts the service received, in arrival order: part number -> body size.
  static std::vector<std::pair<int, int64_t>> part_puts(const Json::Value& all) {
    std::vector<std::pair<int, int64_t>> out;
    for (const Json::Value& r : all) {
      if (r["method"].asString() == "PUT" && r["query"].isMember("partNumber")) {
        out.emplace_back(std::stoi(r["query"]["partNumber"].asString()), r["body_size"].asInt64());
      }
    }
    return out;
  }
  static int count(const Json::Value& all, const std::string& method, const std::string& query_key) {
    int n = 0;
    for (const Json::Value& r : all) {
      if (r["method"].asString() == method && r["query"].isMember(query_key)) ++n;
    }
    return n;
  }

  TempDir dir;
  std::unique_ptr<Client> client;
};

TEST_F(MultipartUploadTest, FilesUploadInPartsAndReadBackByteForByte) {
  const std::string data = pattern(static_cast<size_t>(2 * kMiB + 12345), 21);
  const std::string path = dir.file("upload.bin");
  write_file(path, data);

  struct Case {
    const char* name;
    std::function<int(Client&, ObjectMetaData*)> upload;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"path", [&](Client& c, ObjectMetaData* m) { return c.multipart_upload(kBucket, "mp", path, m); }, data},
      {"descriptor moved past its start",
       [&](Client& c, ObjectMetaData* m) {
         const int fd = ::open(path.c_str(), O_RDONLY);
         EXPECT_GE(fd, 0);
         ::lseek(fd, 999, SEEK_SET);
         const int ret = c.multipart_upload(kBucket, "mp", fd, m);
         EXPECT_EQ(::fcntl(fd, F_GETFD), 0) << "descriptor closed";
         ::close(fd);
         return ret;
       },
       data},
      // A window of the file: exactly its bytes, none before it and none after it.
      {"stream window",
       [&](Client& c, ObjectMetaData* m) {
         FileInputStream window(path, 100, static_cast<int64_t>(data.size()) - 200);
         EXPECT_EQ(window.seek(50), 0);
         const int ret = c.multipart_upload(kBucket, "mp", window, m);
         EXPECT_EQ(window.tell(), 50) << "stream not put back";
         return ret;
       },
       data.substr(100, data.size() - 200)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->reset());
    ObjectMetaData meta;
    meta.set_content_type("application/x-parts");
    meta.set_user_meta("who", "mp-test");
    ASSERT_EQ(c.upload(*client, &meta), 0);

    std::string stored;
    ASSERT_TRUE(service->get_raw(kBucket, "mp", &stored));
    EXPECT_TRUE(stored == c.expected) << "stored " << stored.size() << " bytes, expected " << c.expected.size();
    const Json::Value all = records();
    auto parts = part_puts(all);
    std::sort(parts.begin(), parts.end());
    const int64_t size = static_cast<int64_t>(c.expected.size());
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0], std::make_pair(1, kMiB));
    EXPECT_EQ(parts[1], std::make_pair(2, kMiB));
    EXPECT_EQ(parts[2], std::make_pair(3, size - 2 * kMiB));
    EXPECT_EQ(count(all, "POST", "uploads"), 1);
    EXPECT_EQ(count(all, "POST", "uploadId"), 1);
    EXPECT_EQ(count(all, "DELETE", "uploadId"), 0);
    EXPECT_EQ(service->uploads().size(), 0u);

    // Each part carries the CRC-32 of its own bytes.
    for (const Json::Value& r : all) {
      if (!r["query"].isMember("partNumber")) continue;
      const int k = std::stoi(r["query"]["partNumber"].asString());
      const std::string part = c.expected.substr(static_cast<size_t>((k - 1) * kMiB), static_cast<size_t>(kMiB));
      EXPECT_EQ(header(r, "x-kro-content-crc32"), crc32_text(part)) << k;
    }
    // The borrowed record's headers went with the upload.
    HeadObjectRequest head_request(kBucket, "mp");
    HeadObjectResponse head;
    ASSERT_EQ(client->head_object(head_request, &head), 0);
    EXPECT_EQ(head.meta.get_content_type(), "application/x-parts");
    EXPECT_EQ(head.meta.get_user_meta().at("who"), "mp-test");
    EXPECT_EQ(head.meta.get_content_length(), size);
  }
}

TEST_F(MultipartUploadTest, FailuresAbortTheUploadAndWriteNoObject) {
  const std::string data = pattern(static_cast<size_t>(2 * kMiB + 1), 22);
  const std::string path = dir.file("upload.bin");
  write_file(path, data);
  const std::string empty = dir.file("empty.bin");
  write_file(empty, "");

  struct Case {
    const char* name;
    const char* fault;  // null: none
    std::string file;
    int expected;
    int part_puts;  // parts the service received
    bool started;   // whether an upload was started (and so must be aborted)
    const char* log;
  };
  const std::vector<Case> cases = {
      // The first and third parts still go out; one line names part 2.
      {"second part refused", R"j({"method": "PUT", "query": "partNumber=2(&|$)", "status": 400})j", path,
       RET_SERVICE_ERROR, 3, true, ", part 2 failed, error:(400)"},
      {"completion refused", R"({"method": "POST", "query": "uploadId=", "status": 400})", path, RET_SERVICE_ERROR, 3,
       true, "complete multi upload "},
      // An empty file sends no part, and the service refuses an empty completion.
      {"empty file", nullptr, empty, RET_SERVICE_ERROR, 0, true, "complete multi upload "},
      {"start refused", R"({"method": "POST", "query": "uploads", "status": 400})", path, RET_SERVICE_ERROR, 0, false,
       "init multi upload server error:(400)"},
      // Answers that say 200 but write no object: retried, then the upload is aborted.
      {"completion answered with an error body",
       R"j({"method": "POST", "query": "uploadId=", "status": 200, "body": "{\"code\":\"InternalError\"}", "count": -1})j",
       path, RET_SERVICE_ERROR, 3, true, "complete multi upload "},
      {"completion answered with an empty body",
       R"({"method": "POST", "query": "uploadId=", "status": 200, "body": "", "count": -1})", path, RET_SERVICE_ERROR,
       3, true, "complete multi upload "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->reset());
    if (c.fault != nullptr) fault(c.fault);
    LogCapture log(LOG_WARN);
    EXPECT_EQ(client->multipart_upload(kBucket, "mp", c.file, nullptr), c.expected);
    EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    const Json::Value all = records();
    EXPECT_EQ(static_cast<int>(part_puts(all).size()), c.part_puts);
    EXPECT_EQ(count(all, "DELETE", "uploadId"), c.started ? 1 : 0);
    EXPECT_EQ(service->uploads().size(), 0u) << "upload left open";
    EXPECT_FALSE(service->get_raw(kBucket, "mp", nullptr)) << "object written";
  }
}

TEST_F(MultipartUploadTest, CompletionAnsweredWithoutTheObjectIsRetried) {
  const std::string data = pattern(static_cast<size_t>(kMiB + 7), 23);
  const std::string path = dir.file("upload.bin");
  write_file(path, data);
  fault(R"j({"method": "POST", "query": "uploadId=", "status": 200, "body": "{\"code\":\"InternalError\"}"})j");
  LogCapture log(LOG_WARN);
  ASSERT_EQ(client->multipart_upload(kBucket, "mp", path, nullptr), 0) << log.text();
  std::string stored;
  ASSERT_TRUE(service->get_raw(kBucket, "mp", &stored));
  EXPECT_TRUE(stored == data);
  const Json::Value all = records();
  EXPECT_EQ(count(all, "POST", "uploadId"), 2);
  EXPECT_EQ(count(all, "DELETE", "uploadId"), 0);
}

TEST_F(MultipartUploadTest, FilesThatCannotBeOpenedReturn1001AndSendNothing) {
  struct Case {
    const char* name;
    std::function<int(Client&)> upload;
    std::string log;
  };
  const std::string missing = dir.file("missing.bin");
  const std::vector<Case> cases = {
      {"missing path", [&](Client& c) { return c.multipart_upload(kBucket, "mp", missing, nullptr); },
       "Multiupload : open file " + missing + " failed: " + std::to_string(ENOENT)},
      {"bad descriptor", [&](Client& c) { return c.multipart_upload(kBucket, "mp", -1, nullptr); },
       "Multiupload : open fd -1 failed: " + std::to_string(EBADF)},
      // A stream whose open failed is refused as the path and descriptor forms refuse the file.
      {"stream whose open failed",
       [&](Client& c) {
         FileInputStream stream(missing, 0, -1);
         return c.multipart_upload(kBucket, "mp", stream, nullptr);
       },
       "Multiupload : open stream failed: " + std::to_string(ENOENT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(LOG_WARN);
    EXPECT_EQ(c.upload(*client), RET_CLIENT_ERROR);
    EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    EXPECT_EQ(records().size(), 0u);
  }
}

TEST_F(MultipartUploadTest, MultipartUploadObjectCompletesOrAborts) {
  // Parts recorded out of order are completed in order.
  {
    MultipartUpload upload(*client);
    ASSERT_EQ(upload.init(kBucket, "direct", nullptr), 0);
    ASSERT_TRUE(upload.is_open());
    const std::string id = upload.upload_id();
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(upload.initiate(), RET_ILLEGAL_OPERATION);
    const std::vector<std::string> parts = {pattern(1000, 1), pattern(1000, 2)};
    for (int k : {2, 1}) {
      UploadPartRequest request(kBucket, "direct", id, k);
      request.set_stream(new MemoryInputStream(parts[k - 1].data(), 1000), true);
      UploadPartResponse response;
      ASSERT_EQ(client->upload_part(request, &response), 0);
      upload.complete_request->parts.push_back(PartInfo{k, response.etag});
    }
    ASSERT_EQ(upload.complete(), 0);
    EXPECT_FALSE(upload.is_open());
    EXPECT_EQ(upload.complete(), RET_CLIENT_ERROR);
    std::string stored;
    ASSERT_TRUE(service->get_raw(kBucket, "direct", &stored));
    EXPECT_EQ(stored, parts[0] + parts[1]);
  }
  // Destroyed while open: aborted.
  ASSERT_TRUE(service->clear_requests());
  {
    MultipartUpload upload(*client);
    ASSERT_EQ(upload.init(kBucket, "dropped", nullptr), 0);
    EXPECT_EQ(service->uploads().size(), 1u);
  }
  EXPECT_EQ(service->uploads().size(), 0u);
  EXPECT_EQ(count(records(), "DELETE", "uploadId"), 1);
}

}  // namespace
}  // namespace vek_test
