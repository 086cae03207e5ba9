// Starts a multipart upload; the object's content headers travel here, its user metadata at completion.
#pragma once

#include <string>

#include "krosdk/http/http_request.h"
#include "krosdk/vek/model/object_meta_request.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class InitMultiUploadRequest : public ObjectMetaRequest {
 public:
  InitMultiUploadRequest() = default;
  InitMultiUploadRequest(const std::string& bucket, const std::string& key) : ObjectMetaRequest(bucket, key) {}
  ~InitMultiUploadRequest() override = default;

  int fill_request(HttpRequest& request, bool bucket_in_host) override;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
