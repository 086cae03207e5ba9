#include "krosdk/vek/request/get_object_response.h"

#include <cstdlib>

#include "krosdk/util/log.h"
#include "krosdk/util/return_code.h"
#include "krosdk/util/string_output_stream.h"
#include "krosdk/vek/request/get_object_request.h"

namespace halvo {
namespace vek {
namespace cppsdk {

namespace {

const char kLogPath[] = "./vek/request/get_object_response";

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
}

void GetObjectResponse::expect_range_of(const GetObjectRequest& request) {
  set_expected_range(request.range_start, request.range_end);
}

int64_t GetObjectResponse::allowed_length(HttpResponse& response, int64_t received) const {
  const int64_t start = expected_range_start;
  const int64_t end = expected_range_end;
  if (start >= 0 && end >= 0) return end >= start ? end - start + 1 : -1;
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

void GetObjectResponse::on_success(HttpResponse& response) {
  meta.load_from_headers(response.headers);
  const std::string& tagging = response.get_header("x-kro-tagging-count");
  if (!tagging.empty()) tagging_count = static_cast<int32_t>(strtol(tagging.c_str(), nullptr, 10));

  if (expected_range_start < 0 && expected_range_end < 0) return;
  int64_t received = stream != nullptr ? stream->tell() - body_start : 0;
  const std::string& length = response.get_header("content-length");
  if (!length.empty()) {
    int64_t announced = static_cast<int64_t>(strtoll(length.c_str(), nullptr, 10));
    if (announced > received) received = announced;
  }
  int64_t allowed = allowed_length(response, received);
  if (allowed >= 0 && received > allowed) {
    KRO_LOG(LOG_ERROR, kLogPath, "ranged get answer carries %lld bytes, more than the %lld asked for",
            static_cast<long long>(received), static_cast<long long>(allowed));
    record_failure("InvalidContent", RET_SERVICE_ERROR);
  }
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
