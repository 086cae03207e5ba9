#include "krosdk/vek/request/list_objects_response.h"

#include "krosdk/util/log.h"
#include "krosdk/util/log_text.h"
#include "krosdk/util/return_code.h"
#include "krosdk/util/utils.h"

namespace halvo {
namespace vek {
namespace cppsdk {

namespace {

const char kLogPath[] = "./vek/request/list_objects_response";

// The members of a listing page; an answer with none of them is no page.
bool holds_listing(const Json::Value& root) {
  static const char* const kMembers[] = {"name",        "prefix",    "delimiter",      "marker",  "nextMarker",
                                         "maxKeys",     "isTruncated", "commonPrefixes", "contents"};
  if (!root.isObject()) return false;
  for (const char* member : kMembers) {
    if (root.isMember(member)) return true;
  }
  return false;
}

}  // namespace

void ListObjectsResponse::reset_for_attempt() {
  JsonResponse::reset_for_attempt();
  clear_page();
}

void ListObjectsResponse::clear_page() {
  prefix.clear();
  next_marker.clear();
  name.clear();
  marker.clear();
  max_keys = 1000;
  is_truncated = false;
  delimiter.clear();
  common_prefixes.clear();
  contents.clear();
}

void ListObjectsResponse::on_success(HttpResponse& response) {
  clear_page();
  JsonResponse::on_success(response);
  if (is_fail() || !response_body.empty()) return;
  // An empty page would read as the last one and end the listing short.
  KRO_LOG(LOG_ERROR, kLogPath, "list answer without a body");
  record_failure("InvalidContent", RET_SERVICE_ERROR);
}

int ListObjectsResponse::deserialize(const Json::Value& root) {
  common_prefixes.clear();
  contents.clear();
  if (!holds_listing(root)) {
    KRO_LOG(LOG_ERROR, kLogPath, "list answer holds no listing: %s", excerpt_for_log(response_body).c_str());
    record_failure("InvalidContent", RET_SERVICE_ERROR);
    return 0;
  }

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
