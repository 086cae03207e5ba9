// ClientImpl without a server: construction, one attempt's HttpRequest, and the retry decisions.
#include "krosdk/vek/client_impl.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "krosdk/auth/auth.h"
#include "krosdk/http/http_client.h"
#include "krosdk/http/http_request.h"
#include "krosdk/model/kro_request.h"
#include "krosdk/model/kro_response.h"
#include "krosdk/util/log.h"
#include "krosdk/util/return_code.h"
#include "krosdk/util/utils.h"
#include "test_support.h"

using namespace halvo::vek::cppsdk;

namespace {

// Sends the log to a file of its own for one test, then back to standard error.
class LogCapture {
 public:
  // Saves the current level for the destructor, then routes the log into this object's temporary
  // directory at DEBUG so every line is captured.
  LogCapture() : saved_level(sdk_log_level.load()) {
    open_log_file(dir.file("sdk.log"));
    set_log_level(LOG_DEBUG);
  }
  // Points the logger back at stderr before closing the old file, so no later write reaches a
  // closed FILE; stderr itself is never closed.
  ~LogCapture() {
    FILE* own = sdk_log_stream.load();
    set_log_file(stderr);
    if (own != stderr) fclose(own);
    set_log_level(saved_level);
  }
  // Reads the file on each call, so text() sees everything written up to that moment.
  std::string text() const { return vek_test::read_file(dir.file("sdk.log")); }

