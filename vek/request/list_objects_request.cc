#include "krosdk/vek/request/list_objects_request.h"

namespace halvo {
namespace vek {
namespace cppsdk {

int ListObjectsRequest::fill_request(HttpRequest& request, bool /*bucket_in_host*/) {
  request.method = HTTP_GET;
  if (!prefix.empty()) request.query["prefix"] = prefix;
  if (!marker.empty()) request.query["marker"] = marker;
  if (!delimiter.empty()) request.query["delimiter"] = delimiter;
  if (max_keys >= 0) request.add_param("maxKeys", max_keys);
  return 0;
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
