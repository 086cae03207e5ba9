#include "krosdk/vek/request/copy_object_response.h"

#include "krosdk/util/utils.h"

namespace halvo {
namespace vek {
namespace cppsdk {

int CopyObjectResponse::deserialize(const Json::Value& root) {
  const Json::Value& tag = root["eTag"];
  if (tag.isNull()) {
    // The copy failed after the service had already answered 200; the body is its error document.
    set_error(500, response_body);
    return 0;
  }
  etag = tag.asString();
  last_modified = parse_iso8601_time(root["lastModified"].asString());
  return 0;
}

int CopyObjectResponse::load_headers(HttpResponse& response) {
  version_id = response.get_header("x-kro-version-id");
  return 0;
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
