// The answer of one delete step: continuation of a recursive delete and the deleted version.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

#include "krosdk/http/http_response.h"
#include "krosdk/model/json_response.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class DeleteObjectResponse : public JsonResponse {
 public:
  DeleteObjectResponse() = default;
  ~DeleteObjectResponse() override = default;

  int deserialize(const Json::Value& root) override;
  int load_headers(HttpResponse& response) override;

  std::string next_delete_token;
  // The recursive delete did not finish in this step.
  bool is_truncated = false;
  int32_t delete_number = -1;
  std::string version_id;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
