// Parsing of response bodies with jsoncpp, accepting what its classic reader accepts.
#pragma once

#include <json/json.h>

#include <string>

namespace halvo {
namespace vek {
namespace cppsdk {

// False when the body is not JSON (or nests too deep). Both modes keep duplicate keys (last wins),
// refuse trailing commas and ignore text after the root; strict mode also refuses comments and a
// root that is neither an object nor an array.
bool parse_json(const std::string& body, Json::Value& root, bool strict);

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
