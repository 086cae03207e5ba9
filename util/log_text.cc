#include "krosdk/util/log_text.h"

namespace halvo {
namespace vek {
namespace cppsdk {

std::string escape_for_log(const std::string& text) {
  if (text.find_first_of("\r\n") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string excerpt_for_log(const std::string& text, int64_t full_length) {
  constexpr size_t kLimit = 1024;
  const int64_t length = full_length >= 0 ? full_length : static_cast<int64_t>(text.size());
  if (length <= static_cast<int64_t>(kLimit) && text.size() <= kLimit) return escape_for_log(text);
  return escape_for_log(text.substr(0, kLimit)) + "... (" + std::to_string(length) + " bytes)";
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
