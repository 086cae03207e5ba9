#include "krosdk/vek/request/copy_object_request.h"

namespace halvo {
namespace vek {
namespace cppsdk {

int CopyObjectRequest::fill_request(HttpRequest& request, bool /*bucket_in_host*/) {
  request.method = HTTP_PUT;
  if (!metadata_directive.empty()) request.add_header("x-kro-metadata-directive", metadata_directive);
  fill_copy_source(request);
  fill_meta_headers(request);
  fill_user_meta_headers(request);
  return 0;
}

const char* CopyObjectRequest::key_naming_no_object() const {
  if (const char* which = ObjectMetaRequest::key_naming_no_object()) return which;
  return names_an_object(source_key) ? nullptr : "source key";
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
