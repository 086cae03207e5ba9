// Renames source_key to the request's key; the request goes to the new name's path.
#pragma once

#include <string>

#include "krosdk/http/http_request.h"
#include "krosdk/model/kro_request.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class RenameObjectRequest : public ObjectRequest {
 public:
  RenameObjectRequest(const std::string& bucket, const std::string& key, const std::string& source_key)
      : ObjectRequest(bucket, key), source_key(source_key) {}
  ~RenameObjectRequest() override = default;

  int fill_request(HttpRequest& request, bool bucket_in_host) override;
  // The source key too must name an object.
  const char* key_naming_no_object() const override;

  // The existing key; sent encoded in "x-kro-rename-key".
  std::string source_key;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
