#include "krosdk/util/crc.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define KRO_CRC_X86 1
#endif

namespace halvo {
namespace vek {
namespace cppsdk {

namespace {

constexpr uint32_t kCrc32Poly = 0xEDB88320u;   // IEEE 802.3, reflected
constexpr uint32_t kCrc32cPoly = 0x82F63B78u;  // Castagnoli, reflected

using Table = std::array<uint32_t, 256>;

constexpr Table make_table(uint32_t poly) {
  Table t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr Table kCrc32Table = make_table(kCrc32Poly);
constexpr Table kCrc32cTable = make_table(kCrc32cPoly);

// Works on the raw register (no complements), so the fast paths can share it for their tails.
inline uint32_t table_raw(const Table& t, uint32_t c, const unsigned char* p, uint64_t n) {
  while (n >= 8) {
    c = (c >> 8) ^ t[(c ^ p[0]) & 0xFF];
    c = (c >> 8) ^ t[(c ^ p[1]) & 0xFF];
    c = (c >> 8) ^ t[(c ^ p[2]) & 0xFF];
    c = (c >> 8) ^ t[(c ^ p[3]) & 0xFF];
    c = (c >> 8) ^ t[(c ^ p[4]) & 0xFF];
    c = (c >> 8) ^ t[(c ^ p[5]) & 0xFF];
    c = (c >> 8) ^ t[(c ^ p[6]) & 0xFF];
    c = (c >> 8) ^ t[(c ^ p[7]) & 0xFF];
    p += 8;
    n -= 8;
  }
  while (n--) c = (c >> 8) ^ t[(c ^ *p++) & 0xFF];
  return c;
}

#ifdef KRO_CRC_X86

// ---- CRC-32C with the SSE4.2 crc32 instruction ----
//
// The instruction has a latency of three cycles but issues once a cycle, so three independent streams
// over adjacent blocks keep it busy; the stream CRCs are then joined by shifting the earlier one over
// the later block's length (multiplying by x^(8n) mod P, done with four byte tables).

constexpr size_t kLongBlock = 8192;
constexpr size_t kShortBlock = 256;

// a * b modulo the polynomial, both in reflected form (x^0 is the top bit).
constexpr uint32_t multmodp(uint32_t a, uint32_t b, uint32_t poly) {
  uint32_t m = 1u << 31;
  uint32_t p = 0;
  for (;;) {
    if (a & m) {
      p ^= b;
      if ((a & (m - 1)) == 0) break;
    }
    m >>= 1;
    b = (b & 1) ? (b >> 1) ^ poly : b >> 1;
  }
  return p;
}

// x^(8 * bytes) modulo the polynomial, reflected.
constexpr uint32_t xpow8n(uint64_t bytes, uint32_t poly) {
  uint32_t result = 1u << 31;  // x^0
  uint32_t square = 1u << 23;  // x^8
  while (bytes) {
    if (bytes & 1) result = multmodp(square, result, poly);
    square = multmodp(square, square, poly);
    bytes >>= 1;
  }
  return result;
}

using ShiftTable = std::array<std::array<uint32_t, 256>, 4>;

constexpr ShiftTable make_shift_table(uint64_t bytes, uint32_t poly) {
  ShiftTable t{};
  const uint32_t op = xpow8n(bytes, poly);
  for (int k = 0; k < 4; ++k)
    for (uint32_t b = 0; b < 256; ++b) t[k][b] = multmodp(op, b << (8 * k), poly);
  return t;
}

constexpr ShiftTable kShiftLong = make_shift_table(kLongBlock, kCrc32cPoly);
constexpr ShiftTable kShiftShort = make_shift_table(kShortBlock, kCrc32cPoly);

inline uint32_t shift(const ShiftTable& t, uint32_t c) {
  return t[0][c & 0xFF] ^ t[1][(c >> 8) & 0xFF] ^ t[2][(c >> 16) & 0xFF] ^ t[3][c >> 24];
}

inline uint64_t load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <size_t Block>
__attribute__((target("sse4.2"))) inline uint64_t crc32c_three(uint64_t c0, const unsigned char*& p,
                                                               uint64_t& n, const ShiftTable& t) {
  while (n >= 3 * Block) {
    uint64_t c1 = 0;
    uint64_t c2 = 0;
    const unsigned char* end = p + Block;
    do {
      c0 = _mm_crc32_u64(c0, load64(p));
      c1 = _mm_crc32_u64(c1, load64(p + Block));
      c2 = _mm_crc32_u64(c2, load64(p + 2 * Block));
      p += 8;
    } while (p < end);
    c0 = shift(t, static_cast<uint32_t>(c0)) ^ c1;
    c0 = shift(t, static_cast<uint32_t>(c0)) ^ c2;
    p += 2 * Block;
    n -= 3 * Block;
  }
  return c0;
}

__attribute__((target("sse4.2"))) uint32_t crc32c_sse42(uint32_t crc, const void* data, uint64_t length) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint64_t n = length;
  uint64_t c = ~crc;
  while (n && (reinterpret_cast<uintptr_t>(p) & 7)) {
    c = _mm_crc32_u8(static_cast<uint32_t>(c), *p++);
    --n;
  }
  c = crc32c_three<kLongBlock>(c, p, n, kShiftLong);
  c = crc32c_three<kShortBlock>(c, p, n, kShiftShort);
  while (n >= 8) {
    c = _mm_crc32_u64(c, load64(p));
    p += 8;
    n -= 8;
  }
  while (n--) c = _mm_crc32_u8(static_cast<uint32_t>(c), *p++);
  return ~static_cast<uint32_t>(c);
}

// ---- CRC-32 by carry-less multiplication folding ----
//
// Four 128-bit lanes are folded forward 64 bytes at a time, then into one lane, then reduced to 32 bits
// with Barrett reduction. Constants are x^n mod P for the IEEE polynomial, bit-reflected and shifted
// left by one: k1 = x^(4*128+32), k2 = x^(4*128-32), k3 = x^(128+32), k4 = x^(128-32), k5 = x^64; then
// P' and mu' = floor(x^64 / P), reflected.

constexpr size_t kFoldMinimum = 64;

// acc folded forward over 128 bits onto next.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold16(__m128i acc, __m128i next, __m128i k) {
  __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
  __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_fold_raw(uint32_t c, const unsigned char* p,
                                                                   uint64_t n) {
  // n >= 64 and a multiple of 16
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596LL, 0x0154442bd4LL);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009eLL, 0x01751997d0LL);
  const __m128i k5k0 = _mm_set_epi64x(0, 0x0163cd6124LL);
  const __m128i poly = _mm_set_epi64x(0x01f7011641LL, 0x01db710641LL);
  const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);

