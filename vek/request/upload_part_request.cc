#include "krosdk/vek/request/upload_part_request.h"

#include "krosdk/util/log.h"
#include "krosdk/util/return_code.h"

namespace halvo {
namespace vek {
namespace cppsdk {

namespace {

const char kLogPath[] = "./vek/request/upload_part_request";

}  // namespace

int UploadPartRequest::fill_request(HttpRequest& request, bool /*bucket_in_host*/) {
  if (upload_id.empty()) {
    KRO_LOG(LOG_ERROR, kLogPath, "upload part %d refused: empty upload id", part_number);
    return RET_ILLEGAL_ARGUMENT;
  }
  request.method = HTTP_PUT;
  request.add_param("partNumber", part_number);
  request.query["uploadId"] = upload_id;
  return UploadRequest::fill_request(request);
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
