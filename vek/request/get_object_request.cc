#include "krosdk/vek/request/get_object_request.h"

namespace halvo {
namespace vek {
namespace cppsdk {

int GetObjectRequest::fill_request(HttpRequest& request, bool /*bucket_in_host*/) {
  request.method = HTTP_GET;
  if (!version_id.empty()) request.query["versionId"] = version_id;
  if (range_start >= 0 || range_end >= 0) {
    // The bounds go out unchecked; the service judges a start beyond the end.
    std::string range = "bytes=";
    if (range_start >= 0) range += std::to_string(range_start);
    range += "-";
    if (range_end >= 0) range += std::to_string(range_end);
    request.add_header("Range", range);
  }
  if (traffic_limit != 0) request.add_header_int("x-kro-traffic-limit", traffic_limit);
  return 0;
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
