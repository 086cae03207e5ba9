#include "stand_in.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <thread>

#include "test_support.h"

#ifndef VEK_PYTHON
#error "VEK_PYTHON must name the Python interpreter"
#endif
#ifndef VEK_SOURCE_DIR
#error "VEK_SOURCE_DIR must name the source folder"
#endif

namespace vek_test {
namespace {

// curl write callback that appends each chunk to the string given as write data. Returning size *
// n tells curl that every byte was taken.
size_t append_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Returns false when the text does not parse; the error text is dropped.
bool parse_json(const std::string& text, Json::Value* out) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), out, &errors);
}

// An empty indentation gives compact JSON, which is the form sent as a control body.
std::string to_json(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// Waits up to timeout for the child to end; true when it did (and was reaped).
bool wait_child(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // ECHILD means this process has no such child to wait for, so the child counts as ended.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

// Keeps letters, digits and "-._~" and writes every other byte as % plus two upper-case hex
// digits, slash included. So "dir/a b" becomes "dir%2Fa%20b", and a bucket or key always fills
// exactly one path segment.
std::string percent_encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

StandIn::StandIn() = default;

StandIn::StandIn(StandInOptions options) : options_(std::move(options)) {}

StandIn::~StandIn() { stop(); }

// Returns true at once when already running. Each start makes a new temporary folder, so a port
// file from an earlier run can never be read.
bool StandIn::start() {
  if (running()) return true;
  dir_ = std::make_unique<TempDir>();
  const std::string port_file = dir_->file("port");
  std::vector<std::string> args = {VEK_PYTHON, VEK_SOURCE_DIR "/tests/service/stand_in.py",
                                   "--port-file", port_file, "--exit-with-parent",
                                   "--access-key", options_.access_key,
                                   "--secret-key", options_.secret_key};
  if (!options_.security_token.empty()) {
    args.insert(args.end(), {"--security-token", options_.security_token});
  }
  for (const auto& b : options_.buckets) args.insert(args.end(), {"--bucket", b});
  if (!options_.tls_cert.empty()) {
    args.insert(args.end(), {"--tls-cert", options_.tls_cert, "--tls-key", options_.tls_key});
  }
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
  std::vector<char*> argv;
  // argv points into the strings of args, which stay alive until this method returns and so across
  // execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The pid is taken before fork so the child can tell whether the parent died before prctl took
  // effect.
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    perror("stand-in: fork");
    return false;
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    int devnull = open("/dev/null", O_WRONLY);
    // Only stdout is silenced; the service's stderr still reaches the test log.
    if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  pid_ = pid;

  // Polls every 20 ms for up to 30 s. A child that ends fails the start. The port counts as
  // written only once the file ends in a newline, so a partly written number is never parsed.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      fprintf(stderr, "stand-in: the process ended at start (status %d)\n", status);
      pid_ = -1;
      return false;
    }
    std::string text = read_file(port_file);
    if (!text.empty() && text.back() == '\n') {
      port_ = std::stoi(text);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fprintf(stderr, "stand-in: no port reported within 30 s\n");
  // The timeout path calls stop, which ends the child and removes the folder.
  stop();
  return false;
}

// Sends SIGTERM and waits up to 10 s, then SIGKILL with another 10 s. pid_ becomes -1, so a second
// call only clears the port and the folder.
void StandIn::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    if (!wait_child(pid_, std::chrono::seconds(10))) {
      kill(pid_, SIGKILL);
      wait_child(pid_, std::chrono::seconds(10));
    }
    pid_ = -1;
  }
  port_ = 0;
  dir_.reset();
}

std::string StandIn::host() const { return "127.0.0.1:" + std::to_string(port_); }

std::string StandIn::endpoint() const {
  return (options_.tls_cert.empty() ? "http://" : "https://") + host();
}

