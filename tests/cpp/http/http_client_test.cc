/*
 * Runs HttpClient transfers against loopback HTTP servers that live in the test process. Each
 * TestServer worker thread parses one request per connection into a Received record and answers
 * with whatever the test's handler returns. The tests then compare the client's HttpResponse with
 * what the server saw, using execute or, through execute_as, a batch of one. The fixture holds
 * logging at errors and raises it only inside a LogCapture where a test reads the trace. Further
 * tests cover redirects and the headers that follow them, masking of credentials, proxies from
 * options or an environment snapshot, CurlPool, the per-thread handles of CurlGlobal across
 * threads, fork and teardown, and TLS verification against a Python server with certificates made
 * by openssl.
 */
#include "krosdk/http/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "krosdk/http/batch_item.h"
#include "krosdk/http/http_request.h"
#include "krosdk/http/http_response.h"
#include "krosdk/http/unix_curl_global.h"
#include "krosdk/model/kro_request.h"
#include "krosdk/util/log.h"
#include "krosdk/util/memory_input_stream.h"
#include "krosdk/util/return_code.h"
#include "krosdk/util/string_output_stream.h"
#include "krosdk/vek/client_options.h"
#include "test_support.h"

// The process environment, handed to posix_spawn so the Python server inherits the test's
// variables.
extern char** environ;

using vek_test::LogCapture;
using namespace halvo::vek::cppsdk;

namespace {

std::string lower(std::string text) {
  // Each byte goes through unsigned char, because std::tolower on a negative char value is
  // undefined.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// One request as the server read it.
struct Received {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower case
  std::string body;

  // The match is exact, so callers pass lower-case names, as the parser stores them.
  bool has(const std::string& name) const {
    for (const auto& h : headers) {
      if (h.first == name) return true;
    }
    return false;
  }
  // Returns the first match, or an empty string both for a missing header and for an empty value,
  // which is why has is kept separately.
  std::string header(const std::string& name) const {
    for (const auto& h : headers) {
      if (h.first == name) return h.second;
    }
    return "";
  }
};

// Content-Length comes from the body and every answer ends with Connection: close, so the client
// reads exactly the body and opens a new connection next time. For example, answer(302, "Found",
// "", {"Location: /final"}) gives "HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Length:
// 0\r\nConnection: close\r\n\r\n".
std::string answer(int status, const std::string& reason, const std::string& body,
                   const std::vector<std::string>& extra = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& line : extra) out += line + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return out;
}

// A plain HTTP/1.1 server on 127.0.0.1 that serves one connection at a time on its own thread and
// closes every connection after one answer.
class TestServer {
 public:
  using Handler = std::function<std::string(const Received&, size_t index)>;

  // Port 0 lets the kernel pick a free port, which getsockname reads back. The worker starts last,
  // after port_ is set and the socket is listening.
  explicit TestServer(Handler handler) : handler(std::move(handler)) {
    listen_fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(listen_fd, 16);
    socklen_t len = sizeof(addr);
    getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    worker = std::thread([this] { run(); });
  }
  // The worker checks the stop flag between 20 ms polls. A handler blocked in a Gate delays the
  // join until the gate opens or its 30 s bound runs out. The listening socket is closed only
  // after the join, because the worker still polls it.
  ~TestServer() {
    stop.store(true);
    worker.join();
    close(listen_fd);
  }

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, so the test reads a snapshot while the worker keeps
  // appending.
  std::vector<Received> received() {
    std::lock_guard<std::mutex> lock(mutex);
    return requests;
  }

 private:
  void run() {
    while (!stop.load()) {
      pollfd p{listen_fd, POLLIN, 0};
      // The 20 ms poll bound lets the loop see stop without a connection arriving. Connections are
      // served one at a time, so a slow handler holds up every connection behind it.
      if (poll(&p, 1, 20) <= 0) continue;
      int fd = accept(listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      serve(fd);
      close(fd);
    }
  }

  void serve(int fd) {
    std::string data;
    char buffer[65536];
    size_t head_end;
    // Reads until the blank line that ends the head. A peer that closes before then is dropped
    // without being recorded.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) return;
      data.append(buffer, static_cast<size_t>(n));
    }
    Received r;
    std::string head = data.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    size_t sp1 = request_line.find(' ');
    // The target lies between the first and the last space: "GET /x HTTP/1.1" gives sp1 = 3 and
    // sp2 = 6, so the target is substr(4, 2), which is "/x".
    size_t sp2 = request_line.rfind(' ');
    r.method = request_line.substr(0, sp1);
    r.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    // Header lines start after the request line's CRLF. A head with no CRLF has no headers.
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(pos, end - pos);
      size_t colon = line.find(':');
      // Only leading spaces are stripped from a value. A line without a colon becomes a name
      // spanning the whole line, with an empty value.
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(lower(line.substr(0, colon)), value);
      pos = end + 2;
    }
    // Only a Content-Length body is awaited. Without one, the body is whatever bytes arrived
    // together with the head.
    size_t length = r.has("content-length") ? std::stoul(r.header("content-length")) : 0;
    std::string body = data.substr(head_end + 4);
    while (body.size() < length) {
      ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      body.append(buffer, static_cast<size_t>(n));
    }
    r.body = body;
    size_t index;
    {
      // The request is recorded before the handler runs, so received() shows it even while the
      // handler is blocked. The index is its position in the list.
      std::lock_guard<std::mutex> lock(mutex);
      requests.push_back(r);
      index = requests.size() - 1;
    }
    // The handler is called outside the lock, so a blocked handler does not stall received().
    std::string out = handler(r, index);
    size_t sent = 0;
    while (sent < out.size()) {
      // MSG_NOSIGNAL makes a write to a client that already hung up, as in the time-out test,
      // return an error instead of raising SIGPIPE in the test process.
      ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }

