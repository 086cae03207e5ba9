// The four steps of a multipart upload: initiate, upload part, complete, abort.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "krosdk/http/http_request.h"
#include "krosdk/util/memory_input_stream.h"
#include "krosdk/util/return_code.h"
#include "krosdk/vek/request/abort_multipart_upload_request.h"
#include "krosdk/vek/request/abort_multipart_upload_response.h"
#include "krosdk/vek/request/complete_multipart_upload_request.h"
#include "krosdk/vek/request/complete_multipart_upload_response.h"
#include "krosdk/vek/request/init_multi_upload_request.h"
#include "krosdk/vek/request/init_multi_upload_response.h"
#include "krosdk/vek/request/upload_part_request.h"
#include "krosdk/vek/request/upload_part_response.h"
#include "wire_test_util.h"

using namespace halvo::vek::cppsdk;

namespace {

typedef std::map<std::string, std::string> Query;

ObjectMetaData sample_meta() {
  ObjectMetaData meta;
  meta.set_content_type("video/mp4");
  meta.set_cache_control("max-age=1");
  meta.user_meta["owner"] = "me";
  return meta;
}

TEST(MultipartRequestTest, InitiateSendsContentHeadersOnly) {
  ObjectMetaData meta = sample_meta();
  InitMultiUploadRequest request("bkt", "big");
  request.meta = &meta;
  HttpRequest http;
  http.query["uploads"] = "stale";
  ASSERT_EQ(request.fill_request(http, false), 0);
  EXPECT_EQ(http.method, HTTP_POST);
  EXPECT_EQ(http.query, (Query{{"uploads", ""}}));
  EXPECT_EQ(vek_test::header_lines(http),
            (std::vector<std::string>{"Content-Type:video/mp4", "Cache-Control:max-age=1"}));
  EXPECT_EQ(http.body, nullptr);

  InitMultiUploadRequest bare("bkt", "big");
  HttpRequest bare_http;
  ASSERT_EQ(bare.build(bare_http, true), 0);
  EXPECT_EQ(bare_http.path, "/big");
  EXPECT_EQ(bare_http.build_url().substr(bare_http.build_url().find('?')), "?uploads");
}

TEST(MultipartRequestTest, UploadPartSendsNumberIdChecksumAndBody) {
  const std::string data = "123456789";
  UploadPartRequest request("bkt", "big", "up/1", 3);
  request.set_stream(new MemoryInputStream(data.data(), 9), true);
  HttpRequest http;
  ASSERT_EQ(request.fill_request(http, false), 0);
  EXPECT_EQ(http.method, HTTP_PUT);
  EXPECT_EQ(http.query, (Query{{"partNumber", "3"}, {"uploadId", "up/1"}}));
  EXPECT_EQ(vek_test::header_lines(http), std::vector<std::string>{"x-kro-content-crc32:3421780262"});
  EXPECT_EQ(vek_test::body_text(http), data);
}

TEST(MultipartRequestTest, NoPartGoesOutUnderAnEmptyUploadId) {
  vek_test::LogCapture log(LOG_ERROR);
  const std::string data = "x";
  UploadPartRequest request("bkt", "big", "", 1);
  request.set_stream(new MemoryInputStream(data.data(), 1), true);
  HttpRequest http;
  EXPECT_EQ(request.build(http, false), RET_ILLEGAL_ARGUMENT);
  EXPECT_EQ(http.body, nullptr);
  EXPECT_NE(log.text().find("empty upload id"), std::string::npos);
}

struct CompleteCase {
  const char* name;
  std::vector<PartInfo> parts;
  std::string body;
};

TEST(MultipartRequestTest, CompleteBodyListsThePartsAsAdded) {
  const std::vector<CompleteCase> cases = {
      {"no parts", {}, ""},
      {"one part", {{1, "e1"}}, "{\"parts\":[{\"eTag\":\"e1\",\"partNumber\":1}]}"},
      {"kept unsorted", {{2, "b"}, {1, "a"}},
       "{\"parts\":[{\"eTag\":\"b\",\"partNumber\":2},{\"eTag\":\"a\",\"partNumber\":1}]}"},
      {"escaped", {{10000, "q\"b\\s/\n"}}, "{\"parts\":[{\"eTag\":\"q\\\"b\\\\s/\\n\",\"partNumber\":10000}]}"},
  };
  for (const CompleteCase& c : cases) {
    CompleteMultipartUploadRequest request("bkt", "big", "up\"1");
    request.parts = c.parts;
    HttpRequest http;
    ASSERT_EQ(request.fill_request(http, false), 0) << c.name;
    EXPECT_EQ(http.method, HTTP_POST) << c.name;
    EXPECT_EQ(http.query, (Query{{"uploadId", "up\"1"}})) << c.name;
    ASSERT_NE(http.body, nullptr) << c.name;
    EXPECT_EQ(http.body->get_size(), static_cast<int64_t>(c.body.size())) << c.name;
    EXPECT_EQ(vek_test::body_text(http), c.body) << c.name;
    EXPECT_EQ(*request.body_text, c.body) << c.name;
    EXPECT_TRUE(vek_test::header_lines(http).empty()) << c.name;
  }
}

TEST(MultipartRequestTest, CompleteSendsChecksumsAndUserMetaButNoContentHeaders) {
  ObjectMetaData meta = sample_meta();
  CompleteMultipartUploadRequest request("bkt", "big", "u");
  request.meta = &meta;
  request.content_crc32c = "2";
  request.content_crc32 = "1";
  HttpRequest http;
  ASSERT_EQ(request.fill_request(http, false), 0);
  EXPECT_EQ(vek_test::header_lines(http),
            (std::vector<std::string>{"x-kro-content-crc32:1", "x-kro-content-crc32c:2", "x-kro-meta-owner:me"}));
}

TEST(MultipartRequestTest, RefilledCompleteSendsTheSameBodyAndKeepsOnlyTheLatest) {
  CompleteMultipartUploadRequest request("bkt", "big", "u");
  request.parts = {{1, "a"}};
  HttpRequest first;
  ASSERT_EQ(request.fill_request(first, false), 0);
  const std::string first_body = vek_test::body_text(first);
  char byte;
  ASSERT_EQ(first.body->read(&byte, 1), 1);  // the first attempt consumed some of it

  HttpRequest second;
  ASSERT_EQ(request.fill_request(second, false), 0);
  EXPECT_EQ(vek_test::body_text(second), first_body);
  EXPECT_EQ(second.body, request.body_stream.get());
}

TEST(MultipartRequestTest, CompleteBodyIsLoggedOnlyAtDebug) {
  CompleteMultipartUploadRequest request("bkt", "big", "u");
  request.parts = {{1, "a"}};
  {
    vek_test::LogCapture log(LOG_INFO);
    HttpRequest http;
    request.fill_request(http, false);
    EXPECT_EQ(log.text(), "");
  }
  vek_test::LogCapture log(LOG_DEBUG);
  HttpRequest http;
  request.fill_request(http, false);
  EXPECT_NE(log.text().find("./vek/request/complete_multipart_upload_request:"), std::string::npos);
  EXPECT_NE(log.text().find(" request body:{\"parts\":[{\"eTag\":\"a\",\"partNumber\":1}]}"), std::string::npos);
}

TEST(MultipartRequestTest, AbortDeletesByUploadId) {
  AbortMultipartUploadRequest request("bkt", "big", "u9");
  HttpRequest http;
  ASSERT_EQ(request.fill_request(http, false), 0);
  EXPECT_EQ(http.method, HTTP_DELETE);
  EXPECT_EQ(http.query, (Query{{"uploadId", "u9"}}));
  EXPECT_TRUE(vek_test::header_lines(http).empty());
  EXPECT_EQ(http.body, nullptr);
}

struct InitAnswerCase {
  const char* name;
  std::string body;
  bool fails;
  std::string code;
  std::string upload_id;
};

TEST(MultipartResponseTest, InitiateNeedsAnUploadId) {
  const std::vector<InitAnswerCase> cases = {
      {"complete", "{\"bucket\":\"bkt\",\"key\":\"big\",\"uploadId\":\"u1\"}", false, "", "u1"},
      {"number id", "{\"uploadId\":7}", false, "", "7"},
      {"missing id", "{\"bucket\":\"bkt\",\"key\":\"big\"}", true, "InvalidContent", ""},
      {"empty id", "{\"uploadId\":\"\"}", true, "InvalidContent", ""},
      {"empty body", "", true, "InvalidContent", ""},
      {"id of the wrong kind", "{\"uploadId\":[1]}", true, "InvalidContent", ""},
      {"not json", "<xml/>", true, "MalformedJson", ""},
  };
  for (const InitAnswerCase& c : cases) {
    vek_test::LogCapture log(LOG_FATAL);
    InitMultiUploadResponse response;
    vek_test::feed(response, 200, {{"x-kro-request-id", "rid"}}, c.body);
    EXPECT_EQ(response.is_fail(), c.fails) << c.name;
    EXPECT_EQ(response.status, c.fails ? RET_SERVICE_ERROR : 0) << c.name;
    EXPECT_EQ(response.error().code, c.code) << c.name;
    EXPECT_EQ(response.upload_id, c.upload_id) << c.name;
    if (c.fails) {
      EXPECT_EQ(response.error().request_id, "rid") << c.name;
    }
  }
  InitMultiUploadResponse ok;
  vek_test::feed(ok, 200, {}, "{\"bucket\":\"bkt\",\"key\":\"big\",\"uploadId\":\"u1\"}");
  EXPECT_EQ(ok.bucket, "bkt");
  EXPECT_EQ(ok.key, "big");
}

TEST(MultipartResponseTest, PartEntityTagLosesOnlyEnclosingQuotes) {
  struct Case {
    const char* name;
    bool present;
    std::string value;
    std::string etag;
  };
  const std::vector<Case> cases = {
      {"quoted", true, "\"abc\"", "abc"},
      {"bare", true, "abc", "abc"},
      {"lone quote", true, "\"", "\""},
      {"quoted at the start only", true, "\"abc", "\"abc"},
      {"quoted at the end only", true, "abc\"", "abc\""},
      {"two quotes", true, "\"\"", ""},
      {"empty", true, "", ""},
      {"absent", false, "", ""},
  };
  for (const Case& c : cases) {
    UploadPartResponse response;
    response.etag = "stale";
    vek_test::Headers headers;
    if (c.present) headers.push_back({"ETag", c.value});
    vek_test::feed(response, 200, headers, "");
    EXPECT_FALSE(response.is_fail()) << c.name;
    EXPECT_EQ(response.etag, c.etag) << c.name;
  }
}

TEST(MultipartResponseTest, CompleteReadsTheObjectAndAbortReadsNothing) {
  CompleteMultipartUploadResponse response;
  vek_test::feed(response, 200, {},
                 "{\"bucket\":\"bkt\",\"key\":\"big\",\"location\":\"/bkt/big\",\"eTag\":\"e-3\",\"extra\":1}");
  EXPECT_FALSE(response.is_fail());
  EXPECT_EQ(response.bucket, "bkt");
  EXPECT_EQ(response.key, "big");
  EXPECT_EQ(response.location, "/bkt/big");
  EXPECT_EQ(response.etag, "e-3");

  CompleteMultipartUploadResponse refused;
  vek_test::feed(refused, 400, {}, "{\"code\":\"InvalidPart\",\"message\":\"part 2\"}");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.error().code, "InvalidPart");
  EXPECT_EQ(refused.etag, "");

