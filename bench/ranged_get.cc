// Throughput of ranged reads one after the other, as the read stream does them: a 1 GiB object read
// in 8 MiB ranges through Client::get_object, each range into a new std::string, next to a bare
// libcurl loop that reuses one easy handle (and so its connection) with CURLOPT_RANGE per part and
// drops the bytes in its write callback, as curl -o /dev/null would. Rounds alternate; the best
// round of each counts.
//
// Usage: ranged_get [size_mib] [part_mib] [rounds]    (defaults 1024, 8 and 3)
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "krosdk/auth/credential.h"
#include "krosdk/util/log.h"
#include "krosdk/vek/client.h"
#include "krosdk/vek/client_options.h"
#include "krosdk/vek/request/get_object_request.h"
#include "krosdk/vek/request/get_object_response.h"
#include "nginx_harness.h"

namespace cppsdk = halvo::vek::cppsdk;

namespace {

const char kBucket[] = "bench";
const char kKey[] = "large";
constexpr double kGoal = 0.8;

size_t count_bytes(char*, size_t size, size_t count, void* total) {
  *static_cast<uint64_t*>(total) += size * count;
  return size * count;
}

double curl_ranges(const std::string& url, uint64_t size, uint64_t part) {
  const double start = bench::now_seconds();
  CURL* curl = curl_easy_init();
  uint64_t received = 0;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, count_bytes);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(&received));
  bool good = true;
  for (uint64_t at = 0; good && at < size; at += part) {
    const uint64_t last = std::min(size, at + part) - 1;
    const std::string range = std::to_string(at) + "-" + std::to_string(last);
    curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    long status = 0;
    good = curl_easy_perform(curl) == CURLE_OK && curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
           status == 206;
  }
  curl_easy_cleanup(curl);
  const double took = bench::now_seconds() - start;
  if (!good || received != size) {
    std::fprintf(stderr, "libcurl ranges failed (%llu bytes)\n", static_cast<unsigned long long>(received));
    return -1;
  }
  return took;
}

// The object is the 1 MiB pattern block over and over, so a part starting at a multiple of 1 MiB
// equals the block repeated.
bool part_matches(const std::string& body, uint64_t expected, const std::string& block) {
  if (body.size() != expected) return false;
  for (uint64_t at = 0; at < expected; at += block.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), expected - at));
    if (std::memcmp(body.data() + at, block.data(), n) != 0) return false;
  }
  return true;
}

double sdk_ranges(cppsdk::Client& client, uint64_t size, uint64_t part, bool verify) {
  const std::string block = verify ? bench::pattern_bytes(1u << 20) : std::string();
  const double start = bench::now_seconds();
  for (uint64_t at = 0; at < size; at += part) {
    const uint64_t last = std::min(size, at + part) - 1;
    std::string body;
    cppsdk::GetObjectRequest request(kBucket, kKey);
    request.range_start = static_cast<int64_t>(at);
    request.range_end = static_cast<int64_t>(last);
    cppsdk::GetObjectResponse response(&body);
    const int r = client.get_object(request, &response);
    if (r != 0 || body.size() != last - at + 1 || (verify && !part_matches(body, last - at + 1, block))) {
      std::fprintf(stderr, "ranged get at %llu failed: %d (%zu bytes)\n", static_cast<unsigned long long>(at), r,
                   body.size());
      return -1;
    }
  }
  return bench::now_seconds() - start;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1024;
  const uint64_t part_mib = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const uint64_t size = mib << 20;
  const uint64_t part = part_mib << 20;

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
  if (!bench::write_pattern_file(server.object_path(kBucket, kKey), size)) {
    std::fprintf(stderr, "cannot write the object file\n");
    return 1;
  }
  cppsdk::set_log_level(cppsdk::LOG_INFO);
  cppsdk::open_log_file(folder.path() + "/sdk.log");

  cppsdk::ClientOptions options;
  options.endpoint = server.endpoint();
  cppsdk::Client client(cppsdk::Credential{"bench-access-key", "bench-secret-key", ""}, options);
  const std::string url = server.url(kBucket, kKey);
  const double gib = static_cast<double>(size) / (1u << 30);
  const unsigned long long parts = (size + part - 1) / part;
  std::printf("ranged_get: %llu MiB object in %llu ranges of %llu MiB one after the other, %d rounds, nginx on %s\n",
              static_cast<unsigned long long>(mib), parts, static_cast<unsigned long long>(part_mib), rounds,
              server.endpoint().c_str());
  std::printf("  reference: bare libcurl, one easy handle reused for every range, body dropped in the callback\n");

  // Warm-up: page cache, and every SDK part checked byte for byte once.
  if (curl_ranges(url, size, part) < 0 || sdk_ranges(client, size, part, true) < 0) return 1;

  double best_curl = 1e30;
  double best_sdk = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const double c = curl_ranges(url, size, part);
    const double s = sdk_ranges(client, size, part, false);
    if (c < 0 || s < 0) return 1;
    best_curl = std::min(best_curl, c);
    best_sdk = std::min(best_sdk, s);
    std::printf("  round %d: libcurl %.3f s (%.2f GiB/s), SDK %.3f s (%.2f GiB/s, %.2f ms per range)\n", r + 1, c,
                gib / c, s, gib / s, s / static_cast<double>(parts) * 1e3);
  }
  std::printf("  best: libcurl %.2f GiB/s, SDK %.2f GiB/s\n", gib / best_curl, gib / best_sdk);

  // Where the time goes: the same reads with the SDK's handle pool on, so that ranges reuse a
  // connection as the libcurl loop does (the connector leaves the pool off).
  {
    cppsdk::ClientOptions pooled = options;
    pooled.use_curl_pool = true;
    cppsdk::Client pooled_client(cppsdk::Credential{"bench-access-key", "bench-secret-key", ""}, pooled);
    double best_pooled = 1e30;
    for (int r = 0; r < std::min(rounds, 2); ++r) {
      const double s = sdk_ranges(pooled_client, size, part, false);
      if (s < 0) return 1;
      best_pooled = std::min(best_pooled, s);
    }
    std::printf("  for comparison: SDK with use_curl_pool on (connections reused) %.2f GiB/s\n", gib / best_pooled);
  }
  bench::print_result("ranged_get", best_curl / best_sdk, kGoal, true, "SDK throughput / libcurl throughput");
  return 0;
}
