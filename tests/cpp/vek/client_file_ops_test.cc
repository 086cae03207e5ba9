// The Client's plain-argument operations against the stand-in: puts from a stream, a file and a
// descriptor, the get into a string, downloads into a stream, a file and a descriptor, the one-request
// copy, and presigned get URLs fetched with plain libcurl.
#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "client_test_fixture.h"
#include "krosdk/util/memory_input_stream.h"
#include "krosdk/util/return_code.h"
#include "krosdk/util/string_output_stream.h"
#include "krosdk/vek/client.h"
#include "krosdk/vek/model/object_meta_data.h"
#include "request/wire_test_util.h"
#include "test_support.h"

using namespace halvo::vek::cppsdk;

namespace vek_test {
namespace {

class ClientFileOpsTest : public ClientServiceTest {
 protected:
  void SetUp() override {
    ClientServiceTest::SetUp();
    // make_client() with no arguments uses the fixture's default options; a test that needs
    // another option, like the Content-MD5 check below, builds a second client of its own.
    client = make_client();
  }
  // Reads an object's bytes straight from the service's store rather than through the client, so a
  // check never depends on the client's own get; a missing key fails the test.
  std::string stored(const std::string& key) {
    std::string data;
    EXPECT_TRUE(service->get_raw(kBucket, key, &data)) << key;
    return data;
  }
  // Used to show that a failed operation stored nothing under the key.
  bool exists(const std::string& key) { return service->get_raw(kBucket, key, nullptr); }

