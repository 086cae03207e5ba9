#include "krosdk/vek/request/complete_multipart_upload_request.h"

#include <json/json.h>

#include "krosdk/util/log.h"
#include "krosdk/util/log_text.h"

namespace halvo {
namespace vek {
namespace cppsdk {

namespace {

const char kLogPath[] = "./vek/request/complete_multipart_upload_request";

// Compact JSON with members sorted by name: {"parts":[{"eTag":"...","partNumber":1},...]}.
std::string parts_body(const std::vector<PartInfo>& parts) {
  Json::Value root;
  for (const PartInfo& part : parts) {
    Json::Value item;
    item["partNumber"] = part.part_number;
    item["eTag"] = part.etag;
    root["parts"].append(item);
  }
  // No parts: an empty body, not the text null.
  if (root.isNull()) return std::string();
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, root);
}

}  // namespace

int CompleteMultipartUploadRequest::fill_request(HttpRequest& request, bool /*bucket_in_host*/) {
  request.method = HTTP_POST;
  request.query["uploadId"] = upload_id;
  if (!content_crc32.empty()) request.add_header("x-kro-content-crc32", content_crc32);
  if (!content_crc32c.empty()) request.add_header("x-kro-content-crc32c", content_crc32c);
  // Only the user metadata: the content headers went with the initiation.
  fill_user_meta_headers(request);

  body_stream.reset();
  body_text.reset(new std::string(parts_body(parts)));
  body_stream.reset(new MemoryInputStream(body_text->data(), static_cast<int64_t>(body_text->size())));
  request.body = body_stream.get();

  KRO_LOG(LOG_DEBUG, kLogPath, "request body:%s", escape_for_log(*body_text).c_str());
  return 0;
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
