#include "krosdk/http/http_response.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "krosdk/util/file_output_stream.h"
#include "krosdk/util/string_output_stream.h"
#include "krosdk/util/utils.h"
#include "test_support.h"

namespace halvo {
namespace vek {
namespace cppsdk {
namespace {

// Records what it is asked to reserve, and refuses when told to.
class ReserveSink : public OutputStream {
 public:
  int64_t seek(int64_t) override { return 0; }
  int64_t tell() override { return 0; }
  int64_t write(const char*, int64_t count) override { return count; }
  int reserve(int64_t expected) override {
    reserved.push_back(expected);
    return refuse ? 1 : 0;
  }
  std::vector<int64_t> reserved;
  bool refuse = false;
};

int feed(HttpResponse& response, const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    const int r = response.on_header_line(line);
    if (r != 0) return r;
  }
  return 0;
}

TEST(SplitStringTest, Parts) {
  struct Case {
    std::string text;
    int max_parts;
    std::vector<std::string> parts;
  };
  const std::vector<Case> cases = {
      {"a b c d", 3, {"a", "b", "c d"}}, {"a  b", 3, {"a", "", "b"}}, {"a b", 3, {"a", "b"}},
      {"", 3, {""}},                      {"a b c", 0, {"a", "b", "c"}}, {"a b ", 0, {"a", "b", ""}},
      {"a b", 1, {"a b"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> out = {"stale"};
    split_string(c.text, out, " ", c.max_parts);
    EXPECT_EQ(out, c.parts) << "'" << c.text << "' " << c.max_parts;
  }
}

TEST(HttpResponseTest, StatusLine) {
  struct Case {
    std::string line;
    int result;
    std::string version;
    int32_t status;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK", 0, "HTTP/1.1", 200, "OK"},
      {"HTTP/1.1 404 Not Found", 0, "HTTP/1.1", 404, "Not Found"},
      {"HTTP/1.1 200 ", 0, "HTTP/1.1", 200, ""},  // no reason phrase
      {"HTTP/1.1  OK", 0, "HTTP/1.1", 0, "OK"},    // empty status part
      {"HTTP/2 +201 Created ", 0, "HTTP/2", 201, "Created"},
      {"HTTP/1.1 200", 1000, "", 0, ""},
      {"HTTP/1.1", 1000, "", 0, ""},
      {"HTTP/1.1 2x0 OK", 1000, "HTTP/1.1", 0, ""},
      {"HTTP/1.1 99999999999 Big", 1000, "HTTP/1.1", 0, ""},
  };
  for (const auto& c : cases) {
    HttpResponse response;
    EXPECT_EQ(response.on_header_line(c.line), c.result) << c.line;
    EXPECT_TRUE(response.status_line_seen);
    EXPECT_EQ(response.version, c.version) << c.line;
    EXPECT_EQ(response.status, c.status) << c.line;
    EXPECT_EQ(response.reason, c.reason) << c.line;
  }
}

// The parse written out as split, trim and strtol, for comparing the parser against.
struct ReferenceParse {
  int result = 0;
  std::string version, reason, name, value;
  int32_t status = 0;
};

ReferenceParse reference_status_line(const std::string& line) {
  ReferenceParse out;
  std::vector<std::string> parts;
  split_string(line, parts, " ", 3);
  if (parts.size() < 3) {
    out.result = 1000;
    return out;
  }
  out.version = trim(parts[0]);
  const std::string code = trim(parts[1]);
  if (!code.empty()) {
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(code.c_str(), &end, 10);
    if (end != code.c_str() + code.size() || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
      out.result = 1000;
      return out;
    }
    out.status = static_cast<int32_t>(value);
  }
  out.reason = trim(parts[2]);
  return out;
}

ReferenceParse reference_header_line(const std::string& line) {
  ReferenceParse out;
  std::vector<std::string> parts;
  split_string(line, parts, ":", 2);
  if (parts.size() != 2) {
    out.result = 1000;
    return out;
  }
  out.name = trim(parts[0]);
  for (char& c : out.name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  out.value = trim(parts[1]);
  return out;
}

TEST(HttpResponseTest, ParsersMatchSplitAndTrim) {
  const std::vector<std::string> status_lines = {
      "HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found", " HTTP/1.1 200 OK", "\tHTTP/1.1\v 200 OK\f",
      "HTTP/1.1 200 ", "HTTP/1.1  OK", "HTTP/1.1 \t OK", "HTTP/1.1 \t200\t OK", "HTTP/1.1 200", "HTTP/1.1",
      "", " ", "  ", "   ", "HTTP/1.1 2x0 OK", "HTTP/1.1 +201 Created", "HTTP/1.1 -1 Neg", "HTTP/1.1 + x",
      "HTTP/1.1 - x", "HTTP/1.1 +-1 x", "HTTP/1.1 2147483647 Max", "HTTP/1.1 2147483648 Over",
      "HTTP/1.1 -2147483648 Min", "HTTP/1.1 -2147483649 Under", "HTTP/1.1 99999999999999999999 Big",
      "HTTP/1.1 0000200 Zeros", "HTTP/1.1 200 a  b  c ", "HTTP/1.1 200\r\n", "HTTP/1.1 20 0 x",
      "HTTP/1.1 0x10 Hex", "HTTP/1.1 1e3 Exp", std::string("HTTP/1.1 2\0 0 x", 14),
  };
  for (const auto& line : status_lines) {
    const ReferenceParse want = reference_status_line(line);
    HttpResponse response;
    response.version = "old";
    response.reason = "old";
    EXPECT_EQ(response.parse_status_line(line), want.result) << "'" << line << "'";
    if (want.result == 0) {
      EXPECT_EQ(response.version, want.version) << "'" << line << "'";
      EXPECT_EQ(response.status, want.status) << "'" << line << "'";
      EXPECT_EQ(response.reason, want.reason) << "'" << line << "'";
    }
  }

  const std::vector<std::string> header_lines = {
      "Content-Type: text/plain", "Content-Type:  text/plain ", "a: b:c", ":", ": v", "n:", " N A M E : V ",
      "\tX-Tab\t:\tv\t", "X:\r", "X-Upper-ÄÖ: Mixed Case", "x:y", "::", "a:\v\f b \n", "no colon",
      std::string("k\0:\0v", 5),
  };
  for (const auto& line : header_lines) {
    const ReferenceParse want = reference_header_line(line);
    HttpResponse response;
    response.status = 200;
    std::string name = "stale-name";
    std::string value = "stale-value";
    EXPECT_EQ(response.parse_header_line(line, name, value), want.result) << "'" << line << "'";
    if (want.result == 0) {
      EXPECT_EQ(name, want.name) << "'" << line << "'";
      EXPECT_EQ(value, want.value) << "'" << line << "'";
    }
  }
}

TEST(HttpResponseTest, HeaderLines) {
  HttpResponse response;
  ASSERT_EQ(feed(response, {"", "HTTP/1.1 200 OK", "Content-Type:  text/plain ", "a: b:c", "X-Dup: 1", "x-dup: 2",
                            "ETag: \"e\"", "Empty:", ""}),
            0);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.get_header("content-type"), "text/plain");
  EXPECT_EQ(response.get_header("a"), "b:c");
  EXPECT_EQ(response.get_header("x-dup"), "2");
  EXPECT_EQ(response.get_header("etag"), "\"e\"");
  EXPECT_EQ(response.get_header("ETag"), "");
  EXPECT_EQ(response.headers.count("empty"), 1u);
  EXPECT_EQ(response.headers.size(), 5u);
}

TEST(HttpResponseTest, MalformedHeaderLines) {
  struct Case {
    std::vector<std::string> lines;
    int result;
  };
  const std::vector<Case> cases = {
      {{"HTTP/1.1 200 OK", "no colon here"}, 1000},
      // After an interim answer the final status line is not taken again.
      {{"HTTP/1.1 100 Continue", "", "HTTP/1.1 200 OK"}, 1000},
      {{"HTTP/1.1 302 Found", "Location: /x", "broken"}, 1000},
  };
  for (const auto& c : cases) {
    HttpResponse response;
    EXPECT_EQ(feed(response, c.lines), c.result) << c.lines.back();
  }
}

TEST(HttpResponseTest, RedirectChainTakesNextStatusLine) {
  HttpResponse response;
  ASSERT_EQ(feed(response, {"HTTP/1.1 301 Moved Permanently", "Location: http://h/x", "X-A: 1", "",
                            "HTTP/1.1 200 OK", "X-A: 2"}),
            0);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.reason, "OK");
  EXPECT_EQ(response.get_header("mock-parse-header-as-status"), "mock");
  EXPECT_EQ(response.get_header("location"), "http://h/x");
  EXPECT_EQ(response.get_header("x-a"), "2");
}

TEST(HttpResponseTest, HeaderCallbackCutsLineEnd) {
  HttpResponse response;
  std::string status = "HTTP/1.1 204 No Content\r\n";
  EXPECT_EQ(HttpResponse::header_callback(&status[0], 1, status.size(), &response), status.size());
  std::string bare = "X-Bare: v\n";
  EXPECT_EQ(HttpResponse::header_callback(&bare[0], 1, bare.size(), &response), bare.size());
  std::string end = "\r\n";
  EXPECT_EQ(HttpResponse::header_callback(&end[0], 1, end.size(), &response), end.size());
  std::string bad = "garbage\r\n";
  EXPECT_EQ(HttpResponse::header_callback(&bad[0], 1, bad.size(), &response), 0u);
  EXPECT_EQ(response.reason, "No Content");
  EXPECT_EQ(response.get_header("x-bare"), "v");
}

TEST(HttpResponseTest, ContentLengthReserveIsCapped) {
  struct Case {
    std::string value;
    int64_t reserved;
    int64_t content_length;
  };
  const std::vector<Case> cases = {
      {"100", 100, 100},
      {"0", 0, 0},
      {"abc", 0, 0},
      {"12abc", 12, 12},
      {"67108865", kMaxBodyReserve, 67108865},
      {"1099511627776", kMaxBodyReserve, 1099511627776},
      {"-5", 0, -5},
  };
  for (const auto& c : cases) {
    ReserveSink sink;
    HttpResponse response;
    response.body = &sink;
    ASSERT_EQ(feed(response, {"HTTP/1.1 200 OK", "Content-Length: " + c.value}), 0);
    EXPECT_EQ(sink.reserved, std::vector<int64_t>{c.reserved}) << c.value;
    EXPECT_EQ(response.content_length, c.content_length) << c.value;
    EXPECT_EQ(response.get_header("content-length"), c.value);
  }
  EXPECT_EQ(kMaxBodyReserve, 64LL * 1024 * 1024);
}

TEST(HttpResponseTest, ContentLengthIntoStringSinkDoesNotAllocateTheClaim) {
  std::string target;
  StringOutputStream sink(&target);
  HttpResponse response;
  response.body = &sink;
  ASSERT_EQ(feed(response, {"HTTP/1.1 200 OK", "Content-Length: 1099511627776"}), 0);
  EXPECT_LE(target.capacity(), static_cast<size_t>(2 * kMaxBodyReserve));
  EXPECT_EQ(response.write_body("abc", 3), 3);
  EXPECT_EQ(target, "abc");
}

// A large announced body: 64 MiB reserved up front, the rest in one step once 64 MiB have arrived,
// so the sink does not move again; a second attempt after reset does the same.
TEST(HttpResponseTest, AnnouncedBodyPastTheCapIsReservedOnceTheCapArrived) {
  const int64_t total = 100LL << 20;
  const std::string chunk(1 << 20, 'x');
  std::string target;
  StringOutputStream sink(&target);
  HttpResponse response;
  response.body = &sink;
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    if (attempt > 0) response.reset();
    ASSERT_EQ(feed(response, {"HTTP/1.1 200 OK", "Content-Length: " + std::to_string(total)}), 0);
    ASSERT_GE(target.capacity(), static_cast<size_t>(kMaxBodyReserve));
    int64_t written = 0;
    while (written + static_cast<int64_t>(chunk.size()) < kMaxBodyReserve) {
      ASSERT_EQ(response.write_body(chunk.data(), static_cast<int64_t>(chunk.size())),
                static_cast<int64_t>(chunk.size()));
      written += static_cast<int64_t>(chunk.size());
    }
    // The second attempt finds the room of the first.
    if (attempt == 0) {
      EXPECT_LT(target.capacity(), static_cast<size_t>(total));
    }
    const char* moved_to = attempt == 0 ? nullptr : target.data();
    while (written < total) {
      ASSERT_EQ(response.write_body(chunk.data(), static_cast<int64_t>(chunk.size())),
                static_cast<int64_t>(chunk.size()));
      written += static_cast<int64_t>(chunk.size());
      if (moved_to == nullptr) {
        EXPECT_GE(target.capacity(), static_cast<size_t>(total));
        moved_to = target.data();
      }
      ASSERT_EQ(target.data(), moved_to) << written;
    }
    EXPECT_EQ(target.size(), static_cast<size_t>(total));
  }

  // The rest is asked for once, from where the body stands, also when the sink refuses it; a body
  // that outruns its announced length still arrives whole.
  class PositionSink : public ReserveSink {
   public:
    int64_t tell() override { return position; }
    int64_t write(const char*, int64_t count) override {
      position += count;
      return count;
    }
    int64_t position = 0;
  };
  const int64_t mib = 1 << 20;
  for (bool refuse : {false, true}) {
    for (int64_t announced : {kMaxBodyReserve + 5, 200 * mib}) {
      PositionSink counting;
      HttpResponse plain;
      plain.body = &counting;
      ASSERT_EQ(feed(plain, {"HTTP/1.1 200 OK", "Content-Length: " + std::to_string(announced)}), 0);
      counting.refuse = refuse;
      for (int i = 0; i < 70; ++i) {
        ASSERT_EQ(plain.write_body(chunk.data(), mib), mib);
      }
      EXPECT_EQ(counting.position, 70 * mib);
      // The chunk that reaches 64 MiB finds 63 MiB written.
      EXPECT_EQ(counting.reserved, (std::vector<int64_t>{kMaxBodyReserve, announced - 63 * mib}))
          << refuse << " " << announced;
    }
  }
}

TEST(HttpResponseTest, ContentLengthWithoutSinkOrRefused) {
  HttpResponse plain;
  ASSERT_EQ(feed(plain, {"HTTP/1.1 200 OK", "Content-Length: 42"}), 0);
  EXPECT_EQ(plain.get_header("content-length"), "42");
  EXPECT_EQ(plain.content_length, 0);

  ReserveSink refusing;
  refusing.refuse = true;
  HttpResponse refused;
  refused.body = &refusing;
  EXPECT_EQ(feed(refused, {"HTTP/1.1 200 OK", "Content-Length: 42"}), 0);
  EXPECT_EQ(refused.get_header("content-length"), "");
  EXPECT_EQ(refused.content_length, 0);
}

TEST(HttpResponseTest, BodyRouting) {
  struct Case {
    int32_t status;
    bool with_sink;
    std::string sink_text;
    std::string error_text;
  };
  const std::vector<Case> cases = {
      {200, true, "data", ""},
      {206, true, "data", ""},
      {200, false, "", ""},
      {404, true, "", "data"},
      {503, false, "", "data"},
      // An unfollowed redirect is a failure: its page stays out of the caller's sink.
      {302, true, "", "data"},
  };
  for (const auto& c : cases) {
    std::string target;
    StringOutputStream sink(&target);
    HttpResponse response;
    if (c.with_sink) response.body = &sink;
    response.status = c.status;
    EXPECT_EQ(response.write_body("da", 2), 2);
    EXPECT_EQ(response.write_body("ta", 2), 2);
    EXPECT_EQ(target, c.sink_text) << c.status;
    EXPECT_EQ(response.error_body.str(), c.error_text) << c.status;
  }
}

// An error body is kept up to a bound, enough for any service error document; its full length is
// still counted, and every byte is taken from the transfer.
TEST(HttpResponseTest, ErrorBodyIsKeptUpToItsBound) {
  struct Case {
    const char* name;
    int64_t total;
    int64_t chunk;
  };
  const std::vector<Case> cases = {
      {"small", 100, 100},
      {"exactly the bound", kMaxErrorBody, 4096},
      {"one past the bound", kMaxErrorBody + 1, 4096},
      {"20 MiB in chunks", 20 * 1024 * 1024, 16384},
      {"one chunk across the bound", 3 * kMaxErrorBody, 3 * kMaxErrorBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse response;
    ASSERT_EQ(response.on_header_line("HTTP/1.1 503 Slow Down"), 0);
    const std::string chunk(static_cast<size_t>(c.chunk), 'e');
    for (int64_t sent = 0; sent < c.total; sent += c.chunk) {
      const int64_t n = std::min(c.chunk, c.total - sent);
      EXPECT_EQ(response.write_body(chunk.data(), n), n);
    }
    EXPECT_EQ(static_cast<int64_t>(response.error_body.str().size()), std::min(c.total, kMaxErrorBody));
    EXPECT_EQ(response.error_body_length, c.total);
    response.reset();
    EXPECT_EQ(response.error_body_length, 0);
    EXPECT_TRUE(response.error_body.str().empty());
  }
}

TEST(HttpResponseTest, ResetLeavesNothingOfTheEarlierAttempt) {
  std::string target = "pre";
  StringOutputStream sink(&target);
  ASSERT_EQ(sink.seek(3), 3);
  HttpResponse response;
  response.body = &sink;

  ASSERT_EQ(feed(response, {"HTTP/1.1 200 OK", "X-A: 1"}), 0);
  ASSERT_EQ(response.write_body("LONGBODY", 8), 8);
  response.reset();
  EXPECT_EQ(target, "pre");
  EXPECT_EQ(response.status, 0);
  EXPECT_FALSE(response.status_line_seen);
  EXPECT_TRUE(response.headers.empty());
  EXPECT_EQ(response.version + response.reason, "");

  // An error attempt, then a shorter success.
  ASSERT_EQ(feed(response, {"HTTP/1.1 500 Internal", "X-B: 1"}), 0);
  ASSERT_EQ(response.write_body("{\"code\":\"x\"}", 12), 12);
  response.reset();
  EXPECT_EQ(response.error_body.str(), "");
  ASSERT_EQ(feed(response, {"HTTP/1.1 200 OK"}), 0);
  ASSERT_EQ(response.write_body("ab", 2), 2);
  EXPECT_EQ(target, "preab");
  EXPECT_EQ(response.get_header("x-a"), "");
  EXPECT_EQ(response.get_header("x-b"), "");

  response.error_body << "more";
  response.reset();
  response.error_body << "x";
  EXPECT_EQ(response.error_body.str(), "x");
}

TEST(HttpResponseTest, ResetRewindsFileSinkToItsWindow) {
  vek_test::TempDir dir;
  const std::string path = dir.file("body");
  vek_test::write_file(path, "0123456789");
  FileOutputStream sink(path, 4);
  HttpResponse response;
  response.body = &sink;
  ASSERT_EQ(feed(response, {"HTTP/1.1 200 OK"}), 0);
  ASSERT_EQ(response.write_body("abc", 3), 3);
  response.reset();
  EXPECT_EQ(sink.tell(), 0);
  ASSERT_EQ(feed(response, {"HTTP/1.1 200 OK"}), 0);
  ASSERT_EQ(response.write_body("XY", 2), 2);
  EXPECT_EQ(vek_test::read_file(path).substr(0, 6), "0123XY");
}

TEST(HttpResponseTest, ResetWithoutWritesLeavesSinkAlone) {
  std::string target = "keep";
  StringOutputStream sink(&target);
  ASSERT_EQ(sink.seek(4), 4);
  HttpResponse response;
  response.body = &sink;
  response.reset();
  EXPECT_EQ(target, "keep");
  EXPECT_EQ(sink.tell(), 4);
}

}  // namespace
}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
