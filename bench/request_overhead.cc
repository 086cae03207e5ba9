// Cost of the SDK around one small request: N sequential HEAD requests through ClientImpl::send_request
// (build, sign, execute, parse, one INFO log line to a file) next to a bare libcurl loop that keeps
// one easy handle, and so one connection, for all its requests, as the SDK keeps its connection. Both
// run against the same local nginx in the same process, in short alternating blocks; the ratio is of
// the total times. For context: a bare loop with a new easy handle (and connection) per request, the
// SDK with its log at WARN, and a build-only loop show where the SDK's extra time goes.
//
// Usage: request_overhead [N] [rounds]    (defaults 20000 and 3)
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "krosdk/auth/credential.h"
#include "krosdk/http/http_request.h"
#include "krosdk/util/log.h"
#include "krosdk/vek/client_impl.h"
#include "krosdk/vek/client_options.h"
#include "krosdk/vek/request/head_object_request.h"
#include "krosdk/vek/request/head_object_response.h"
#include "nginx_harness.h"

namespace cppsdk = halvo::vek::cppsdk;

namespace {

const char kBucket[] = "bench";
const char kKey[] = "small";
constexpr int64_t kObjectSize = 1024;
constexpr double kGoal = 1.25;

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// One easy handle for every request, so every request after the first reuses its connection.
// Returns the number of requests that did not answer 200.
int bare_same_connection_loop(CURL* curl, const std::string& url, int n) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    long status = 0;
    if (curl_easy_perform(curl) != CURLE_OK ||
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
      ++failed;
    }
  }
  return failed;
}

// A new easy handle, and so a new connection, per request.
// Returns the number of requests that did not answer 200.
int bare_loop(const std::string& url, int n) {
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    long status = 0;
    if (curl_easy_perform(curl) != CURLE_OK ||
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
      ++failed;
    }
    curl_easy_cleanup(curl);
  }
  return failed;
}

// Returns the number of sends that failed or reported the wrong size.
int sdk_loop(const cppsdk::ClientImpl& impl, int n) {
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    cppsdk::HeadObjectRequest request(kBucket, kKey);
    cppsdk::HeadObjectResponse response;
    if (impl.send_request(request, &response) != 0 || response.meta.get_content_length() != kObjectSize) ++failed;
  }
  return failed;
}

// Only the request build (endpoint, headers, request id, date, signature), nothing sent.
int build_loop(const cppsdk::ClientImpl& impl, int n) {
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    cppsdk::HeadObjectRequest request(kBucket, kKey);
    cppsdk::HttpRequest http;
    if (impl.build_http_request(request, http, false) != 0) ++failed;
  }
  return failed;
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Wall and process CPU time of one run.
struct Cost {
  double wall = 0;
  double cpu = 0;
};

