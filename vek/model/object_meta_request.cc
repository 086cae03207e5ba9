#include "krosdk/vek/model/object_meta_request.h"

#include "krosdk/util/utils.h"

namespace halvo {
namespace vek {
namespace cppsdk {

ObjectMetaRequest::~ObjectMetaRequest() {
  if (owns_meta && meta != nullptr) delete meta;
  meta = nullptr;
}

int ObjectMetaRequest::fill_request(HttpRequest& request, bool /*bucket_in_host*/) {
  fill_meta_headers(request);
  fill_user_meta_headers(request);
  return 0;
}

void ObjectMetaRequest::fill_meta_headers(HttpRequest& request) const {
  if (meta == nullptr) return;
  if (meta->content_type) request.add_header("Content-Type", *meta->content_type);
  if (meta->content_disposition) request.add_header("Content-Disposition", *meta->content_disposition);
  if (meta->content_encoding) request.add_header("Content-Encoding", *meta->content_encoding);
  if (meta->cache_control) request.add_header("Cache-Control", *meta->cache_control);
  if (meta->expires > 0) request.add_header("Expires", format_rfc1123_time(meta->expires));
  if (meta->storage_class) request.add_header("x-kro-storage-class", *meta->storage_class);
  if (meta->process) request.add_header("x-kro-process", *meta->process);
}

void ObjectMetaRequest::fill_user_meta_headers(HttpRequest& request) const {
  if (meta == nullptr) return;
  // Names go out as stored: a CR or LF in them is refused by the request road, not hidden here.
  for (const auto& entry : meta->user_meta) request.add_header("x-kro-meta-" + entry.first, entry.second);
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
