#include "krosdk/vek/model/copy_request.h"

#include "krosdk/util/utils.h"

namespace halvo {
namespace vek {
namespace cppsdk {

int CopyRequest::fill_copy_source(HttpRequest& request) const {
  std::string source = "/" + source_bucket + "/" + source_key;
  if (!source_version_id.empty()) source += "?versionId=" + source_version_id;
  // The version suffix is encoded with the rest, so its "?" and "=" travel as %3F and %3D.
  request.add_header("x-kro-copy-source", uri_encode(source, false));
  if (!if_match.empty()) request.add_header("x-kro-copy-source-if-match", if_match);
  if (!if_none_match.empty()) request.add_header("x-kro-copy-source-if-none-match", if_none_match);
  if (!if_unmodified_since.empty()) request.add_header("x-kro-copy-source-if-unmodified-since", if_unmodified_since);
  if (!if_modified_since.empty()) request.add_header("x-kro-copy-source-if-modified-since", if_modified_since);
  if (traffic_limit != 0) request.add_header_int("x-kro-traffic-limit", traffic_limit);
  return 0;
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
