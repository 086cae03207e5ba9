// The entity tag of one uploaded part, which the completion lists.
#pragma once

#include <string>

#include "krosdk/http/http_response.h"
#include "krosdk/model/kro_response.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class UploadPartResponse : public KroResponse {
 public:
  UploadPartResponse() = default;
  ~UploadPartResponse() override = default;

  void on_success(HttpResponse& response) override;

  // Without enclosing double quotes.
  std::string etag;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
