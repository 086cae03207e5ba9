// Strict readings of the headers that tell how long an answer's body is and which bytes it holds.
#pragma once

#include <cstdint>
#include <string>

namespace halvo {
namespace vek {
namespace cppsdk {

// A byte count of decimal digits only (no sign, blank or other text) that fits in 63 bits, as in
// "Content-Length". False, leaving *count alone, for anything else.
bool parse_byte_count(const std::string& text, int64_t* count);

// "bytes first-last/total" in its strict form, with first <= last; *total is -1 for "*". False,
// leaving the outputs alone, for anything else ("bytes */total" of a 416 included).
bool parse_content_range(const std::string& text, int64_t* first, int64_t* last, int64_t* total);

// The number of bytes from first to last, both counted, for 0 <= first <= last; the one span too long
// for an int64_t, 0 to 2^63 - 1, gives 2^63 - 1, a length no body reaches.
int64_t span_length(int64_t first, int64_t last);

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
