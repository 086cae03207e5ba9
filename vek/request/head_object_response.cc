#include "krosdk/vek/request/head_object_response.h"

#include "krosdk/http/content_range.h"
#include "krosdk/util/log.h"
#include "krosdk/util/return_code.h"

namespace halvo {
namespace vek {
namespace cppsdk {

namespace {

const char kLogPath[] = "./vek/request/head_object_response";

}  // namespace

void HeadObjectResponse::on_success(HttpResponse& response) {
  meta.load_from_headers(response.headers);
  // A connection cut inside the headers reads as a 200 without a length; its size is unknown, not
  // absent, and must not pass for an object of no or any size.
  int64_t length = -1;
  if (parse_byte_count(response.get_header("content-length"), &length)) return;
  KRO_LOG(LOG_ERROR, kLogPath, "head answer without a usable Content-Length");
  record_failure("InvalidContent", RET_SERVICE_ERROR);
  error_record().detail = "head answer without a usable Content-Length";
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
