// A child forked while another thread of the parent is inside the C library's time-zone code or
// OpenSSL's algorithm store inherits that lock held, and no thread of the child will ever release it.
// The SDK's own work in a child (a log line, the time texts, a signature, the digests, on the forking
// thread and on a new one) must take neither: every child finishes whatever the parent's other
// threads were doing at the fork.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "forked_child.h"
#include "krosdk/auth/auth.h"
#include "krosdk/auth/digest.h"
#include "krosdk/http/http_request.h"
#include "krosdk/util/crc.h"
#include "krosdk/util/log.h"
#include "krosdk/util/utils.h"
#include "test_support.h"

namespace cppsdk = halvo::vek::cppsdk;

namespace vek_test {
namespace {

const char kSource[] = "./tests/util/fork_locks_test";
// 2024-01-02T03:04:05Z.
constexpr int64_t kSample = 1704164645;
const char kSampleHttpDate[] = "Tue, 02 Jan 2024 03:04:05 GMT";

// Many forks, so that some land while a neighbour holds its lock; fewer under AddressSanitizer, where
// the gate keeps every thread out of its work at the fork anyway.
constexpr int kForks = kQuietForks ? 60 : 1500;
constexpr int kInFlight = 8;
constexpr auto kChildTimeout = std::chrono::seconds(10);
constexpr int kMaxFailed = 5;

// Child exit codes.
enum ChildFailure {
  kWrongTimeText = 1,
  kWrongParse = 2,
  kWrongSignature = 3,
  kWrongDigest = 4,
  kWrongOnNewThread = 5,
};

std::string digest_hex(bool md5, const std::string& data) {
  unsigned char out[32];
  if (md5) {
    cppsdk::MD5Util* util = cppsdk::create_md5_util();
    util->update(data.data(), data.size());
    util->finish(out);
    cppsdk::destroy_md5_util(util);
    return cppsdk::to_hex(out, 16);
  }
  cppsdk::SHA256Util* util = cppsdk::create_sha256_util();
  util->update(data.data(), data.size());
  util->finish(out);
  cppsdk::destroy_sha256_util(util);
  return cppsdk::to_hex(out, 32);
}

std::string signature_at(cppsdk::DefaultSigner& signer, int64_t time_s) {
  cppsdk::HttpRequest request;
  request.method = cppsdk::HTTP_HEAD;
  request.host = "bucket.example";
  request.path = "/fork/key";
  request.query = {{"versionId", "7"}};
  return signer.generate_auth_string_at(request, 1800, false, time_s);
}

// What the SDK does for a request, apart from sending it: the time texts and their parsing, a
// signature (whose signing key is new to the thread), the digests and a log line. 0, or what went
// wrong.
int sdk_work(cppsdk::DefaultSigner& signer, const std::string& expected_signature, const std::string& line) {
  KRO_LOG(cppsdk::LOG_INFO, kSource, "%s", line.c_str());
  if (cppsdk::format_iso8601_time(kSample) != "2024-01-02T03:04:05Z" ||
      cppsdk::format_rfc1123_time(kSample) != kSampleHttpDate || cppsdk::now_iso8601().size() != 20) {
    return kWrongTimeText;
  }
  if (cppsdk::parse_rfc1123_time(kSampleHttpDate) != kSample ||
      cppsdk::parse_rfc1123_time("Tue,  2 Jan 2024 03:04:05 GMT") != kSample ||
      cppsdk::parse_iso8601_time("2024-01-02T03:04:05Z") != kSample) {
    return kWrongParse;
  }
  if (signature_at(signer, kSample) != expected_signature || signature_at(signer, cppsdk::now_s()).empty()) {
    return kWrongSignature;
  }
  if (digest_hex(true, "abc") != "900150983cd24fb0d6963f7d28e17f72" ||
      digest_hex(false, "abc") != "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" ||
      cppsdk::crc32_update(0, "abc", 3) != 0x352441c2u) {
    return kWrongDigest;
  }
  return 0;
}

// The threads of the parent that are busy whenever a child is forked.
enum class Neighbours {
  // Other libraries in the C library's time functions.
  kTimeZone,
  // Other libraries fetching OpenSSL algorithms.
  kOpenSsl,
  // Other threads of the SDK: time texts, signatures, digests, log lines, and threads doing all that
  // for the first time.
  kSdk,
};

struct Case {
  const char* name;
  Neighbours neighbours;
};

class ForkLocksTest : public ::testing::TestWithParam<Case> {};

void time_zone_step(int n) {
  const time_t now = time(nullptr) + n % 1000;
  struct tm tm;
  localtime_r(&now, &tm);
  mktime(&tm);
  gmtime_r(&now, &tm);
  timegm(&tm);
  if (n % 64 == 0) tzset();
}

// Fetches by property queries the store has not cached yet, which take its write lock.
void openssl_step(int n) {
  const std::string query = "?fork" + std::to_string(n % 2000) + "=yes";
  EVP_MD_free(EVP_MD_fetch(nullptr, n % 2 == 0 ? "SHA256" : "MD5", query.c_str()));
  EVP_MAC_free(EVP_MAC_fetch(nullptr, "HMAC", query.c_str()));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), "k", 1, reinterpret_cast<const unsigned char*>("d"), 1, out, &length);
}

