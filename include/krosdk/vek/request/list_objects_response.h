// One listing page: object summaries, common prefixes and where the next page starts.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "krosdk/model/json_response.h"
#include "krosdk/vek/model/object_summary.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class ListObjectsResponse : public JsonResponse {
 public:
  ListObjectsResponse() = default;
  ~ListObjectsResponse() override = default;

  // Every attempt starts from the defaults, so no entry of a failed attempt survives into the result.
  void reset_for_attempt() override;
  // An answer that is not a JSON object holding the listing's members (an empty body, "{}") fails
  // with "InvalidContent": it cannot tell whether more pages follow.
  void on_success(HttpResponse& response) override;
  // Starts from empty lists, so an answer parsed again on a retry never holds an entry twice.
  int deserialize(const Json::Value& root) override;

  std::string prefix;
  std::string next_marker;
  // The bucket's name.
  std::string name;
  std::string marker;
  int32_t max_keys = 1000;
  // More pages follow.
  bool is_truncated = false;
  std::string delimiter;
  std::vector<std::string> common_prefixes;
  std::vector<ObjectSummary> contents;

 private:
  void clear_page();
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
