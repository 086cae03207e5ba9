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

  // An answer that names no completed object (an error code in a 200, no entity tag, an empty body)
  // fails, so an upload the service did not complete never passes for a written object.
  void on_success(HttpResponse& response) override;
  int deserialize(const Json::Value& root) override;

  std::string location;
  std::string bucket;
  std::string key;
  std::string etag;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
