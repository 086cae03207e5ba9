// Whole-object and part copies: the copy-source headers and the error carried in a 200 answer.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "krosdk/http/http_request.h"
#include "krosdk/util/return_code.h"
#include "krosdk/vek/request/copy_object_request.h"
#include "krosdk/vek/request/copy_object_response.h"
#include "krosdk/vek/request/copy_part_request.h"
#include "krosdk/vek/request/copy_part_response.h"
#include "wire_test_util.h"

using namespace halvo::vek::cppsdk;

namespace {

typedef std::map<std::string, std::string> Query;

struct SourceCase {
  const char* name;
  std::function<void(CopyRequest&)> configure;
  std::vector<std::string> expected;
};

TEST(CopyRequestTest, SourceHeaderAndConditions) {
  const std::vector<SourceCase> cases = {
      {"plain",
       [](CopyRequest& r) {
         r.source_bucket = "b";
         r.source_key = "dir/a b";
       },
       {"x-kro-copy-source:/b/dir/a%20b"}},
      {"with version",
       [](CopyRequest& r) {
         r.source_bucket = "b";
         r.source_key = "dir/a b";
         r.source_version_id = "42";
       },
       {"x-kro-copy-source:/b/dir/a%20b%3FversionId%3D42"}},
      {"every condition",
       [](CopyRequest& r) {
         r.source_bucket = "b";
         r.source_key = "k";
         r.if_match = "m";
         r.if_none_match = "n";
         r.if_unmodified_since = "u";
         r.if_modified_since = "s";
         r.traffic_limit = 77;
       },
       {"x-kro-copy-source:/b/k", "x-kro-copy-source-if-match:m", "x-kro-copy-source-if-none-match:n",
        "x-kro-copy-source-if-unmodified-since:u", "x-kro-copy-source-if-modified-since:s",
        "x-kro-traffic-limit:77"}},
      {"empty source", [](CopyRequest&) {}, {"x-kro-copy-source://"}},
  };
  for (const SourceCase& c : cases) {
    CopyRequest source;
    c.configure(source);
    HttpRequest http;
    EXPECT_EQ(source.fill_copy_source(http), 0) << c.name;
    EXPECT_EQ(vek_test::header_lines(http), c.expected) << c.name;
  }
}

TEST(CopyRequestTest, CopyObjectHeaderOrder) {
  ObjectMetaData meta;
  meta.set_content_type("text/plain");
  meta.set_storage_class("COLD");
  meta.user_meta["k"] = "v";
  CopyObjectRequest request("dst", "to");
  request.source_bucket = "src";
  request.source_key = "from";
  request.if_match = "e";
  request.metadata_directive = "replace";
  request.meta = &meta;
  HttpRequest http;
  ASSERT_EQ(request.fill_request(http, false), 0);
  EXPECT_EQ(http.method, HTTP_PUT);
  EXPECT_TRUE(http.query.empty());
  EXPECT_EQ(vek_test::header_lines(http), (std::vector<std::string>{
                                              "x-kro-metadata-directive:replace",
                                              "x-kro-copy-source:/src/from",
                                              "x-kro-copy-source-if-match:e",
                                              "Content-Type:text/plain",
                                              "x-kro-storage-class:COLD",
                                              "x-kro-meta-k:v",
                                          }));
  EXPECT_EQ(http.body, nullptr);

  CopyObjectRequest bare("dst", "to");
  bare.source_bucket = "src";
  bare.source_key = "from";
  HttpRequest bare_http;
  ASSERT_EQ(bare.build(bare_http, false), 0);
  EXPECT_EQ(bare_http.path, "/dst/to");
  EXPECT_EQ(vek_test::header_lines(bare_http)[0], "x-kro-copy-source:/src/from");
}

struct PartCase {
  const char* name;
  int64_t start;
  int64_t end;
  std::string upload_id;
  Query query;
  std::vector<std::string> headers;
};

TEST(CopyRequestTest, CopyPartRangeAndQuery) {
  const std::vector<PartCase> cases = {
      {"closed range", 0, 1048575, "u", {{"partNumber", "4"}, {"uploadId", "u"}},
       {"x-kro-copy-source-range:bytes=0-1048575", "x-kro-copy-source:/src/from"}},
      {"open range", 5, -1, "u", {{"partNumber", "4"}, {"uploadId", "u"}},
       {"x-kro-copy-source-range:bytes=5-", "x-kro-copy-source:/src/from"}},
      {"whole source, empty upload id", -1, -1, "", {{"partNumber", "4"}, {"uploadId", ""}},
       {"x-kro-copy-source:/src/from"}},
  };
  ObjectMetaData never_sent;
  never_sent.set_content_type("x");
  for (const PartCase& c : cases) {
    CopyPartRequest request("dst", "to");
    request.source_bucket = "src";
    request.source_key = "from";
    request.part_number = 4;
    request.upload_id = c.upload_id;
    request.range_start = c.start;
    request.range_end = c.end;
    HttpRequest http;
    ASSERT_EQ(request.fill_request(http, false), 0) << c.name;
    EXPECT_EQ(http.method, HTTP_PUT) << c.name;
    EXPECT_EQ(http.query, c.query) << c.name;
    EXPECT_EQ(vek_test::header_lines(http), c.headers) << c.name;
  }
}

struct AnswerCase {
  const char* name;
  std::string body;
  vek_test::Headers headers;
  int32_t status;
  std::string code;
  std::string message;
  std::string etag;
  int64_t last_modified;
  std::string version;
};

TEST(CopyResponseTest, ErrorInsideA200AnswerFailsWith500) {
  const std::vector<AnswerCase> cases = {
      {"copied", "{\"eTag\":\"e1\",\"lastModified\":\"2024-01-02T03:04:05Z\"}", {{"x-kro-version-id", "v1"}}, 0, "",
       "", "e1", 1704164645, "v1"},
      {"copied without version", "{\"eTag\":\"e1\"}", {}, 0, "", "", "e1", 0, ""},
      {"error in 200", "{\"code\":\"InternalError\",\"message\":\"try again\",\"requestId\":\"r\"}",
       {{"x-kro-version-id", "v1"}}, 500, "InternalError", "try again", "", 0, "v1"},
      {"null tag", "{\"eTag\":null,\"code\":\"SlowDown\"}", {}, 500, "SlowDown", "", "", 0, ""},
      {"error body not readable", "[1]", {}, RET_SERVICE_ERROR, "InvalidContent", "", "", 0, ""},
      {"empty body", "", {{"x-kro-version-id", "v1"}}, 0, "", "", "", 0, ""},
      {"not json", "oops", {}, RET_SERVICE_ERROR, "MalformedJson", "", "", 0, ""},
      {"tag of the wrong kind", "{\"eTag\":{}}", {}, RET_SERVICE_ERROR, "InvalidContent", "", "", 0, ""},
  };
  for (const AnswerCase& c : cases) {
    vek_test::LogCapture log(LOG_FATAL);
    CopyObjectResponse object;
    vek_test::feed(object, 200, c.headers, c.body);
    EXPECT_EQ(object.status, c.status) << c.name;
    EXPECT_EQ(object.is_fail(), c.status != 0) << c.name;
    EXPECT_EQ(object.error().code, c.code) << c.name;
    EXPECT_EQ(object.error().message, c.message) << c.name;
    EXPECT_EQ(object.etag, c.etag) << c.name;
    EXPECT_EQ(object.last_modified, c.last_modified) << c.name;
    EXPECT_EQ(object.version_id, c.version) << c.name;

    CopyPartResponse part;
    vek_test::feed(part, 200, c.headers, c.body);
    EXPECT_EQ(part.status, c.status) << c.name;
    EXPECT_EQ(part.error().code, c.code) << c.name;
    EXPECT_EQ(part.etag, c.etag) << c.name;
    EXPECT_EQ(part.last_modified, c.last_modified) << c.name;
  }
}

TEST(CopyResponseTest, ServiceErrorIsRecordedBeforeAnyParsing) {
  CopyObjectResponse response;
  vek_test::feed(response, 404, {{"x-kro-version-id", "v1"}}, "{\"code\":\"NoSuchKey\",\"message\":\"m\"}");
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.error().code, "NoSuchKey");
  EXPECT_EQ(response.version_id, "");
}

}  // namespace
