// Base of the requests that create an object and may carry its metadata as request headers.
#pragma once

#include <string>

#include "krosdk/http/http_request.h"
#include "krosdk/model/kro_request.h"
#include "krosdk/vek/model/object_meta_data.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class ObjectMetaRequest : public ObjectRequest {
 public:
  ObjectMetaRequest() = default;
  ObjectMetaRequest(const std::string& bucket, const std::string& key) : ObjectRequest(bucket, key) {}
  // A copy would delete an owned record twice.
  ObjectMetaRequest(const ObjectMetaRequest&) = delete;
  ObjectMetaRequest& operator=(const ObjectMetaRequest&) = delete;
  ~ObjectMetaRequest() override;

  // The content headers and the user metadata of `meta`; sets no method.
  int fill_request(HttpRequest& request, bool bucket_in_host) override;

  // "Content-Type" ... "x-kro-process" of `meta`, each when set; nothing when `meta` is null.
  void fill_meta_headers(HttpRequest& request) const;
  // One "x-kro-meta-" + name header per entry, in name order; nothing when `meta` is null.
  void fill_user_meta_headers(HttpRequest& request) const;

  // Borrowed unless owns_meta is set.
  ObjectMetaData* meta = nullptr;
  bool owns_meta = false;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
