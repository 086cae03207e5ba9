/*
 * Checks that ObjectInfo keeps its key, its ETag string, and its size and modification time
 * through construction and copying, for values on both sides of the 32-bit limit.
 */
#include "object_info.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace vek_connector {
namespace {

TEST(ObjectInfoTest, HoldsSizesAndTimesBeyond32Bits) {
  struct Case {
    int64_t size;
    int64_t last_modified;
  };
  // Each value sits at or past a 32-bit signed or unsigned boundary, where a field narrowed to 32
  // bits would wrap or be cut.
  const Case cases[] = {
      {0, 0},
      {2147483647, 2147483647},              // the last values that fit in 32 bits
      {2147483648, 2147483648},              // 2 GiB; 2038-01-19 03:14:08 UTC
      {3221225472, 4102444800},              // 3 GiB; 2100-01-01 00:00:00 UTC
      {4294967296, 4294967296},              // 4 GiB
      {int64_t{1} << 42, INT64_C(253402300799)},  // 4 TiB; 9999-12-31 23:59:59 UTC
  };
  for (const Case& c : cases) {
    ObjectInfo info("dir/key", "\"etag\"", c.size, c.last_modified);
    // Checking the copy rather than info covers the copy constructor as well.
    ObjectInfo copy = info;
    EXPECT_EQ("dir/key", copy.key);
    EXPECT_EQ("\"etag\"", copy.etag);
    EXPECT_EQ(c.size, copy.size);
    EXPECT_EQ(c.last_modified, copy.last_modified);
  }
}

}  // namespace
}  // namespace vek_connector
