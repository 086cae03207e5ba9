// Inspects one object (or, with head_prefix, a prefix) without reading its bytes.
#pragma once

#include <string>

#include "krosdk/http/http_request.h"
#include "krosdk/model/kro_request.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class HeadObjectRequest : public ObjectRequest {
 public:
  HeadObjectRequest(const std::string& bucket, const std::string& key) : ObjectRequest(bucket, key) {}
  ~HeadObjectRequest() override = default;

  int fill_request(HttpRequest& request, bool bucket_in_host) override;

  // Query "versionId" when not empty.
  std::string version_id;
  bool head_prefix = false;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
