// Helpers of the parallel download of an object into a file: the callbacks that learn, part by part,
// which ranges arrived and which failed, and the reading of a part's Content-Range.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace halvo {
namespace vek {
namespace cppsdk {

// Called with a part's first offset and its byte count, after the batch, on the caller's thread.
typedef std::function<void(int64_t offset, int64_t length)> PartCallback;

// Offset and length named by a Content-Range text ("bytes 0-1048575/2000000" gives 0 and 1048576):
// the digits before '-' give the first byte, the digits before '/' the last, anything else is
// skipped; a text without '/' gives length 0 (and an absent header offset 0 and length 0).
void content_range_span(const std::string& content_range, int64_t* offset, int64_t* length);

// Why a part answer that the service called a success does not fill the part's range, or an empty
// text when it does. The part asked for `length` bytes from `first`; `received` bytes were written.
// The answer must start at `first` (when it names a Content-Range) and carry the whole range, or all
// the object holds from `first` when its total length shows that the object ends inside the range;
// its Content-Range must end where those bytes do.
std::string check_part_answer(const std::string& content_range, int64_t first, int64_t length, int64_t received);

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
