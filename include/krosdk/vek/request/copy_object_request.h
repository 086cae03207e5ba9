// Copies a whole object on the service's side into the request's bucket and key.
#pragma once

#include <string>

#include "krosdk/http/http_request.h"
#include "krosdk/vek/model/copy_request.h"
#include "krosdk/vek/model/object_meta_request.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class CopyObjectRequest : public ObjectMetaRequest, public CopyRequest {
 public:
  CopyObjectRequest(const std::string& bucket, const std::string& key) : ObjectMetaRequest(bucket, key) {}
  ~CopyObjectRequest() override = default;

  int fill_request(HttpRequest& request, bool bucket_in_host) override;
  // The source key too must name an object.
  const char* key_naming_no_object() const override;

  // "replace" sends new metadata instead of the source's.
  std::string metadata_directive;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
