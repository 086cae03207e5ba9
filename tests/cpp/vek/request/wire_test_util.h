// Helpers for the request and response tests: read back what a fill put into an HttpRequest, feed a
// response the way a transfer does, and capture log lines.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "krosdk/http/http_request.h"
#include "krosdk/http/http_response.h"
#include "krosdk/model/kro_response.h"
#include "krosdk/util/log.h"
#include "krosdk/util/stream.h"

namespace vek_test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The raw header lines in the order they were added.
inline std::vector<std::string> header_lines(const halvo::vek::cppsdk::HttpRequest& request) {
  std::vector<std::string> lines;
  for (const curl_slist* item = request.headers; item != nullptr; item = item->next) lines.push_back(item->data);
  return lines;
}

// The body from the stream's position to its end; the stream is put back where it was.
inline std::string body_text(const halvo::vek::cppsdk::HttpRequest& request) {
  if (request.body == nullptr) return std::string();
  halvo::vek::cppsdk::InputStream* stream = request.body;
  int64_t start = stream->tell();
  std::string out;
  char buffer[4096];
  int64_t n;
  while ((n = stream->read(buffer, sizeof(buffer))) > 0) out.append(buffer, static_cast<size_t>(n));
  stream->seek(start);
  return out;
}

// One completed exchange: status line, header lines, body chunks, then the response's own handling.
inline void feed(halvo::vek::cppsdk::KroResponse& response, int status, const Headers& headers,
                 const std::string& body) {
  halvo::vek::cppsdk::HttpResponse& raw = response.raw_response;
  raw.on_header_line("HTTP/1.1 " + std::to_string(status) + " Reason");
  for (const auto& header : headers) raw.on_header_line(header.first + ": " + header.second);
  if (!body.empty()) raw.write_body(body.data(), static_cast<int64_t>(body.size()));
  response.handle_response(raw);
}

// The same exchange once more on the same response, as a retry does.
inline void feed_again(halvo::vek::cppsdk::KroResponse& response, int status, const Headers& headers,
                       const std::string& body) {
  response.raw_response.reset();
  feed(response, status, headers, body);
}


// An input stream whose reads or seeks fail, to drive the checksum error paths.
class FailingInputStream : public halvo::vek::cppsdk::InputStream {
 public:
  FailingInputStream(bool fail_read, bool fail_seek) : fail_read(fail_read), fail_seek(fail_seek) {}
  int error_code() const override { return 5; }
  std::string error_message() const override { return "disk gone"; }
  int64_t seek(int64_t position) override {
    if (fail_seek) return -1;
    position_ = position;
    return position;
  }
  int64_t tell() override { return position_; }
  // Otherwise an empty body.
  int64_t read(char*, int64_t) override {
    ++reads;
    return fail_read ? -1 : 0;
  }
  int64_t get_size() override { return 0; }

  bool fail_read;
  bool fail_seek;
  int reads = 0;

 private:
  int64_t position_ = 0;
};

}  // namespace vek_test
