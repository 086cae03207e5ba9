// Throughput of one large put from memory: Client::put_object(bucket, key, data) of a 256 MiB string
// (CRC-32 computed, as by default) to a local nginx that writes it through its dav module, next to
// `curl -s -T` of a file holding the same bytes. Rounds alternate; the best round of each counts.
//
// Usage: put_string [size_mib] [rounds]    (defaults 256 and 3)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "krosdk/auth/credential.h"
#include "krosdk/util/crc.h"
#include "krosdk/util/log.h"
#include "krosdk/vek/client.h"
#include "krosdk/vek/client_options.h"
#include "nginx_harness.h"

namespace cppsdk = halvo::vek::cppsdk;

namespace {

const char kBucket[] = "bench";
constexpr double kGoal = 0.8;

// The same bytes as write_pattern_file puts into a file.
std::string pattern_object(uint64_t size) {
  const std::string block = bench::pattern_bytes(1u << 20);
  std::string data;
  data.reserve(size);
  while (data.size() < size) data.append(block, 0, std::min<uint64_t>(block.size(), size - data.size()));
  return data;
}

double curl_put(const std::string& file, const std::string& url) {
  const std::string command =
      "curl -s --fail -o /dev/null -T " + bench::shell_quote(file) + " " + bench::shell_quote(url);
  const double start = bench::now_seconds();
  const int r = bench::run_command(command);
  const double took = bench::now_seconds() - start;
  if (r != 0) {
    std::fprintf(stderr, "curl failed: %d\n", r);
    return -1;
  }
  return took;
}

double sdk_put(cppsdk::Client& client, const std::string& key, const std::string& data) {
  const double start = bench::now_seconds();
  const int r = client.put_object(kBucket, key, data);
  const double took = bench::now_seconds() - start;
  if (r != 0) {
    std::fprintf(stderr, "put_object failed: %d\n", r);
    return -1;
  }
  return took;
}

// Each upload must have landed whole; the file is removed again so the next round starts from the
// same disk state.
bool landed_and_removed(const std::string& path, uint64_t size) {
  std::error_code ec;
  const uint64_t got = std::filesystem::file_size(path, ec);
  std::filesystem::remove(path, ec);
  return got == size;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::max(1, std::atoi(argv[1])) : 256;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const uint64_t size = mib << 20;

  bench::TempFolder folder;
  if (!folder.ok()) {
    std::fprintf(stderr, "cannot create a temporary folder\n");
    return 1;
  }
  bench::NginxServer server(folder.path());
  std::string error;
  if (!server.start(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const std::string source = folder.path() + "/upload-source";
  if (!bench::write_pattern_file(source, size)) {
    std::fprintf(stderr, "cannot write the source file\n");
    return 1;
  }
  const std::string data = pattern_object(size);
  cppsdk::set_log_level(cppsdk::LOG_INFO);
  cppsdk::open_log_file(folder.path() + "/sdk.log");

  cppsdk::ClientOptions options;
  options.endpoint = server.endpoint();
  cppsdk::Client client(cppsdk::Credential{"bench-access-key", "bench-secret-key", ""}, options);
  const double gib = static_cast<double>(size) / (1u << 30);
  std::printf("put_string: PUT of %llu MiB, %d rounds, nginx (dav module) on %s\n",
              static_cast<unsigned long long>(mib), rounds, server.endpoint().c_str());

  // Warm-up of both paths, and a check that the SDK's upload arrives byte for byte.
  if (curl_put(source, server.url(kBucket, "warm-curl")) < 0) return 1;
  if (sdk_put(client, "warm-sdk", data) < 0) return 1;
  if (bench::read_text(server.object_path(kBucket, "warm-sdk")) != data) {
    std::fprintf(stderr, "the stored object differs from the data put\n");
    return 1;
  }
  landed_and_removed(server.object_path(kBucket, "warm-curl"), size);
  landed_and_removed(server.object_path(kBucket, "warm-sdk"), size);

  double best_curl = 1e30;
  double best_sdk = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const std::string curl_key = "curl-" + std::to_string(r);
    const std::string sdk_key = "sdk-" + std::to_string(r);
    ::sync();
    const double c = curl_put(source, server.url(kBucket, curl_key));
    ::sync();
    const double s = sdk_put(client, sdk_key, data);
    if (c < 0 || s < 0) return 1;
    if (!landed_and_removed(server.object_path(kBucket, curl_key), size) ||
        !landed_and_removed(server.object_path(kBucket, sdk_key), size)) {
      std::fprintf(stderr, "an upload did not land whole\n");
      return 1;
    }
    best_curl = std::min(best_curl, c);
    best_sdk = std::min(best_sdk, s);
    std::printf("  round %d: curl -T %.3f s (%.2f GiB/s), SDK put_object %.3f s (%.2f GiB/s)\n", r + 1, c, gib / c, s,
                gib / s);
  }

  // Where the SDK's extra time goes before the first byte is sent.
  const double copy_start = bench::now_seconds();
  std::string copy(data);
  const double copy_took = bench::now_seconds() - copy_start;
  const double crc_start = bench::now_seconds();
  const uint32_t crc = cppsdk::crc32_update(0, copy.data(), copy.size());
  const double crc_took = bench::now_seconds() - crc_start;
  std::printf("  best: curl %.2f GiB/s, SDK %.2f GiB/s\n", gib / best_curl, gib / best_sdk);
  std::printf("  inside the SDK's time: one copy of the data %.3f s, its CRC-32 %.3f s (crc %u)\n", copy_took, crc_took,
              crc);
  bench::print_result("put_string", best_curl / best_sdk, kGoal, true, "SDK throughput / curl throughput");
  return 0;
}
