/*
 * Checks how KroResponse and JsonResponse turn a raw HTTP answer into a result. Each test feeds
 * status and header lines, plus an optional body, into raw_response through the answer helper. It
 * then calls handle_response and checks the error record, the status and the copied header fields.
 * Most tests run a table of cases, each on a fresh response object, so no state carries from one
 * case to the next.
 */
#include "krosdk/model/kro_response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krosdk/model/json_response.h"

namespace halvo {
namespace vek {
namespace cppsdk {
namespace {

// Feeds each header line to on_header_line, which must return 0, then writes the whole body in one
// write_body call that must report every byte taken. An empty body makes no write_body call at
// all. An ASSERT here ends only this helper, so the calling test keeps running and shows its own
// failures too.
void answer(HttpResponse& raw, const std::vector<std::string>& lines, const std::string& body) {
  for (const auto& line : lines) ASSERT_EQ(raw.on_header_line(line), 0) << line;
  if (!body.empty()) {
    ASSERT_EQ(raw.write_body(body.data(), static_cast<int64_t>(body.size())), static_cast<int64_t>(body.size()));
  }
}

// One row of the error table: the HTTP status sent, the body, and the code, message, request id
// and status the response is expected to end with.
struct ErrorCase {
  const char* name;
  int32_t http_status;
  std::string body;
  std::string code;
  std::string message;
  std::string request_id;
  int32_t status;
};

TEST(KroResponseTest, ErrorBodyTable) {
  // Expected rules: an object body keeps the HTTP status, takes code, message and requestId from
  // the body and ignores other members. Numbers and bools become their text, null becomes empty,
  // and text after the root object is accepted. A body that does not parse, a non-object root, an
  // object-valued member or 5000 levels of nesting gives MalformedJson with status 1000, and the
  // request id then comes from the header. An empty body gives UnknownError with the HTTP status.
  const std::vector<ErrorCase> cases = {
      {"empty body", 404, "", "UnknownError", "", "", 404},
      {"json", 403, R"({"code":"AccessDenied","message":"no","requestId":"svc-1","other":1})", "AccessDenied", "no",
       "svc-1", 403},
      {"missing members", 400, "{}", "", "", "", 400},
      {"number and bool", 400, R"({"code":5,"message":true,"requestId":null})", "5", "true", "", 400},
      {"text after the root", 409, R"({"code":"Conflict"} trailing)", "Conflict", "", "", 409},
      {"not json", 503, "<html>busy</html>", "MalformedJson", "", "hdr-id", 1000},
      {"comment", 400, "// c\n{\"code\":\"x\"}", "MalformedJson", "", "hdr-id", 1000},
      {"string root", 400, "\"text\"", "MalformedJson", "", "hdr-id", 1000},
      {"trailing comma", 400, R"({"code":"x",})", "MalformedJson", "", "hdr-id", 1000},
      {"array root", 400, "[1,2]", "MalformedJson", "", "hdr-id", 1000},
      {"object member", 400, R"({"code":{"a":1}})", "MalformedJson", "", "hdr-id", 1000},
      {"deep nesting", 400, std::string(5000, '[') + std::string(5000, ']'), "MalformedJson", "", "hdr-id", 1000},
  };
  // A new KroResponse for each row, so an error left by one row cannot show up in the next.
  for (const auto& c : cases) {
    KroResponse response;
    answer(response.raw_response,
           {"HTTP/1.1 " + std::to_string(c.http_status) + " Reason", "x-kro-request-id: hdr-id"}, c.body);
    response.handle_response(response.raw_response);
    ASSERT_TRUE(response.is_fail()) << c.name;
    EXPECT_EQ(response.error().code, c.code) << c.name;
    EXPECT_EQ(response.error().message, c.message) << c.name;
    EXPECT_EQ(response.error().request_id, c.request_id) << c.name;
    // No row fills detail, whatever the body holds.
    EXPECT_EQ(response.error().detail, "") << c.name;
    EXPECT_EQ(response.status, c.status) << c.name;
  }
}

// set_error with an empty body sets only the code and the status; message and detail set before
// the call must survive it.
TEST(KroResponseTest, SetErrorKeepsFieldsForEmptyBody) {
  KroResponse response;
  response.error_record().message = "earlier";
  response.error_record().detail = "d";
  response.set_error(500, "");
  EXPECT_EQ(response.error().code, "UnknownError");
  EXPECT_EQ(response.error().message, "earlier");
  EXPECT_EQ(response.error().detail, "d");
  EXPECT_EQ(response.status, 500);
}

// Expected status classes: any 2xx succeeds with status 0 and an empty error. A 1xx fails with
// status 1000. A 3xx fails and keeps its HTTP status, since redirects are not followed. The
// request id header reaches the error record only on failure.
TEST(KroResponseTest, StatusClasses) {
  struct Case {
    std::string status_line;
    bool fail;
    int32_t status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK", false, 0, ""},
      {"HTTP/1.1 204 No Content", false, 0, ""},
      {"HTTP/1.1 100 Continue", true, 1000, "Check HTTP status error"},
      // Redirects are not followed here: the answer is not what was asked for.
      {"HTTP/1.1 301 Moved Permanently", true, 301, "Check HTTP status error"},
      {"HTTP/1.1 304 Not Modified", true, 304, "Check HTTP status error"},
      {"HTTP/1.1 399 Odd", true, 399, "Check HTTP status error"},
  };
  for (const auto& c : cases) {
    KroResponse response;
    answer(response.raw_response, {c.status_line, "x-kro-request-id: r1"}, "");
    response.handle_response(response.raw_response);
    EXPECT_EQ(response.is_fail(), c.fail) << c.status_line;
    EXPECT_EQ(response.status, c.status) << c.status_line;
    EXPECT_EQ(response.error().code, c.code) << c.status_line;
    EXPECT_EQ(response.error().request_id, c.fail ? "r1" : "") << c.status_line;
    EXPECT_EQ(response.error().message, "") << c.status_line;
  }
}

// A response object reused for a second attempt: after raw_response.reset(), a 200 must clear the
// earlier failure and status.
TEST(KroResponseTest, HandleResponseCopiesHeadersAndClearsEarlierError) {
  KroResponse response;
  answer(response.raw_response, {"HTTP/1.1 500 Internal", "x-kro-request-id: r1", "x-kro-debug-id: d1"}, "");
  response.handle_response(response.raw_response);
  ASSERT_TRUE(response.is_fail());
  EXPECT_EQ(response.debug_id, "d1");

  // Only the raw response is reset; the KroResponse keeps whatever the first attempt left.
  response.raw_response.reset();
  answer(response.raw_response,
         {"HTTP/1.1 200 OK", "X-Kro-Request-Id: r2", "x-kro-request-code-str: c", "x-kro-content-crc32: 12",
          "x-kro-content-crc32c: 34"},
         "");
  response.handle_response(response.raw_response);
  EXPECT_FALSE(response.is_fail());
  EXPECT_EQ(response.status, 0);
  EXPECT_EQ(response.request_id, "r2");
  EXPECT_EQ(response.debug_id, "");
  EXPECT_EQ(response.request_code, "c");
  EXPECT_EQ(response.content_crc32, "12");
  EXPECT_EQ(response.content_crc32c, "34");
}

// With no failure, error() returns a record whose fields are all empty. The address check shows
// that two different responses hand back the very same record object.
TEST(KroResponseTest, EmptyErrorRecordWhenNotFailed) {
  KroResponse response;
  EXPECT_FALSE(response.is_fail());
  const ErrorInfo& info = response.error();
  EXPECT_EQ(info.code + info.request_id + info.message + info.detail, "");
  EXPECT_EQ(&info, &KroResponse().error());
}

// Progress callback stub; returns 0 and ignores its arguments.
int progress(int64_t, int64_t, int64_t, void*) { return 0; }

// Without a callback, prepare_progress leaves the raw response alone: transferred stays 5 and no
// callback is set. With one, it copies the callback and user data into the raw response and zeroes
// transferred and content_length.
TEST(KroResponseTest, PrepareProgress) {
  KroResponse response;
  response.raw_response.transferred = 5;
  response.prepare_progress();
  EXPECT_EQ(response.raw_response.transferred, 5);
  EXPECT_EQ(response.raw_response.progress_callback, nullptr);

  int data = 0;
  response.progress_callback = &progress;
  response.progress_user_data = &data;
  response.raw_response.content_length = 9;
  response.prepare_progress();
  EXPECT_EQ(response.raw_response.progress_callback, &progress);
  EXPECT_EQ(response.raw_response.user_data, &data);
  EXPECT_EQ(response.raw_response.transferred, 0);
  EXPECT_EQ(response.raw_response.content_length, 0);
}

// A JSON response reading a text member and a number member, and one header.
class SampleJsonResponse : public JsonResponse {
 public:
  // Reads name before count. In the "wrong member type" row, asInt throws on the text "many" after
  // name is already "a", so that row expects both InvalidContent and the name.
  int deserialize(const Json::Value& root) override {
    name = root["name"].asString();
    count = root["count"].asInt();
    return 0;
  }
  int load_headers(HttpResponse& response) override {
    version_id = response.get_header("x-kro-version-id");
    return 0;
  }
  std::string name;
  int count = 0;
  std::string version_id;
};

// Success bodies are parsed more loosely than error bodies: comments are allowed here. A trailing
// comma still gives MalformedJson. A member of the wrong type or an array root makes deserialize
// fail, which gives InvalidContent. An empty body succeeds with nothing parsed.
TEST(JsonResponseTest, SuccessBodies) {
  struct Case {
    const char* name;
    std::string body;
    bool fail;
    int32_t status;
    std::string code;
    std::string parsed_name;
  };
  const std::vector<Case> cases = {
      {"empty body", "", false, 0, "", ""},
      {"object", R"({"name":"a","count":2})", false, 0, "", "a"},
      {"comments allowed", "/* c */ {\"name\":\"b\"} // end", false, 0, "", "b"},
      {"not json", "<xml/>", true, 1000, "MalformedJson", ""},
      {"trailing comma", R"({"name":"a",})", true, 1000, "MalformedJson", ""},
      {"wrong member type", R"({"name":"a","count":"many"})", true, 1000, "InvalidContent", "a"},
      {"array root", "[1]", true, 1000, "InvalidContent", ""},
  };
  for (const auto& c : cases) {
    SampleJsonResponse response;
    answer(response.raw_response, {"HTTP/1.1 200 OK", "x-kro-request-id: r9", "x-kro-version-id: v1"}, c.body);
    // The body is stored in response_body as it is written, before handle_response runs.
    EXPECT_EQ(response.response_body, c.body) << c.name;
    response.handle_response(response.raw_response);
    EXPECT_EQ(response.is_fail(), c.fail) << c.name;
    EXPECT_EQ(response.status, c.status) << c.name;
    EXPECT_EQ(response.error().code, c.code) << c.name;
    EXPECT_EQ(response.error().request_id, c.fail ? "r9" : "") << c.name;
    EXPECT_EQ(response.name, c.parsed_name) << c.name;
    // An empty body returns before the headers are read.
    EXPECT_EQ(response.version_id, c.fail || c.body.empty() ? "" : "v1") << c.name;
  }
}

// For a 4xx or 3xx status, the body written is not kept in response_body, and deserialize never
// fills name.
TEST(JsonResponseTest, ErrorAndRedirectBodiesStayOutOfTheSuccessBody) {
  for (const std::string status_line : {"HTTP/1.1 404 Not Found", "HTTP/1.1 302 Found"}) {
    SampleJsonResponse response;
    answer(response.raw_response, {status_line}, R"({"code":"NoSuchKey"})");
    EXPECT_EQ(response.response_body, "");
    response.handle_response(response.raw_response);
    EXPECT_TRUE(response.is_fail());
    EXPECT_EQ(response.name, "");
  }
}

// The first body is longer than the second. A body appended to the first, or written over its
// start, would leave extra text behind, so the exact match shows that reset() drops it.
TEST(JsonResponseTest, RetriedAttemptKeepsOnlyTheLastBody) {
  SampleJsonResponse response;
  answer(response.raw_response, {"HTTP/1.1 200 OK"}, R"({"name":"first-and-long"} )");
  response.raw_response.reset();
  answer(response.raw_response, {"HTTP/1.1 200 OK"}, R"({"name":"b"})");
  EXPECT_EQ(response.response_body, R"({"name":"b"})");
  response.handle_response(response.raw_response);
  EXPECT_FALSE(response.is_fail());
  EXPECT_EQ(response.name, "b");
}

}  // namespace
}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
