// Fixture of the Client tests: one stand-in service per test file, reset before every test, and the
// small helpers the tests share (options, records, digests, object bytes).
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "krosdk/auth/credential.h"
#include "krosdk/auth/digest.h"
#include "krosdk/util/crc.h"
#include "krosdk/util/log.h"
#include "krosdk/util/utils.h"
#include "krosdk/vek/client.h"
#include "krosdk/vek/client_options.h"
#include "stand_in_fixture.h"

namespace vek_test {

// Every helper is static so it works both in SetUpTestSuite and in test bodies, and each one reads
// the suite's shared service, so that service must be started before any helper is called.
class ClientServiceTest : public StandInTest {
 protected:
  // The level is set before the base suite setup runs, so messages logged while that setup runs
  // are filtered too.
  static void SetUpTestSuite() {
    // Keep the test output to warnings and errors.
    halvo::vek::cppsdk::set_log_level(halvo::vek::cppsdk::LOG_WARN);
    StandInTest::SetUpTestSuite();
  }

  // Each call builds a fresh copy, so a test can change fields of the result before handing it to
  // make_client without affecting other tests.
  static halvo::vek::cppsdk::ClientOptions options() {
    halvo::vek::cppsdk::ClientOptions o;
    o.endpoint = service->endpoint();
    // A hung transfer fails the test in seconds rather than minutes.
    o.timeout_s = 15;
    return o;
  }
  // The client signs with the service's own key pair, so its requests are accepted unless a test
  // has added a fault.
  static std::unique_ptr<halvo::vek::cppsdk::Client> make_client(
      const halvo::vek::cppsdk::ClientOptions& o = options()) {
    return std::make_unique<halvo::vek::cppsdk::Client>(service->access_key(), service->secret_key(), o);
  }
  static Json::Value records() { return service->requests(); }
  // ASSERT inside a void helper returns only from this helper, so the test is marked failed but
  // the caller's next line still runs.
  static void fault(const std::string& json) { ASSERT_GT(service->add_fault(json), 0) << json; }
  static std::string header(const Json::Value& record, const std::string& name) {
    return StandIn::record_header(record, name);
  }
  // Header names are matched without regard to case, so "content-md5" finds "Content-MD5"; element
  // 0 of each recorded pair is the name, and names of a different length are skipped before the
  // character loop.
  static bool has_header(const Json::Value& record, const std::string& name) {
    for (const Json::Value& h : record["headers"]) {
      std::string n = h[0].asString();
      if (n.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < n.size() && same; ++i) same = std::tolower(n[i]) == std::tolower(name[i]);
      if (same) return true;
    }
    return false;
  }
  // Waits (10 s at most) until the service has recorded n requests.
  static bool wait_for_records(Json::ArrayIndex n) {
    // Returns true as soon as at least n requests are recorded, even if more have arrived; the
    // 1000 polls of 10 ms each give the bound.
    for (int i = 0; i < 1000; ++i) {
      if (records().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

inline const char* const kBucket = kStandInBucket;

// Produces the 16 raw digest bytes; md5_hex and md5_base64 both encode this same output. The
// helper object is destroyed before returning.
inline std::string md5_raw(const std::string& data) {
  halvo::vek::cppsdk::MD5Util* md5 = halvo::vek::cppsdk::create_md5_util();
  md5->update(data.data(), data.size());
  unsigned char out[16];
  md5->finish(out);
  halvo::vek::cppsdk::destroy_md5_util(md5);
  return std::string(reinterpret_cast<char*>(out), sizeof(out));
}
inline std::string md5_hex(const std::string& data) {
  const std::string raw = md5_raw(data);
  return halvo::vek::cppsdk::to_hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}
inline std::string md5_base64(const std::string& data) { return halvo::vek::cppsdk::base64_encode(md5_raw(data)); }
// Both checksums start from seed 0 and are returned as decimal text, so they can be compared
// directly with string values.
inline std::string crc32_text(const std::string& data) {
  return std::to_string(halvo::vek::cppsdk::crc32_update(0, data.data(), data.size()));
}
inline std::string crc32c_text(const std::string& data) {
  return std::to_string(halvo::vek::cppsdk::crc32c_update(0, data.data(), data.size()));
}

}  // namespace vek_test
