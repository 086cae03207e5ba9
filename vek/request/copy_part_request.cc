#include "krosdk/vek/request/copy_part_request.h"

namespace halvo {
namespace vek {
namespace cppsdk {

int CopyPartRequest::fill_request(HttpRequest& request, bool /*bucket_in_host*/) {
  request.method = HTTP_PUT;
  request.add_param("partNumber", part_number);
  request.query["uploadId"] = upload_id;
  if (range_start >= 0 || range_end >= 0) {
    std::string range = "bytes=";
    if (range_start >= 0) range += std::to_string(range_start);
    range += "-";
    if (range_end >= 0) range += std::to_string(range_end);
    request.add_header("x-kro-copy-source-range", range);
  }
  return fill_copy_source(request);
}

const char* CopyPartRequest::key_naming_no_object() const {
  if (const char* which = ObjectRequest::key_naming_no_object()) return which;
  return names_an_object(source_key) ? nullptr : "source key";
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
