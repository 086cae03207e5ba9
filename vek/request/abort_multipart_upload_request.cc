#include "krosdk/vek/request/abort_multipart_upload_request.h"

namespace halvo {
namespace vek {
namespace cppsdk {

int AbortMultipartUploadRequest::fill_request(HttpRequest& request, bool /*bucket_in_host*/) {
  request.method = HTTP_DELETE;
  request.query["uploadId"] = upload_id;
  return 0;
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
