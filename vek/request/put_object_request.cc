#include "krosdk/vek/request/put_object_request.h"

#include "krosdk/util/utils.h"

namespace halvo {
namespace vek {
namespace cppsdk {

int PutObjectRequest::fill_request(HttpRequest& request, bool /*bucket_in_host*/) {
  request.method = HTTP_PUT;
  fill_meta_headers(request);
  fill_user_meta_headers(request);
  if (!custom_header_name.empty()) request.add_header(custom_header_name, custom_header_value);
  if (!tags.empty()) {
    // Every pair ends with "&", the last one too: the service expects the trailing separator.
    std::string tagging;
    for (const auto& tag : tags) tagging += uri_encode(tag.first, false) + "=" + uri_encode(tag.second, false) + "&";
    request.add_header("x-kro-tagging", tagging);
  }
  if (!acl.empty()) {
    request.add_header("x-kro-acl", acl);
  } else if (!grant_read.empty()) {
    request.add_header("x-kro-grant-read", grant_read);
  } else if (!grant_full_control.empty()) {
    request.add_header("x-kro-grant-full-control", grant_full_control);
  }
  return UploadRequest::fill_request(request);
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