  TempDir dir;
  std::unique_ptr<Client> client;
};

// libcurl write callback: appends each chunk to the std::string given as WRITEDATA and reports
// every byte as taken, since returning fewer would make libcurl abort the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A plain GET of the URL, with nothing the SDK adds.
long fetch(const std::string& url, std::string* body) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
  // Caps the whole request at 15 seconds so a stalled service fails the test instead of hanging
  // it.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);
  long status = 0;
  // The status is read only after a completed transfer, so a return of 0 means the request itself
  // failed rather than any HTTP status.
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return status;
}

TEST_F(ClientFileOpsTest, PutsFromAStreamAFileAndADescriptorSendTheirBytes) {
  const std::string data = pattern(300000, 5);
  const std::string path = dir.file("source.bin");
  write_file(path, data);

  struct Case {
    const char* name;
    // Each case performs one put with the loop's metadata record and returns the client's code;
    // expected is the exact byte sequence the service should end up storing.
    std::function<int(Client&, ObjectMetaData*)> put;
    std::string expected;
  };
  // One stream captured by reference; the case seeks it itself so it sits at a known position when
  // the put starts.
  MemoryInputStream memory(data.data(), static_cast<int64_t>(data.size()));
  const std::vector<Case> cases = {
      // A stream goes from its position to its end.
      {"stream from its position",
       [&](Client& c, ObjectMetaData* meta) {
         memory.seek(1000);
         return c.put_object(kBucket, "from-stream", memory, meta);
       },
       data.substr(1000)},
      {"file path", [&](Client& c, ObjectMetaData* meta) { return c.put_object(kBucket, "from-path", path, meta); },
       data},
      // The whole file, whatever the descriptor's position; the descriptor stays open.
      {"descriptor moved past its start",
       [&](Client& c, ObjectMetaData* meta) {
         // Opened read-only and moved to offset 5000 before the put, yet expected is the whole
         // file, so the client must read from the file's start, not the descriptor's position.
         const int fd = ::open(path.c_str(), O_RDONLY);
         EXPECT_GE(fd, 0);
         EXPECT_EQ(::lseek(fd, 5000, SEEK_SET), 5000);
         const int ret = c.put_object(kBucket, "from-fd", fd, meta);
         // F_GETFD gives the descriptor flags, 0 here, while it is open and -1 once closed, so
         // this shows the client left the caller's descriptor open.
         EXPECT_EQ(::fcntl(fd, F_GETFD), 0) << "descriptor closed";
         ::close(fd);
         return ret;
       },
       data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the request log leaves records() holding only this case's single PUT.
    ASSERT_TRUE(service->clear_requests());
    ObjectMetaData meta;
    meta.set_content_type("text/x-test");
    meta.set_user_meta("origin", c.name);
    ASSERT_EQ(c.put(*client, &meta), 0);
    const Json::Value all = records();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["method"].asString(), "PUT");
    // The CRC covers the bytes actually sent, so for the stream case it is over data from offset
    // 1000 on, not the whole buffer.
    EXPECT_EQ(header(all[0], "x-kro-content-crc32"), crc32_text(c.expected));
    EXPECT_EQ(header(all[0], "Content-Type"), "text/x-test");
    EXPECT_EQ(header(all[0], "x-kro-meta-origin"), c.name);
    // The fixture's default options add no Content-MD5; the second client below turns it on.
    EXPECT_FALSE(has_header(all[0], "Content-MD5"));
    // Looks the object up under the key the request recorded, so the check covers where the bytes
    // landed as well as what they were.
    EXPECT_EQ(stored(all[0]["key"].asString()), c.expected);
    // The borrowed record is left as it was.
    EXPECT_EQ(meta.get_content_type(), "text/x-test");
  }

  // Without a record no metadata headers go out; the Content-MD5 option is followed.
  ClientOptions with_md5 = options();
  with_md5.calc_content_md5 = true;
  auto md5_client = make_client(with_md5);
  ASSERT_TRUE(service->clear_requests());
  ASSERT_EQ(md5_client->put_object(kBucket, "plain", path, nullptr), 0);
  const Json::Value all = records();
  ASSERT_EQ(all.size(), 1u);
  // With calc_content_md5 set the header carries the base64 MD5 of the whole file.
  EXPECT_EQ(header(all[0], "Content-MD5"), md5_base64(data));
  // A null record sends no Content-Type at all, not even a default one.
  EXPECT_FALSE(has_header(all[0], "Content-Type"));
}

TEST_F(ClientFileOpsTest, PutFailuresReturnErrnoOrTheSendResult) {
  struct Case {
    const char* name;
    std::function<int(Client&)> put;
    int expected;
    const char* log;
    // Requests the service should have seen: 0 when the failure is local, 1 when the service
    // refused the put.
    size_t sent;
  };
  const std::string missing = dir.file("missing.bin");
  MemoryInputStream memory("abc", 3);
  const std::vector<Case> cases = {
      {"missing file", [&](Client& c) { return c.put_object(kBucket, "k", missing, nullptr); }, ENOENT,
       "open input file", 0},
      {"bad descriptor", [&](Client& c) { return c.put_object(kBucket, "k", -1, nullptr); }, EBADF,
       "open input file fd:-1 failed: 9", 0},
      // A refusal comes back as the send result: the client-side line, not the server-side one.
      {"refused put",
       [&](Client& c) {
         // The service answers the PUT with 400, and the client returns that 400 as the send
         // result instead of mapping it to an SDK code.
         fault(R"({"method": "PUT", "status": 400, "code": "Nope"})");
         // Rewinds so the stream is sent from its start.
         memory.seek(0);
         return c.put_object(kBucket, "k", memory, nullptr);
       },
       400, "upload file failed due to client side error, ret:400", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->reset());
    // Captures WARN and above for this case only; the capture ends with the loop iteration.
    LogCapture log(LOG_WARN);
    EXPECT_EQ(c.put(*client), c.expected);
    EXPECT_EQ(records().size(), c.sent);
    EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    // No case may log the server-response line; a refused put is reported only by the client-side
    // upload line.
    EXPECT_EQ(log.text().find("server response error"), std::string::npos) << log.text();
    EXPECT_FALSE(exists("k"));
  }
}

TEST_F(ClientFileOpsTest, GetIntoAString) {
  const std::string data = pattern(70000, 6);
  ASSERT_TRUE(service->put_raw(kBucket, "g", data));
  // Starts non-empty so the check shows the result replaces the string's contents instead of being
  // appended.
  std::string body = "left over";
  EXPECT_EQ(client->get_object(kBucket, "g", &body), 0);
  EXPECT_EQ(body, data);
  // A missing object returns the HTTP status itself, 404.
  EXPECT_EQ(client->get_object(kBucket, "absent", &body), 404);
  // A null output string is refused as an argument error.
  EXPECT_EQ(client->get_object(kBucket, "g", nullptr), RET_ILLEGAL_ARGUMENT);
}

TEST_F(ClientFileOpsTest, DownloadIntoAStreamFetchesTheRangeAndItsOutputs) {
  const std::string data = pattern(50000, 7);
  ASSERT_TRUE(service->put_raw(kBucket, "d", data));
  struct Case {
    const char* name;
    int64_t start;
    int64_t size;
    int expected;
    const char* range;  // the Range header sent; null: nothing sent
  };
  // For start s and size n the header asks for bytes s through s+n-1, so 100 and 2000 give
  // bytes=100-2099; a negative start or a size below 1 is refused before any request goes out.
  const std::vector<Case> cases = {
      {"one byte", 10, 1, 0, "bytes=10-10"},
      {"middle", 100, 2000, 0, "bytes=100-2099"},
      {"whole", 0, 50000, 0, "bytes=0-49999"},
      // Past the end the service cuts the range; the bytes that exist arrive.
      {"tail past the end", 49000, 5000, 0, "bytes=49000-53999"},
      {"start past the end", 60000, 10, 416, "bytes=60000-60009"},
      {"start -1", -1, 10, RET_ILLEGAL_ARGUMENT, nullptr},
      {"size -1", 0, -1, RET_ILLEGAL_ARGUMENT, nullptr},
      // Would be a suffix or an inverted range: other bytes than asked for.
      {"start -5", -5, 10, RET_ILLEGAL_ARGUMENT, nullptr},
      {"size 0", 5, 0, RET_ILLEGAL_ARGUMENT, nullptr},
  };
  // Raises the threshold to FATAL so the refused and 416 cases do not fill the test output.
  LogCapture quiet(LOG_FATAL);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->clear_requests());
    std::string body;
    StringOutputStream sink(&body);
    ObjectMetaData meta;
    // Sentinels: "x" and -7 survive only if the client leaves its outputs untouched, which the
    // failure branch checks.
    std::string etag = "x";
    std::string content_range = "x";
    int64_t length = -7;
    EXPECT_EQ(client->download_file(kBucket, "d", &sink, c.start, c.size, &meta, &etag, &length, &content_range),
              c.expected);
    const Json::Value all = records();
    if (c.range == nullptr) {
      EXPECT_EQ(all.size(), 0u);
      continue;
    }
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(header(all[0], "Range"), c.range);
    // On a failing status, such as the 416, etag and length keep their sentinel values.
    if (c.expected != 0) {
      EXPECT_EQ(etag, "x");
      EXPECT_EQ(length, -7);
      continue;
    }
    // substr stops at the object's end, so the tail case expects 1000 bytes, 49000 to 49999,
    // though 5000 were asked for.
    const std::string want = data.substr(static_cast<size_t>(c.start), static_cast<size_t>(c.size));
    EXPECT_EQ(body, want);
    // The etag is the MD5 of the whole object, the same for every range.
    EXPECT_EQ(etag, md5_hex(data));
    EXPECT_EQ(length, static_cast<int64_t>(want.size()));
    // For the tail case this is "bytes 49000-49999/50000": the last byte is start plus received
    // length minus one, and the total is the object's size.
    EXPECT_EQ(content_range, "bytes " + std::to_string(c.start) + "-" +
                                 std::to_string(c.start + static_cast<int64_t>(want.size()) - 1) + "/50000");
    EXPECT_EQ(meta.get_content_length(), static_cast<int64_t>(want.size()));
    EXPECT_EQ(meta.get_etag(), md5_hex(data));
  }

  // All outputs null: only the bytes.
  std::string body;
  StringOutputStream sink(&body);
  // The metadata, etag, length and range outputs are all optional; only the sink is needed.
  EXPECT_EQ(client->download_file(kBucket, "d", &sink, 3, 4, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(body, data.substr(3, 4));
  // The cast picks the stream overload; a null stream is refused without a request.
  EXPECT_EQ(client->download_file(kBucket, "d", static_cast<OutputStream*>(nullptr), 0, 4, nullptr, nullptr,
                                  nullptr, nullptr),
            RET_ILLEGAL_ARGUMENT);
}

TEST_F(ClientFileOpsTest, DownloadIntoAFileOrADescriptorLandsAtTheObjectOffsets) {
  const std::string data = pattern(40000, 8);
  ASSERT_TRUE(service->put_raw(kBucket, "f", data));
  // 50000 bytes, longer than the 40000-byte object, so a truncating write would shorten the file
  // and fail the comparison.
  const std::string filler(50000, 'x');

  struct Case {
    const char* name;
    bool use_descriptor;
    int64_t start;
    int64_t size;
  };
  const std::vector<Case> cases = {
      {"path from 0", false, 0, 40000},
      {"path at an offset", false, 12345, 1000},
      {"descriptor at an offset", true, 777, 30000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name) + ".out");
    write_file(path, filler);
    int ret;
    if (c.use_descriptor) {
      // Opened write-only without O_TRUNC, so the prefilled bytes stay unless the client
      // overwrites them.
      const int fd = ::open(path.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ret = client->download_file(kBucket, "f", fd, c.start, c.size, nullptr, nullptr, nullptr, nullptr);
      EXPECT_EQ(::fcntl(fd, F_GETFD), 0) << "descriptor closed";
      ::close(fd);
    } else {
      ret = client->download_file(kBucket, "f", path, c.start, c.size, nullptr, nullptr, nullptr, nullptr);
    }
    ASSERT_EQ(ret, 0);
    // Expected file: the filler with bytes start to start+size-1 replaced by the same bytes of the
    // object, e.g. 12345 to 13344 for the offset case, its length still 50000.
    std::string want = filler;
    want.replace(static_cast<size_t>(c.start), static_cast<size_t>(c.size),
                 data.substr(static_cast<size_t>(c.start), static_cast<size_t>(c.size)));
    // Written in place: nothing outside the range changes, nothing is truncated.
    EXPECT_EQ(read_file(path), want);
  }

  // start -1 still creates the missing file, then refuses.
  const std::string fresh = dir.file("fresh.out");
  // A negative start is refused, yet the file must then exist and be empty, so the output file is
  // opened before the range is checked.
  EXPECT_EQ(client->download_file(kBucket, "f", fresh, -1, 10, nullptr, nullptr, nullptr, nullptr),
            RET_ILLEGAL_ARGUMENT);
  EXPECT_EQ(::access(fresh.c_str(), F_OK), 0);
  EXPECT_EQ(read_file(fresh), "");

  // A file that cannot be opened: its errno, one WARN line, nothing sent.
  ASSERT_TRUE(service->clear_requests());
  LogCapture log(LOG_WARN);
  // The parent directory does not exist, so the open fails and its ENOENT is returned as is.
  EXPECT_EQ(client->download_file(kBucket, "f", dir.file("no/such/dir"), 0, 10, nullptr, nullptr, nullptr, nullptr),
            ENOENT);
  EXPECT_NE(log.text().find("open output file"), std::string::npos) << log.text();
  // Nothing reaches the service when the output file cannot be opened.
  EXPECT_EQ(records().size(), 0u);

  // A missing object: the service's status and the download line.
  const std::string out = dir.file("missing.out");
  // The same capture is still active, so the download line is searched in text that also holds the
  // earlier warning.
  EXPECT_EQ(client->download_file(kBucket, "nope", out, 0, 10, nullptr, nullptr, nullptr, nullptr), 404);
  EXPECT_NE(log.text().find("download file error client code:404, server message:"), std::string::npos)
      << log.text();
}

TEST_F(ClientFileOpsTest, CopyOfOneRequest) {
  const std::string data = pattern(3000, 9);
  ASSERT_TRUE(service->put_raw(kBucket, "src", data));

  // With a record: "replace", its headers, and the storage class left in the caller's record.
  ObjectMetaData meta;
  meta.set_content_type("text/replaced");
  meta.set_user_meta("k", "v");
  // The call writes "COLD" into the caller's record as its storage class, so meta comes back
  // changed.
  ASSERT_EQ(client->copy_object(kBucket, "src", kBucket, "with-meta", "COLD", &meta), 0);
  EXPECT_EQ(meta.get_storage_class(), "COLD");
  Json::Value all = records();
  ASSERT_EQ(all.size(), 1u);
  // A record makes the copy replace the metadata instead of keeping the source's, and its fields
  // go out as headers.
  EXPECT_EQ(header(all[0], "x-kro-metadata-directive"), "replace");
  // The source is named as "/bucket/key".
  EXPECT_EQ(header(all[0], "x-kro-copy-source"), std::string("/") + kBucket + "/src");
  EXPECT_EQ(header(all[0], "x-kro-storage-class"), "COLD");
  EXPECT_EQ(header(all[0], "Content-Type"), "text/replaced");
  EXPECT_EQ(header(all[0], "x-kro-meta-k"), "v");
  EXPECT_EQ(stored("with-meta"), data);

  // Without: no directive, only the storage class.
  ASSERT_TRUE(service->clear_requests());
  // An empty storage class and no record: neither the directive nor the storage-class header is
  // sent.
  ASSERT_EQ(client->copy_object(kBucket, "src", kBucket, "plain", "", nullptr), 0);
  all = records();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_FALSE(has_header(all[0], "x-kro-metadata-directive"));
  EXPECT_FALSE(has_header(all[0], "x-kro-storage-class"));
  EXPECT_EQ(stored("plain"), data);

  struct Failure {
    const char* name;
    const char* fault;
    std::string source;
    int expected;
  };
  // Unlike puts, copy failures come back as SDK codes: a missing source gives RET_NOT_FOUND, a
  // refusal RET_SERVICE_ERROR.
  const std::vector<Failure> failures = {
      {"missing source", nullptr, "absent", RET_NOT_FOUND},
      {"refused", R"({"method": "PUT", "status": 400})", "src", RET_SERVICE_ERROR},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    if (f.fault != nullptr) fault(f.fault);
    LogCapture log(LOG_WARN);
    EXPECT_EQ(client->copy_object(kBucket, f.source, kBucket, "dest", "", nullptr), f.expected);
    // The log line names both ends as /bucket/key joined by "->".
    const std::string line = "copy object(/" + std::string(kBucket) + "/" + f.source + "->/" + kBucket + "/dest) failed";
    EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
    EXPECT_FALSE(exists("dest"));
  }

  // A copy that could not even be sent leaves no error record: still a failure, never 0.
  ObjectMetaData bad;
  // CR LF in a user-meta value makes request building refuse the copy, so nothing is sent.
  bad.set_user_meta("k", "line\r\nbreak");
  ASSERT_TRUE(service->clear_requests());
  LogCapture quiet(LOG_FATAL);
  EXPECT_EQ(client->copy_object(kBucket, "src", kBucket, "dest", "", &bad), RET_ILLEGAL_ARGUMENT);
  EXPECT_EQ(records().size(), 0u);
}

TEST_F(ClientFileOpsTest, PresignedGetUrlFetchesTheObject) {
  const std::string data = pattern(20000, 10);
  // A key with a slash and a space carries the URL's path handling through to a real GET.
  ASSERT_TRUE(service->put_raw(kBucket, "dir/url object", data));
  const std::string url = client->generate_url(kBucket, "dir/url object", 600);
  ASSERT_FALSE(url.empty());
  // The signature rides in the query, so the plain libcurl GET needs no headers of its own.
  EXPECT_NE(url.find("authorization="), std::string::npos) << url;
  std::string body;
  EXPECT_EQ(fetch(url, &body), 200) << url;
  EXPECT_EQ(body, data);
  const Json::Value all = records();
  ASSERT_EQ(all.size(), 1u);
  // The service records how the request was authenticated, here as presigned.
  EXPECT_EQ(all[0]["auth"].asString(), "presigned");

  // The name keeps its slashes; only the check trims them.
  const std::string slashed = client->generate_url(kBucket, "/a/", 600);
  EXPECT_FALSE(slashed.empty());
  // "/a/?" shows both slashes stay in the path and the query begins right after them.
  EXPECT_NE(slashed.find("/a/?"), std::string::npos) << slashed;

  struct Refusal {
    const char* bucket;
    const char* name;
  };
  // Refused: an empty bucket, an empty name, a name of only slashes, and "/v1/"; each yields an
  // empty string and logs both inputs as given.
  for (const Refusal& r : std::vector<Refusal>{{"", "k"}, {kBucket, ""}, {kBucket, "///"}, {kBucket, "/v1/"}}) {
    SCOPED_TRACE(std::string(r.bucket) + " " + r.name);
    LogCapture log(LOG_WARN);
    EXPECT_EQ(client->generate_url(r.bucket, r.name, 600), "");
    EXPECT_NE(log.text().find(std::string("Invalid bucket(") + r.bucket + ") or object(" + r.name + ")"),
              std::string::npos)
        << log.text();
  }
}

}  // namespace
}  // namespace vek_test
