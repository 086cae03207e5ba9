// Making outside text safe to put into a log line.
#pragma once

#include <cstdint>
#include <string>

namespace halvo {
namespace vek {
namespace cppsdk {

// CR and LF become the two characters "\r" and "\n", so one logged text is always one line.
std::string escape_for_log(const std::string& text);

// At most the first 1 KiB of an outside text, escaped; when the text (whose full length may exceed
// what is held, -1 = text.size()) is longer, "... (N bytes)" follows with its full length.
std::string excerpt_for_log(const std::string& text, int64_t full_length = -1);

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
