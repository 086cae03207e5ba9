// Every Client operation that names an object, in its request, plain, batch and parallel forms,
// refuses a key (or a source key) that is empty or only '/' before anything is sent: such a request
// would address the bucket itself (a listing, a bucket creation or deletion).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "client_test_fixture.h"
#include "krosdk/model/kro_request.h"
#include "krosdk/util/file_input_stream.h"
#include "krosdk/util/file_output_stream.h"
#include "krosdk/util/memory_input_stream.h"
#include "krosdk/util/return_code.h"
#include "krosdk/util/string_output_stream.h"
#include "krosdk/vek/client.h"
#include "krosdk/vek/client_impl.h"
#include "krosdk/vek/request/abort_multipart_upload_request.h"
#include "krosdk/vek/request/abort_multipart_upload_response.h"
#include "krosdk/vek/request/complete_multipart_upload_request.h"
#include "krosdk/vek/request/complete_multipart_upload_response.h"
#include "krosdk/vek/request/copy_object_request.h"
#include "krosdk/vek/request/copy_object_response.h"
#include "krosdk/vek/request/copy_part_request.h"
#include "krosdk/vek/request/copy_part_response.h"
#include "krosdk/vek/request/delete_object_request.h"
#include "krosdk/vek/request/delete_object_response.h"
#include "krosdk/vek/request/get_object_request.h"
#include "krosdk/vek/request/get_object_response.h"
#include "krosdk/vek/request/head_object_request.h"
#include "krosdk/vek/request/head_object_response.h"
#include "krosdk/vek/request/init_multi_upload_request.h"
#include "krosdk/vek/request/init_multi_upload_response.h"
#include "krosdk/vek/request/put_object_request.h"
#include "krosdk/vek/request/put_object_response.h"
#include "krosdk/vek/request/rename_object_request.h"
#include "krosdk/vek/request/rename_object_response.h"
#include "krosdk/vek/request/upload_part_request.h"
#include "krosdk/vek/request/upload_part_response.h"
#include "krosdk/vek/request_context.h"
#include "test_support.h"

using namespace halvo::vek::cppsdk;

namespace vek_test {
namespace {

TEST(NamesAnObjectTest, OnlyKeysWithACharacterOtherThanSlash) {
  for (const char* key : {"", "/", "//", "///"}) EXPECT_FALSE(names_an_object(key)) << "'" << key << "'";
  for (const char* key : {"a", "/a", "a/", "//a//", " ", "a/b"}) {
    EXPECT_TRUE(names_an_object(key)) << "'" << key << "'";
  }
  EXPECT_TRUE(names_an_object(std::string("\0", 1)));
}

class ClientKeyTest : public ClientServiceTest {
 protected:
  void SetUp() override {
    ClientServiceTest::SetUp();
    client = make_client();
  }
  bool file_exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

