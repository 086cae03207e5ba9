#include "list_object_result.h"

#include <utility>

namespace vek_connector {

ListObjectResult::ListObjectResult(std::vector<ObjectInfo> object_info,
                                   std::vector<std::string> common_prefixes)
    : object_info(std::move(object_info)), common_prefixes(std::move(common_prefixes)) {}

}  // namespace vek_connector
