#include "krosdk/vek/model/upload_request.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "../request/wire_test_util.h"
#include "krosdk/http/http_request.h"
#include "krosdk/util/borrowed_input_stream.h"
#include "krosdk/util/memory_input_stream.h"
#include "krosdk/util/return_code.h"

using namespace halvo::vek::cppsdk;

namespace {

struct ChecksumCase {
  const char* name;
  std::string body;
  std::function<void(UploadRequest&)> configure;
  std::vector<std::string> expected;
};

TEST(UploadRequestTest, ChecksumHeadersFollowTheSettings) {
  const std::string digits = "123456789";
  const std::vector<ChecksumCase> cases = {
      {"defaults", digits, [](UploadRequest&) {}, {"x-kro-content-crc32:3421780262"}},
      {"crc32c too", digits, [](UploadRequest& r) { r.calc_crc32c = true; },
       {"x-kro-content-crc32:3421780262", "x-kro-content-crc32c:3808858755"}},
      {"md5 first", digits, [](UploadRequest& r) { r.calc_md5 = true; },
       {"Content-MD5:JfnnlDI7RTiF9RgfG2JNCw==", "x-kro-content-crc32:3421780262"}},
      {"empty body", "", [](UploadRequest& r) { r.calc_md5 = true; },
       {"Content-MD5:1B2M2Y8AsgTpgAmY7PhCfg==", "x-kro-content-crc32:0"}},
      {"no crc32", digits, [](UploadRequest& r) { r.calc_crc32 = false; }, {}},
      {"given values", digits,
       [](UploadRequest& r) {
         r.content_crc32 = "11";
         r.content_crc32c = "22";
         r.calc_crc32 = false;
       },
       {"x-kro-content-crc32:11", "x-kro-content-crc32c:22"}},
      {"traffic limit", digits, [](UploadRequest& r) { r.traffic_limit = 1024; },
       {"x-kro-content-crc32:3421780262", "x-kro-traffic-limit:1024"}},
      {"negative traffic limit", digits, [](UploadRequest& r) { r.traffic_limit = -1; },
       {"x-kro-content-crc32:3421780262", "x-kro-traffic-limit:-1"}},
  };
  for (const ChecksumCase& c : cases) {
    MemoryInputStream body(c.body.data(), static_cast<int64_t>(c.body.size()));
    UploadRequest request;
    request.set_stream(&body, false);
    c.configure(request);
    HttpRequest http;
    ASSERT_EQ(request.fill_request(http), 0) << c.name;
    EXPECT_EQ(vek_test::header_lines(http), c.expected) << c.name;
    EXPECT_EQ(http.body, &body) << c.name;
    EXPECT_EQ(body.tell(), 0) << c.name;
    EXPECT_EQ(vek_test::body_text(http), c.body) << c.name;
    EXPECT_EQ(http.content_length, static_cast<int64_t>(c.body.size())) << c.name;
  }
}

TEST(UploadRequestTest, GivenChecksumsAreSentWithoutReadingTheBody) {
  vek_test::FailingInputStream body(true, true);
  UploadRequest request;
  request.set_stream(&body, false);
  request.calc_crc32c = true;
  request.content_crc32 = "1";
  request.content_crc32c = "2";
  HttpRequest http;
  EXPECT_EQ(request.fill_request(http), 0);
  EXPECT_EQ(body.reads, 0);
}

TEST(UploadRequestTest, ChecksumsCoverTheBytesAfterTheStreamPosition) {
  std::string data(300, 'a');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  MemoryInputStream body(data.data(), static_cast<int64_t>(data.size()));
  ASSERT_EQ(body.seek(100), 100);

  const std::string tail = data.substr(100);
  MemoryInputStream tail_only(tail.data(), static_cast<int64_t>(tail.size()));
  UploadRequest reference;
  reference.set_stream(&tail_only, false);
  std::string expected_crc;
  ASSERT_EQ(reference.calculate_crc(expected_crc, UploadRequest::CRC_MODE_CRC32), 0);

  UploadRequest request;
  request.set_stream(&body, false);
  HttpRequest http;
  ASSERT_EQ(request.fill_request(http), 0);
  EXPECT_EQ(vek_test::header_lines(http), std::vector<std::string>{"x-kro-content-crc32:" + expected_crc});
  EXPECT_EQ(body.tell(), 100);
  // What is announced is what is left to send.
  EXPECT_EQ(http.content_length, 200);
  EXPECT_EQ(vek_test::body_text(http), tail);
}

TEST(UploadRequestTest, DigestsOfABodyLongerThanOneBuffer) {
  std::string data(65536 * 2 + 7, 'x');
  MemoryInputStream body(data.data(), static_cast<int64_t>(data.size()));
  UploadRequest request;
  request.set_stream(&body, false);
  std::string sha;
  std::string crc;
  ASSERT_EQ(request.calculate_sha256(sha), 0);
  ASSERT_EQ(request.calculate_crc(crc, UploadRequest::CRC_MODE_CRC32), 0);
  EXPECT_EQ(sha.size(), 64u);
  EXPECT_EQ(body.tell(), 0);

  const std::string digits = "123456789";
  MemoryInputStream small(digits.data(), 9);
  request.set_stream(&small, false);
  ASSERT_EQ(request.calculate_sha256(sha), 0);
  EXPECT_EQ(sha, "15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225");
}

// Reads through another stream, so its checksums take the read-and-rewind path.
class PassThroughStream : public InputStream {
 public:
  explicit PassThroughStream(InputStream* inner) : inner(inner) {}
  int64_t seek(int64_t position) override { return inner->seek(position); }
  int64_t tell() override { return inner->tell(); }
  int64_t read(char* buffer, int64_t count) override { return inner->read(buffer, count); }
  int64_t get_size() override { return inner->get_size(); }
  InputStream* inner;
};

// A memory stream whose reads give other bytes than its memory: it must be read, not looked at.
class UpperCaseStream : public MemoryInputStream {
 public:
  using MemoryInputStream::MemoryInputStream;
  int64_t read(char* buffer, int64_t count) override {
    const int64_t n = MemoryInputStream::read(buffer, count);
    for (int64_t i = 0; i < n; ++i) buffer[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(buffer[i])));
    return n;
  }
};

