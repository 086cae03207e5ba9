// Connection reuse through the per-thread share handle: consecutive requests of one thread go over one
// kept-alive connection, whether they use fresh easy handles or pooled ones; each thread keeps its own;
// a thread's connections close when it ends; a reused connection found dead is replaced with the body
// sent again from its start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "krosdk/http/http_client.h"
#include "krosdk/http/http_request.h"
#include "krosdk/http/http_response.h"
#include "krosdk/util/log.h"
#include "krosdk/util/memory_input_stream.h"
#include "krosdk/util/string_output_stream.h"
#include "krosdk/vek/client_options.h"

using namespace halvo::vek::cppsdk;

namespace {

struct Seen {
  int connection = 0;  // 1 for the first connection accepted
  std::string method;
  std::string body;
};

// HTTP/1.1 server on 127.0.0.1 that keeps connections alive, one thread per connection. The handler
// returns the answer's body, or false to close the connection without answering.
class KeepAliveServer {
 public:
  using Handler = std::function<bool(const Seen&, size_t index, std::string* body)>;

  explicit KeepAliveServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(listen_fd_, 16);
    socklen_t len = sizeof(addr);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~KeepAliveServer() {
    stop_.store(true);
    acceptor_.join();
    for (auto& t : connections_) t.join();
    close(listen_fd_);
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }
  int closed_by_client() const { return closed_by_client_.load(); }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  void accept_loop() {
    while (!stop_.load()) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      const int number = ++accepted_;
      connections_.emplace_back([this, fd, number] {
        serve(fd, number);
        close(fd);
      });
    }
  }

  // False at end of stream or when stopping.
  bool read_more(int fd, std::string& data) {
    while (!stop_.load()) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buffer[65536];
      const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) return false;
      data.append(buffer, static_cast<size_t>(n));
      return true;
    }
    return false;
  }

  void serve(int fd, int number) {
    std::string data;
    for (;;) {
      size_t head_end;
      while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        if (!read_more(fd, data)) {
          if (!stop_.load()) ++closed_by_client_;
          return;
        }
      }
      Seen request;
      request.connection = number;
      request.method = data.substr(0, data.find(' '));
      size_t length = 0;
      const std::string head = data.substr(0, head_end);
      const size_t at = head.find("\r\nContent-Length:");
      if (at != std::string::npos) length = std::stoul(head.substr(at + 17));
      data.erase(0, head_end + 4);
      while (data.size() < length) {
        if (!read_more(fd, data)) return;
      }
      request.body = data.substr(0, length);
      data.erase(0, length);
      size_t index;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        index = seen_.size();
        seen_.push_back(request);
      }
      std::string body;
      if (!handler_(request, index, &body)) return;
      std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      if (request.method != "HEAD") out += body;
      if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return;
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_by_client_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

bool answer_ok(const Seen&, size_t, std::string* body) {
  *body = "ok";
  return true;
}

// One exchange; the status, or -1 when execute failed.
int send(HttpClient& client, const KeepAliveServer& server, HttpMethod method, InputStream* body = nullptr,
         std::string* sink = nullptr) {
  HttpRequest request;
  request.scheme = "http";
  request.host = server.host();
  request.path = "/b/k";
  request.method = method;
  request.timeout_ms = 20000;
  request.connect_timeout_ms = 10000;
  request.body = body;
  request.add_header("Host", server.host());
  std::string ignored;
  StringOutputStream out(sink != nullptr ? sink : &ignored);
  HttpResponse response;
  response.body = &out;
  return client.execute(request, response) == 0 ? response.status : -1;
}

class ConnectionReuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = sdk_log_level.load();
    sdk_log_level.store(LOG_ERROR);
  }
  void TearDown() override { sdk_log_level.store(saved_level_); }

 private:
  int32_t saved_level_ = 0;
};

// Waits up to two seconds for the condition.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 200 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return condition();
}

TEST_F(ConnectionReuseTest, OneThreadsRequestsShareOneConnectionUntilTheThreadEnds) {
  KeepAliveServer server(answer_ok);
  std::thread sender([&] {
    ClientOptions options;
    HttpClient client;
    client.set_options(&options);
    MemoryInputStream body("payload", 7);
    std::string sink;
    EXPECT_EQ(send(client, server, HTTP_GET, nullptr, &sink), 200);
    EXPECT_EQ(sink, "ok");
    EXPECT_EQ(send(client, server, HTTP_HEAD), 200);
    EXPECT_EQ(send(client, server, HTTP_PUT, &body), 200);
    EXPECT_EQ(send(client, server, HTTP_DELETE), 200);
  });
  sender.join();
  EXPECT_EQ(server.accepted(), 1);
  ASSERT_EQ(server.seen().size(), 4u);
  EXPECT_EQ(server.seen()[2].body, "payload");
  // The ended thread's idle connection is closed, not kept until process exit.
  EXPECT_TRUE(eventually([&] { return server.closed_by_client() == 1; }));
}

TEST_F(ConnectionReuseTest, ThreadsKeepTheirOwnConnections) {
  KeepAliveServer server(answer_ok);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      HttpClient client;
      for (int i = 0; i < 5; ++i) EXPECT_EQ(send(client, server, HTTP_GET), 200);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(server.accepted(), 3);
  EXPECT_EQ(server.seen().size(), 15u);
}

// Pooled handles leave the thread's share handle before going back, so a handle used on a thread that
// has ended works on the next thread, which then has its own connection.
TEST_F(ConnectionReuseTest, PooledHandlesMoveBetweenThreads) {
  KeepAliveServer server(answer_ok);
  ClientOptions options;
  options.use_curl_pool = true;
  CurlPool pool(1);
  auto run = [&] {
    HttpClient client;
    client.set_options(&options);
    client.set_pool(&pool);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(send(client, server, HTTP_GET), 200);
  };
  std::thread first(run);
  first.join();
  EXPECT_TRUE(eventually([&] { return server.closed_by_client() == 1; }));
  std::thread second(run);
  second.join();
  run();
  EXPECT_EQ(server.accepted(), 3);
  EXPECT_EQ(server.seen().size(), 9u);
  std::vector<CURL*> handles = pool.shutdown(pool.get_total_created());
  for (CURL* handle : handles) curl_easy_cleanup(handle);
}

// The server reads the second upload on the kept connection and drops the connection without an
// answer: libcurl resends on a new connection, and the body starts again where it stood.
TEST_F(ConnectionReuseTest, DeadReusedConnectionResendsTheBodyFromItsStart) {
  KeepAliveServer server([](const Seen&, size_t index, std::string* body) {
    *body = "ok";
    return index != 1;
  });
  std::thread sender([&] {
    HttpClient client;
    EXPECT_EQ(send(client, server, HTTP_GET), 200);
    MemoryInputStream body("skip:the body", 13);
    ASSERT_EQ(body.seek(5), 5);
    EXPECT_EQ(send(client, server, HTTP_PUT, &body), 200);
  });
  sender.join();
  const std::vector<Seen> seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].connection, 1);
  EXPECT_EQ(seen[1].body, "the body");
  EXPECT_EQ(seen[2].connection, 2);
  EXPECT_EQ(seen[2].body, "the body");
}

}  // namespace
