// The answer of a part copy: the part's entity tag for the completion. A 200 answer without an entity
// tag carries a service error and fails with status 500.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

#include "krosdk/model/json_response.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class CopyPartResponse : public JsonResponse {
 public:
  CopyPartResponse() = default;
  ~CopyPartResponse() override = default;

  int deserialize(const Json::Value& root) override;

  // Seconds since the epoch (UTC).
  int64_t last_modified = 0;
  std::string etag;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
