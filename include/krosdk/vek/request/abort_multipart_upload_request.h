// Abandons a multipart upload and its parts.
#pragma once

#include <string>

#include "krosdk/http/http_request.h"
#include "krosdk/model/kro_request.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class AbortMultipartUploadRequest : public ObjectRequest {
 public:
  AbortMultipartUploadRequest(const std::string& bucket, const std::string& key, const std::string& upload_id)
      : ObjectRequest(bucket, key), upload_id(upload_id) {}
  ~AbortMultipartUploadRequest() override = default;

  int fill_request(HttpRequest& request, bool bucket_in_host) override;

  std::string upload_id;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
