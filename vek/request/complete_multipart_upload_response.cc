#include "krosdk/vek/request/complete_multipart_upload_response.h"

namespace halvo {
namespace vek {
namespace cppsdk {

int CompleteMultipartUploadResponse::deserialize(const Json::Value& root) {
  bucket = root["bucket"].asString();
  key = root["key"].asString();
  location = root["location"].asString();
  etag = root["eTag"].asString();
  return 0;
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
