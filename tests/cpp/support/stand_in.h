// Launcher of the stand-in object storage service (tests/service/stand_in.py) for the C++
// integration tests, with a blocking client of its control API.
//
//   vek_test::StandIn service;
//   ASSERT_TRUE(service.start());
//   options.endpoint = service.endpoint();           // "http://127.0.0.1:PORT"
//   service.add_fault(R"({"method": "GET", "status": 503})");
//   Json::Value records = service.requests();         // what the service received
//
// The control API, the fault fields and the record fields are described in stand_in.py.
// One object is used by one thread at a time; control calls may run while the SDK sends.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace vek_test {

class TempDir;

inline constexpr const char* kStandInBucket = "test-bucket";

struct StandInOptions {
  std::string access_key = "test-ak";
  std::string secret_key = "test-sk";
  std::string security_token;  // when set, requests must carry exactly this token
  std::vector<std::string> buckets{kStandInBucket};
  // Both set: serve HTTPS. The control client trusts this certificate only, so it must name
  // 127.0.0.1 (subjectAltName IP:127.0.0.1).
  std::string tls_cert;
  std::string tls_key;
  std::vector<std::string> extra_args;  // further command-line arguments of stand_in.py
};

class StandIn {
 public:
  StandIn();
  explicit StandIn(StandInOptions options);
  ~StandIn();  // stops the process
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // Starts VEK_PYTHON on VEK_SOURCE_DIR "/tests/service/stand_in.py" and waits (30 s at most)
  // until it listens. False, with a line on standard error, when it does not come up.
  bool start();
  // SIGTERM, then SIGKILL after 10 s; safe to call when not running.
  void stop();
  bool running() const { return pid_ > 0; }

  int port() const { return port_; }
  std::string host() const;      // "127.0.0.1:PORT"
  std::string endpoint() const;  // "http://127.0.0.1:PORT", or https with TLS
  const StandInOptions& options() const { return options_; }
  const std::string& access_key() const { return options_.access_key; }
  const std::string& secret_key() const { return options_.secret_key; }

  // One blocking request to the control API. path is below "/__control__" ("/requests"; a path
  // that already begins with "/__control__" is taken as it is). Returns the response body;
  // *status receives the HTTP status, 0 when the transfer failed.
  std::string control(const std::string& method, const std::string& path,
                      const std::string& body = "", long* status = nullptr) const;
  // The same, parsed as JSON; a null value when the request or the parse failed.
  Json::Value control_json(const std::string& method, const std::string& path,
                           const std::string& body = "") const;

  bool reset() const;                                  // back to the start state
  int add_fault(const std::string& fault_json) const;  // the fault's id, -1 on failure
  int add_fault(const char* fault_json) const { return add_fault(std::string(fault_json)); }
  int add_fault(const Json::Value& fault) const;
  bool open_gate(const std::string& name) const;
  Json::Value requests() const;  // array of records, in arrival order
  bool clear_requests() const;
  bool config(const std::string& settings_json) const;
  bool create_bucket(const std::string& bucket) const;
  // Objects written and read without a signature, to set up and check state.
  // Dated last_modified (seconds since the epoch) when that is not 0.
  bool put_raw(const std::string& bucket, const std::string& key, const std::string& data,
               int64_t last_modified = 0) const;
  bool get_raw(const std::string& bucket, const std::string& key, std::string* data) const;
  Json::Value uploads() const;  // open multipart uploads
  bool drop_upload(const std::string& upload_id) const;  // as another client's abort would

  // A record's body bytes (decoded from base64; empty when not recorded).
  static std::string record_body(const Json::Value& record);
  // The first value of a record's header, by case-insensitive name; empty when absent.
  static std::string record_header(const Json::Value& record, const std::string& name);

 private:
  std::string object_path(const std::string& bucket, const std::string& key) const;

  StandInOptions options_;
  std::unique_ptr<TempDir> dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Percent-encodes every byte but letters, digits and "-._~".
std::string percent_encode(const std::string& text);

}  // namespace vek_test
