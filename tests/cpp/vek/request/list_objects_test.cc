#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "krosdk/http/http_request.h"
#include "krosdk/util/return_code.h"
#include "krosdk/vek/request/list_objects_request.h"
#include "krosdk/vek/request/list_objects_response.h"
#include "wire_test_util.h"

using namespace halvo::vek::cppsdk;

namespace {

typedef std::map<std::string, std::string> Query;

struct ListFillCase {
  const char* name;
  std::function<void(ListObjectsRequest&)> configure;
  Query query;
};

TEST(ListObjectsRequestTest, QueryHoldsOnlyTheSetFields) {
  const std::vector<ListFillCase> cases = {
      {"nothing set", [](ListObjectsRequest&) {}, {}},
      {"page size 0", [](ListObjectsRequest& r) { r.max_keys = 0; }, {{"maxKeys", "0"}}},
      {"negative page size", [](ListObjectsRequest& r) { r.max_keys = -5; }, {}},
      {"everything",
       [](ListObjectsRequest& r) {
         r.prefix = "dir/";
         r.marker = "dir/a b";
         r.delimiter = "/";
         r.max_keys = 1000;
       },
       {{"prefix", "dir/"}, {"marker", "dir/a b"}, {"delimiter", "/"}, {"maxKeys", "1000"}}},
  };
  for (const ListFillCase& c : cases) {
    ListObjectsRequest request("bkt");
    c.configure(request);
    HttpRequest http;
    ASSERT_EQ(request.fill_request(http, false), 0) << c.name;
    EXPECT_EQ(http.method, HTTP_GET) << c.name;
    EXPECT_EQ(http.query, c.query) << c.name;
    EXPECT_TRUE(vek_test::header_lines(http).empty()) << c.name;
    EXPECT_EQ(http.body, nullptr) << c.name;
  }

  ListObjectsRequest request("bkt");
  HttpRequest path_style;
  ASSERT_EQ(request.build(path_style, false), 0);
  EXPECT_EQ(path_style.path, "/bkt");
  HttpRequest virtual_host;
  ASSERT_EQ(request.build(virtual_host, true), 0);
  EXPECT_EQ(virtual_host.path, "/");
}

const char kPage[] = R"({
  "name": "bkt", "prefix": "dir/", "delimiter": "/", "marker": "dir/a", "nextMarker": "dir/c",
  "maxKeys": 2, "isTruncated": true,
  "commonPrefixes": [{"prefix": "dir/sub1/"}, {"prefix": "dir/sub2/"}],
  "contents": [
    {"key": "dir/b", "lastModified": "2024-01-02T03:04:05Z", "eTag": "\"e1\"", "size": 5368709120,
     "storageClass": "STANDARD", "owner": {"id": "o1", "displayName": "Owner One"}},
    {"key": "dir/c", "size": 0}
  ]
})";

TEST(ListObjectsResponseTest, ReadsAPage) {
  // The times are UTC whatever the process's zone.
  const char* saved = getenv("TZ");
  std::string saved_tz = saved ? saved : "";
  setenv("TZ", "IST-5:30", 1);
  tzset();

  ListObjectsResponse response;
  vek_test::feed(response, 200, {}, kPage);

  if (saved) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  ASSERT_FALSE(response.is_fail());
  EXPECT_EQ(response.name, "bkt");
  EXPECT_EQ(response.prefix, "dir/");
  EXPECT_EQ(response.delimiter, "/");
  EXPECT_EQ(response.marker, "dir/a");
  EXPECT_EQ(response.next_marker, "dir/c");
  EXPECT_EQ(response.max_keys, 2);
  EXPECT_TRUE(response.is_truncated);
  EXPECT_EQ(response.common_prefixes, (std::vector<std::string>{"dir/sub1/", "dir/sub2/"}));
  ASSERT_EQ(response.contents.size(), 2u);
  const ObjectSummary& first = response.contents[0];
  EXPECT_EQ(first.key, "dir/b");
  EXPECT_EQ(first.last_modified, 1704164645);
  EXPECT_EQ(first.etag, "\"e1\"");  // listing tags keep their quotes
  EXPECT_EQ(first.size, 5368709120LL);
  EXPECT_EQ(first.storage_class, "STANDARD");
  EXPECT_EQ(first.owner_id, "o1");
  EXPECT_EQ(first.owner_display_name, "Owner One");
  const ObjectSummary& second = response.contents[1];
  EXPECT_EQ(second.key, "dir/c");
  EXPECT_EQ(second.last_modified, 0);
  EXPECT_EQ(second.owner_id, "");
}