std::string StandIn::control(const std::string& method, const std::string& path,
                             const std::string& body, long* status) const {
  if (status != nullptr) *status = 0;
  // A path that already starts with "/__control__" is used as is; otherwise it is put under it, so
  // "/ping" becomes endpoint() + "/__control__/ping".
  std::string url = endpoint() + (path.rfind("/__control__", 0) == 0 ? "" : "/__control__") + path;
  std::string out;
  CURL* h = curl_easy_init();
  if (h == nullptr) return out;
  curl_slist* headers = nullptr;
  // No form content type on raw object bodies, and no wait for 100-continue.
  headers = curl_slist_append(headers, "Content-Type:");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
  // Stops curl from using signals for its timeouts, which would disturb other threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  if (!options_.tls_cert.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.tls_cert.c_str());
  // HEAD asks for no body. Any other method, and GET with a body, sends the body with an explicit
  // size, so NUL bytes are kept. CUSTOMREQUEST then puts the real method in place of the POST that
  // POSTFIELDS implies.
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || !body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  CURLcode rc = curl_easy_perform(h);
  // On failure, any partial body is dropped and status stays 0.
  if (rc != CURLE_OK) {
    fprintf(stderr, "stand-in: control %s %s failed: %s\n", method.c_str(), path.c_str(),
            curl_easy_strerror(rc));
    out.clear();
  } else if (status != nullptr) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, status);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return out;
}

Json::Value StandIn::control_json(const std::string& method, const std::string& path,
                                  const std::string& body) const {
  long status = 0;
  std::string text = control(method, path, body, &status);
  Json::Value value;
  // Any status outside 2xx, or a body that does not parse, gives a null value; the bool helpers
  // below test only for null.
  if (status < 200 || status >= 300 || !parse_json(text, &value)) return Json::Value();
  return value;
}

bool StandIn::reset() const { return !control_json("POST", "/reset").isNull(); }

int StandIn::add_fault(const std::string& fault_json) const {
  Json::Value answer = control_json("POST", "/faults", fault_json);
  // The first id in the answer's "ids" array, or -1 when the answer has no such array or it is
  // empty.
  return answer.isObject() && answer["ids"].isArray() && !answer["ids"].empty()
             ? answer["ids"][0].asInt()
             : -1;
}

int StandIn::add_fault(const Json::Value& fault) const { return add_fault(to_json(fault)); }

bool StandIn::open_gate(const std::string& name) const {
  return !control_json("POST", "/gates/" + percent_encode(name)).isNull();
}

Json::Value StandIn::requests() const { return control_json("GET", "/requests"); }

bool StandIn::clear_requests() const { return !control_json("DELETE", "/requests").isNull(); }

bool StandIn::config(const std::string& settings_json) const {
  return !control_json("POST", "/config", settings_json).isNull();
}

bool StandIn::create_bucket(const std::string& bucket) const {
  return !control_json("PUT", "/buckets/" + percent_encode(bucket)).isNull();
}

std::string StandIn::object_path(const std::string& bucket, const std::string& key) const {
  return "/objects/" + percent_encode(bucket) + "/" + percent_encode(key);
}

bool StandIn::put_raw(const std::string& bucket, const std::string& key, const std::string& data,
                      int64_t last_modified) const {
  long status = 0;
  std::string path = object_path(bucket, key);
  // 0 sends no last_modified, leaving the time to the service.
  if (last_modified != 0) path += "?last_modified=" + std::to_string(last_modified);
  control("PUT", path, data, &status);
  // Only a 200 counts; a failed transfer leaves status at 0.
  return status == 200;
}

bool StandIn::get_raw(const std::string& bucket, const std::string& key,
                      std::string* data) const {
  long status = 0;
  std::string body = control("GET", object_path(bucket, key), "", &status);
  if (status != 200) return false;
  // data may be null, which makes this a plain existence check.
  if (data != nullptr) *data = std::move(body);
  return true;
}

Json::Value StandIn::uploads() const { return control_json("GET", "/uploads"); }

bool StandIn::drop_upload(const std::string& upload_id) const {
  long status = 0;
  control("DELETE", "/uploads/" + percent_encode(upload_id), "", &status);
  return status == 200;
}

// Decodes the base64 "body" of a log entry. Each character adds 6 bits, and a byte is emitted once
// 8 or more are held. For "YWI=": Y=24 and W=22 give 1558 with 12 bits, emitting (1558>>4)&255 =
// 97 ('a'). I=8 then gives 99720 with 10 bits, emitting (99720>>2)&255 = 98 ('b'). The "=" stops
// decoding.
std::string StandIn::record_body(const Json::Value& record) {
  const Json::Value& b64 = record["body"];
  if (!b64.isString()) return "";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : b64.asString()) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else break;  // "=" padding ends the text
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// A log entry's headers form an array of [name, value] pairs. This returns the value of the first
// pair whose name matches without regard to case, or "" when none does.
std::string StandIn::record_header(const Json::Value& record, const std::string& name) {
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string wanted = lower(name);
  for (const auto& pair : record["headers"]) {
    if (lower(pair[0].asString()) == wanted) return pair[1].asString();
  }
  return "";
}

}  // namespace vek_test