  Handler handler;
  int listen_fd = -1;
  int port_ = 0;
  std::atomic<bool> stop{false};
  std::thread worker;
  // Guards requests only. The handler and the socket are used by the worker alone once it starts.
  std::mutex mutex;
  std::vector<Received> requests;
};

// Lets a handler hold its answer until the test has seen the client give up.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex);
    // The flag is set under the lock, so a waiter cannot miss the notification between its check
    // and its sleep.
    opened = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    // Returns at once if the gate is already open. The 30 s bound keeps a test that never opens it
    // from holding the server's worker forever.
    cv.wait_for(lock, std::chrono::seconds(30), [this] { return opened; });
  }

 private:
  std::mutex mutex;
  std::condition_variable cv;
  bool opened = false;
};


// The path is stored as given and a Host header is added explicitly; tests later compare both with
// what the server received.
void make_request(HttpRequest& request, HttpMethod method, const std::string& host, const std::string& path) {
  request.scheme = "http";
  request.host = host;
  request.path = path;
  request.method = method;
  request.timeout_ms = 20000;
  request.connect_timeout_ms = 10000;
  request.add_header("Host", host);
}

// Quiet by default: the DEBUG trace of every transfer is only wanted where a test reads it.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level = sdk_log_level.load();
    sdk_log_level.store(LOG_ERROR);
  }
  void TearDown() override { sdk_log_level.store(saved_level); }
  int32_t saved_level = 0;
};

struct ProgressLog {
  int calls = 0;
  int64_t last_transferred = 0;
  int64_t last_total = 0;
};

// The first argument is ignored. Each call keeps only the latest counts, and 0 is returned every
// time.
int record_progress(int64_t, int64_t transferred, int64_t total, void* user_data) {
  auto* log = static_cast<ProgressLog*>(user_data);
  ++log->calls;
  log->last_transferred = transferred;
  log->last_total = total;
  return 0;
}

TEST_F(HttpClientTest, GetIntoStringSinkParsesStatusHeadersAndBody) {
  // The payload is 100000 bytes, large enough to need several reads and at least one progress
  // call.
  const std::string payload(100000, 'x');
  TestServer server([&](const Received&, size_t) {
    // The ETag carries extra spaces on both sides, which the parsed header must lose. The debug id
    // reappears as debugid in the finished log line.
    return answer(200, "OK", payload, {"ETag:  \"abc\" ", "x-kro-debug-id: dbg-1"});
  });
  ClientOptions options;
  HttpClient client;
  client.set_options(&options);
  HttpRequest request;
  // The space in the path must go out as %20, with the query appended after it, as the target
  // check shows.
  make_request(request, HTTP_GET, server.host(), "/b/dir/k 1");
  request.query["list-type"] = "2";
  std::string sink;
  StringOutputStream out(&sink);
  HttpResponse response;
  response.body = &out;
  ProgressLog progress;
  response.progress_callback = record_progress;
  response.user_data = &progress;

  LogCapture capture(LOG_INFO);
  ASSERT_EQ(client.execute(request, response), 0);
  EXPECT_EQ(sink, payload);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.reason, "OK");
  EXPECT_EQ(response.get_header("etag"), "\"abc\"");
  EXPECT_EQ(response.content_length, 100000);
  EXPECT_EQ(response.transferred, 100000);
  EXPECT_GE(progress.calls, 1);
  EXPECT_EQ(progress.last_transferred, 100000);
  EXPECT_EQ(progress.last_total, 100000);

  const auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].target, "/b/dir/k%201?list-type=2");
  // No Expect header is sent with a GET.
  EXPECT_FALSE(received[0].has("expect"));
  const std::string log = capture.text();
  EXPECT_NE(log.find("./http/http_client:"), std::string::npos) << log;
  const std::string line =
      "request finished, GET http://" + server.host() + "/b/dir/k%201?list-type=2 debugid:dbg-1 status:200 cost:";
  EXPECT_NE(log.find(line), std::string::npos) << log;
}

TEST_F(HttpClientTest, MethodsAndBodies) {
  struct Case {
    HttpMethod method;
    bool with_body;
    const char* wire_method;
    const char* wire_body;
    const char* wire_length;  // nullptr: no Content-Length header
  };
  const std::vector<Case> cases = {
      {HTTP_PUT, true, "PUT", "hello world", "11"},
      {HTTP_PUT, false, "PUT", "", "0"},
      {HTTP_POST, true, "POST", "hello world", "11"},
      // A GET never reads its body stream, though its size is recorded.
      {HTTP_GET, true, "GET", "", nullptr},
      {HTTP_UNKNOWN, false, "GET", "", nullptr},
      {HTTP_DELETE, false, "DELETE", "", nullptr},
      {HTTP_HEAD, false, "HEAD", "", nullptr},
  };
  TestServer server([](const Received& r, size_t) {
    return answer(200, "OK", r.method == "HEAD" ? "" : "done");
  });
  ClientOptions options;
  HttpClient client;
  client.set_options(&options);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.wire_method);
    const std::string data = "hello world";
    // A fresh stream for each case, so every body is read from its start.
    MemoryInputStream body(data.data(), static_cast<int64_t>(data.size()));
    ProgressLog progress;
    HttpRequest request;
    make_request(request, c.method, server.host(), "/b/k");
    if (c.with_body) {
      request.body = &body;
      request.progress_callback = record_progress;
      request.user_data = &progress;
    }
    std::string sink;
    StringOutputStream out(&sink);
    HttpResponse response;
    response.body = &out;
    ASSERT_EQ(client.execute(request, response), 0);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(sink, c.method == HTTP_HEAD ? "" : "done");
    // Each case sends exactly one request, so the index of a case is also its index on the server.
    const Received r = server.received().at(i);
    EXPECT_EQ(r.method, c.wire_method);
    EXPECT_EQ(r.body, c.wire_body);
    EXPECT_EQ(r.has("content-length"), c.wire_length != nullptr);
    if (c.wire_length != nullptr) {
      EXPECT_EQ(r.header("content-length"), c.wire_length);
    }
    if (c.with_body) {
      EXPECT_EQ(request.content_length, 11);
      // Only the GET case has a body but sends none. Its progress callback must never run, even
      // though the body's size of 11 was recorded.
      if (std::string(c.wire_body).empty()) {
        EXPECT_EQ(progress.calls, 0);
      } else {
        EXPECT_EQ(request.transferred, 11);
        EXPECT_EQ(progress.last_transferred, 11);
        EXPECT_EQ(progress.last_total, 11);
      }
    }
  }
}

