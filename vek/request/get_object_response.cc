#include "krosdk/vek/request/get_object_response.h"

#include <algorithm>
#include <cstdlib>

#include "krosdk/http/content_range.h"
#include "krosdk/util/log.h"
#include "krosdk/util/log_text.h"
#include "krosdk/util/return_code.h"
#include "krosdk/util/string_output_stream.h"
#include "krosdk/vek/request/get_object_request.h"

namespace halvo {
namespace vek {
namespace cppsdk {

namespace {

const char kLogPath[] = "./vek/request/get_object_response";

std::string range_text(int64_t start, int64_t end) {
  return (start >= 0 ? std::to_string(start) : std::string()) + "-" + (end >= 0 ? std::to_string(end) : std::string());
}

std::string asked_text(int64_t start, int64_t end) {
  return start < 0 && end < 0 ? std::string("the whole object") : "the range " + range_text(start, end);
}

// A body framed by the transfer (chunked, or an HTTP/2 or later stream) shows its end without a length.
bool framed(HttpResponse& response) {
  const std::string& version = response.version;
  const bool http2_or_later = version.size() > 5 && version.compare(0, 5, "HTTP/") == 0 && version[5] >= '2';
  return http2_or_later || response.get_header("transfer-encoding").find("chunked") != std::string::npos;
}

}  // namespace

GetObjectResponse::GetObjectResponse(std::string* target)
    : stream(new StringOutputStream(target)), owns_stream(true) {
  raw_response.body = stream;
}

GetObjectResponse::GetObjectResponse(OutputStream* stream, bool owned) : stream(stream), owns_stream(owned) {
  raw_response.body = stream;
  if (stream != nullptr) body_start = stream->tell();
}

GetObjectResponse::~GetObjectResponse() {
  raw_response.body = nullptr;
  if (owns_stream && stream != nullptr) delete stream;
  stream = nullptr;
}

void GetObjectResponse::set_expected_range(int64_t range_start, int64_t range_end) {
  expected_range_start = range_start;
  expected_range_end = range_end;
  range_expected = true;
}

void GetObjectResponse::expect_range_of(const GetObjectRequest& request) {
  set_expected_range(request.range_start, request.range_end);
}

int64_t GetObjectResponse::allowed_length(HttpResponse& response, int64_t received) const {
  const int64_t start = expected_range_start;
  const int64_t end = expected_range_end;
  if (start >= 0 && end >= 0) return end >= start ? span_length(start, end) : -1;
  if (start < 0 && end >= 0) return end;  // the last `end` bytes
  if (start < 0) return -1;
  // Open range: the object's length comes from Content-Range; an answer without it is the whole object.
  int64_t total = received;
  const std::string& content_range = response.get_header("content-range");
  if (!content_range.empty()) {
    size_t slash = content_range.find('/');
    if (slash == std::string::npos) return -1;
    const std::string total_text = content_range.substr(slash + 1);
    char* stop = nullptr;
    total = static_cast<int64_t>(strtoll(total_text.c_str(), &stop, 10));
    if (stop == total_text.c_str()) return -1;  // "*": length unknown
  }
  return total > start ? total - start : 0;
}

std::string GetObjectResponse::answer_fault(HttpResponse& response) const {
  const int64_t start = expected_range_start;
  const int64_t end = expected_range_end;
  const int64_t written = stream != nullptr ? stream->tell() - body_start : 0;
  int64_t announced = -1;
  if (!parse_byte_count(response.get_header("content-length"), &announced)) announced = -1;
  // A body announced longer than it came was cut; count what it claims.
  const int64_t received = std::max(written, announced);

  const std::string& content_range = response.get_header("content-range");
  if (!content_range.empty()) {
    int64_t first = 0;
    int64_t last = 0;
    int64_t total = -1;
    if (!parse_content_range(content_range, &first, &last, &total)) {
      return "unreadable Content-Range '" + content_range + "'";
    }
    if (start >= 0) {
      if (first != start || (end >= 0 && last > end) || (total >= 0 && last >= total)) {
        return "answer for " + content_range + ", not for the range " + range_text(start, end);
      }
      // The range's last byte, or the object's when the object ends first.
      const int64_t wanted = total < 0 ? last : (end >= 0 ? std::min(end, total - 1) : total - 1);
      if (last < wanted) return "short answer, " + content_range + " for the range " + range_text(start, end);
    } else if (total >= 0) {
      // A suffix is the object's last `end` bytes (all of it when shorter); no range asked is all of it.
      const int64_t wanted_first = end >= 0 ? std::max<int64_t>(0, total - end) : 0;
      if (first != wanted_first || last != total - 1) {
        return "answer for " + content_range + ", not for " + asked_text(start, end);
      }
    } else if (end < 0 && first != 0) {
      return "answer for " + content_range + ", not for the whole object";
    }
    // Not against last - first + 1, which overflows for bytes 0-(2^63 - 1).
    if (received < 1 || received - 1 != last - first) {
      return "answer of " + std::to_string(received) + " bytes for " + content_range;
    }
  } else {
    // Without a Content-Range the body is the object from its first byte; a 206 holds a part only.
    if (response.status == 206) {
      return "206 answer without Content-Range for " + asked_text(start, end);
    }
    if (start > 0) return "whole object answered for the range " + range_text(start, end);
    if (announced < 0 && !framed(response)) return "answer of unknown length, without Content-Length";
  }
  if (start < 0 && end < 0) return std::string();
  const int64_t allowed = allowed_length(response, received);
  if (allowed >= 0 && received > allowed) {
    return "answer carries " + std::to_string(received) + " bytes, more than the " + std::to_string(allowed) +
           " asked for";
  }
  return std::string();
}

void GetObjectResponse::on_success(HttpResponse& response) {
  meta.load_from_headers(response.headers);
  const std::string& tagging = response.get_header("x-kro-tagging-count");
  if (!tagging.empty()) tagging_count = static_cast<int32_t>(strtol(tagging.c_str(), nullptr, 10));

  if (!range_expected && expected_range_start < 0 && expected_range_end < 0) return;
  std::string fault = answer_fault(response);
  if (fault.empty()) return;
  KRO_LOG(LOG_ERROR, kLogPath, "get answer refused: %s", escape_for_log(fault).c_str());
  record_failure("InvalidContent", RET_SERVICE_ERROR);
  error_record().detail = std::move(fault);
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
