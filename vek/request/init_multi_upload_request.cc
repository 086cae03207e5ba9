#include "krosdk/vek/request/init_multi_upload_request.h"

namespace halvo {
namespace vek {
namespace cppsdk {

int InitMultiUploadRequest::fill_request(HttpRequest& request, bool /*bucket_in_host*/) {
  request.method = HTTP_POST;
  request.query["uploads"] = "";
  fill_meta_headers(request);
  return 0;
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
