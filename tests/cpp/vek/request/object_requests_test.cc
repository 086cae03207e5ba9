// Head, get, delete and rename: what each request puts on the wire and what each response reads back.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "krosdk/http/http_request.h"
#include "krosdk/util/return_code.h"
#include "krosdk/util/string_output_stream.h"
#include "krosdk/vek/request/delete_object_request.h"
#include "krosdk/vek/request/delete_object_response.h"
#include "krosdk/vek/request/get_object_request.h"
#include "krosdk/vek/request/get_object_response.h"
#include "krosdk/vek/request/head_object_request.h"
#include "krosdk/vek/request/head_object_response.h"
#include "krosdk/vek/request/rename_object_request.h"
#include "krosdk/vek/request/rename_object_response.h"
#include "wire_test_util.h"

using namespace halvo::vek::cppsdk;
using vek_test::Headers;

namespace {

typedef std::map<std::string, std::string> Query;

struct FillCase {
  const char* name;
  std::function<std::unique_ptr<KroRequest>()> make;
  HttpMethod method;
  Query query;
  std::vector<std::string> headers;
};

TEST(ObjectRequestsTest, FillsMethodQueryAndHeaders) {
  const std::vector<FillCase> cases = {
      {"head plain", [] { return std::unique_ptr<KroRequest>(new HeadObjectRequest("b", "k")); }, HTTP_HEAD, {}, {}},
      {"head version and prefix",
       [] {
         auto* r = new HeadObjectRequest("b", "k");
         r->version_id = "v1";
         r->head_prefix = true;
         return std::unique_ptr<KroRequest>(r);
       },
       HTTP_HEAD, {{"versionId", "v1"}}, {"x-kro-head-prefix:true"}},
      {"get whole", [] { return std::unique_ptr<KroRequest>(new GetObjectRequest("b", "k")); }, HTTP_GET, {}, {}},
      {"get closed range",
       [] {
         auto* r = new GetObjectRequest("b", "k");
         r->range_start = 100;
         r->range_end = 199;
         return std::unique_ptr<KroRequest>(r);
       },
       HTTP_GET, {}, {"Range:bytes=100-199"}},
      {"get open range",
       [] {
         auto* r = new GetObjectRequest("b", "k");
         r->range_start = 100;
         return std::unique_ptr<KroRequest>(r);
       },
       HTTP_GET, {}, {"Range:bytes=100-"}},
      {"get suffix and limit and version",
       [] {
         auto* r = new GetObjectRequest("b", "k");
         r->range_end = 500;
         r->traffic_limit = 1024;
         r->version_id = "v2";
         return std::unique_ptr<KroRequest>(r);
       },
       HTTP_GET, {{"versionId", "v2"}}, {"Range:bytes=-500", "x-kro-traffic-limit:1024"}},
      {"get start beyond end goes out unchanged",
       [] {
         auto* r = new GetObjectRequest("b", "k");
         r->range_start = 9;
         r->range_end = 3;
         return std::unique_ptr<KroRequest>(r);
       },
       HTTP_GET, {}, {"Range:bytes=9-3"}},
      {"delete plain", [] { return std::unique_ptr<KroRequest>(new DeleteObjectRequest("b", "k")); }, HTTP_DELETE, {},
       {}},
      {"delete recursive with token",
       [] {
         auto* r = new DeleteObjectRequest("b", "k");
         r->recursive = true;
         r->delete_token = "a/b c";
         r->version_id = "v3";
         return std::unique_ptr<KroRequest>(r);
       },
       HTTP_DELETE, {{"versionId", "v3"}}, {"x-kro-delete-recursive:true", "x-kro-delete-token:a%2Fb%20c"}},
      {"rename",
       [] { return std::unique_ptr<KroRequest>(new RenameObjectRequest("b", "new", "a/b c")); }, HTTP_POST, {},
       {"x-kro-rename-key:a/b%20c"}},
      {"rename empty source",
       [] { return std::unique_ptr<KroRequest>(new RenameObjectRequest("b", "new", "")); }, HTTP_POST, {},
       {"x-kro-rename-key;"}},
  };
  for (const FillCase& c : cases) {
    std::unique_ptr<KroRequest> request = c.make();
    HttpRequest http;
    EXPECT_EQ(request->fill_request(http, false), 0) << c.name;
    EXPECT_EQ(http.method, c.method) << c.name;
    EXPECT_EQ(http.query, c.query) << c.name;
    EXPECT_EQ(vek_test::header_lines(http), c.headers) << c.name;
    EXPECT_EQ(http.body, nullptr) << c.name;
  }
}

TEST(ObjectRequestsTest, BuildSendsToTheObjectPathWithTheRequestIdAfterTheOwnHeaders) {
  RenameObjectRequest request("bkt", "dir/new", "old");
  request.request_id = "id-1";
  HttpRequest path_style;
  ASSERT_EQ(request.build(path_style, false), 0);
  EXPECT_EQ(path_style.path, "/bkt/dir/new");
  EXPECT_EQ(vek_test::header_lines(path_style),
            (std::vector<std::string>{"x-kro-rename-key:old", "x-kro-request-id:id-1"}));
  HttpRequest virtual_host;
  ASSERT_EQ(request.build(virtual_host, true), 0);
  EXPECT_EQ(virtual_host.path, "/dir/new");
}

TEST(ObjectResponsesTest, HeadReadsTheMetadataHeaders) {
  HeadObjectResponse response;
  vek_test::feed(response, 200,
                 {{"Content-Length", "1234"},
                  {"ETag", "\"abc\""},
                  {"Last-Modified", "Tue, 02 Jan 2024 03:04:05 GMT"},
                  {"x-kro-meta-Owner", "me"},
                  {"X-Kro-Meta-Team", "t"}},
                 "");
  EXPECT_FALSE(response.is_fail());
  EXPECT_EQ(response.status, 0);
  EXPECT_EQ(response.meta.content_length, 1234);
  EXPECT_EQ(response.meta.get_etag(), "abc");
  EXPECT_EQ(response.meta.last_modified, 1704164645);
  // Header names arrive lower-cased, so the user's names do too.
  EXPECT_EQ(response.meta.user_meta, (std::map<std::string, std::string>{{"owner", "me"}, {"team", "t"}}));

  HeadObjectResponse missing;
  vek_test::feed(missing, 404, {{"ETag", "\"x\""}}, "");
  EXPECT_TRUE(missing.is_fail());
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.meta.has_etag());
}

