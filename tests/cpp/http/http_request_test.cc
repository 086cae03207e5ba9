/*
 * Unit tests for HttpRequest and http_method_text, each running a table of cases or a short
 * sequence of calls on a fresh request and checking its fields or output. The tests cover how
 * set_endpoint splits an endpoint into scheme and host and decides whether the bucket becomes part
 * of the host. They also cover how build_url percent-encodes the path and query, how header calls
 * build a curl_slist in call order, how has_unsafe_header spots CR or LF, and which fields reset()
 * clears and which it keeps. The helper header_lines reads the header list back as strings so
 * header tests can compare plain vectors.
 */
#include "krosdk/http/http_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krosdk/util/memory_input_stream.h"
#include "krosdk/vek/client_options.h"

namespace halvo {
namespace vek {
namespace cppsdk {
namespace {

// Follows next pointers from request.headers until nullptr, copying each entry's data in list
// order; a request with no headers gives an empty vector.
std::vector<std::string> header_lines(const HttpRequest& request) {
  std::vector<std::string> lines;
  for (const curl_slist* item = request.headers; item != nullptr; item = item->next) lines.push_back(item->data);
  return lines;
}

TEST(HttpMethodTest, TextOfEveryValue) {
  // Values 1 through 5 map to method names, while 0 and the out-of-range values on both sides (6
  // and -1) must all give "UNKNOWN".
  const std::vector<std::pair<int32_t, std::string>> cases = {
      {0, "UNKNOWN"}, {1, "PUT"},     {2, "GET"},      {3, "POST"},
      {4, "HEAD"},    {5, "DELETE"}, {6, "UNKNOWN"}, {-1, "UNKNOWN"},
  };
  for (const auto& c : cases) EXPECT_EQ(http_method_text(c.first), c.second) << c.first;
}

// One row of the endpoint table: the endpoint, bucket and two ClientOptions flags are inputs, and
// scheme, host and in_host (the return value of set_endpoint) are the expected results.
struct EndpointCase {
  const char* name;
  std::string endpoint;
  std::string bucket;
  bool bucket_in_host;
  bool auto_virtual_host;
  std::string scheme;
  std::string host;
  bool in_host;
};

TEST(HttpRequestTest, SetEndpoint) {
  const std::string regional = "cn-a.vekstore.example";
  const std::vector<EndpointCase> cases = {
      {"port and path dropped, path style", "https://h1:8443/prefix", "b1", false, true, "https", "h1:8443", false},
      {"user and password dropped", "https://u:p@h1:8443/x", "b1", false, true, "https", "h1:8443", false},
      {"user dropped, regional host", "http://u@" + regional, "b1", false, true, "http", "b1." + regional, true},
      {"no scheme", regional, "", false, true, "http", regional, false},
      {"empty endpoint", "", "b1", false, true, "http", "", false},
      {"regional host gets the bucket", "http://" + regional, "b1", false, true, "http", "b1." + regional, true},
      {"empty bucket", "http://" + regional, "", false, true, "http", regional, false},
      {"virtual host off", "http://" + regional, "b1", false, false, "http", regional, false},
      {"three labels outside the domain", "http://a.b.c", "b1", false, true, "http", "a.b.c", false},
      {"port after the domain", "http://" + regional + ":80", "b1", false, true, "http", regional + ":80", false},
      {"dotted bucket", "http://" + regional, "a-1.b2", false, true, "http", "a-1.b2." + regional, true},
      {"host names the bucket", "http://b1." + regional, "b1", false, true, "http", "b1." + regional, true},
      // A prefix of the first label is another bucket's host.
      {"host names a longer bucket", "http://b1." + regional, "b", false, true, "http", "b1." + regional, false},
      {"host names another bucket", "http://b1." + regional, "b2", false, true, "http", "b1." + regional, false},
      {"mock bucket, four labels", "http://b1." + regional, "Vek_Service_Bucket_Mock", false, true, "http", regional,
       false},
      {"mock bucket, three labels", "http://" + regional, "Vek_Service_Bucket_Mock", false, true, "http", regional,
       false},
      {"bucket_in_host wins", "http://10.0.0.1:80/x", "Not_A_Dns_Name", true, false, "http", "10.0.0.1:80", true},
      // Only valid DNS label sequences go into a host name.
      {"upper case", "http://" + regional, "B1", false, true, "http", regional, false},
      {"underscore", "http://" + regional, "b_1", false, true, "http", regional, false},
      {"leading dash", "http://" + regional, "-b", false, true, "http", regional, false},
      {"trailing dash", "http://" + regional, "b-", false, true, "http", regional, false},
      {"leading dot", "http://" + regional, ".b", false, true, "http", regional, false},
      {"trailing dot", "http://" + regional, "b.", false, true, "http", regional, false},
      {"empty label", "http://" + regional, "a..b", false, true, "http", regional, false},
      {"label ends with dash", "http://" + regional, "a-.b", false, true, "http", regional, false},
      {"label too long", "http://" + regional, std::string(64, 'a'), false, true, "http", regional, false},
      {"colon", "http://" + regional, "evil:1@x", false, true, "http", regional, false},
      {"invalid bucket, four labels", "http://B1." + regional, "B1", false, true, "http", "B1." + regional, false},
  };
  // Each case builds its own ClientOptions and HttpRequest so no state leaks between rows, and
  // c.name labels any failure.
  for (const auto& c : cases) {
    ClientOptions options;
    options.bucket_in_host = c.bucket_in_host;
    options.auto_virtual_host = c.auto_virtual_host;
    HttpRequest request;
    EXPECT_EQ(request.set_endpoint(c.endpoint, options, c.bucket), c.in_host) << c.name;
    EXPECT_EQ(request.scheme, c.scheme) << c.name;
    EXPECT_EQ(request.host, c.host) << c.name;
  }
}

TEST(HttpRequestTest, BuildUrl) {
  struct Case {
    std::string path;
    std::map<std::string, std::string> query;
    std::string url;
  };
  // First row traced: the space in the path becomes %20 while '/' stays, the value "x/y" becomes
  // x%2Fy, and "uploads" with an empty value is written without '='. In the last row the std::map
  // puts a before b, and the path keeps ~-._ but encodes + and %.
  const std::vector<Case> cases = {
      {"/a b/c", {{"uploadId", "x/y"}, {"uploads", ""}}, "https://h1/a%20b/c?uploadId=x%2Fy&uploads"},
      {"/b/k", {}, "https://h1/b/k"},
      {"", {}, "https://h1"},
      // Keys are written as stored; values are encoded, '/' included.
      {"/", {{"a/b c", "v w&"}}, "https://h1/?a/b c=v%20w%26"},
      {"/k~-._+%", {{"b", "2"}, {"a", "1"}}, "https://h1/k~-._%2B%25?a=1&b=2"},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.scheme = "https";
    request.host = "h1";
    request.path = c.path;
    request.query = c.query;
    EXPECT_EQ(request.build_url(), c.url);
  }
}

TEST(HttpRequestTest, MethodAndUrl) {
  HttpRequest request;
  request.scheme = "http";
  request.host = "h";
  request.path = "/";
  // 9 is outside the enum's named values, so method_and_url must fall back to the "UNKNOWN" text
  // instead of failing.
  request.method = static_cast<HttpMethod>(9);
  EXPECT_EQ(request.method_and_url(), "UNKNOWN http://h/");
  request.method = HTTP_DELETE;
  EXPECT_EQ(request.method_and_url(), "DELETE http://h/");
}

TEST(HttpRequestTest, HeaderFormsKeepOrderAndDuplicates) {
  HttpRequest request;
  // An empty value is stored as "x;", curl's form for sending a header with no value. Repeated
  // names are kept as separate entries, and append_header stores its line verbatim.
  request.add_header("x", "");
  request.add_header("x", "1");
  request.add_header_int("x", -5);
  request.add_header_int("n", 0);
  request.append_header("Raw: line");
  request.add_header("Content-Type", "a b");
  EXPECT_EQ(header_lines(request),
            (std::vector<std::string>{"x;", "x:1", "x:-5", "n:0", "Raw: line", "Content-Type:a b"}));
  // None of these names or values holds CR or LF, so the check must pass.
  EXPECT_FALSE(request.has_unsafe_header());
}

TEST(HttpRequestTest, UnsafeHeaderLines) {
  // Each pair puts CR or LF into the name or the value. A safe "Host" header goes in first, so
  // detection must look past the first list entry.
  const std::vector<std::pair<std::string, std::string>> unsafe = {
      {"x-kro-meta-a", "v\r\nEvil: 1"}, {"x-kro-meta-a", "v\n"}, {"na\rme", "v"}, {"\n", ""}};
  for (const auto& header : unsafe) {
    HttpRequest request;
    request.add_header("Host", "h");
    request.add_header(header.first, header.second);
    EXPECT_TRUE(request.has_unsafe_header()) << header.first << "=" << header.second;
  }
}

TEST(HttpRequestTest, AddParamReplaces) {
  HttpRequest request;
  // A second add_param with the same key replaces the first value, and the integer is stored as
  // its decimal text, sign included.
  request.add_param("partNumber", 1);
  request.add_param("partNumber", -20);
  EXPECT_EQ(request.query, (std::map<std::string, std::string>{{"partNumber", "-20"}}));
}

TEST(HttpRequestTest, ResetKeepsSettingsAndRewindsBody) {
  const std::string data = "0123456789";
  MemoryInputStream body(data.data(), static_cast<int64_t>(data.size()));
  char buffer[4];
  // Reading 4 bytes moves the stream to position 4, so the later tell() of 0 proves that reset()
  // rewound it.
  ASSERT_EQ(body.read(buffer, 4), 4);

  HttpRequest request;
  request.body = &body;
  request.scheme = "http";
  request.host = "h";
  request.path = "/b/k";
  request.add_header("a", "1");
  request.query["q"] = "1";
  request.method = HTTP_PUT;
  request.timeout_ms = 5;
  request.skip_sign = true;
  request.interface = "lo";
  request.local_port = 7;
  request.transferred = 11;
  // reset() must rewind and detach the body, free the header list and clear the query and URL
  // parts. It must leave method, timeout, skip_sign, interface, local_port and transferred
  // untouched.
  request.reset();

  EXPECT_EQ(body.tell(), 0);
  EXPECT_EQ(request.body, nullptr);
  EXPECT_EQ(request.headers, nullptr);
  EXPECT_TRUE(request.query.empty());
  EXPECT_EQ(request.scheme + request.host + request.path, "");
  EXPECT_EQ(request.method, HTTP_PUT);
  EXPECT_EQ(request.timeout_ms, 5);
  EXPECT_TRUE(request.skip_sign);
  EXPECT_EQ(request.interface, "lo");
  EXPECT_EQ(request.local_port, 7u);
  EXPECT_EQ(request.transferred, 11);
}

TEST(HttpRequestTest, Defaults) {
  HttpRequest request;
  EXPECT_EQ(request.method, HTTP_UNKNOWN);
  // A new request waits 30000 ms overall, and its connect timeout starts at 0.
  EXPECT_EQ(request.timeout_ms, 30000);
  EXPECT_EQ(request.connect_timeout_ms, 0);
  EXPECT_EQ(request.headers, nullptr);
  EXPECT_EQ(request.progress_callback, nullptr);
  EXPECT_EQ(request.content_length, 0);
  // set_skip_sign writes through to the public skip_sign field checked on the next line.
  request.set_skip_sign(true);
  EXPECT_TRUE(request.skip_sign);
}

}  // namespace
}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
