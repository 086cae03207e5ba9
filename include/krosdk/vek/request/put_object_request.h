// Writes one whole object from a body stream, with its metadata, tags and access control.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "krosdk/http/http_request.h"
#include "krosdk/vek/model/object_meta_request.h"
#include "krosdk/vek/model/upload_request.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class PutObjectRequest : public ObjectMetaRequest, public UploadRequest {
 public:
  PutObjectRequest(const std::string& bucket, const std::string& key) : ObjectMetaRequest(bucket, key) {}
  ~PutObjectRequest() override = default;

  // 0, or the body checksum's failure (1001); nothing is sent then.
  int fill_request(HttpRequest& request, bool bucket_in_host) override;

  // Sent in "x-kro-tagging" in the order added.
  std::vector<std::pair<std::string, std::string>> tags;
  // One further header, sent when the name is not empty.
  std::string custom_header_name;
  std::string custom_header_value;
  // At most one of the three goes out, in this order of preference.
  std::string acl;
  std::string grant_read;
  std::string grant_full_control;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
