// One page of a listing handed to Python: the objects and the common prefixes, in the listing's order.
// A plain value, copied freely.
#pragma once

#include <string>
#include <vector>

#include "object_info.h"

namespace vek_connector {

struct ListObjectResult {
  ListObjectResult() = default;
  ListObjectResult(std::vector<ObjectInfo> object_info, std::vector<std::string> common_prefixes);

  std::vector<ObjectInfo> object_info;
  std::vector<std::string> common_prefixes;
};

}  // namespace vek_connector