  TempDir dir;
  std::unique_ptr<Client> client;
};

// Each case runs one operation with `key` in the slot under test and ordinary keys elsewhere.
struct Case {
  const char* name;
  std::function<int(Client&, const std::string& key, const std::string& file)> run;
};

constexpr char kData[] = "object bytes";
constexpr int64_t kTenMiB = 10485760;

int send_head(Client& c, const std::string& key) {
  HeadObjectRequest request(kBucket, key);
  HeadObjectResponse response;
  return c.head_object(request, &response);
}

std::vector<Case> cases() {
  return {
      {"put (request)",
       [](Client& c, const std::string& key, const std::string&) {
         PutObjectRequest request(kBucket, key);
         request.set_stream(new MemoryInputStream(kData, 4), true);
         PutObjectResponse response;
         return c.put_object(request, &response);
       }},
      {"get (request)",
       [](Client& c, const std::string& key, const std::string&) {
         GetObjectRequest request(kBucket, key);
         std::string body;
         GetObjectResponse response(&body);
         return c.get_object(request, &response);
       }},
      {"head (request)", [](Client& c, const std::string& key, const std::string&) { return send_head(c, key); }},
      {"delete (request)",
       [](Client& c, const std::string& key, const std::string&) {
         DeleteObjectRequest request(kBucket, key);
         DeleteObjectResponse response;
         return c.delete_object(request, &response);
       }},
      {"rename target (request)",
       [](Client& c, const std::string& key, const std::string&) {
         RenameObjectRequest request(kBucket, key, "k");
         RenameObjectResponse response;
         return c.rename_object(request, &response);
       }},
      {"rename source (request)",
       [](Client& c, const std::string& key, const std::string&) {
         RenameObjectRequest request(kBucket, "k2", key);
         RenameObjectResponse response;
         return c.rename_object(request, &response);
       }},
      {"init multipart upload (request)",
       [](Client& c, const std::string& key, const std::string&) {
         InitMultiUploadRequest request(kBucket, key);
         InitMultiUploadResponse response;
         return c.init_multipart_upload(request, &response);
       }},
      {"upload part (request)",
       [](Client& c, const std::string& key, const std::string&) {
         UploadPartRequest request(kBucket, key, "upload", 1);
         request.set_stream(new MemoryInputStream(kData, 4), true);
         UploadPartResponse response;
         return c.upload_part(request, &response);
       }},
      {"abort multipart upload (request)",
       [](Client& c, const std::string& key, const std::string&) {
         AbortMultipartUploadRequest request(kBucket, key, "upload");
         AbortMultipartUploadResponse response;
         return c.abort_multipart_upload(request, &response);
       }},
      {"complete multipart upload (request)",
       [](Client& c, const std::string& key, const std::string&) {
         CompleteMultipartUploadRequest request(kBucket, key, "upload");
         CompleteMultipartUploadResponse response;
         return c.complete_multipart_upload(request, &response);
       }},
      {"copy target (request)",
       [](Client& c, const std::string& key, const std::string&) {
         CopyObjectRequest request(kBucket, key);
         request.source_bucket = kBucket;
         request.source_key = "k";
         CopyObjectResponse response;
         return c.copy_object(request, &response);
       }},
      {"copy source (request)",
       [](Client& c, const std::string& key, const std::string&) {
         CopyObjectRequest request(kBucket, "k2");
         request.source_bucket = kBucket;
         request.source_key = key;
         CopyObjectResponse response;
         return c.copy_object(request, &response);
       }},
      {"copy part target (request)",
       [](Client& c, const std::string& key, const std::string&) {
         CopyPartRequest request(kBucket, key);
         request.upload_id = "upload";
         request.part_number = 1;
         request.source_bucket = kBucket;
         request.source_key = "k";
         CopyPartResponse response;
         return c.copy_part(request, &response);
       }},
      {"copy part source (request)",
       [](Client& c, const std::string& key, const std::string&) {
         CopyPartRequest request(kBucket, "k2");
         request.upload_id = "upload";
         request.part_number = 1;
         request.source_bucket = kBucket;
         request.source_key = key;
         CopyPartResponse response;
         return c.copy_part(request, &response);
       }},
      {"batch of requests",
       [](Client& c, const std::string& key, const std::string&) {
         // The good element first: none of the batch may go out.
         std::vector<RequestContext> contexts;
         contexts.emplace_back(new HeadObjectRequest(kBucket, "k"), new HeadObjectResponse(), true);
         contexts.emplace_back(new HeadObjectRequest(kBucket, key), new HeadObjectResponse(), true);
         return c.send_requests(static_cast<int>(contexts.size()), contexts.data(), 0, nullptr);
       }},
      {"put of a string",
       [](Client& c, const std::string& key, const std::string&) {
         return c.put_object(kBucket, key, std::string(kData));
       }},
      {"delete by key",
       [](Client& c, const std::string& key, const std::string&) { return c.delete_object(kBucket, key); }},
      {"put from a stream",
       [](Client& c, const std::string& key, const std::string&) {
         MemoryInputStream stream(kData, 4);
         return c.put_object(kBucket, key, stream, nullptr);
       }},
      {"put from a file",
       [](Client& c, const std::string& key, const std::string& file) {
         write_file(file, kData);
         return c.put_object(kBucket, key, file, nullptr);
       }},
      {"put from a descriptor",
       [](Client& c, const std::string& key, const std::string& file) {
         write_file(file, kData);
         const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
         const int ret = c.put_object(kBucket, key, fd, nullptr);
         ::close(fd);
         return ret;
       }},
      {"get into a string",
       [](Client& c, const std::string& key, const std::string&) {
         std::string body = "untouched";
         const int ret = c.get_object(kBucket, key, &body);
         if (ret == RET_ILLEGAL_ARGUMENT) {
           EXPECT_EQ(body, "untouched");
         }
         return ret;
       }},
      {"copy target",
       [](Client& c, const std::string& key, const std::string&) {
         return c.copy_object(kBucket, "k", kBucket, key, "", nullptr);
       }},
      {"copy source",
       [](Client& c, const std::string& key, const std::string&) {
         return c.copy_object(kBucket, key, kBucket, "k2", "", nullptr);
       }},
      {"download into a stream",
       [](Client& c, const std::string& key, const std::string&) {
         std::string body;
         StringOutputStream stream(&body);
         return c.download_file(kBucket, key, &stream, 0, 4, nullptr, nullptr, nullptr, nullptr);
       }},
      {"download into a file",
       [](Client& c, const std::string& key, const std::string& file) {
         return c.download_file(kBucket, key, file, 0, 4, nullptr, nullptr, nullptr, nullptr);
       }},
      {"download into a descriptor",
       [](Client& c, const std::string& key, const std::string& file) {
         const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         const int ret = c.download_file(kBucket, key, fd, 0, 4, nullptr, nullptr, nullptr, nullptr);
         ::close(fd);
         return ret;
       }},
      {"multipart upload of a stream",
       [](Client& c, const std::string& key, const std::string& file) {
         write_file(file, kData);
         FileInputStream stream(file, 0, -1);
         return c.multipart_upload(kBucket, key, stream, nullptr);
       }},
      {"multipart upload of a descriptor",
       [](Client& c, const std::string& key, const std::string& file) {
         write_file(file, kData);
         const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
         const int ret = c.multipart_upload(kBucket, key, fd, nullptr);
         ::close(fd);
         return ret;
       }},
      {"multipart upload of a file",
       [](Client& c, const std::string& key, const std::string& file) {
         write_file(file, kData);
         return c.multipart_upload(kBucket, key, file, nullptr);
       }},
      {"parallel copy target",
       [](Client& c, const std::string& key, const std::string&) {
         return c.parallel_copy(kBucket, "k", kBucket, key, "");
       }},
      {"parallel copy source",
       [](Client& c, const std::string& key, const std::string&) {
         return c.parallel_copy(kBucket, key, kBucket, "k2", "");
       }},
      {"parallel download, size told",
       [](Client& c, const std::string& key, const std::string& file) {
         FileOutputStream target(file, 0);
         return c.parallel_download(kBucket, key, &target, 0, 4, nullptr, nullptr, nullptr);
       }},
      {"parallel download, size learnt",
       [](Client& c, const std::string& key, const std::string& file) {
         const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         const int ret = c.parallel_download(kBucket, key, fd, 0, -1, nullptr, nullptr, nullptr);
         ::close(fd);
         return ret;
       }},
      {"parallel download in parts",
       [](Client& c, const std::string& key, const std::string& file) {
         FileOutputStream target(file, 0);
         return c.parallel_download(kBucket, key, &target, 0, kTenMiB, nullptr, nullptr, nullptr);
       }},
  };
}

TEST_F(ClientKeyTest, EveryOperationRefusesAKeyNamingNoObjectAndSendsNothing) {
  int n = 0;
  for (const Case& c : cases()) {
    for (const std::string key : {"", "/", "//"}) {
      SCOPED_TRACE(std::string(c.name) + ", key '" + key + "'");
      ASSERT_TRUE(service->reset());
      ASSERT_TRUE(service->put_raw(kBucket, "k", kData));
      const std::string file = dir.file("f" + std::to_string(n++));
      LogCapture log(LOG_ERROR);
      EXPECT_EQ(c.run(*client, key, file), RET_ILLEGAL_ARGUMENT);
      EXPECT_EQ(records().size(), 0u);
      EXPECT_NE(log.text().find("[ERROR] "), std::string::npos) << log.text();
      EXPECT_NE(log.text().find("names no object"), std::string::npos) << log.text();
      // A download into a path makes no file for a refused key.
      if (std::string(c.name) == "download into a file") {
        EXPECT_FALSE(file_exists(file));
      }
    }
  }
}

// The control: with a key that names an object, each of these operations reaches the service.
TEST_F(ClientKeyTest, EveryOperationSendsAKeyNamingAnObject) {
  LogCapture quiet(LOG_FATAL);
  int n = 0;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->reset());
    ASSERT_TRUE(service->put_raw(kBucket, "k", kData));
    EXPECT_NE(c.run(*client, "k", dir.file("g" + std::to_string(n++))), RET_ILLEGAL_ARGUMENT);
    EXPECT_GE(records().size(), 1u);
  }
}

TEST_F(ClientKeyTest, PresignedUrlOfAKeyNamingNoObjectIsEmpty) {
  for (const std::string key : {"", "/", "//"}) {
    SCOPED_TRACE("key '" + key + "'");
    LogCapture log(LOG_WARN);
    EXPECT_EQ(client->generate_url(kBucket, key, 600), "");
    EXPECT_NE(log.text().find("Invalid bucket(" + std::string(kBucket) + ") or object(" + key + ")"),
              std::string::npos)
        << log.text();

    // The sending core refuses it too, for callers that build the request themselves.
    LogCapture core_log(LOG_ERROR);
    GetObjectRequest request(kBucket, key);
    EXPECT_EQ(client->get_impl()->generate_url(request, 600), "");
    EXPECT_NE(core_log.text().find("names no object"), std::string::npos) << core_log.text();
  }
  GetObjectRequest request(kBucket, "k");
  EXPECT_NE(client->get_impl()->generate_url(request, 600), "");
}

}  // namespace
}  // namespace vek_test
