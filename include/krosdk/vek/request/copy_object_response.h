// The answer of a whole-object copy. A 200 answer without an entity tag carries a service error and
// fails with status 500.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

#include "krosdk/http/http_response.h"
#include "krosdk/model/json_response.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class CopyObjectResponse : public JsonResponse {
 public:
  CopyObjectResponse() = default;
  ~CopyObjectResponse() override = default;

  int deserialize(const Json::Value& root) override;
  int load_headers(HttpResponse& response) override;

  // Seconds since the epoch (UTC).
  int64_t last_modified = 0;
  std::string etag;
  std::string version_id;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
