// A local nginx for the SDK benchmarks: started on 127.0.0.1 and a free port with its own configuration
// in a temporary folder, stopped and the folder removed when the harness goes away.
//
// The server speaks just enough of the service for the benchmarks: path-style objects ("/bucket/key")
// as files under its root, GET and HEAD with ranges from the static module, PUT written through the
// dav module, fixed JSON answers for the multipart steps, and no signature checks.
//
// Header-only because every bench/*.cc is its own program.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

inline double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Bytes that are cheap to make but not all alike, so nothing along the way can shortcut zero pages.
inline std::string pattern_bytes(size_t size, uint64_t seed = 0x9e3779b97f4a7c15ull) {
  std::string out(size, '\0');
  uint64_t x = seed;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&out[i], &x, 8);
  }
  if (i < size) std::memcpy(&out[i], &x, size - i);
  return out;
}

// A folder under $TMPDIR (or /tmp), removed with everything in it when the object is destroyed.
class TempFolder {
 public:
  TempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vek-bench-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
  }
  ~TempFolder() {
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes `size` pattern bytes to the file, creating its folders; false on any failure.
inline bool write_pattern_file(const std::string& path, uint64_t size) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const std::string block = pattern_bytes(1u << 20);
  uint64_t left = size;
  bool good = true;
  while (good && left > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    size_t done = 0;
    while (done < n) {
      const ssize_t w = ::write(fd, block.data() + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        good = false;
        break;
      }
      done += static_cast<size_t>(w);
    }
    left -= n;
  }
  return ::close(fd) == 0 && good;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class NginxServer {
 public:
  // Everything the server needs lives under `folder`: configuration, pid and error log, temp bodies,
  // and the object root.
  // `workers`: nginx's worker_processes; one worker puts every connection of a sequential benchmark
  // on the same server process, so that its sides differ only in the client.
  explicit NginxServer(const std::string& folder, const std::string& workers = "auto")
      : folder_(folder), root_(folder + "/root"), workers_(workers) {}
  ~NginxServer() { stop(); }
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // Starts nginx and waits until it accepts connections. A port taken between the probe and nginx's
  // bind is retried with another one.
  bool start(std::string* error) {
    std::error_code ec;
    std::filesystem::create_directories(root_, ec);
    std::filesystem::create_directories(folder_ + "/temp", ec);
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_port();
      if (port_ <= 0) {
        *error = "no free port on 127.0.0.1";
        return false;
      }
      if (!write_config()) {
        *error = "cannot write " + config_path();
        return false;
      }
      if (launch() && wait_ready()) return true;
      stop();
    }
    *error = "nginx did not start; error log:\n" + read_text(folder_ + "/error.log");
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  int port() const { return port_; }
  const std::string& root() const { return root_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& bucket, const std::string& key) const {
    return endpoint() + "/" + bucket + "/" + key;
  }
  std::string object_path(const std::string& bucket, const std::string& key) const {
    return root_ + "/" + bucket + "/" + key;
  }
  std::string config_path() const { return folder_ + "/nginx.conf"; }

 private:
  static int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
  }

  bool write_config() const {
    std::ostringstream c;
    // A root master would hand the workers to "nobody", who cannot read a private temp folder.
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwuid(0);
      c << "user " << (pw != nullptr ? pw->pw_name : "root") << ";\n";
    }
    c << "daemon off;\n"
         "master_process on;\n"
         "worker_processes "
      << workers_ << ";\n"
         "pid "
      << folder_ << "/nginx.pid;\n"
      << "error_log " << folder_ << "/error.log warn;\n"
      << "events { worker_connections 4096; }\n"
         "http {\n"
         "  access_log off;\n"
         "  sendfile on;\n"
         "  tcp_nopush on;\n"
         "  tcp_nodelay on;\n"
         "  keepalive_requests 1000000;\n"
         "  keepalive_timeout 75s;\n"
         "  client_max_body_size 0;\n"
         "  client_body_buffer_size 1m;\n"
         "  default_type application/octet-stream;\n"
      << "  client_body_temp_path " << folder_ << "/temp/body;\n"
      << "  proxy_temp_path " << folder_ << "/temp/proxy;\n"
      << "  fastcgi_temp_path " << folder_ << "/temp/fastcgi;\n"
      << "  uwsgi_temp_path " << folder_ << "/temp/uwsgi;\n"
      << "  scgi_temp_path " << folder_ << "/temp/scgi;\n"
      // Multipart steps are told apart by method and query, which locations cannot match on.
      << "  map \"$request_method $args\" $vek_multipart {\n"
         "    default \"\";\n"
         "    \"~^POST (.*&)?uploads(=[^&]*)?(&|$)\" initiate;\n"
         "    \"~^POST (.*&)?uploadId=\" complete;\n"
         "    \"~^PUT (.*&)?uploadId=\" part;\n"
         "    \"~^DELETE (.*&)?uploadId=\" abort;\n"
         "  }\n"
         "  server {\n"
      << "    listen 127.0.0.1:" << port_ << ";\n"
      << "    server_name _;\n"
      << "    root " << root_ << ";\n"
      << "    location ~ ^/(?<vek_bucket>[^/]+)/(?<vek_key>.+)$ {\n"
         "      if ($vek_multipart = initiate) { rewrite ^ /.vek/initiate last; }\n"
         "      if ($vek_multipart = complete) { rewrite ^ /.vek/complete last; }\n"
         "      if ($vek_multipart = part) { rewrite ^ /.vek/part last; }\n"
         "      if ($vek_multipart = abort) { rewrite ^ /.vek/abort last; }\n"
         "      dav_methods PUT DELETE;\n"
         "      create_full_put_path on;\n"
         "      dav_access user:rw group:r all:r;\n"
         "    }\n"
         "    location = /.vek/initiate {\n"
         "      internal;\n"
         "      default_type application/json;\n"
         "      return 200 '{\"bucket\":\"$vek_bucket\",\"key\":\"$vek_key\",\"uploadId\":\"vek-bench-upload\"}';\n"
         "    }\n"
         "    location = /.vek/complete {\n"
         "      internal;\n"
         "      default_type application/json;\n"
         "      return 200 '{\"bucket\":\"$vek_bucket\",\"key\":\"$vek_key\",\"location\":\"/$vek_bucket/$vek_key\","
         "\"eTag\":\"vek-bench-etag\"}';\n"
         "    }\n"
         // The part's bytes are read and dropped.
         "    location = /.vek/part {\n"
         "      internal;\n"
         "      add_header ETag '\"vek-bench-part\"' always;\n"
         "      return 200;\n"
         "    }\n"
         "    location = /.vek/abort {\n"
         "      internal;\n"
         "      return 204;\n"
         "    }\n"
         "  }\n"
         "}\n";
    std::ofstream out(config_path(), std::ios::binary | std::ios::trunc);
    out << c.str();
    return static_cast<bool>(out);
  }

  bool launch() {
    const std::string conf = config_path();
    const std::string error_log = folder_ + "/error.log";
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      // The server must not outlive a benchmark that dies.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(null_fd, STDOUT_FILENO);
        ::dup2(null_fd, STDERR_FILENO);
      }
      const char* argv[] = {"nginx", "-p", folder_.c_str(), "-e", error_log.c_str(), "-c", conf.c_str(), nullptr};
      ::execvp("nginx", const_cast<char* const*>(argv));
      ::_exit(127);
    }
    return true;
  }

  bool wait_ready() {
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) return false;
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port_));
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
      ::close(fd);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string folder_;
  std::string root_;
  std::string workers_;
  int port_ = -1;
  pid_t pid_ = -1;
};

// Runs a shell command and returns its exit status (-1 when it could not be run).
inline int run_command(const std::string& command) {
  const int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Quotes a text for /bin/sh.
inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char ch : text) {
    if (ch == '\'')
      out += "'\\''";
    else
      out += ch;
  }
  return out + "'";
}

// The closing line every benchmark prints; the runner script collects these.
// `higher_is_better`: the ratio must reach the goal, else stay at or below it.
inline bool print_result(const char* name, double ratio, double goal, bool higher_is_better, const char* what) {
  const bool met = higher_is_better ? ratio >= goal : ratio <= goal;
  std::printf("RESULT %-16s ratio %.3f (%s), goal %s %.2f: %s\n", name, ratio, what, higher_is_better ? ">=" : "<=",
              goal, met ? "met" : "MISSED");
  std::fflush(stdout);
  return met;
}

}  // namespace bench
