// Asks for one page of a bucket's keys.
#pragma once

#include <cstdint>
#include <string>

#include "krosdk/http/http_request.h"
#include "krosdk/model/kro_request.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class ListObjectsRequest : public BucketRequest {
 public:
  explicit ListObjectsRequest(const std::string& bucket_name) { bucket = bucket_name; }
  ~ListObjectsRequest() override = default;

  int fill_request(HttpRequest& request, bool bucket_in_host) override;

  // Page size; negative means none is sent.
  int32_t max_keys = -1;
  // Each is sent only when not empty.
  std::string prefix;
  // The key after which the page starts.
  std::string marker;
  std::string delimiter;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
