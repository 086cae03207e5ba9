#include "krosdk/vek/request/complete_multipart_upload_response.h"

#include "krosdk/util/log.h"
#include "krosdk/util/log_text.h"
#include "krosdk/util/return_code.h"

namespace halvo {
namespace vek {
namespace cppsdk {

namespace {

const char kLogPath[] = "./vek/request/complete_multipart_upload_response";

}  // namespace

void CompleteMultipartUploadResponse::on_success(HttpResponse& response) {
  etag.clear();
  JsonResponse::on_success(response);
  if (is_fail() || !etag.empty()) return;
  KRO_LOG(LOG_ERROR, kLogPath, "complete multipart upload answer without the object's entity tag: %s",
          excerpt_for_log(response_body).c_str());
  record_failure("InvalidContent", RET_SERVICE_ERROR);
}

int CompleteMultipartUploadResponse::deserialize(const Json::Value& root) {
  if (root.isObject() && !root["code"].isNull()) {
    // The completion failed after the service had already answered 200; as for a copy, the body is
    // its error document, and a 500 makes the failure retried like any server error.
    set_error(500, response_body);
    return 0;
  }
  bucket = root["bucket"].asString();
  key = root["key"].asString();
  location = root["location"].asString();
  etag = root["eTag"].asString();
  return 0;
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
