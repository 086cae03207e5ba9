#include "krosdk/vek/request/copy_part_response.h"

#include "krosdk/util/utils.h"

namespace halvo {
namespace vek {
namespace cppsdk {

int CopyPartResponse::deserialize(const Json::Value& root) {
  const Json::Value& tag = root["eTag"];
  if (tag.isNull()) {
    set_error(500, response_body);
    return 0;
  }
  etag = tag.asString();
  last_modified = parse_iso8601_time(root["lastModified"].asString());
  return 0;
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
