/*
 * Checks that a default ListObjectResult holds no objects or prefixes, and that its constructor
 * keeps objects and prefixes in the order given rather than sorting them.
 */
#include "list_object_result.h"

#include <gtest/gtest.h>

namespace vek_connector {
namespace {

TEST(ListObjectResultTest, StartsEmptyAndKeepsListingOrder) {
  ListObjectResult empty;
  EXPECT_TRUE(empty.object_info.empty());
  EXPECT_TRUE(empty.common_prefixes.empty());

  // Keys and prefixes are given out of order, and the second size is 2^32, so any sorting or any
  // 32-bit narrowing of the size would show up here.
  ListObjectResult page({ObjectInfo("b", "e1", 1, 10), ObjectInfo("a", "e2", 4294967296, 20)},
                        {"z/", "y/"});
  ASSERT_EQ(2u, page.object_info.size());
  EXPECT_EQ("b", page.object_info[0].key);
  EXPECT_EQ("a", page.object_info[1].key);
  EXPECT_EQ(4294967296, page.object_info[1].size);
  EXPECT_EQ((std::vector<std::string>{"z/", "y/"}), page.common_prefixes);
}

}  // namespace
}  // namespace vek_connector
