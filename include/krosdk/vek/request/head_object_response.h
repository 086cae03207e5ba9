// The metadata of one object, read from the head answer's headers.
#pragma once

#include "krosdk/http/http_response.h"
#include "krosdk/model/kro_response.h"
#include "krosdk/vek/model/object_meta_data.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class HeadObjectResponse : public KroResponse {
 public:
  HeadObjectResponse() = default;
  ~HeadObjectResponse() override = default;

  // An answer without a Content-Length of decimal digits fails with "InvalidContent" and the status
  // RET_SERVICE_ERROR, which the retry rule repeats: the size is what a head is asked for.
  void on_success(HttpResponse& response) override;

  ObjectMetaData meta;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
