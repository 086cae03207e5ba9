// The upload id of a started multipart upload.
#pragma once

#include <json/json.h>

#include <string>

#include "krosdk/http/http_response.h"
#include "krosdk/model/json_response.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class InitMultiUploadResponse : public JsonResponse {
 public:
  InitMultiUploadResponse() = default;
  ~InitMultiUploadResponse() override = default;

  // An answer that gives no upload id fails with "InvalidContent": parts sent under an empty id
  // could never be completed.
  void on_success(HttpResponse& response) override;
  int deserialize(const Json::Value& root) override;

  std::string bucket;
  std::string key;
  std::string upload_id;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