// One thread's transfers share its easy handle; nothing of one transfer's set-up reaches the next.
TEST_F(HttpClientTest, EveryTransferStartsFromDefaults) {
  // The steps alternate, so a GET follows HEAD, PUT, POST and DELETE on the same client. Each GET
  // must still read a body and send none.
  TestServer server([](const Received& r, size_t) { return answer(200, "OK", r.method == "HEAD" ? "" : "body"); });
  ClientOptions options;
  HttpClient client;
  client.set_options(&options);
  const std::vector<std::pair<HttpMethod, const char*>> steps = {
      {HTTP_HEAD, "HEAD"}, {HTTP_GET, "GET"}, {HTTP_PUT, "PUT"}, {HTTP_GET, "GET"},
      {HTTP_POST, "POST"}, {HTTP_GET, "GET"}, {HTTP_DELETE, "DELETE"}, {HTTP_GET, "GET"},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string data = "sent";
    MemoryInputStream body(data.data(), static_cast<int64_t>(data.size()));
    HttpRequest request;
    make_request(request, steps[i].first, server.host(), "/b/k");
    if (steps[i].first == HTTP_PUT || steps[i].first == HTTP_POST) request.body = &body;
    std::string sink;
    StringOutputStream out(&sink);
    HttpResponse response;
    response.body = &out;
    ASSERT_EQ(client.execute(request, response), 0);
    const Received r = server.received().at(i);
    EXPECT_EQ(r.method, steps[i].second);
    EXPECT_EQ(r.body, request.body != nullptr ? "sent" : "");
    EXPECT_EQ(sink, steps[i].first == HTTP_HEAD ? "" : "body");
  }
}

TEST_F(HttpClientTest, PathSentExactlyAsSigned) {
  TestServer server([](const Received&, size_t) { return answer(200, "OK", ""); });
  HttpClient client;
  ClientOptions options;
  client.set_options(&options);
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"/b/a/../k", "/b/a/../k"}, {"/b/./k", "/b/./k"}, {"/b/../../etc", "/b/../../etc"}};
  for (size_t i = 0; i < paths.size(); ++i) {
    HttpRequest request;
    make_request(request, HTTP_GET, server.host(), paths[i].first);
    request.reuse_socket = true;
    HttpResponse response;
    ASSERT_EQ(client.execute(request, response), 0);
    EXPECT_EQ(server.received().at(i).target, paths[i].second);
  }
}

TEST_F(HttpClientTest, TransferFailures) {
  // Refused: a bound socket that never listens holds the port.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  {
    HttpClient client;
    HttpRequest request;
    make_request(request, HTTP_GET, "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "/b/k");
    HttpResponse response;
    LogCapture capture(LOG_WARN);
    // execute reports a libcurl failure as 2000 plus its CURLcode. The warning log names the code
    // and errno.
    EXPECT_EQ(client.execute(request, response), 2000 + CURLE_COULDNT_CONNECT);
    const std::string log = capture.text();
    EXPECT_NE(log.find("request failed, returns:(7)"), std::string::npos) << log;
    EXPECT_NE(log.find(" errno:"), std::string::npos) << log;
  }
  // The port is held until the refused attempt is over, so nothing else can take it and accept the
  // connection.
  close(holder);

  // Time-out: the server holds its answer until the client has given up.
  Gate gate;
  TestServer server([&](const Received&, size_t) {
    gate.wait();
    return answer(200, "OK", "late");
  });
  {
    HttpClient client;
    HttpRequest request;
    make_request(request, HTTP_GET, server.host(), "/slow");
    // Time-outs come from the request itself; 300 ms lapses long before the gate opens.
    request.timeout_ms = 300;
    HttpResponse response;
    EXPECT_EQ(client.execute(request, response), 2000 + CURLE_OPERATION_TIMEDOUT);
  }
  // Canceled through the owner's flag while the answer is pending.
  {
    KroRequest owner;
    // The flag is already set before execute, and the result is the aborted-by-callback code, not
    // a failure before the transfer started.
    owner.canceled.store(true);
    HttpClient client;
    HttpRequest request;
    make_request(request, HTTP_GET, server.host(), "/slow");
    request.cancelable = true;
    request.cancel_owner = &owner;
    HttpResponse response;
    EXPECT_EQ(client.execute(request, response), 2000 + CURLE_ABORTED_BY_CALLBACK);
  }
  // Opening the gate lets the blocked handler return. The server then drains the second
  // connection, which has already given up, and its destructor's join finishes.
  gate.open();
}