template <typename Fn>
void timed(Fn fn, Cost* cost, int* failed) {
  const double wall = bench::now_seconds();
  const double cpu = cpu_seconds();
  *failed += fn();
  cost->cpu += cpu_seconds() - cpu;
  cost->wall += bench::now_seconds() - wall;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

  bench::TempFolder folder;
  if (!folder.ok()) {
    std::fprintf(stderr, "cannot create a temporary folder\n");
    return 1;
  }
  bench::NginxServer server(folder.path(), "1");
  std::string error;
  if (!server.start(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  if (!bench::write_pattern_file(server.object_path(kBucket, kKey), kObjectSize)) {
    std::fprintf(stderr, "cannot write the object file\n");
    return 1;
  }

  const std::string log_path = folder.path() + "/sdk.log";
  cppsdk::set_log_level(cppsdk::LOG_INFO);
  cppsdk::open_log_file(log_path);

  cppsdk::ClientOptions options;
  options.endpoint = server.endpoint();
  cppsdk::ClientImpl impl(cppsdk::Credential{"bench-access-key", "bench-secret-key", ""}, options);
  const std::string url = server.url(kBucket, kKey);

  curl_global_init(CURL_GLOBAL_ALL);
  std::printf("request_overhead: %d sequential HEAD requests of a %lld-byte object per round, %d rounds, nginx on %s\n",
              n, static_cast<long long>(kObjectSize), rounds, server.endpoint().c_str());
  std::printf("  %s\n", curl_version());

  int failed = 0;
  const int warm = std::min(n, 500);
  CURL* same = curl_easy_init();
  bare_same_connection_loop(same, url, warm);
  bare_loop(url, warm);
  failed += sdk_loop(impl, warm);
  if (failed != 0) {
    std::fprintf(stderr, "SDK head requests fail against nginx (%d of %d); log: %s\n", failed, warm,
                 bench::read_text(log_path).substr(0, 2000).c_str());
    return 1;
  }

  // Short alternating blocks, so that load from elsewhere on the machine falls on every side alike.
  // A third side runs the SDK with its log at WARN (no line per request) to show what the INFO line costs.
  const int block = std::min(n, 250);
  Cost bare_total;
  Cost fresh_total;
  Cost sdk_total;
  Cost quiet_total;
  for (int r = 0; r < rounds; ++r) {
    Cost bare;
    Cost fresh;
    Cost sdk;
    Cost quiet;
    for (int done = 0; done < n; done += block) {
      const int m = std::min(block, n - done);
      timed([&] { return bare_same_connection_loop(same, url, m); }, &bare, &failed);
      timed([&] { return bare_loop(url, m); }, &fresh, &failed);
      timed([&] { return sdk_loop(impl, m); }, &sdk, &failed);
      cppsdk::set_log_level(cppsdk::LOG_WARN);
      timed([&] { return sdk_loop(impl, m); }, &quiet, &failed);
      cppsdk::set_log_level(cppsdk::LOG_INFO);
    }
    std::printf("  round %d: bare libcurl, one connection %.1f us/req (cpu %.1f), SDK %.1f us/req (cpu %.1f), "
                "ratio %.3f; SDK at WARN %.1f us/req (cpu %.1f); bare libcurl, new connection each %.1f us/req\n",
                r + 1, bare.wall / n * 1e6, bare.cpu / n * 1e6, sdk.wall / n * 1e6, sdk.cpu / n * 1e6,
                sdk.wall / bare.wall, quiet.wall / n * 1e6, quiet.cpu / n * 1e6, fresh.wall / n * 1e6);
    bare_total.wall += bare.wall;
    bare_total.cpu += bare.cpu;
    fresh_total.wall += fresh.wall;
    sdk_total.wall += sdk.wall;
    sdk_total.cpu += sdk.cpu;
    quiet_total.wall += quiet.wall;
    quiet_total.cpu += quiet.cpu;
  }
  Cost build;
  timed([&] { return build_loop(impl, n); }, &build, &failed);
  std::fflush(stdout);

  const std::string log_text = bench::read_text(log_path);
  const long long log_lines = std::count(log_text.begin(), log_text.end(), '\n');
  const double total = static_cast<double>(n) * rounds;
  std::printf("  all rounds: bare %.1f us/req, SDK %.1f us/req, SDK extra %.1f us/req wall, %.1f us/req process cpu\n",
              bare_total.wall / total * 1e6, sdk_total.wall / total * 1e6,
              (sdk_total.wall - bare_total.wall) / total * 1e6, (sdk_total.cpu - bare_total.cpu) / total * 1e6);
  std::printf("  bare libcurl with a new connection per request: %.1f us/req wall\n", fresh_total.wall / total * 1e6);
  std::printf("  SDK at WARN: %.1f us/req wall, so the INFO line costs about %.1f us/req\n",
              quiet_total.wall / total * 1e6, (sdk_total.wall - quiet_total.wall) / total * 1e6);
  std::printf("  request build and signing alone (nothing sent): %.1f us/req wall, %.1f us/req cpu\n", build.wall / n * 1e6,
              build.cpu / n * 1e6);
  std::printf("  SDK log at INFO: %lld lines, %zu bytes\n", log_lines, log_text.size());
  if (failed != 0) std::printf("  WARNING: %d requests failed\n", failed);
  bench::print_result("request_overhead", sdk_total.wall / bare_total.wall, kGoal, false,
                      "SDK time / bare libcurl time on one connection");
  curl_easy_cleanup(same);
  curl_global_cleanup();
  return failed == 0 ? 0 : 1;
}
