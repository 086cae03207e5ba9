#include "krosdk/vek/request/init_multi_upload_response.h"

#include "krosdk/util/log.h"
#include "krosdk/util/log_text.h"
#include "krosdk/util/return_code.h"

namespace halvo {
namespace vek {
namespace cppsdk {

namespace {

const char kLogPath[] = "./vek/request/init_multi_upload_response";

}  // namespace

void InitMultiUploadResponse::on_success(HttpResponse& response) {
  // An empty answer to a response sent before must not pass with the earlier upload id.
  upload_id.clear();
  JsonResponse::on_success(response);
  if (is_fail() || !upload_id.empty()) return;
  KRO_LOG(LOG_ERROR, kLogPath, "init multipart upload answer without upload id: %s",
          excerpt_for_log(response_body).c_str());
  record_failure("InvalidContent", RET_SERVICE_ERROR);
}

int InitMultiUploadResponse::deserialize(const Json::Value& root) {
  bucket = root["bucket"].asString();
  key = root["key"].asString();
  upload_id = root["uploadId"].asString();
  return 0;
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
