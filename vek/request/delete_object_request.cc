#include "krosdk/vek/request/delete_object_request.h"

#include "krosdk/util/utils.h"

namespace halvo {
namespace vek {
namespace cppsdk {

int DeleteObjectRequest::fill_request(HttpRequest& request, bool /*bucket_in_host*/) {
  request.method = HTTP_DELETE;
  if (recursive) request.add_header("x-kro-delete-recursive", "true");
  if (!delete_token.empty()) request.add_header("x-kro-delete-token", uri_encode(delete_token, true));
  if (!version_id.empty()) request.query["versionId"] = version_id;
  return 0;
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
