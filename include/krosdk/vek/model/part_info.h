// One uploaded part as the completion of a multipart upload lists it.
#pragma once

#include <cstdint>
#include <string>

namespace halvo {
namespace vek {
namespace cppsdk {

struct PartInfo {
  int32_t part_number = 0;
  // Without enclosing double quotes.
  std::string etag;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
