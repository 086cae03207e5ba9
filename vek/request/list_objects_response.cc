#include "krosdk/vek/request/list_objects_response.h"

#include "krosdk/util/utils.h"

namespace halvo {
namespace vek {
namespace cppsdk {

int ListObjectsResponse::deserialize(const Json::Value& root) {
  common_prefixes.clear();
  contents.clear();

  name = root["name"].asString();
  prefix = root["prefix"].asString();
  delimiter = root["delimiter"].asString();
  marker = root["marker"].asString();
  next_marker = root["nextMarker"].asString();
  max_keys = root["maxKeys"].asInt();
  is_truncated = root["isTruncated"].asBool();

  const Json::Value& prefixes = root["commonPrefixes"];
  for (Json::ArrayIndex i = 0; i < prefixes.size(); ++i) common_prefixes.push_back(prefixes[i]["prefix"].asString());

  const Json::Value& objects = root["contents"];
  contents.resize(objects.size());
  for (Json::ArrayIndex j = 0; j < objects.size(); ++j) {
    const Json::Value& item = objects[j];
    ObjectSummary& summary = contents[j];
    summary.key = item["key"].asString();
    summary.last_modified = parse_iso8601_time(item["lastModified"].asString());
    summary.etag = item["eTag"].asString();
    summary.size = item["size"].asInt64();
    summary.storage_class = item["storageClass"].asString();
    const Json::Value& owner = item["owner"];
    summary.owner_id = owner["id"].asString();
    summary.owner_display_name = owner["displayName"].asString();
  }
  return 0;
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