std::vector<std::string> all_digests(InputStream* stream) {
  UploadRequest request;
  request.set_stream(stream, false);
  std::string md5, crc32, crc32c, sha;
  EXPECT_EQ(request.calculate_md5(md5), 0);
  EXPECT_EQ(request.calculate_crc(crc32, UploadRequest::CRC_MODE_CRC32), 0);
  EXPECT_EQ(request.calculate_crc(crc32c, UploadRequest::CRC_MODE_CRC32C), 0);
  EXPECT_EQ(request.calculate_sha256(sha), 0);
  return {md5, crc32, crc32c, sha};
}

// Streams over memory are checksummed in place: the same digests as reading them, from their position,
// which stays where it was.
TEST(UploadRequestTest, MemoryBodiesAreDigestedInPlace) {
  std::string data(65536 * 3 + 11, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7) % 26);
  for (int64_t position : {int64_t{0}, int64_t{5}, static_cast<int64_t>(data.size())}) {
    SCOPED_TRACE(position);
    MemoryInputStream reference(data.data(), static_cast<int64_t>(data.size()));
    PassThroughStream read_through(&reference);
    ASSERT_EQ(reference.seek(position), position);
    const std::vector<std::string> want = all_digests(&read_through);

    MemoryInputStream copied(data.data(), static_cast<int64_t>(data.size()));
    BorrowedInputStream borrowed(data.data(), static_cast<int64_t>(data.size()));
    for (InputStream* stream : {static_cast<InputStream*>(&copied), static_cast<InputStream*>(&borrowed)}) {
      ASSERT_EQ(stream->seek(position), position);
      EXPECT_EQ(all_digests(stream), want);
      EXPECT_EQ(stream->tell(), position);
    }
  }
  const std::string lower = "abc";
  UpperCaseStream upper(lower.data(), 3);
  MemoryInputStream expected("ABC", 3);
  EXPECT_EQ(all_digests(&upper), all_digests(&expected));
}

