// Sends one part of a multipart upload; the body and its checksums come from UploadRequest.
#pragma once

#include <cstdint>
#include <string>

#include "krosdk/http/http_request.h"
#include "krosdk/model/kro_request.h"
#include "krosdk/vek/model/upload_request.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class UploadPartRequest : public ObjectRequest, public UploadRequest {
 public:
  UploadPartRequest() = default;
  UploadPartRequest(const std::string& bucket, const std::string& key, const std::string& upload_id = std::string(),
                    int32_t part_number = 0)
      : ObjectRequest(bucket, key), upload_id(upload_id), part_number(part_number) {}
  ~UploadPartRequest() override = default;

  // 0; 1001 when the body cannot be read or rewound; 1007 for an empty upload id, so no part ever
  // goes out under an upload that was not started.
  int fill_request(HttpRequest& request, bool bucket_in_host) override;

  std::string upload_id;
  int32_t part_number = 0;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
