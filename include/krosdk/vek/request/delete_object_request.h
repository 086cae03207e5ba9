// Removes one object; with `recursive`, the service deletes under the key step by step.
#pragma once

#include <string>

#include "krosdk/http/http_request.h"
#include "krosdk/model/kro_request.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class DeleteObjectRequest : public ObjectRequest {
 public:
  DeleteObjectRequest(const std::string& bucket, const std::string& key) : ObjectRequest(bucket, key) {}
  ~DeleteObjectRequest() override = default;

  int fill_request(HttpRequest& request, bool bucket_in_host) override;

  bool recursive = false;
  // The previous step's next_delete_token; sent encoded when not empty.
  std::string delete_token;
  std::string version_id;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