TEST_F(HttpClientTest, RedirectsFollowedWithoutCredentialsToOtherHosts) {
  TestServer other([](const Received&, size_t) { return answer(200, "OK", "other body"); });
  // The handler reads other_location by reference. send writes it only before execute, so the
  // worker always sees the value for the current case.
  std::string other_location;
  TestServer server([&](const Received& r, size_t) {
    if (r.target == "/same") return answer(302, "Found", "redirect body", {"Location: /final"});
    if (r.target == "/final") return answer(200, "OK", "final body");
    if (r.target == "/other") return answer(301, "Moved", "", {"Location: " + other_location});
    if (r.target == "/alias") return answer(307, "Temporary", "", {"Location: " + other_location});
    if (r.target == "/loop") return answer(302, "Found", "", {"Location: /loop"});
    if (r.target == "/file") return answer(302, "Found", "", {"Location: file:///etc/passwd"});
    if (r.target == "/see-other") return answer(303, "See Other", "", {"Location: /final"});
    if (r.target == "/keep-method") return answer(307, "Temporary", "", {"Location: /final"});
    return answer(404, "Not Found", "");
  });

  // Each call builds a fresh client with its own max_redirects and signs with fixed credential
  // headers. The body is attached only when text is given, after seeking to body_offset.
  auto send = [&](HttpMethod method, const std::string& path, int32_t max_redirects, const std::string& location,
                  std::string* sink_text, HttpResponse& response, const std::string& body_text = "",
                  int64_t body_offset = 0) {
    other_location = location;
    ClientOptions options;
    options.max_redirects = max_redirects;
    HttpClient client;
    client.set_options(&options);
    HttpRequest request;
    make_request(request, method, server.host(), path);
    request.add_header("x-kro-security-token", "tok");
    request.add_header("Authorization", "kro-auth-v1/ak/t/1200/host/sig");
    MemoryInputStream body(body_text.data(), static_cast<int64_t>(body_text.size()));
    body.seek(body_offset);
    if (!body_text.empty()) request.body = &body;
    StringOutputStream out(sink_text);
    response.body = &out;
    return client.execute(request, response);
  };

  {
    SCOPED_TRACE("not followed when max_redirects is 0");
    std::string sink;
    HttpResponse response;
    // With following turned off, a 302 is an ordinary answer: the result is 0 and the server saw
    // one request.
    EXPECT_EQ(send(HTTP_GET, "/same", 0, "", &sink, response), 0);
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(server.received().size(), 1u);
  }
  {
    SCOPED_TRACE("same host keeps the credentials; the 3xx body is dropped");
    std::string sink;
    HttpResponse response;
    EXPECT_EQ(send(HTTP_GET, "/same", 3, "", &sink, response), 0);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(sink, "final body");
    const Received r = server.received().back();
    EXPECT_EQ(r.target, "/final");
    EXPECT_EQ(r.header("x-kro-security-token"), "tok");
    EXPECT_EQ(r.header("authorization"), "kro-auth-v1/ak/t/1200/host/sig");
  }
  {
    SCOPED_TRACE("another port is another host");
    std::string sink;
    HttpResponse response;
    // other listens on another port of the same address, which already counts as another host.
    EXPECT_EQ(send(HTTP_GET, "/other", 3, "http://" + other.host() + "/x", &sink, response), 0);
    EXPECT_EQ(sink, "other body");
    const Received r = other.received().back();
    EXPECT_EQ(r.target, "/x");
    EXPECT_FALSE(r.has("x-kro-security-token"));
    EXPECT_FALSE(r.has("authorization"));
    EXPECT_EQ(r.header("host"), other.host());
  }
  {
    SCOPED_TRACE("another name for the same address is another host too");
    std::string sink;
    HttpResponse response;
    const size_t before = server.received().size();
    const std::string alias = "http://localhost:" + std::to_string(server.port()) + "/final";
    EXPECT_EQ(send(HTTP_PUT, "/alias", 3, alias, &sink, response, "payload"), 0);
    const auto received = server.received();
    ASSERT_EQ(received.size(), before + 2);
    const Received& r = received.back();
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.body, "payload");
    EXPECT_EQ(r.header("host"), "localhost:" + std::to_string(server.port()));
    EXPECT_FALSE(r.has("x-kro-security-token"));
    EXPECT_FALSE(r.has("authorization"));
  }
  {
    SCOPED_TRACE("307 keeps the method and sends the body again; 303 fetches with GET");
    std::string sink;
    HttpResponse response;
    EXPECT_EQ(send(HTTP_PUT, "/keep-method", 3, "", &sink, response, "abc"), 0);
    Received r = server.received().back();
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.body, "abc");
    EXPECT_EQ(r.header("x-kro-security-token"), "tok");
    // A body that starts inside its stream is resent from that start, matching its Content-Length.
    std::string sink_offset;
    HttpResponse response_offset;
    EXPECT_EQ(send(HTTP_PUT, "/keep-method", 3, "", &sink_offset, response_offset, "01234abc", 5), 0);
    EXPECT_EQ(server.received().back().body, "abc");
    std::string sink2;
    HttpResponse response2;
    // A 303 turns the PUT into a GET with no body, and the sink receives the final page.
    EXPECT_EQ(send(HTTP_PUT, "/see-other", 3, "", &sink2, response2, "abc"), 0);
    r = server.received().back();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(sink2, "final body");
  }
  {
    SCOPED_TRACE("limits and schemes");
    std::string sink;
    HttpResponse response;
    const size_t before = server.received().size();
    // With a limit of 2, the first request and two follows reach the server, making three. The
    // third redirect is refused with CURLE_TOO_MANY_REDIRECTS.
    EXPECT_EQ(send(HTTP_GET, "/loop", 2, "", &sink, response), 2000 + CURLE_TOO_MANY_REDIRECTS);
    EXPECT_EQ(server.received().size(), before + 3);
    HttpResponse response2;
    // A redirect to a file: URL is refused as an unsupported protocol instead of being read.
    EXPECT_EQ(send(HTTP_GET, "/file", 2, "", &sink, response2), 2000 + CURLE_UNSUPPORTED_PROTOCOL);
  }
}