TEST(UploadRequestTest, NullStreamSendsEnabledChecksumsEmpty) {
  UploadRequest request;
  request.calc_md5 = true;
  request.calc_crc32c = true;
  HttpRequest http;
  ASSERT_EQ(request.fill_request(http), 0);
  EXPECT_EQ(vek_test::header_lines(http),
            (std::vector<std::string>{"Content-MD5;", "x-kro-content-crc32;", "x-kro-content-crc32c;"}));
  EXPECT_EQ(http.body, nullptr);
  std::string untouched = "keep";
  EXPECT_EQ(request.calculate_crc(untouched, UploadRequest::CRC_MODE_CRC32), 0);
  EXPECT_EQ(untouched, "keep");
}

struct FailureCase {
  const char* name;
  bool fail_read;
  bool fail_seek;
  std::function<void(UploadRequest&)> configure;
  std::vector<std::string> log_texts;
  size_t headers_left;
};

TEST(UploadRequestTest, UnreadableBodyStopsTheFill) {
  const std::vector<FailureCase> cases = {
      {"crc32 read", true, false, [](UploadRequest&) {},
       {"./vek/model/upload_request:", "read from stream failed: (5)disk gone", "upload request calculate_crc32 fail"},
       0},
      {"crc32 seek", false, true, [](UploadRequest&) {},
       {"seek stream to 0 failed: (5)disk gone", "upload request calculate_crc32 fail"}, 0},
      {"md5 read", true, false, [](UploadRequest& r) { r.calc_md5 = true; },
       {"read from stream failed", "upload request calculate_md5 fail"}, 0},
      {"crc32c after a given crc32", true, false,
       [](UploadRequest& r) {
         r.content_crc32 = "1";
         r.calc_crc32c = true;
       },
       {"read from stream failed", "upload request calculate_crc32c fail"}, 1},
  };
  for (const FailureCase& c : cases) {
    vek_test::LogCapture log(LOG_ERROR);
    vek_test::FailingInputStream body(c.fail_read, c.fail_seek);
    UploadRequest request;
    request.set_stream(&body, false);
    c.configure(request);
    HttpRequest http;
    EXPECT_EQ(request.fill_request(http), RET_CLIENT_ERROR) << c.name;
    EXPECT_EQ(http.body, nullptr) << c.name;
    EXPECT_EQ(vek_test::header_lines(http).size(), c.headers_left) << c.name;
    const std::string text = log.text();
    for (const std::string& expected : c.log_texts) EXPECT_NE(text.find(expected), std::string::npos) << c.name << ": " << text;
  }
  // The codes do not depend on the level.
  vek_test::LogCapture quiet(LOG_FATAL);
  vek_test::FailingInputStream body(true, false);
  UploadRequest request;
  request.set_stream(&body, false);
  HttpRequest http;
  EXPECT_EQ(request.fill_request(http), RET_CLIENT_ERROR);
  EXPECT_EQ(quiet.text(), "");
}

int count_progress(int64_t, int64_t, int64_t, void*) { return 0; }

TEST(UploadRequestTest, ProgressCallbackIsHandedOnOnlyWhenSet) {
  int marker = 0;
  UploadRequest request;
  HttpRequest untouched;
  untouched.user_data = &marker;
  ASSERT_EQ(request.fill_request(untouched), 0);
  EXPECT_EQ(untouched.progress_callback, nullptr);
  EXPECT_EQ(untouched.user_data, &marker);

  request.progress_callback = count_progress;
  request.progress_user_data = &request;
  HttpRequest http;
  ASSERT_EQ(request.fill_request(http), 0);
  EXPECT_EQ(http.progress_callback, &count_progress);
  EXPECT_EQ(http.user_data, &request);
}

TEST(UploadRequestTest, OwnedStreamsAreDeletedBorrowedOnesKept) {
  // Ownership mistakes show up as leaks or invalid frees under the sanitizer build.
  const std::string data = "abc";
  MemoryInputStream borrowed(data.data(), 3);
  {
    UploadRequest request;
    request.set_stream(new MemoryInputStream(data.data(), 3), true);
    request.set_stream(new MemoryInputStream(data.data(), 3), true);  // deletes the first
    request.set_stream(&borrowed, false);                              // deletes the second
    EXPECT_FALSE(request.owns_stream);
    request.set_stream(new MemoryInputStream(data.data(), 3), true);  // kept, deleted at the end
  }
  EXPECT_EQ(borrowed.get_size(), 3);
}

}  // namespace
