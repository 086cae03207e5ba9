// The answer of an abort; nothing is read from it.
#pragma once

#include "krosdk/model/kro_response.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class AbortMultipartUploadResponse : public KroResponse {
 public:
  AbortMultipartUploadResponse() = default;
  ~AbortMultipartUploadResponse() override;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
