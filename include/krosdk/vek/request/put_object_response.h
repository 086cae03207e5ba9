// The answer of a put; only the common fields, among them the service's checksums.
#pragma once

#include "krosdk/model/kro_response.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class PutObjectResponse : public KroResponse {
 public:
  PutObjectResponse() = default;
  ~PutObjectResponse() override;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