 private:
  // Member destruction runs after the destructor body, so the log file is already closed when the
  // directory is removed.
  vek_test::TempDir dir;
  int32_t saved_level;
};

// A request whose fill is fixed: PUT, an "uploads" query with an empty value and a Content-Type
// header; fill_result makes the fill fail, skip_sign asks for an unsigned request.
class FakeRequest : public ObjectRequest {
 public:
  FakeRequest(const std::string& bucket, const std::string& key) : ObjectRequest(bucket, key) {}
  int fill_request(HttpRequest& request, bool) override {
    request.method = HTTP_PUT;
    request.query["uploads"] = "";
    request.add_header("Content-Type", "text/plain");
    // The flag is set from inside the fill, so the builder must read it after fill_request
    // returns.
    if (skip_sign) request.set_skip_sign(true);
    return fill_result;
  }
  int fill_result = 0;
  bool skip_sign = false;
};

// Walks the libcurl header list in order, so callers can check the order headers were added.
std::vector<std::string> header_lines(const HttpRequest& request) {
  std::vector<std::string> lines;
  for (const curl_slist* item = request.headers; item != nullptr; item = item->next) lines.push_back(item->data);
  return lines;
}

// "YYYY-MM-DDTHH:MM:SSZ" with digits where the form has them.
bool is_iso8601(const std::string& text) {
  // Each '0' in the form stands for any digit, every other character must match exactly, and the
  // length must be 20.
  const std::string form = "0000-00-00T00:00:00Z";
  if (text.size() != form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    if (form[i] == '0' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != form[i]) return false;
  }
  return true;
}

// Only the character set is checked; callers check the length separately.
bool is_lower_hex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Splits at every slash and keeps empty pieces: "a//b/" gives "a", "", "b", "".
std::vector<std::string> split_slash(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at = text.find('/'); at != std::string::npos; at = text.find('/', start)) {
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

// Stops at ':' or ';', since libcurl writes a header with an empty value as "Name;".
std::string header_name(const std::string& line) { return line.substr(0, line.find_first_of(":;")); }

// Returns the text after "Name:" for the first line whose name matches, or an empty string when
// the header is absent or has nothing after its name.
std::string header_value(const HttpRequest& request, const std::string& name) {
  for (const std::string& line : header_lines(request)) {
    if (header_name(line) == name && line.size() > name.size()) return line.substr(name.size() + 1);
  }
  return std::string();
}

ClientOptions local_options() {
  ClientOptions options;
  options.endpoint = "http://127.0.0.1:1";
  return options;
}

// Access key, secret key and security token; the token makes the signer add x-kro-security-token.
const Credential kToken{"AKTEST", "SKTEST", "TOKEN1"};

}  // namespace

TEST(ClientImplTest, ConstructionCopiesOptionsAndFillsUserAgent) {
  ClientOptions options = local_options();
  options.sign_expiration_s = 77;
  {
    ClientImpl impl(kToken, options);
    // An empty user_agent in the options becomes default_user_agent() in the client's own copy.
    EXPECT_EQ(impl.get_options().user_agent, default_user_agent());
    EXPECT_EQ(impl.get_options().endpoint, options.endpoint);
    EXPECT_EQ(impl.get_options().sign_expiration_s, 77);
    // Without use_curl_pool no pool is made.
    EXPECT_EQ(impl.get_curl_pool(), nullptr);
    EXPECT_EQ(impl.get_signer()->get_access_key_id(), "AKTEST");
    EXPECT_EQ(impl.get_signer()->get_secret_access_key(), "SKTEST");
  }
  EXPECT_TRUE(options.user_agent.empty());  // the caller's record keeps its empty text

  options.user_agent = "my-agent/1";
  ClientImpl custom(kToken, options);
  EXPECT_EQ(custom.get_options().user_agent, "my-agent/1");
}

TEST(ClientImplTest, CurlPoolHoldsAtLeast1024Handles) {
  ClientOptions options = local_options();
  options.use_curl_pool = true;
  ClientImpl impl(kToken, options);  // default pool size 32
  ASSERT_NE(impl.get_curl_pool(), nullptr);
  // The test expects both the capacity and the handles created at construction to be 1024.
  EXPECT_EQ(impl.get_curl_pool()->get_capacity(), 1024);
  EXPECT_EQ(impl.get_curl_pool()->get_total_created(), 1024);
  // The destructor takes every handle back and cleans it up; the sanitizer run catches a leak.
}

TEST(ClientImplTest, CommonHeadersStandInTheirOrderAndAreSigned) {
  ClientOptions options = local_options();
  options.endpoint = "http://cn-north.vekstore.example";
  ClientImpl impl(kToken, options);
  FakeRequest request("b1", "dir/k");
  // Set in reverse order; the expected list has a-extra first, so extra headers go out sorted by
  // name, not in insertion order.
  request.set_header("b-extra", "2");
  request.set_header("a-extra", "1");

  HttpRequest http;
  ASSERT_EQ(impl.build_http_request(request, http, false), 0);

  std::vector<std::string> names;
  for (const std::string& line : header_lines(http)) names.push_back(header_name(line));
  // Host and User-Agent, then the fill's Content-Type, the request id, the caller's extras, and
  // the signing headers with Authorization last.
  const std::vector<std::string> expected = {"Host",    "User-Agent", "Content-Type",         "x-kro-request-id",
                                             "a-extra", "b-extra",    "x-kro-date",           "x-kro-security-token",
                                             "Authorization"};
  EXPECT_EQ(names, expected);

  // The bucket becomes the first label of the host and the key the whole path.
  EXPECT_EQ(http.host, "b1.cn-north.vekstore.example");
  EXPECT_EQ(header_value(http, "Host"), "b1.cn-north.vekstore.example");
  EXPECT_EQ(header_value(http, "User-Agent"), default_user_agent());
  EXPECT_EQ(http.path, "/dir/k");
  EXPECT_EQ(http.method, HTTP_PUT);
  EXPECT_EQ(header_value(http, "x-kro-request-id"), request.request_id);
  EXPECT_EQ(header_value(http, "x-kro-security-token"), "TOKEN1");
  const std::string date = header_value(http, "x-kro-date");
  EXPECT_TRUE(is_iso8601(date)) << date;

  // The signature is the signer's own for the time written into the authorization text.
  const std::string auth = header_value(http, "Authorization");
  // Six parts: a scheme tag, the access key id, the signing time, the expiration, the signed
  // header names, and a 64-character lowercase hex signature.
  const std::vector<std::string> parts = split_slash(auth);
  ASSERT_EQ(parts.size(), 6u) << auth;
  EXPECT_EQ(parts[0], "kro-auth-v1");
  EXPECT_EQ(parts[1], "AKTEST");
  EXPECT_TRUE(is_iso8601(parts[2])) << auth;
  EXPECT_EQ(parts[3], "1200");
  // Only host and the security token are signed, their names joined by ';'.
  EXPECT_EQ(parts[4], "host;x-kro-security-token");
  EXPECT_EQ(parts[5].size(), 64u);
  EXPECT_TRUE(is_lower_hex(parts[5])) << auth;
  DefaultSigner signer(1200, kToken);
  // Re-signs the finished request at the time parsed from the text; equality shows the header is
  // exactly the signer's output for that time.
  EXPECT_EQ(signer.generate_auth_string_at(http, 1200, false, parse_iso8601_time(parts[2])), auth);
}

TEST(ClientImplTest, EndpointTimeoutsAndSocketSettings) {
  struct Case {
    std::string endpoint;
    std::string backup;
    bool switched;
    std::string scheme;
    std::string host;
    std::string path;
  };
  // A domain endpoint puts the bucket in the host; a switched attempt goes to the backup with the
  // bucket in the path; an IP endpoint uses the path form and drops its own "/prefix"; an endpoint
  // without a scheme is taken as http.
  const std::vector<Case> cases = {
      {"http://cn-north.vekstore.example", "http://127.0.0.1:81", false, "http", "b1.cn-north.vekstore.example", "/k"},
      {"http://cn-north.vekstore.example", "http://127.0.0.1:81", true, "http", "127.0.0.1:81", "/b1/k"},
      {"https://127.0.0.1:8443/prefix", "", false, "https", "127.0.0.1:8443", "/b1/k"},
      {"127.0.0.1:9000", "", false, "http", "127.0.0.1:9000", "/b1/k"},
  };
  for (const Case& c : cases) {
    ClientOptions options;
    options.endpoint = c.endpoint;
    options.backup_endpoint = c.backup;
    options.timeout_s = 7;
    options.connect_timeout_ms = 1500;
    options.interface = "lo";
    options.local_port = 40000;
    options.local_port_range = 5;
    options.reuse_socket = true;
    ClientImpl impl(Credential{"AK", "SK", ""}, options);
    FakeRequest request("b1", "k");
    HttpRequest http;
    // The third argument makes the attempt use the backup endpoint.
    ASSERT_EQ(impl.build_http_request(request, http, c.switched), 0) << c.endpoint;
    EXPECT_EQ(http.scheme, c.scheme) << c.endpoint;
    EXPECT_EQ(http.host, c.host) << c.endpoint;
    EXPECT_EQ(header_value(http, "Host"), c.host) << c.endpoint;
    EXPECT_EQ(http.path, c.path) << c.endpoint;
    // timeout_s of 7 becomes 7000 milliseconds.
    EXPECT_EQ(http.timeout_ms, 7000);
    EXPECT_EQ(http.connect_timeout_ms, 1500);
    EXPECT_EQ(http.interface, "lo");
    EXPECT_EQ(http.local_port, 40000u);
    EXPECT_EQ(http.local_port_range, 5);
    EXPECT_TRUE(http.reuse_socket);
    // No token: the signer adds no token header.
    EXPECT_EQ(header_value(http, "x-kro-security-token"), "");
  }
}

TEST(ClientImplTest, SkipSignAndFailedFill) {
  ClientImpl impl(kToken, local_options());

  FakeRequest unsigned_request("b1", "k");
  unsigned_request.skip_sign = true;
  HttpRequest http;
  // Unsigned: no Authorization and no token header, yet the date header is still added.
  ASSERT_EQ(impl.build_http_request(unsigned_request, http, false), 0);
  EXPECT_EQ(header_value(http, "Authorization"), "");
  EXPECT_EQ(header_value(http, "x-kro-security-token"), "");
  EXPECT_NE(header_value(http, "x-kro-date"), "");

  FakeRequest failing("b1", "k");
  failing.fill_result = RET_INVALID_FILE_POINTER;
  HttpRequest failed;
  // The fill's error comes back unchanged and neither date nor Authorization was added, so the
  // signing steps run only after a successful fill.
  EXPECT_EQ(impl.build_http_request(failing, failed, false), RET_INVALID_FILE_POINTER);
  EXPECT_EQ(header_value(failed, "x-kro-date"), "");
  EXPECT_EQ(header_value(failed, "Authorization"), "");
}

TEST(ClientImplTest, HeaderWithLineBreakIsRefusedBeforeSigning) {
  struct Case {
    std::string what;
    std::string user_agent;
    std::string header_value;
  };
  // The break sits in a different place each time: CRLF and bare LF in a header value, CRLF in the
  // user agent.
  const std::vector<Case> cases = {
      {"extra header value", "", "v\r\nX-Evil: 1"},
      {"bare LF", "", "v\nX-Evil: 1"},
      {"user agent", "agent\r\nX-Evil: 1", "v"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    ClientOptions options = local_options();
    options.user_agent = c.user_agent;
    ClientImpl impl(kToken, options);
    FakeRequest request("b1", "k");
    request.set_header("x-kro-meta-a", c.header_value);

    HttpRequest http;
    // The refusal comes before signing, so no Authorization is left on the request.
    EXPECT_EQ(impl.build_http_request(request, http, false), RET_ILLEGAL_ARGUMENT) << c.what;
    EXPECT_EQ(header_value(http, "Authorization"), "") << c.what;

    // The send stops at the build: no transfer, so no error record and no status on the response.
    KroResponse response;
    EXPECT_EQ(impl.send_request(request, &response), RET_ILLEGAL_ARGUMENT) << c.what;
    // A refused build marks nothing on the response and leaves its status at 0.
    EXPECT_FALSE(response.is_fail()) << c.what;
    EXPECT_EQ(response.status, 0) << c.what;

    const std::string text = log.text();
    // The build failure is logged with the numeric code it returned.
    EXPECT_NE(text.find("build http request failed, ret:1007"), std::string::npos) << text;
    EXPECT_NE(text.find("refused header line with CR or LF: '"), std::string::npos) << text;
    // The logged header shows the break as a backslash and an n; the next two checks make sure no
    // raw LF ending the injected line and no CR reaches the file.
    EXPECT_NE(text.find("\\nX-Evil: 1"), std::string::npos) << "line break not escaped: " << text;
    EXPECT_EQ(text.find("X-Evil: 1\n"), std::string::npos) << "raw line break reached the log: " << text;
    EXPECT_EQ(text.find("\r"), std::string::npos) << text;
  }
}

TEST(ClientImplTest, FailedBuildEndsTheSendWithoutRecord) {
  LogCapture log;
  ClientImpl impl(kToken, local_options());
  FakeRequest request("b1", "k");
  request.fill_result = RET_INVALID_FILE_POINTER;
  KroResponse response;
  // Sentinel status: a failed build must not write to the response.
  response.status = 55;  // must stay as it was
  EXPECT_EQ(impl.send_request(request, &response), RET_INVALID_FILE_POINTER);
  EXPECT_EQ(response.status, 55);
  EXPECT_FALSE(response.is_fail());
  // The failure line carries the client implementation's source location.
  EXPECT_NE(log.text().find("./vek/client_impl:"), std::string::npos);
  EXPECT_NE(log.text().find("build http request failed, ret:1009"), std::string::npos) << log.text();
}

TEST(ClientImplTest, CancelableRequestHook) {
  // Runs once with cancel disabled and once enabled.
  for (bool enable_cancel : {false, true}) {
    LogCapture log;
    ClientOptions options = local_options();
    options.enable_cancel = enable_cancel;
    ClientImpl impl(kToken, options);
    FakeRequest request("b1", "k");
    request.cancelable = true;
    HttpRequest http;
    ASSERT_EQ(impl.build_http_request(request, http, false), 0);
    // The request stays cancelable either way; only the owner pointer follows the option.
    EXPECT_TRUE(http.cancelable);
    EXPECT_EQ(http.cancel_owner, enable_cancel ? &request : nullptr);
    const bool warned =
        log.text().find("Client disabled cancel but request is setted to be cancelble\n") != std::string::npos;
    // The warning must appear exactly when cancel is disabled.
    EXPECT_EQ(warned, !enable_cancel);
  }
}

TEST(ClientImplTest, RetryDecisions) {
  struct Case {
    int32_t status;
    bool retried;
  };
  // Of these, 403, 429, 500, 502, 503, 599, 1000 and 1001 are retried; 501 and the other codes are
  // not.
  const std::vector<Case> cases = {
      {100, false}, {302, false}, {400, false}, {403, true},  {404, false}, {409, false},  {429, true},
      {499, false}, {500, true},  {501, false}, {502, true},  {503, true},  {599, true},   {1000, true},
      {1001, true},
  };
  for (const Case& c : cases) EXPECT_EQ(ClientImpl::is_retry_status(c.status), c.retried) << c.status;
}

TEST(ClientImplTest, CopyRequestDetection) {
  struct Case {
    std::vector<std::string> lines;
    bool copy;
  };
  // A case-sensitive substring search over whole header lines: "x-kro-copy-source" anywhere, even
  // in another header's name or value, counts, while one letter in another case does not.
  const std::vector<Case> cases = {
      {{"Host:h", "x-kro-copy-source:/b/k"}, true},
      {{"x-kro-copy-source-range:bytes=0-1"}, true},  // name and value are one text
      {{"x-kro-meta-note:x-kro-copy-source"}, true},
      {{"Host:h", "x-kro-copy-sourcE:/b/k"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    HttpRequest http;
    // Each line is appended as written, name and value in one "Name:value" text.
    for (const std::string& line : c.lines) http.append_header(line.c_str());
    EXPECT_EQ(ClientImpl::is_copy_request(http), c.copy) << ::testing::PrintToString(c.lines);
  }
}
