// One object of a listing page.
#pragma once

#include <cstdint>
#include <string>

namespace halvo {
namespace vek {
namespace cppsdk {

struct ObjectSummary {
  std::string key;
  // Seconds since 1970-01-01 00:00:00 UTC.
  int64_t last_modified = 0;
  // As the listing gives it, quotes included.
  std::string etag;
  int64_t size = 0;
  std::string storage_class;
  std::string owner_id;
  std::string owner_display_name;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