  AbortMultipartUploadResponse aborted;
  vek_test::feed(aborted, 204, {}, "");
  EXPECT_FALSE(aborted.is_fail());
  EXPECT_EQ(aborted.status, 0);
}

struct CompleteAnswerCase {
  const char* name;
  int status;
  std::string body;
  int32_t expected_status;
  std::string code;
};

// A completion the service did not carry out must never pass for a written object.
TEST(MultipartResponseTest, CompleteAnswerWithoutTheObjectFails) {
  const std::vector<CompleteAnswerCase> cases = {
      {"the object", 200, "{\"bucket\":\"bkt\",\"key\":\"big\",\"eTag\":\"e-2\"}", 0, ""},
      {"error code in a 200", 200, "{\"code\":\"InternalError\",\"message\":\"later\"}", 500, "InternalError"},
      {"error code beside a tag", 200, "{\"code\":\"SlowDown\",\"eTag\":\"e-2\"}", 500, "SlowDown"},
      {"empty body", 200, "", RET_SERVICE_ERROR, "InvalidContent"},
      {"empty object", 200, "{}", RET_SERVICE_ERROR, "InvalidContent"},
      {"no entity tag", 200, "{\"bucket\":\"bkt\",\"key\":\"big\"}", RET_SERVICE_ERROR, "InvalidContent"},
      {"empty entity tag", 200, "{\"eTag\":\"\"}", RET_SERVICE_ERROR, "InvalidContent"},
  };
  for (const CompleteAnswerCase& c : cases) {
    vek_test::LogCapture log(LOG_FATAL);
    CompleteMultipartUploadResponse response;
    vek_test::feed(response, c.status, {{"x-kro-request-id", "rid"}}, c.body);
    EXPECT_EQ(response.is_fail(), !c.code.empty()) << c.name;
    EXPECT_EQ(response.status, c.expected_status) << c.name;
    EXPECT_EQ(response.error().code, c.code) << c.name;
  }
}

}  // namespace
