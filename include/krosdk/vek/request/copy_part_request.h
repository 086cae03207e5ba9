// Copies a byte range of a source object into one part of a multipart upload.
#pragma once

#include <cstdint>
#include <string>

#include "krosdk/http/http_request.h"
#include "krosdk/model/kro_request.h"
#include "krosdk/vek/model/copy_request.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class CopyPartRequest : public ObjectRequest, public CopyRequest {
 public:
  CopyPartRequest(const std::string& bucket, const std::string& key) : ObjectRequest(bucket, key) {}
  ~CopyPartRequest() override = default;

  int fill_request(HttpRequest& request, bool bucket_in_host) override;
  // The source key too must name an object.
  const char* key_naming_no_object() const override;

  std::string upload_id;
  int32_t part_number = 0;
  // Source range, last byte inclusive; a negative bound is not sent.
  int64_t range_start = -1;
  int64_t range_end = -1;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
