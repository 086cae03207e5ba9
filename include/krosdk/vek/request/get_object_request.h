// Reads one object, whole or a byte range of it.
#pragma once

#include <cstdint>
#include <string>

#include "krosdk/http/http_request.h"
#include "krosdk/model/kro_request.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class GetObjectRequest : public ObjectRequest {
 public:
  GetObjectRequest(const std::string& bucket, const std::string& key) : ObjectRequest(bucket, key) {}
  ~GetObjectRequest() override = default;

  int fill_request(HttpRequest& request, bool bucket_in_host) override;

  // First and last byte (inclusive); a negative bound is not sent. Only an end asks for the last
  // that many bytes.
  int64_t range_start = -1;
  int64_t range_end = -1;
  // 0 means not sent.
  int64_t traffic_limit = 0;
  std::string version_id;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
