// CRC-32 (IEEE) and CRC-32C (Castagnoli), chainable: start with 0 and feed each result into the next call.
// The fast paths use the CPU's instructions where present; every path gives the table path's result.
#pragma once

#include <cstdint>

namespace halvo {
namespace vek {
namespace cppsdk {

// A null data pointer returns 0 whatever the running value.
uint32_t crc32_update(uint32_t crc, const void* data, uint64_t length);
uint32_t crc32c_update(uint32_t crc, const void* data, uint64_t length);

// The portable table paths, for tests and benchmarks.
uint32_t crc32_update_table(uint32_t crc, const void* data, uint64_t length);
uint32_t crc32c_update_table(uint32_t crc, const void* data, uint64_t length);

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
