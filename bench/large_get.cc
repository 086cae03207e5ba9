// Throughput of one large GET: a 1 GiB object from a local nginx through Client::get_object into a
// std::string (GetObjectRequest + GetObjectResponse over the string), next to `curl -s -o /dev/null`
// of the same URL. Rounds alternate between the two; the best round of each counts. The SDK's string
// is reused and already touched, as a reader that keeps its buffer has it: a fresh 1 GiB string is
// bound by page faults that curl writing to /dev/null never pays (shown for context).
//
// Usage: large_get [size_mib] [rounds]    (defaults 1024 and 3)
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

// The object file is this block over and over (see write_pattern_file).
bool same_as_object(const std::string& data, uint64_t size) {
  if (data.size() != size) return false;
  const std::string block = bench::pattern_bytes(1u << 20);
  for (uint64_t at = 0; at < size; at += block.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - at));
    if (std::memcmp(data.data() + at, block.data(), n) != 0) return false;
  }
  return true;
}

// Seconds for one SDK get into `target`, or a negative value on failure.
double sdk_get(cppsdk::Client& client, std::string* target) {
  const double start = bench::now_seconds();
  cppsdk::GetObjectRequest request(kBucket, kKey);
  cppsdk::GetObjectResponse response(target);
  const int r = client.get_object(request, &response);
  const double took = bench::now_seconds() - start;
  if (r != 0) {
    std::fprintf(stderr, "get_object failed: %d\n", r);
    return -1;
  }
  return took;
}

double curl_get(const std::string& url) {
  const std::string command = "curl -s --fail -o /dev/null " + bench::shell_quote(url);
  const double start = bench::now_seconds();
  const int r = bench::run_command(command);
  const double took = bench::now_seconds() - start;
  if (r != 0) {
    std::fprintf(stderr, "curl failed: %d\n", r);
    return -1;
  }
  return took;
}

size_t append_to_string(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// The floor of any string sink: bare libcurl appending to a new string reserved to the full size up
// front, so the only cost over /dev/null is one copy of each byte into fresh pages.
double bare_get_reserved(const std::string& url, uint64_t size) {
  const double start = bench::now_seconds();
  std::string body;
  body.reserve(size);
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_to_string);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(&body));
  const CURLcode r = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  const double took = bench::now_seconds() - start;
  return r == CURLE_OK && body.size() == size ? took : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1024;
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
  std::printf("large_get: GET of a %llu MiB object, %d rounds, nginx on %s\n", static_cast<unsigned long long>(mib),
              rounds, server.endpoint().c_str());

  // Warm-up: the file into the page cache, and a check that the SDK gets the right bytes.
  if (curl_get(url) < 0) return 1;
  {
    std::string body;
    if (sdk_get(client, &body) < 0) return 1;
    if (!same_as_object(body, size)) {
      std::fprintf(stderr, "the SDK's body differs from the object (%zu bytes)\n", body.size());
      return 1;
    }
  }

  // The reused sink: touched once here, then refilled by every round.
  std::string warm(size, '\0');
  double best_curl = 1e30;
  double best_sdk = 1e30;
  double best_fresh = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const double c = curl_get(url);
    const double s = sdk_get(client, &warm);
    std::string body;  // a fresh string, for context
    const double f = sdk_get(client, &body);
    if (c < 0 || s < 0 || f < 0 || warm.size() != size || body.size() != size) return 1;
    best_curl = std::min(best_curl, c);
    best_sdk = std::min(best_sdk, s);
    best_fresh = std::min(best_fresh, f);
    std::printf("  round %d: curl %.3f s (%.2f GiB/s), SDK into a reused string %.3f s (%.2f GiB/s), "
                "into a new string %.3f s (%.2f GiB/s)\n",
                r + 1, c, gib / c, s, gib / s, f, gib / f);
  }
  double best_bare = 1e30;
  for (int r = 0; r < std::min(rounds, 2); ++r) {
    const double b = bare_get_reserved(url, size);
    if (b < 0) return 1;
    best_bare = std::min(best_bare, b);
  }
  std::printf("  best: curl %.2f GiB/s, SDK into a reused string %.2f GiB/s\n", gib / best_curl, gib / best_sdk);
  std::printf("  for context: SDK into a new string %.2f GiB/s; bare libcurl into a new string reserved to the "
              "size %.2f GiB/s\n",
              gib / best_fresh, gib / best_bare);
  bench::print_result("large_get", best_curl / best_sdk, kGoal, true,
                      "SDK throughput into a reused buffer / curl throughput");
  return 0;
}
