#include "krosdk/util/crc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace cppsdk = halvo::vek::cppsdk;

namespace {

using CrcFn = uint32_t (*)(uint32_t, const void*, uint64_t);

struct Variant {
  const char* name;
  CrcFn fast;
  CrcFn table;
  uint32_t poly;  // reflected
};

const Variant kVariants[] = {
    {"crc32", cppsdk::crc32_update, cppsdk::crc32_update_table, 0xEDB88320u},
    {"crc32c", cppsdk::crc32c_update, cppsdk::crc32c_update_table, 0x82F63B78u},
};

// Bit at a time, independent of any table.
uint32_t bitwise(uint32_t poly, uint32_t crc, const unsigned char* p, size_t n) {
  uint32_t c = ~crc;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
  }
  return ~c;
}

std::vector<unsigned char> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

}  // namespace

TEST(CrcTest, KnownValues) {
  struct Case {
    std::string input;
    uint32_t crc32;
    uint32_t crc32c;
  };
  const std::vector<Case> cases = {
      {"123456789", 0xCBF43926u, 0xE3069283u},
      {"abc", 0x352441C2u, 0x364B3FB7u},
      {"", 0u, 0u},
      {std::string(32, '\0'), 0x190A55ADu, 0x8A9136AAu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(cppsdk::crc32_update(0, c.input.data(), c.input.size()), c.crc32);
    EXPECT_EQ(cppsdk::crc32_update_table(0, c.input.data(), c.input.size()), c.crc32);
    EXPECT_EQ(cppsdk::crc32c_update(0, c.input.data(), c.input.size()), c.crc32c);
    EXPECT_EQ(cppsdk::crc32c_update_table(0, c.input.data(), c.input.size()), c.crc32c);
  }
}

TEST(CrcTest, ChainsPiecesAndHandlesEmptyAndNull) {
  const char* digits = "123456789";
  for (const auto& v : kVariants) {
    for (CrcFn fn : {v.fast, v.table}) {
      SCOPED_TRACE(v.name);
      const uint32_t whole = fn(0, digits, 9);
      EXPECT_EQ(fn(fn(0, digits, 4), digits + 4, 5), whole);
      // Zero bytes leave the running value alone, a null pointer gives 0 whatever else is passed.
      EXPECT_EQ(fn(0x12345678u, digits, 0), 0x12345678u);
      EXPECT_EQ(fn(0x12345678u, nullptr, 9), 0u);
      EXPECT_EQ(fn(0x12345678u, nullptr, 0), 0u);
    }
  }
}

// Every short length at every alignment, so each head, body and tail branch of the fast paths is hit;
// plus lengths on both sides of their block sizes.
TEST(CrcTest, FastPathsMatchTableAndBitwise) {
  const auto buf = random_bytes(3 * 8192 * 2 + 64, 7);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 64; ++n) lengths.push_back(n);
  for (size_t n : {79, 80, 81, 127, 128, 129, 767, 768, 769, 800, 24575, 24576, 24577, 25344, 49152})
    lengths.push_back(n);
  for (const auto& v : kVariants) {
    SCOPED_TRACE(v.name);
    for (size_t offset = 0; offset < 8; ++offset) {
      for (size_t n : lengths) {
        const unsigned char* p = buf.data() + offset;
        const uint32_t seed = static_cast<uint32_t>(n * 2654435761u);
        const uint32_t expected = v.table(seed, p, n);
        ASSERT_EQ(v.fast(seed, p, n), expected) << "offset " << offset << " length " << n;
        if (n <= 64) {
          ASSERT_EQ(bitwise(v.poly, seed, p, n), expected) << "length " << n;
        }
      }
    }
  }
}

TEST(CrcTest, LargeBufferSplitAtRandomPoints) {
  const size_t size = (4 << 20) + 13;
  const auto buf = random_bytes(size, 11);
  std::mt19937 rng(12345);
  for (const auto& v : kVariants) {
    SCOPED_TRACE(v.name);
    const uint32_t whole = v.table(0, buf.data(), size);
    EXPECT_EQ(v.fast(0, buf.data(), size), whole);
    for (int round = 0; round < 4; ++round) {
      uint32_t crc = 0;
      size_t pos = 0;
      while (pos < size) {
        // Mostly pieces around the upload read size, sometimes tiny ones.
        size_t piece = (rng() % 4 == 0) ? rng() % 100 : rng() % 140000;
        if (piece > size - pos) piece = size - pos;
        crc = v.fast(crc, buf.data() + pos, piece);
        pos += piece;
      }
      EXPECT_EQ(crc, whole) << "round " << round;
    }
  }
}
