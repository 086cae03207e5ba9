/*
 * Parses a JSON body into root with jsoncpp. Strict mode forbids comments and requires an object
 * or array at the root. Both modes refuse trailing commas, single quotes, special floats and
 * numeric keys, and both accept duplicate keys and text after the value.
 */
#include "krosdk/util/json_util.h"

#include <exception>
#include <memory>

namespace halvo {
namespace vek {
namespace cppsdk {

bool parse_json(const std::string& body, Json::Value& root, bool strict) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = !strict;
  builder["allowComments"] = !strict;
  builder["allowTrailingCommas"] = false;
  builder["strictRoot"] = strict;
  builder["allowDroppedNullPlaceholders"] = false;
  builder["allowNumericKeys"] = false;
  builder["allowSingleQuotes"] = false;
  builder["stackLimit"] = 1000;
  builder["failIfExtra"] = false;
  builder["rejectDupKeys"] = false;
  builder["allowSpecialFloats"] = false;
  builder["skipBom"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    return reader->parse(body.data(), body.data() + body.size(), &root, &errors);
  } catch (const std::exception&) {
    // Nesting beyond the stack limit.
    return false;
  }
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
