// The copy source and its conditions, shared by the whole-object and the part copy requests.
#pragma once

#include <cstdint>
#include <string>

#include "krosdk/http/http_request.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class CopyRequest {
 public:
  // "x-kro-copy-source" and, each when set, its conditions and the traffic limit; always 0.
  int fill_copy_source(HttpRequest& request) const;

  std::string source_bucket;
  std::string source_key;
  // None when empty.
  std::string source_version_id;
  // The four conditions are sent as given.
  std::string if_match;
  std::string if_none_match;
  std::string if_unmodified_since;
  std::string if_modified_since;
  // 0 means not sent.
  int64_t traffic_limit = 0;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
