#include "krosdk/vek/request/rename_object_request.h"

#include "krosdk/util/utils.h"

namespace halvo {
namespace vek {
namespace cppsdk {

int RenameObjectRequest::fill_request(HttpRequest& request, bool /*bucket_in_host*/) {
  request.method = HTTP_POST;
  // Always sent, so an empty source goes out in the empty-value form.
  request.add_header("x-kro-rename-key", uri_encode(source_key, false));
  return 0;
}

const char* RenameObjectRequest::key_naming_no_object() const {
  if (const char* which = ObjectRequest::key_naming_no_object()) return which;
  return names_an_object(source_key) ? nullptr : "source key";
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