// A head answer is the object's size or nothing: a 200 without a usable Content-Length (as a
// connection cut inside the headers leaves it) fails as a server error, which the retry rule repeats.
TEST(ObjectResponsesTest, HeadWithoutAUsableLengthFails) {
  struct Case {
    const char* name;
    Headers headers;
    int64_t length;  // -1: the answer fails
  };
  const std::vector<Case> cases = {
      {"length", {{"Content-Length", "1234"}}, 1234},
      {"empty object", {{"Content-Length", "0"}}, 0},
      {"past 4 GiB", {{"Content-Length", "5000000000"}}, 5000000000},
      {"no length", {{"ETag", "\"e\""}}, -1},
      {"empty length", {{"Content-Length", ""}}, -1},
      {"length with letters", {{"Content-Length", "12ab"}}, -1},
      {"negative length", {{"Content-Length", "-1"}}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vek_test::LogCapture log(LOG_ERROR);
    HeadObjectResponse response;
    vek_test::feed(response, 200, c.headers, "");
    EXPECT_EQ(response.is_fail(), c.length < 0);
    if (c.length < 0) {
      EXPECT_EQ(response.status, RET_SERVICE_ERROR);
      EXPECT_EQ(response.error().code, "InvalidContent");
      EXPECT_NE(response.error().detail.find("Content-Length"), std::string::npos);
      EXPECT_NE(log.text().find("./vek/request/head_object_response:"), std::string::npos);
    } else {
      EXPECT_EQ(response.meta.get_content_length(), c.length);
      EXPECT_EQ(log.text(), "");
    }
  }
}

TEST(ObjectResponsesTest, GetWritesTheBodyAndReadsTheHeaders) {
  std::string target = "0123456789";
  GetObjectResponse response(&target);
  vek_test::feed(response, 200, {{"ETag", "\"e\""}, {"x-kro-tagging-count", "3"}, {"Content-Length", "3"}}, "abc");
  EXPECT_FALSE(response.is_fail());
  // Written over the caller's text from its first byte; the old tail stays.
  EXPECT_EQ(target, "abc3456789");
  EXPECT_EQ(response.tagging_count, 3);
  EXPECT_EQ(response.meta.get_etag(), "e");
  EXPECT_EQ(response.meta.content_length, 3);

  std::string quiet;
  GetObjectResponse no_count(&quiet);
  vek_test::feed(no_count, 200, {{"x-kro-tagging-count", ""}}, "z");
  EXPECT_EQ(no_count.tagging_count, 0);

  std::string error_target;
  GetObjectResponse failed(&error_target);
  vek_test::feed(failed, 404, {{"ETag", "\"e\""}, {"x-kro-tagging-count", "3"}},
                 "{\"code\":\"NoSuchKey\",\"message\":\"gone\"}");
  EXPECT_TRUE(failed.is_fail());
  EXPECT_EQ(failed.error().code, "NoSuchKey");
  EXPECT_EQ(error_target, "");
  EXPECT_EQ(failed.tagging_count, 0);
  EXPECT_FALSE(failed.meta.has_etag());
}

TEST(ObjectResponsesTest, GetIntoACallersStreamLeavesItAlone) {
  std::string text;
  StringOutputStream sink(&text);
  {
    GetObjectResponse response(&sink, false);
    vek_test::feed(response, 200, {}, "hello");
    EXPECT_EQ(response.tagging_count, 0);
  }
  EXPECT_EQ(text, "hello");
  EXPECT_EQ(sink.tell(), 5);
  // An owned stream goes with the response (a leak otherwise, under the sanitizer build).
  std::string owned_text;
  GetObjectResponse owner(new StringOutputStream(&owned_text), true);
  vek_test::feed(owner, 200, {}, "x");
  EXPECT_EQ(owned_text, "x");
}

struct RangeCase {
  const char* name;
  int64_t start;
  int64_t end;
  int status;
  Headers headers;
  std::string body;
  bool fails;
};

// An answer is taken only for the range asked: it starts at the first byte asked and carries every
// byte up to the last one asked or the object's end, whichever comes first, and its length can be told.
TEST(ObjectResponsesTest, RangedGetAnswerMustBeTheRangeAsked) {
  const std::string hundred(100, 'r');
  const std::string thousand(1000, 'w');
  const std::vector<RangeCase> cases = {
      {"exact closed range", 100, 199, 206, {{"Content-Range", "bytes 100-199/1000"}}, hundred, false},
      {"short answer at the end", 900, 1099, 206, {{"Content-Range", "bytes 900-999/1000"}}, hundred, false},
      {"whole object for a closed range", 100, 199, 200, {}, thousand, true},
      {"whole object announced but cut", 0, 99, 200, {{"Content-Length", "1000"}}, hundred, true},
      {"open range answered as a range", 900, -1, 206, {{"Content-Range", "bytes 900-999/1000"}}, hundred, false},
      {"open range from 0 answered whole", 0, -1, 200, {{"Content-Length", "1000"}}, thousand, false},
      {"open range answered whole", 900, -1, 200, {}, thousand, true},
      {"open range widened", 900, -1, 206, {{"Content-Range", "bytes 0-999/1000"}}, thousand, true},
      {"open range of unknown length", 900, -1, 206, {{"Content-Range", "bytes 900-1899/*"}}, thousand, false},
      {"suffix within", -1, 100, 206, {{"Content-Range", "bytes 900-999/1000"}}, hundred, false},
      {"suffix answered whole", -1, 100, 200, {}, thousand, true},
      {"no range asked", -1, -1, 200, {{"Content-Length", "1000"}}, thousand, false},
      // Bytes of another range, or of the range cut short, are not the range.
      {"another range", 10, 20, 206, {{"Content-Range", "bytes 0-10/1000"}}, std::string(11, 'a'), true},
      {"ends before the range while the object goes on", 0, 99, 206, {{"Content-Range", "bytes 0-4/1000"}},
       "abcde", true},
      {"open range ends before the object does", 900, -1, 206, {{"Content-Range", "bytes 900-949/1000"}},
       std::string(50, 'a'), true},
      {"range past the object's own end", 0, 99, 206, {{"Content-Range", "bytes 0-99/50"}}, hundred, true},
      {"body shorter than its Content-Range", 0, 99, 206, {{"Content-Range", "bytes 0-99/1000"}},
       std::string(60, 'a'), true},
      {"unreadable Content-Range", 0, 99, 206, {{"Content-Range", "bytes 0-99"}}, hundred, true},
      {"whole small object for a range at an offset", 2, 100, 200, {{"Content-Length", "10"}}, "0123456789", true},
      {"206 without Content-Range at an offset", 2, 100, 206, {{"Content-Length", "10"}}, "0123456789", true},
      // Without Content-Length or chunked framing a cut answer cannot be told from a whole one.
      {"whole object of unknown length", 0, 99, 200, {}, hundred, true},
      {"nothing but a status", 0, 99, 200, {{"ETag", "\"e\""}}, "", true},
      {"no range asked, unknown length", -1, -1, 200, {}, thousand, true},
      {"whole object, chunked", 0, 99, 200, {{"Transfer-Encoding", "chunked"}}, hundred, false},
      {"range asked, answered empty and whole", 0, 99, 200, {{"Content-Length", "0"}}, "", false},
      // A suffix is the object's last bytes, and a 206 shows which bytes it holds.
      {"suffix of the object's start", -1, 10, 206, {{"Content-Range", "bytes 0-9/1000"}}, std::string(10, 'a'),
       true},
      {"suffix from the object's middle", -1, 10, 206, {{"Content-Range", "bytes 500-509/1000"}},
       std::string(10, 'a'), true},
      {"suffix longer than the object", -1, 100, 206, {{"Content-Range", "bytes 0-9/10"}}, "0123456789", false},
      {"suffix, object length unknown", -1, 10, 206, {{"Content-Range", "bytes 990-999/*"}}, std::string(10, 'a'),
       false},
      {"206 without Content-Range from 0", 0, 99, 206, {{"Content-Length", "50"}}, std::string(50, 'a'), true},
      {"206 without Content-Range, no range asked", -1, -1, 206, {{"Content-Length", "10"}}, "0123456789", true},
      // With no range asked, a Content-Range must name the whole object.
      {"no range asked, answered in part", -1, -1, 206, {{"Content-Range", "bytes 0-9/1000"}}, "0123456789", true},
      {"no range asked, answered from the middle", -1, -1, 206, {{"Content-Range", "bytes 10-19/20"}},
       "0123456789", true},
      {"no range asked, whole object as a range", -1, -1, 206, {{"Content-Range", "bytes 0-9/10"}}, "0123456789",
       false},
      // Bounds at the top of the byte counts: a span of 2^63 bytes has no int64_t length.
      {"open range claimed up to the last byte count", 0, -1, 206,
       {{"Content-Range", "bytes 0-9223372036854775807/*"}}, hundred, true},
      {"largest closed range answered as a range", 0, INT64_MAX, 206, {{"Content-Range", "bytes 0-999/1000"}},
       thousand, false},
      {"largest closed range answered whole", 0, INT64_MAX, 200, {{"Content-Length", "1000"}}, thousand, false},
      {"largest closed range, unknown length", 0, INT64_MAX, 206, {{"Content-Range", "bytes 0-999/*"}}, thousand,
       false},
  };
  for (const RangeCase& c : cases) {
    vek_test::LogCapture log(LOG_ERROR);
    std::string target;
    GetObjectResponse response(&target);
    GetObjectRequest request("b", "k");
    request.range_start = c.start;
    request.range_end = c.end;
    response.expect_range_of(request);
    vek_test::feed(response, c.status, c.headers, c.body);
    EXPECT_EQ(response.is_fail(), c.fails) << c.name;
    if (c.fails) {
      EXPECT_EQ(response.status, RET_SERVICE_ERROR) << c.name;
      EXPECT_EQ(response.error().code, "InvalidContent") << c.name;
      EXPECT_NE(response.error().detail, "") << c.name;
      EXPECT_NE(log.text().find("./vek/request/get_object_response:"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(response.status, 0) << c.name;
      EXPECT_EQ(log.text(), "") << c.name;
    }
  }
}

// HTTP/2 frames the body: an answer without Content-Length still shows where it ends.
TEST(ObjectResponsesTest, FramedAnswerNeedsNoLength) {
  for (const char* version : {"HTTP/2", "HTTP/1.1"}) {
    SCOPED_TRACE(version);
    vek_test::LogCapture log(LOG_ERROR);
    std::string target;
    GetObjectResponse response(&target);
    response.set_expected_range(0, 99);
    HttpResponse& raw = response.raw_response;
    raw.on_header_line(std::string(version) + " 200 ");  // as libcurl hands an HTTP/2 status over
    raw.write_body("abc", 3);
    response.handle_response(raw);
    EXPECT_EQ(response.is_fail(), std::string(version) == "HTTP/1.1");
  }
}

TEST(ObjectResponsesTest, RangedGetCountsOnlyThisAttemptsBytes) {
  // A caller's stream that already stood at 50 when the response was made, then a retried answer.
  std::string text(50, '-');
  StringOutputStream sink(&text);
  ASSERT_EQ(sink.seek(50), 50);
  GetObjectResponse response(&sink, false);
  response.set_expected_range(0, 9);
  vek_test::feed(response, 500, {}, "");
  vek_test::feed_again(response, 206, {{"Content-Range", "bytes 0-9/10"}}, "0123456789");
  EXPECT_FALSE(response.is_fail());
  EXPECT_EQ(text.substr(50), "0123456789");
}

struct DeleteCase {
  const char* name;
  std::string body;
  Headers headers;
  bool fails;
  std::string code;
  std::string token;
  bool truncated;
  int32_t number;
  std::string version;
};

TEST(ObjectResponsesTest, DeleteReadsItsJsonAndVersion) {
  const std::vector<DeleteCase> cases = {
      {"full", "{\"nextDeleteToken\":\"t/1\",\"isTruncated\":true,\"deleteNumber\":7}", {{"x-kro-version-id", "v9"}},
       false, "", "t/1", true, 7, "v9"},
      {"missing members", "{}", {}, false, "", "", false, 0, ""},
      {"empty body ignores the version header", "", {{"x-kro-version-id", "v9"}}, false, "", "", false, -1, ""},
      {"not json", "nope", {}, true, "MalformedJson", "", false, -1, ""},
      {"wrong kind", "{\"isTruncated\":\"yes\"}", {}, true, "InvalidContent", "", false, -1, ""},
      {"number as token", "{\"nextDeleteToken\":12}", {}, false, "", "12", false, 0, ""},
  };
  for (const DeleteCase& c : cases) {
    vek_test::LogCapture log(LOG_FATAL);
    DeleteObjectResponse response;
    vek_test::feed(response, 200, c.headers, c.body);
    EXPECT_EQ(response.is_fail(), c.fails) << c.name;
    EXPECT_EQ(response.error().code, c.code) << c.name;
    EXPECT_EQ(response.status, c.fails ? RET_SERVICE_ERROR : 0) << c.name;
    if (c.fails) continue;
    EXPECT_EQ(response.next_delete_token, c.token) << c.name;
    EXPECT_EQ(response.is_truncated, c.truncated) << c.name;
    EXPECT_EQ(response.delete_number, c.number) << c.name;
    EXPECT_EQ(response.version_id, c.version) << c.name;
  }
}

TEST(ObjectResponsesTest, RenameKeepsOnlyTheCommonFields) {
  RenameObjectResponse response;
  vek_test::feed(response, 200, {{"x-kro-request-id", "r1"}}, "ignored");
  EXPECT_FALSE(response.is_fail());
  EXPECT_EQ(response.request_id, "r1");

  RenameObjectResponse refused;
  vek_test::feed(refused, 409, {}, "{\"code\":\"Conflict\",\"message\":\"exists\",\"requestId\":\"r2\"}");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.error().code, "Conflict");
  EXPECT_EQ(refused.error().message, "exists");
}

}  // namespace
