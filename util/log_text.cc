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

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
