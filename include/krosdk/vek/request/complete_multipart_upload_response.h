// The object made by completing a multipart upload.
#pragma once

#include <json/json.h>

#include <string>

#include "krosdk/model/json_response.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class CompleteMultipartUploadResponse : public JsonResponse {
 public:
  CompleteMultipartUploadResponse() = default;
  ~CompleteMultipartUploadResponse() override = default;

  int deserialize(const Json::Value& root) override;

  std::string location;
  std::string bucket;
  std::string key;
  std::string etag;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