  __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x00));
  __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x10));
  __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x20));
  __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x30));
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(c)));
  p += 64;
  n -= 64;

  while (n >= 64) {
    __m128i x5 = _mm_clmulepi64_si128(x1, k1k2, 0x00);
    __m128i x6 = _mm_clmulepi64_si128(x2, k1k2, 0x00);
    __m128i x7 = _mm_clmulepi64_si128(x3, k1k2, 0x00);
    __m128i x8 = _mm_clmulepi64_si128(x4, k1k2, 0x00);
    x1 = _mm_clmulepi64_si128(x1, k1k2, 0x11);
    x2 = _mm_clmulepi64_si128(x2, k1k2, 0x11);
    x3 = _mm_clmulepi64_si128(x3, k1k2, 0x11);
    x4 = _mm_clmulepi64_si128(x4, k1k2, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x00)));
    x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x10)));
    x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x20)));
    x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x30)));
    p += 64;
    n -= 64;
  }

  // Four lanes into one.
  x1 = fold16(x1, x2, k3k4);
  x1 = fold16(x1, x3, k3k4);
  x1 = fold16(x1, x4, k3k4);

  while (n >= 16) {
    x1 = fold16(x1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), k3k4);
    p += 16;
    n -= 16;
  }

  // 128 bits to 64.
  __m128i x2b = _mm_clmulepi64_si128(x1, k3k4, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2b);
  x2b = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, mask32);
  x1 = _mm_clmulepi64_si128(x1, k5k0, 0x00);
  x1 = _mm_xor_si128(x1, x2b);

  // Barrett reduction to 32 bits.
  x2b = _mm_and_si128(x1, mask32);
  x2b = _mm_clmulepi64_si128(x2b, poly, 0x10);
  x2b = _mm_and_si128(x2b, mask32);
  x2b = _mm_clmulepi64_si128(x2b, poly, 0x00);
  x1 = _mm_xor_si128(x1, x2b);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

uint32_t crc32_pclmul(uint32_t crc, const void* data, uint64_t length) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint32_t c = ~crc;
  if (length >= kFoldMinimum) {
    const uint64_t chunk = length & ~uint64_t{15};
    c = crc32_fold_raw(c, p, chunk);
    p += chunk;
    length -= chunk;
  }
  return ~table_raw(kCrc32Table, c, p, length);
}

#endif  // KRO_CRC_X86

using CrcFn = uint32_t (*)(uint32_t, const void*, uint64_t);

CrcFn pick_crc32() {
#ifdef KRO_CRC_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1")) return crc32_pclmul;
#endif
  return crc32_update_table;
}

CrcFn pick_crc32c() {
#ifdef KRO_CRC_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("sse4.2")) return crc32c_sse42;
#endif
  return crc32c_update_table;
}

}  // namespace

uint32_t crc32_update_table(uint32_t crc, const void* data, uint64_t length) {
  if (data == nullptr) return 0;
  return ~table_raw(kCrc32Table, ~crc, static_cast<const unsigned char*>(data), length);
}

uint32_t crc32c_update_table(uint32_t crc, const void* data, uint64_t length) {
  if (data == nullptr) return 0;
  return ~table_raw(kCrc32cTable, ~crc, static_cast<const unsigned char*>(data), length);
}

namespace {

// Picked on first use without the guard of a function-local static, which a child forked while another
// thread was picking would wait on for ever; two threads that both pick pick the same.
std::atomic<CrcFn> crc32_impl{nullptr};
std::atomic<CrcFn> crc32c_impl{nullptr};

CrcFn picked(std::atomic<CrcFn>& impl, CrcFn (*pick)()) {
  CrcFn fn = impl.load(std::memory_order_relaxed);
  if (fn == nullptr) {
    fn = pick();
    impl.store(fn, std::memory_order_relaxed);
  }
  return fn;
}

}  // namespace

uint32_t crc32_update(uint32_t crc, const void* data, uint64_t length) {
  if (data == nullptr) return 0;
  return picked(crc32_impl, pick_crc32)(crc, data, length);
}

uint32_t crc32c_update(uint32_t crc, const void* data, uint64_t length) {
  if (data == nullptr) return 0;
  return picked(crc32c_impl, pick_crc32c)(crc, data, length);
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
