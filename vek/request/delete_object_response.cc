#include "krosdk/vek/request/delete_object_response.h"

namespace halvo {
namespace vek {
namespace cppsdk {

int DeleteObjectResponse::deserialize(const Json::Value& root) {
  next_delete_token = root["nextDeleteToken"].asString();
  is_truncated = root["isTruncated"].asBool();
  delete_number = root["deleteNumber"].asInt();
  return 0;
}

int DeleteObjectResponse::load_headers(HttpResponse& response) {
  version_id = response.get_header("x-kro-version-id");
  return 0;
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
