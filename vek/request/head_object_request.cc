#include "krosdk/vek/request/head_object_request.h"

namespace halvo {
namespace vek {
namespace cppsdk {

int HeadObjectRequest::fill_request(HttpRequest& request, bool /*bucket_in_host*/) {
  request.method = HTTP_HEAD;
  if (!version_id.empty()) request.query["versionId"] = version_id;
  if (head_prefix) request.add_header("x-kro-head-prefix", "true");
  return 0;
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
