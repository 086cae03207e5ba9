// Throughput of the CRC routines over one 64 MiB buffer, next to zlib's crc32.
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "krosdk/util/crc.h"

namespace cppsdk = halvo::vek::cppsdk;

namespace {

constexpr size_t kSize = 64u << 20;
constexpr int kRounds = 5;

template <typename Fn>
void run(const char* name, Fn fn) {
  double best = 1e30;
  uint32_t result = 0;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    result = fn();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (took.count() < best) best = took.count();
  }
  std::printf("%-22s %8.2f GB/s  (crc %08x, best of %d)\n", name, kSize / best / 1e9, result, kRounds);
}

}  // namespace

int main() {
  std::vector<unsigned char> buf(kSize);
  std::mt19937_64 rng(42);
  for (size_t i = 0; i < kSize; i += 8) {
    const uint64_t v = rng();
    for (int k = 0; k < 8; ++k) buf[i + k] = static_cast<unsigned char>(v >> (8 * k));
  }
  const unsigned char* p = buf.data();

  __builtin_cpu_init();
  std::printf("64 MiB buffer; sse4.2 %s, pclmul %s\n", __builtin_cpu_supports("sse4.2") ? "yes" : "no",
              __builtin_cpu_supports("pclmul") ? "yes" : "no");
  run("crc32_update", [&] { return cppsdk::crc32_update(0, p, kSize); });
  run("crc32_update_table", [&] { return cppsdk::crc32_update_table(0, p, kSize); });
  run("zlib crc32", [&] { return static_cast<uint32_t>(crc32_z(0, p, kSize)); });
  run("crc32c_update", [&] { return cppsdk::crc32c_update(0, p, kSize); });
  run("crc32c_update_table", [&] { return cppsdk::crc32c_update_table(0, p, kSize); });
  // The upload path checksums in pieces of 64 KiB.
  run("crc32_update 64K", [&] {
    uint32_t c = 0;
    for (size_t off = 0; off < kSize; off += 65536) c = cppsdk::crc32_update(c, p + off, 65536);
    return c;
  });
  run("crc32c_update 64K", [&] {
    uint32_t c = 0;
    for (size_t off = 0; off < kSize; off += 65536) c = cppsdk::crc32c_update(c, p + off, 65536);
    return c;
  });
  return 0;
}
