// The answer of a rename; only the common fields.
#pragma once

#include "krosdk/model/kro_response.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class RenameObjectResponse : public KroResponse {
 public:
  RenameObjectResponse() = default;
  ~RenameObjectResponse() override;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
