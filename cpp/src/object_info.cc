#include "object_info.h"

#include <utility>

namespace vek_connector {

ObjectInfo::ObjectInfo(std::string key, std::string etag, int64_t size, int64_t last_modified)
    : key(std::move(key)), etag(std::move(etag)), size(size), last_modified(last_modified) {}

}  // namespace vek_connector
