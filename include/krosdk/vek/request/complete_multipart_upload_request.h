// Completes a multipart upload with its part list as a JSON body; sends the user metadata of `meta`.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "krosdk/http/http_request.h"
#include "krosdk/util/memory_input_stream.h"
#include "krosdk/vek/model/object_meta_request.h"
#include "krosdk/vek/model/part_info.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class CompleteMultipartUploadRequest : public ObjectMetaRequest {
 public:
  CompleteMultipartUploadRequest() = default;
  CompleteMultipartUploadRequest(const std::string& bucket, const std::string& key, const std::string& upload_id)
      : ObjectMetaRequest(bucket, key), upload_id(upload_id) {}
  ~CompleteMultipartUploadRequest() override = default;

  // Builds the body afresh on every call, so a retry sends the same text and only the latest is kept.
  int fill_request(HttpRequest& request, bool bucket_in_host) override;

  std::string upload_id;
  // Sent in the order added; sorting by part number is the caller's task.
  std::vector<PartInfo> parts;
  // The JSON body of the latest fill and the stream over a copy of it; null before the first fill.
  std::unique_ptr<std::string> body_text;
  std::unique_ptr<MemoryInputStream> body_stream;
  // Sent when not empty.
  std::string content_crc32;
  std::string content_crc32c;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
