/*
 * Checks how PutObjectRequest turns its fields into an HTTP request, and how PutObjectResponse
 * reads its checksum headers. Each request test sets fields, calls fill_request or build on an
 * empty HttpRequest, and compares the header lines in the order they were added, plus the body and
 * its length. The tests cover which headers win when several access-control fields are set, an
 * empty body, a body read that fails, CR/LF in a metadata value, and destruction through the
 * UploadRequest base. The response test feeds a finished exchange through vek_test::feed and reads
 * the stored fields.
 */
#include "krosdk/vek/request/put_object_request.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "krosdk/http/http_request.h"
#include "krosdk/util/memory_input_stream.h"
#include "krosdk/util/return_code.h"
#include "krosdk/vek/request/put_object_response.h"
#include "wire_test_util.h"

using namespace halvo::vek::cppsdk;

namespace {

TEST(PutObjectRequestTest, HeadersStandInTheirOrder) {
  ObjectMetaData meta;
  meta.set_content_type("text/plain");
  meta.set_storage_class("COLD");
  // Inserted z before a, yet the expected lines list x-kro-meta-a before x-kro-meta-z, so metadata
  // headers come out in key order, not insertion order.
  meta.user_meta["z"] = "last";
  meta.user_meta["a"] = "first";

  const std::string data = "123456789";
  PutObjectRequest request("bkt", "dir/obj");
  request.meta = &meta;
  // The true hands the nine-byte stream to the request. The body and content_length checked at the
  // end come from this stream.
  request.set_stream(new MemoryInputStream(data.data(), 9), true);
  request.custom_header_name = "x-kro-custom";
  request.custom_header_value = "c";
  request.tags = {{"a", "1"}, {"b/c", "x y"}};
  request.acl = "private";
  // Set only to show that it produces no header: acl is also set, and acl takes precedence.
  request.grant_read = "ignored";
  // calc_md5 adds the Content-MD5 line. The x-kro-content-crc32 line appears without any flag set
  // here, and the empty-body test shows it is on by default.
  request.calc_md5 = true;
  request.traffic_limit = 8;

  HttpRequest http;
  ASSERT_EQ(request.fill_request(http, false), 0);
  EXPECT_EQ(http.method, HTTP_PUT);
  EXPECT_TRUE(http.query.empty());
  // Expected tagging shows the encoding: "b/c" keeps its slash, the space in "x y" becomes %20,
  // and every pair ends with '&', including the last. The two checksum values are fixed for the
  // body "123456789".
  EXPECT_EQ(vek_test::header_lines(http), (std::vector<std::string>{
                                              "Content-Type:text/plain",
                                              "x-kro-storage-class:COLD",
                                              "x-kro-meta-a:first",
                                              "x-kro-meta-z:last",
                                              "x-kro-custom:c",
                                              "x-kro-tagging:a=1&b/c=x%20y&",
                                              "x-kro-acl:private",
                                              "Content-MD5:JfnnlDI7RTiF9RgfG2JNCw==",
                                              "x-kro-content-crc32:3421780262",
                                              "x-kro-traffic-limit:8",
                                          }));
  EXPECT_EQ(vek_test::body_text(http), data);
  EXPECT_EQ(http.content_length, 9);
}

struct AclCase {
  const char* name;
  std::function<void(PutObjectRequest&)> configure;
  std::vector<std::string> expected;
};

TEST(PutObjectRequestTest, AtMostOneAccessControlHeader) {
  // Precedence among the three fields is acl, then grant_read, then grant_full_control, and only
  // the first one set is emitted. A custom header value without a name adds nothing.
  const std::vector<AclCase> cases = {
      {"none", [](PutObjectRequest&) {}, {}},
      {"acl wins", [](PutObjectRequest& r) { r.acl = "a"; r.grant_read = "r"; r.grant_full_control = "f"; },
       {"x-kro-acl:a"}},
      {"grant read next", [](PutObjectRequest& r) { r.grant_read = "r"; r.grant_full_control = "f"; },
       {"x-kro-grant-read:r"}},
      {"full control last", [](PutObjectRequest& r) { r.grant_full_control = "f"; }, {"x-kro-grant-full-control:f"}},
      {"custom header without a name", [](PutObjectRequest& r) { r.custom_header_value = "v"; }, {}},
  };
  for (const AclCase& c : cases) {
    PutObjectRequest request("bkt", "k");
    // Turns off the default CRC32 header, so the expected lists hold only access-control lines.
    request.calc_crc32 = false;
    c.configure(request);
    HttpRequest http;
    ASSERT_EQ(request.fill_request(http, false), 0) << c.name;
    EXPECT_EQ(vek_test::header_lines(http), c.expected) << c.name;
  }
}

TEST(PutObjectRequestTest, EmptyBodyStillCarriesItsChecksum) {
  const std::string empty;
  PutObjectRequest request("bkt", "k");
  request.set_stream(new MemoryInputStream(empty.data(), 0), true);
  HttpRequest http;
  ASSERT_EQ(request.fill_request(http, false), 0);
  // A zero-length body still gets its CRC32 header, with value 0, and a content length of 0.
  EXPECT_EQ(vek_test::header_lines(http), std::vector<std::string>{"x-kro-content-crc32:0"});
  EXPECT_EQ(http.content_length, 0);
}

TEST(PutObjectRequestTest, BodyFailureIsReturnedAndStopsTheBuild) {
  vek_test::LogCapture log(LOG_FATAL);
  // Reads fail and seeks succeed, so the failure comes from reading the body, which happens when
  // the checksum is computed.
  vek_test::FailingInputStream body(true, false);
  PutObjectRequest request("bkt", "k");
  request.set_stream(&body, false);
  HttpRequest http;
  EXPECT_EQ(request.build(http, false), RET_CLIENT_ERROR);
  // The failed build leaves no body attached to the request.
  EXPECT_EQ(http.body, nullptr);
}

TEST(PutObjectRequestTest, LineBreaksInHeaderValuesReachTheRequestUnchanged) {
  // The request road refuses such a request; nothing here may quietly drop or mend the value.
  ObjectMetaData meta;
  meta.user_meta["note"] = "a\r\nx-kro-acl:public";
  PutObjectRequest request("bkt", "k");
  request.meta = &meta;
  request.calc_crc32 = false;
  HttpRequest http;
  // fill_request alone returns 0 and copies the value with its CR/LF. The refusal comes from
  // has_unsafe_header, which build checks, returning RET_ILLEGAL_ARGUMENT.
  EXPECT_EQ(request.fill_request(http, false), 0);
  EXPECT_EQ(vek_test::header_lines(http), std::vector<std::string>{"x-kro-meta-note:a\r\nx-kro-acl:public"});
  EXPECT_TRUE(http.has_unsafe_header());
  HttpRequest built;
  EXPECT_EQ(request.build(built, false), RET_ILLEGAL_ARGUMENT);
}

TEST(PutObjectRequestTest, DestroyedWholeThroughItsUploadBase) {
  // A leak of the stream, the metadata or the request shows up under the sanitizer build.
  const std::string data = "abc";
  auto* request = new PutObjectRequest("bkt", "k");
  request->set_stream(new MemoryInputStream(data.data(), 3), true);
  request->meta = new ObjectMetaData();
  // With owns_meta set, the request deletes the metadata itself, so deleting through the
  // UploadRequest pointer must reach PutObjectRequest's destructor.
  request->owns_meta = true;
  UploadRequest* upload = request;
  delete upload;
}

TEST(PutObjectResponseTest, KeepsTheServiceChecksums) {
  PutObjectResponse response;
  // A 200 status with the two checksum headers and no body. The header values are kept as strings,
  // exactly as sent.
  vek_test::feed(response, 200, {{"x-kro-content-crc32", "3421780262"}, {"x-kro-content-crc32c", "3808858755"}}, "");
  EXPECT_FALSE(response.is_fail());
  EXPECT_EQ(response.content_crc32, "3421780262");
  EXPECT_EQ(response.content_crc32c, "3808858755");
}

}  // namespace
