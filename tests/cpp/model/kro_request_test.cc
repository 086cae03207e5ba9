#include "krosdk/model/kro_request.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "krosdk/util/return_code.h"

namespace halvo {
namespace vek {
namespace cppsdk {
namespace {

static_assert(std::is_same<decltype(KroRequest::canceled), std::atomic<bool>>::value, "cancel flag is atomic");

std::vector<std::string> header_lines(const HttpRequest& request) {
  std::vector<std::string> lines;
  for (const curl_slist* item = request.headers; item != nullptr; item = item->next) lines.push_back(item->data);
  return lines;
}

class FillingRequest : public ObjectRequest {
 public:
  FillingRequest(const std::string& b, const std::string& k) : ObjectRequest(b, k) {}
  int fill_request(HttpRequest& request, bool) override {
    request.method = HTTP_PUT;
    request.add_header(header_name, header_value);
    return result;
  }
  std::string header_name = "Content-Type";
  std::string header_value = "text/plain";
  int result = 0;
};

TEST(KroRequestTest, Paths) {
  ObjectRequest object("b", "k/x y");
  EXPECT_EQ(object.resource_path(true), "/k/x y");
  EXPECT_EQ(object.resource_path(false), "/b/k/x y");
  EXPECT_EQ(object.path(), "/b/k/x y");
  EXPECT_TRUE(object.is_object_request());

  BucketRequest bucket;
  bucket.bucket = "b";
  EXPECT_EQ(bucket.resource_path(true), "/");
  EXPECT_EQ(bucket.resource_path(false), "/b");
  EXPECT_EQ(bucket.path(), "/b");
  EXPECT_FALSE(bucket.is_object_request());

  KroRequest plain;
  plain.bucket = "b";
  EXPECT_EQ(plain.path(), "/");
  HttpRequest request;
  ASSERT_EQ(plain.build(request, false), 0);
  EXPECT_EQ(request.path, "/");

  HttpRequest object_http;
  ASSERT_EQ(object.build(object_http, true), 0);
  EXPECT_EQ(object_http.path, "/k/x y");
}

TEST(KroRequestTest, RequestIdGeneratedOnceAndKept) {
  ObjectRequest request("b", "k");
  HttpRequest first;
  ASSERT_EQ(request.build(first, false), 0);
  const std::string id = request.request_id;
  ASSERT_EQ(id.size(), 36u);
  for (char c : id) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c))) << id;
  HttpRequest second;
  ASSERT_EQ(request.build(second, false), 0);
  EXPECT_EQ(header_lines(second), std::vector<std::string>{"x-kro-request-id:" + id});

  ObjectRequest fixed("b", "k");
  fixed.request_id = "Caller-Id";
  HttpRequest third;
  ASSERT_EQ(fixed.build(third, false), 0);
  EXPECT_EQ(header_lines(third), std::vector<std::string>{"x-kro-request-id:Caller-Id"});
}

std::string new_request_id() {
  KroRequest request;
  HttpRequest http;
  return request.build(http, false) == 0 ? request.request_id : std::string();
}

// Random UUIDs: lower-case hex in 8-4-4-4-12 with the version 4 and variant 10 bits, all distinct,
// across threads and across a fork.
TEST(KroRequestTest, RequestIdsAreDistinctVersion4Uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 20000; ++i) {
    const std::string id = new_request_id();
    ASSERT_EQ(id.size(), 36u);
    for (size_t at = 0; at < id.size(); ++at) {
      if (at == 8 || at == 13 || at == 18 || at == 23) {
        ASSERT_EQ(id[at], '-') << id;
      } else {
        ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(id[at])) || (id[at] >= 'a' && id[at] <= 'f')) << id;
      }
    }
    ASSERT_EQ(id[14], '4') << id;
    ASSERT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    ASSERT_TRUE(seen.insert(id).second) << id;
  }

  std::vector<std::vector<std::string>> per_thread(4);
  std::vector<std::thread> threads;
  for (auto& ids : per_thread) {
    threads.emplace_back([&ids] {
      for (int i = 0; i < 2000; ++i) ids.push_back(new_request_id());
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& ids : per_thread) {
    for (const auto& id : ids) EXPECT_TRUE(seen.insert(id).second) << id;
  }

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = new_request_id();
    _exit(write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  close(fds[1]);
  const std::string parent_id = new_request_id();
  char buffer[64];
  const ssize_t n = read(fds[0], buffer, sizeof(buffer));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(n, 36);
  EXPECT_NE(std::string(buffer, 36), parent_id);
}

TEST(KroRequestTest, HeaderOrder) {
  FillingRequest request("b", "k");
  request.request_id = "id1";
  request.set_header("b", "2");
  request.set_header("a", "1");
  request.set_header("a", "3");
  HttpRequest http;
  http.add_header("Host", "h");
  ASSERT_EQ(request.build(http, false), 0);
  EXPECT_EQ(header_lines(http),
            (std::vector<std::string>{"Host:h", "Content-Type:text/plain", "x-kro-request-id:id1", "a:3", "b:2"}));
  EXPECT_EQ(http.method, HTTP_PUT);
  EXPECT_EQ(http.path, "/b/k");
}

TEST(KroRequestTest, FillFailureStopsTheBuild) {
  FillingRequest request("b", "k");
  request.result = RET_INVALID_FILE_POINTER;
  HttpRequest http;
  EXPECT_EQ(request.build(http, false), RET_INVALID_FILE_POINTER);
  EXPECT_TRUE(request.request_id.empty());
  EXPECT_EQ(http.path, "");
}

TEST(KroRequestTest, LineBreaksInHeadersAreRefused) {
  struct Case {
    std::string extra_name;
    std::string extra_value;
    std::string fill_value;
  };
  const std::vector<Case> cases = {
      {"x-kro-meta-a", "v\r\nx-kro-evil: 1", "ok"},
      {"x-kro-meta\n", "v", "ok"},
      {"a", "b", "text\r"},
  };
  for (const auto& c : cases) {
    FillingRequest request("b", "k");
    request.header_value = c.fill_value;
    request.set_header(c.extra_name, c.extra_value);
    HttpRequest http;
    EXPECT_EQ(request.build(http, false), RET_ILLEGAL_ARGUMENT) << c.extra_name << c.extra_value << c.fill_value;
  }
}

TEST(KroRequestTest, CopyKeepsFields) {
  ObjectRequest request("b", "k");
  request.cancelable = true;
  request.canceled.store(true);
  request.set_header("a", "1");
  ObjectRequest copy = request;
  EXPECT_EQ(copy.bucket, "b");
  EXPECT_EQ(copy.key, "k");
  EXPECT_TRUE(copy.cancelable);
  EXPECT_TRUE(copy.canceled.load());
  EXPECT_EQ(copy.extra_headers.at("a"), "1");
}

}  // namespace
}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
