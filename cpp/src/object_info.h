// The summary of one object handed to Python: from a head request or one entry of a listing page.
// A plain value, copied freely.
#pragma once

#include <cstdint>
#include <string>

namespace vek_connector {

struct ObjectInfo {
  ObjectInfo() = default;
  ObjectInfo(std::string key, std::string etag, int64_t size, int64_t last_modified);

  std::string key;
  std::string etag;
  // 64 bits: objects reach past 2 GiB and times past 2038.
  int64_t size = 0;
  // Seconds since 1970-01-01 00:00:00 UTC.
  int64_t last_modified = 0;
};

}  // namespace vek_connector
