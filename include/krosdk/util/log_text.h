// Making outside text safe to put into a log line.
#pragma once

#include <string>

namespace halvo {
namespace vek {
namespace cppsdk {

// CR and LF become the two characters "\r" and "\n", so one logged text is always one line.
std::string escape_for_log(const std::string& text);

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