TEST_P(ForkLocksTest, EveryChildLogsSignsAndDigestsWhateverTheParentsThreadsWereDoing) {
  TempDir dir;
  const std::string log_path = dir.file("sdk.log");
  FILE* log_file = std::fopen(log_path.c_str(), "a");
  ASSERT_NE(log_file, nullptr);
  FILE* saved_stream = cppsdk::sdk_log_stream.load();
  const int32_t saved_level = cppsdk::sdk_log_level.load();
  cppsdk::sdk_log_stream.store(log_file);
  cppsdk::sdk_log_level.store(cppsdk::LOG_INFO);

  cppsdk::DefaultSigner signer(1800, cppsdk::Credential{"fork-ak", "fork-sk", ""});
  // Worked out on a thread of its own: the forking thread never signs, digests or logs in the parent,
  // so each child does all of that for the first time on it.
  std::string expected_signature;
  std::thread([&] {
    cppsdk::DefaultSigner other(1800, cppsdk::Credential{"fork-ak", "fork-sk", ""});
    expected_signature = signature_at(other, kSample);
  }).join();
  ASSERT_FALSE(expected_signature.empty());

  const Neighbours neighbours = GetParam().neighbours;
  std::vector<std::function<void(int)>> steps;
  if (neighbours == Neighbours::kTimeZone) steps.assign(2, time_zone_step);
  if (neighbours == Neighbours::kOpenSsl) steps.assign(2, openssl_step);
  if (neighbours == Neighbours::kSdk) {
    auto sdk_step = [&signer](int n) {
      cppsdk::format_iso8601_time(kSample + n);
      cppsdk::format_rfc1123_time(kSample + n);
      cppsdk::parse_rfc1123_time("Tue,  2 Jan 2024 03:04:05 GMT");
      cppsdk::parse_iso8601_time("2024-01-02T03:04:05Z");
      cppsdk::log_line_format(cppsdk::LOG_INFO, cppsdk::now_ms(), "x");
      // A new second each time: a new signing key.
      signature_at(signer, kSample + n);
      digest_hex(n % 2 == 0, "abc");
      if (n % 256 == 0) KRO_LOG(cppsdk::LOG_INFO, kSource, "neighbour line %d", n);
    };
    steps.assign(2, sdk_step);
    // Threads that sign and digest once, each building what a thread needs for that.
    steps.push_back([sdk_step](int n) { std::thread([&] { sdk_step(n); }).join(); });
  }
  ForkGate gate(static_cast<int>(steps.size()));
  std::vector<std::unique_ptr<Busy>> busy;
  for (const auto& step : steps) busy.push_back(std::make_unique<Busy>(gate, step));

  const ForkRun run = fork_many(kForks, kInFlight, kChildTimeout, kMaxFailed, [&](int i) {
    return gate.fork_child([&, i] {
      const std::string line = "child " + std::to_string(i) + " logged";
      if (const int code = sdk_work(signer, expected_signature, line)) return code;
      int on_new_thread = 0;
      std::thread([&] {
        on_new_thread = sdk_work(signer, expected_signature, line + " again") != 0 ? kWrongOnNewThread : 0;
      }).join();
      return on_new_thread;
    });
  });
  busy.clear();
  cppsdk::sdk_log_stream.store(saved_stream);
  cppsdk::sdk_log_level.store(saved_level);
  std::fclose(log_file);

  EXPECT_EQ(run.failed, 0) << run.timed_out << " of " << run.forked << " children hung; failed: " << run.failures;
  EXPECT_EQ(run.forked, kForks);
  if (run.failed == 0) {
    const std::string text = read_file(log_path);
    for (int i = 0; i < kForks; i += 97) {
      EXPECT_NE(text.find("child " + std::to_string(i) + " logged again\n"), std::string::npos) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Neighbours, ForkLocksTest,
                         ::testing::Values(Case{"TimeZone", Neighbours::kTimeZone},
                                           Case{"OpenSsl", Neighbours::kOpenSsl}, Case{"Sdk", Neighbours::kSdk}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vek_test