TEST_F(HttpClientTest, LogsMaskCredentials) {
  TestServer server([](const Received&, size_t) { return answer(200, "OK", "fine"); });
  ClientOptions options;
  HttpClient client;
  client.set_options(&options);
  HttpRequest request;
  // A user name and password in the endpoint end up in the host.
  make_request(request, HTTP_GET, "alice:pw0rd@" + server.host(), "/b/k");
  request.add_header("x-kro-security-token", "SeCrEtToKeN");
  request.add_header("Authorization", "kro-auth-v1/ak/t/1200/host/SiGnAtUrE");
  HttpResponse response;
  // DEBUG captures the full trace of headers and info lines, the place where credentials could
  // leak.
  LogCapture capture(LOG_DEBUG);
  ASSERT_EQ(client.execute(request, response), 0);
  const std::string log = capture.text();
  EXPECT_NE(log.find("=> Send header, GET /b/k HTTP/1.1"), std::string::npos) << log;
  EXPECT_NE(log.find("x-kro-security-token: ***"), std::string::npos) << log;
  EXPECT_NE(log.find("Authorization: ***"), std::string::npos) << log;
  EXPECT_NE(log.find("<= Recv header, HTTP/1.1 200 OK"), std::string::npos) << log;
  EXPECT_NE(log.find("== Info, "), std::string::npos) << log;
  // The userinfo in the logged URL is replaced by ***, while the host and port stay readable.
  EXPECT_NE(log.find("http://***@" + server.host() + "/b/k"), std::string::npos) << log;
  for (const char* secret : {"SeCrEtToKeN", "SiGnAtUrE", "alice", "pw0rd"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
  }
  // Every logged header block stays on its own line.
  for (size_t pos = 0; (pos = log.find('\n', pos)) != std::string::npos; ++pos) {
    if (pos + 1 < log.size()) {
      EXPECT_EQ(log[pos + 1], '[') << log.substr(pos, 40);
    }
  }
}

// At DEBUG every transfer set-up writes the libcurl version, so each log file shows it; below DEBUG
// none does.
TEST_F(HttpClientTest, LibcurlVersionIsLoggedAtEveryDebugSetUp) {
  TestServer server([](const Received&, size_t) { return answer(200, "OK", "fine"); });
  ClientOptions options;
  HttpClient client;
  client.set_options(&options);
  const std::string line = std::string("libcurl version:") + curl_version() + "\n";
  struct Case {
    int32_t level;
    size_t lines;
  };
  // DEBUG runs twice on the same client, each with two transfers. The version line must come at
  // every set-up, not only the client's first, while INFO writes none.
  for (const Case& c : {Case{LOG_DEBUG, 2}, Case{LOG_DEBUG, 2}, Case{LOG_INFO, 0}}) {
    SCOPED_TRACE(c.level);
    LogCapture capture(c.level);
    for (int i = 0; i < 2; ++i) {
      HttpRequest request;
      make_request(request, HTTP_GET, server.host(), "/b/k");
      HttpResponse response;
      ASSERT_EQ(client.execute(request, response), 0);
    }
    EXPECT_EQ(capture.count(line), c.lines) << capture.text();
  }
}

TEST_F(HttpClientTest, ProxyCredentialsMaskedInTrace) {
  // The test server stands in for the proxy: it answers whatever absolute URL it is asked for.
  TestServer proxy([](const Received&, size_t) { return answer(200, "OK", "via proxy"); });
  ClientOptions options;
  options.proxy_host = "127.0.0.1";
  options.proxy_port = proxy.port();
  options.proxy_user = "puser";
  options.proxy_password = "ppass";
  HttpClient client;
  client.set_options(&options);
  HttpRequest request;
  // A name under the reserved .invalid domain cannot resolve, so only the proxy can answer for it.
  make_request(request, HTTP_GET, "service.invalid", "/b/k");
  std::string sink;
  StringOutputStream out(&sink);
  HttpResponse response;
  response.body = &out;
  LogCapture capture(LOG_DEBUG);
  ASSERT_EQ(client.execute(request, response), 0);
  EXPECT_EQ(sink, "via proxy");
  const Received r = proxy.received().at(0);
  EXPECT_EQ(r.target, "http://service.invalid/b/k");
  // The header reaches the proxy on the wire, while none of the proxy secrets appears anywhere in
  // the trace.
  EXPECT_EQ(r.header("proxy-authorization"), "Basic cHVdXSX8xEBqt0H=");
  const std::string log = capture.text();
  EXPECT_NE(log.find("Proxy-Authorization: ***"), std::string::npos) << log;
  for (const char* secret : {"puser", "ppass", "cHVdXSX8xEBqt0H="}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
  }
}

// Sets the variables for the scope and puts them back after.
class ScopedVariables {
 public:
  explicit ScopedVariables(const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& v : values) {
      // A variable that was unset is saved as nullopt, so the destructor unsets it instead of
      // leaving an empty value behind.
      const char* old = getenv(v.first.c_str());
      saved.emplace_back(v.first, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      setenv(v.first.c_str(), v.second.c_str(), 1);
    }
  }
  ~ScopedVariables() {
    for (const auto& v : saved) {
      if (v.second) {
        setenv(v.first.c_str(), v.second->c_str(), 1);
      } else {
        unsetenv(v.first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

// One exchange, as a single transfer (execute's result) or as a batch of one (the transfer's
// CURLcode, -1 when it could not be added).
int execute_as(bool batch, const ClientOptions& options, HttpRequest& request, HttpResponse& response) {
  HttpClient client;
  // Before the options, which it clears.
  if (batch) client.init_multi();
  client.set_options(&options);
  if (!batch) return client.execute(request, response);
  BatchItem item;
  item.request = &request;
  item.response = &response;
  // An item that could not be added never runs, so -1 is kept apart from every CURLcode.
  if (client.add(item) != 0) return -1;
  while (client.collect() == nullptr) client.wait();
  return item.curl_result;
}

// The proxies read from the environment reach libcurl explicitly, in both forms: what the snapshot
// says goes, whatever the variables hold at the transfer, with proxy_host above it and no_proxy
// exempting hosts from either. Without a snapshot libcurl reads the variables itself.
TEST_F(HttpClientTest, ProxiesFromTheEnvironmentAsRead) {
  TestServer server([](const Received&, size_t) { return answer(200, "OK", "direct"); });
  TestServer proxy([](const Received&, size_t) { return answer(200, "OK", "via proxy"); });
  TestServer other_proxy([](const Received&, size_t) { return answer(200, "OK", "via other proxy"); });
  const std::string proxy_url = "http://" + proxy.host();
  const std::string other_url = "http://" + other_proxy.host();
  struct Case {
    const char* name;
    std::optional<ProxyEnvironment> environment;
    bool explicit_proxy;  // proxy_host names other_proxy
    std::vector<std::pair<std::string, std::string>> variables;  // set at the transfer
    const char* body;
  };
  // Each case runs twice, through execute and as a batch of one, and both runs must reach the same
  // server.
  const std::vector<Case> cases = {
      {"none read, one set later", ProxyEnvironment{}, false, {{"http_proxy", proxy_url}}, "direct"},
      {"http proxy read", ProxyEnvironment{proxy_url, "", "", ""}, false, {}, "via proxy"},
      {"read over a later change", ProxyEnvironment{proxy_url, "", "", ""}, false, {{"http_proxy", other_url}},
       "via proxy"},
      {"host exempt", ProxyEnvironment{proxy_url, "", "", "example.com,127.0.0.1"}, false, {}, "direct"},
      {"every host exempt", ProxyEnvironment{proxy_url, proxy_url, proxy_url, "*"}, false, {}, "direct"},
      {"https proxy alone", ProxyEnvironment{"", proxy_url, proxy_url, ""}, false, {}, "direct"},
      {"no_proxy set later", ProxyEnvironment{proxy_url, "", "", ""}, false, {{"no_proxy", "*"}}, "via proxy"},
      {"proxy_host wins", ProxyEnvironment{proxy_url, "", "", ""}, true, {}, "via other proxy"},
      {"proxy_host exempt too", ProxyEnvironment{"", "", "", "127.0.0.1"}, true, {}, "direct"},
      {"nothing read: libcurl reads", std::nullopt, false, {{"http_proxy", proxy_url}}, "via proxy"},
  };
  for (const Case& c : cases) {
    for (const bool batch : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (batch ? ", batch" : ", single"));
      ClientOptions options;
      options.proxy_environment = c.environment;
      if (c.explicit_proxy) {
        options.proxy_host = "127.0.0.1";
        options.proxy_port = other_proxy.port();
      }
      // Variables are set only after the options are built, just before the transfer. The cases
      // can therefore tell the snapshot's rules from the live environment, except where no
      // snapshot was taken.
      ScopedVariables variables(c.variables);
      HttpRequest request;
      make_request(request, HTTP_GET, server.host(), "/b/k");
      std::string sink;
      StringOutputStream out(&sink);
      HttpResponse response;
      response.body = &out;
      EXPECT_EQ(execute_as(batch, options, request, response), 0);
      EXPECT_EQ(sink, c.body);
    }
  }
}

// A redirect to another scheme takes that scheme's proxy from the snapshot, as libcurl's own reading
// would for the new URL.
TEST_F(HttpClientTest, RedirectToAnotherSchemeTakesItsProxy) {
  std::string location;
  TestServer server([&](const Received&, size_t) { return answer(302, "Found", "", {"Location: " + location}); });
  // The location needs the server's port, so it is set after construction. The handler reads it
  // through its reference.
  location = "https://" + server.host() + "/x";
  // The tunnel answers CONNECT with 403, so the redirected HTTPS transfer fails. Reaching the
  // tunnel at all shows the https proxy was chosen for the new URL.
  TestServer tunnel([](const Received&, size_t) { return answer(403, "Forbidden", ""); });
  ClientOptions options;
  options.max_redirects = 3;
  options.proxy_environment = ProxyEnvironment{"", "http://" + tunnel.host(), "", ""};
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch" : "single");
    HttpRequest request;
    make_request(request, HTTP_GET, server.host(), "/b/k");
    HttpResponse response;
    EXPECT_NE(execute_as(batch, options, request, response), 0);
    const std::vector<Received> asked = tunnel.received();
    // tunnel's record grows across both runs: one CONNECT after the single run, two after the
    // batch.
    ASSERT_EQ(asked.size(), batch ? 2u : 1u);
    EXPECT_EQ(asked.back().method, "CONNECT");
    EXPECT_EQ(asked.back().target, server.host());
  }
}

TEST(MaskTest, UserinfoAndCredentialHeaders) {
  // Only the authority part is masked. An '@' in the path or the query is left alone.
  EXPECT_EQ(mask_url_userinfo("GET http://u:p@h:1/a@b?x=@"), "GET http://***@h:1/a@b?x=@");
  EXPECT_EQ(mask_url_userinfo("https://h/p"), "https://h/p");
  EXPECT_EQ(mask_url_userinfo("a http://x@h and https://y:z@g/"), "a http://***@h and https://***@g/");
  // A masked credential header gets a space after its colon. A Host header carrying userinfo has
  // just that part masked.
  EXPECT_EQ(mask_credential_headers("GET / HTTP/1.1\r\nauthorization:abc\r\nX-Kro-Security-Token: t\r\n"
                                    "Proxy-Authorization: Basic q\r\nHost: h\r\nAccept: a@b\r\nhost:u:p@h:1"),
            "GET / HTTP/1.1\r\nauthorization: ***\r\nX-Kro-Security-Token: ***\r\n"
            "Proxy-Authorization: ***\r\nHost: h\r\nAccept: a@b\r\nhost:***@h:1");
}

TEST_F(HttpClientTest, PoolHandsOutHandlesInOrderAndRefusesAfterShutdown) {
  TestServer server([](const Received&, size_t) { return answer(200, "OK", "pooled"); });
  ClientOptions options;
  options.use_curl_pool = true;
  CurlPool pool(options.curl_pool_size);
  // The default pool size gives 1024 handles, all created up front, and a larger size is kept as
  // given.
  EXPECT_EQ(pool.get_capacity(), 1024);
  EXPECT_EQ(pool.get_total_created(), 1024);
  EXPECT_EQ(CurlPool(2000).get_capacity(), 2000);

  // First in, first out.
  CURL* first = pool.get();
  CURL* second = pool.get();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first, second);
  pool.put(first);
  pool.put(second);

  HttpClient client;
  client.set_options(&options);
  client.set_pool(&pool);
  for (int i = 0; i < 2; ++i) {
    HttpRequest request;
    make_request(request, HTTP_GET, server.host(), "/b/k");
    std::string sink;
    StringOutputStream out(&sink);
    HttpResponse response;
    response.body = &out;
    ASSERT_EQ(client.execute(request, response), 0);
    EXPECT_EQ(sink, "pooled");
  }

  // Every handle busy: a send waits until one comes back.
  std::vector<CURL*> taken;
  // All 1024 handles are taken, so the sender's execute must block in the pool.
  for (int i = 0; i < 1024; ++i) taken.push_back(pool.get());
  std::atomic<int> result{-1};
  std::thread sender([&] {
    HttpRequest request;
    make_request(request, HTTP_GET, server.host(), "/waited");
    HttpResponse response;
    result.store(client.execute(request, response));
  });
  // After 100 ms the sender still has no result and the server still has only the two earlier
  // requests, so nothing went out while it waited.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(server.received().size(), 2u);
  pool.put(taken.back());
  taken.pop_back();
  sender.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(server.received().back().target, "/waited");

  // A getter waiting when shutdown begins gets no handle; nor does any later send.
  taken.push_back(pool.get());
  std::atomic<bool> got_null{false};
  std::thread waiter([&] { got_null.store(pool.get() == nullptr); });
  std::thread closer([&] {
    std::vector<CURL*> all = pool.shutdown(pool.get_total_created());
    EXPECT_EQ(all.size(), 1024u);
    for (CURL* handle : all) curl_easy_cleanup(handle);
  });
  // The pause lets shutdown start before the handles are put back. The waiter is then refused,
  // while shutdown still collects all 1024 handles for cleanup.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (CURL* handle : taken) pool.put(handle);
  waiter.join();
  closer.join();
  EXPECT_TRUE(got_null.load());
  EXPECT_EQ(pool.get(), nullptr);
  HttpRequest request;
  make_request(request, HTTP_GET, server.host(), "/late");
  HttpResponse response;
  // After shutdown, execute cannot get a handle and reports RET_INIT_CURL_FAILED.
  EXPECT_EQ(client.execute(request, response), RET_INIT_CURL_FAILED);
}

TEST(CurlGlobalTest, OneShareHandlePerThread) {
  // instance and get_share return the same share within a thread, and another thread gets a share
  // of its own.
  CURLSH* main_share = CurlGlobal::instance();
  ASSERT_NE(main_share, nullptr);
  EXPECT_EQ(CurlGlobal::get_share(), main_share);
  CURLSH* other_first = nullptr;
  CURLSH* other_second = nullptr;
  std::thread other([&] {
    other_first = CurlGlobal::instance();
    other_second = CurlGlobal::get_share();
  });
  other.join();
  ASSERT_NE(other_first, nullptr);
  EXPECT_EQ(other_first, other_second);
  EXPECT_NE(other_first, main_share);
}

TEST(CurlGlobalTest, EachThreadKeepsOneEasyHandle) {
  CURL* first = CurlGlobal::take_easy();
  ASSERT_NE(first, nullptr);
  // While the thread's handle is out, another take gets a handle of its own.
  CURL* nested = CurlGlobal::take_easy();
  ASSERT_NE(nested, nullptr);
  EXPECT_NE(nested, first);
  CurlGlobal::give_back_easy(first);
  CurlGlobal::give_back_easy(nested);
  // After both are returned, the thread's next take yields its first handle again. The nested
  // handle was never kept as the thread's own.
  EXPECT_EQ(CurlGlobal::take_easy(), first);
  CURL* other = nullptr;
  std::thread t([&] {
    other = CurlGlobal::take_easy();
    CurlGlobal::give_back_easy(other);
  });
  t.join();
  EXPECT_NE(other, nullptr);
  EXPECT_NE(other, first);
  CurlGlobal::give_back_easy(first);
}

// A forked child never uses the easy handle it inherited, and still sends.
TEST(CurlGlobalTest, ForkedChildLeavesTheParentsEasyHandle) {
  TestServer server([](const Received&, size_t) { return answer(200, "OK", "from child"); });
  CURL* parents = CurlGlobal::take_easy();
  ASSERT_NE(parents, nullptr);
  // The handle is returned before the fork, so the child inherits it as the thread's kept handle
  // and must still not use it.
  CurlGlobal::give_back_easy(parents);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(30);  // a hang fails the test instead of stalling it
    sdk_log_level.store(LOG_ERROR);
    CURL* own = CurlGlobal::take_easy();
    // Distinct exit codes tell the parent which check failed. _exit keeps the child from running
    // the parent's exit-time cleanup.
    if (own == nullptr || own == parents) _exit(2);
    CurlGlobal::give_back_easy(own);
    HttpClient client;
    HttpRequest request;
    make_request(request, HTTP_GET, server.host(), "/b/k");
    std::string sink;
    StringOutputStream out(&sink);
    HttpResponse response;
    response.body = &out;
    if (client.execute(request, response) != 0 || sink != "from child") _exit(3);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's handle is still the parent's.
  EXPECT_EQ(CurlGlobal::take_easy(), parents);
  CurlGlobal::give_back_easy(parents);
}

TEST(CurlGlobalTest, TeardownLeavesLaterTransfersWorking) {
  // The threadsafe style re-runs the test binary for the death test, so the server thread inside
  // the statement starts in a fresh process rather than in a forked copy of a threaded one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        sdk_log_level.store(LOG_ERROR);
        TestServer server([](const Received&, size_t) { return answer(200, "OK", "x"); });
        HttpClient client;
        for (int i = 0; i < 2; ++i) {
          HttpRequest request;
          make_request(request, HTTP_GET, server.host(), "/b/k");
          HttpResponse response;
          // A failure on either pass exits with 2, and a share surviving cleanup exits with 3.
          // Only code 0 passes, and it requires both transfers to succeed.
          if (client.execute(request, response) != 0) std::_Exit(2);
          // What exit does; a request after it goes out without a share handle.
          CurlGlobal::cleanup();
          if (CurlGlobal::get_share() != nullptr) std::_Exit(3);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// An HTTPS server in a Python subprocess with a certificate made by the openssl command.
class TlsServer {
 public:
  TlsServer(const std::string& cert, const std::string& key) {
    int pipe_fds[2];
    // If the pipe or the spawn fails, port stays 0, which each test asserts against.
    if (pipe(pipe_fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    const std::string script = std::string(VEK_SOURCE_DIR) + "/tests/cpp/http/tls_server.py";
    std::vector<std::string> args = {VEK_PYTHON, script, cert, key};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, VEK_PYTHON, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end, so the read below sees end of file if the child dies
    // without printing its port.
    close(pipe_fds[1]);
    std::string line;
    char c;
    while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(pipe_fds[0]);
    port = line.empty() ? 0 : std::atoi(line.c_str());
  }
  ~TlsServer() {
    if (pid > 0) {
      // The child is reaped after the signal, so no zombie is left behind.
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  pid_t pid = -1;
  int port = 0;
};

bool make_certificate(const std::string& dir, const std::string& name, const std::string& san) {
  // Makes a self-signed P-256 certificate and key, valid for two days, with the given subject
  // alternative name. The command's output is discarded, and success means it exited with 0.
  const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                              "-subj /CN=vek-test -addext subjectAltName=" + san + " -keyout " + dir + "/" + name +
                              ".key -out " + dir + "/" + name + ".pem >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

TEST_F(HttpClientTest, TlsVerification) {
  vek_test::TempDir dir;
  ASSERT_TRUE(make_certificate(dir.path(), "good", "IP:127.0.0.1"));
  ASSERT_TRUE(make_certificate(dir.path(), "wrong-host", "DNS:other.invalid"));
  // A CA directory in OpenSSL's hashed-name form, holding the good certificate alone.
  const std::string ca_dir = dir.path() + "/ca";
  // openssl rehash creates the hashed links that ca_path lookup needs, so the directory trusts
  // only the good certificate.
  ASSERT_EQ(std::system(("mkdir " + ca_dir + " && cp " + dir.file("good.pem") + " " + ca_dir +
                         " && openssl rehash " + ca_dir + " >/dev/null 2>&1").c_str()),
            0);

  // Returns the execute result together with the body, so a success can be checked against the
  // body the TLS server sends.
  auto fetch = [](int port, const ClientOptions* options) {
    HttpClient client;
    client.set_options(options);
    HttpRequest request;
    make_request(request, HTTP_GET, "127.0.0.1:" + std::to_string(port), "/b/k");
    request.scheme = "https";
    std::string sink;
    StringOutputStream out(&sink);
    HttpResponse response;
    response.body = &out;
    int r = client.execute(request, response);
    return std::make_pair(r, sink);
  };

  {
    TlsServer server(dir.file("good.pem"), dir.file("good.key"));
    ASSERT_GT(server.port, 0);
    ClientOptions defaults;
    // Default options verify the peer, and a self-signed certificate outside the default trust
    // store fails.
    EXPECT_EQ(fetch(server.port, &defaults).first, 2000 + CURLE_PEER_FAILED_VERIFICATION);
    // Without options the transfer still verifies.
    EXPECT_EQ(fetch(server.port, nullptr).first, 2000 + CURLE_PEER_FAILED_VERIFICATION);
    ClientOptions trusted;
    trusted.ca_file = dir.file("good.pem");
    EXPECT_EQ(fetch(server.port, &trusted), std::make_pair(0, std::string("tls ok")));
    ClientOptions by_path;
    by_path.ca_path = dir.path() + "/ca";
    EXPECT_EQ(fetch(server.port, &by_path).first, 0);
    ClientOptions unchecked;
    unchecked.verify_ssl = false;
    // With verification off, the untrusted certificate is accepted.
    EXPECT_EQ(fetch(server.port, &unchecked).first, 0);
  }
  {
    // A trusted certificate for another host name fails the host check.
    TlsServer server(dir.file("wrong-host.pem"), dir.file("wrong-host.key"));
    ASSERT_GT(server.port, 0);
    ClientOptions trusted;
    trusted.ca_file = dir.file("wrong-host.pem");
    EXPECT_EQ(fetch(server.port, &trusted).first, 2000 + CURLE_PEER_FAILED_VERIFICATION);
  }
}

}  // namespace