struct PageCase {
  const char* name;
  int status;
  std::string body;
  std::string code;
  int32_t max_keys;
  bool truncated;
  size_t prefixes;
  size_t contents;
};

TEST(ListObjectsResponseTest, DefaultsMissingMembersAndWrongTypes) {
  const std::vector<PageCase> cases = {
      {"truncated without next marker", 200, "{\"isTruncated\":true}", "", 0, true, 0, 0},
      {"prefixes without contents", 200, "{\"commonPrefixes\":[{\"prefix\":\"p/\"}],\"contents\":[]}", "", 0, false, 1, 0},
      // An answer that holds no listing cannot tell whether more pages follow.
      {"empty body", 200, "", "InvalidContent", 1000, false, 0, 0},
      {"empty object", 200, "{}", "InvalidContent", 1000, false, 0, 0},
      {"no listing member", 200, "{\"code\":\"InternalError\"}", "InvalidContent", 1000, false, 0, 0},
      {"array", 200, "[]", "InvalidContent", 1000, false, 0, 0},
      {"number", 200, "7", "InvalidContent", 1000, false, 0, 0},
      {"service error keeps the defaults", 404, "{\"code\":\"NoSuchBucket\"}", "NoSuchBucket", 1000, false, 0, 0},
      {"not json", 200, "<ListBucketResult/>", "MalformedJson", 1000, false, 0, 0},
      {"size as text", 200, "{\"contents\":[{\"key\":\"a\",\"size\":\"5\"}]}", "InvalidContent", 0, false, 0, 1},
      {"truncation as text", 200, "{\"isTruncated\":\"true\"}", "InvalidContent", 0, false, 0, 0},
      {"page size as text", 200, "{\"maxKeys\":\"10\"}", "InvalidContent", 1000, false, 0, 0},
      {"key as object", 200, "{\"contents\":[{\"key\":{}}]}", "InvalidContent", 0, false, 0, 1},
      {"contents as object", 200, "{\"contents\":{\"key\":\"a\"}}", "InvalidContent", 0, false, 0, 1},
  };
  for (const PageCase& c : cases) {
    vek_test::LogCapture log(LOG_FATAL);
    ListObjectsResponse response;
    vek_test::feed(response, c.status, {}, c.body);
    EXPECT_EQ(response.error().code, c.code) << c.name;
    EXPECT_EQ(response.max_keys, c.max_keys) << c.name;
    EXPECT_EQ(response.is_truncated, c.truncated) << c.name;
    EXPECT_EQ(response.next_marker, "") << c.name;
    EXPECT_EQ(response.common_prefixes.size(), c.prefixes) << c.name;
    EXPECT_EQ(response.contents.size(), c.contents) << c.name;
    if (!c.code.empty() && c.status == 200) {
      EXPECT_EQ(response.status, RET_SERVICE_ERROR) << c.name;
    }
  }
}

TEST(ListObjectsResponseTest, RetriedPageHoldsNoDuplicates) {
  vek_test::LogCapture log(LOG_FATAL);
  ListObjectsResponse response;
  // An attempt whose JSON breaks after the lists were read, then a good answer for the same page.
  vek_test::feed(response, 200, {},
                 "{\"commonPrefixes\":[{\"prefix\":\"p/\"}],\"contents\":[{\"key\":\"a\"},{\"key\":\"b\",\"size\":\"x\"}]}");
  ASSERT_TRUE(response.is_fail());
  vek_test::feed_again(response, 200, {}, "{\"commonPrefixes\":[{\"prefix\":\"p/\"}],\"contents\":[{\"key\":\"a\"}]}");
  ASSERT_FALSE(response.is_fail());
  EXPECT_EQ(response.common_prefixes, std::vector<std::string>{"p/"});
  ASSERT_EQ(response.contents.size(), 1u);
  EXPECT_EQ(response.contents[0].key, "a");

  // A longer first answer must not leave entries behind either.
  vek_test::feed_again(response, 200, {}, "{\"contents\":[]}");
  EXPECT_TRUE(response.contents.empty());
  EXPECT_TRUE(response.common_prefixes.empty());
}

}  // namespace
