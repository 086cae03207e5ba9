#include "vek_client_imp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "interruption.h"
#include "krosdk/auth/credential.h"
#include "krosdk/model/kro_request.h"
#include "krosdk/model/kro_response.h"
#include "krosdk/util/fork.h"
#include "krosdk/util/log.h"
#include "krosdk/util/log_text.h"
#include "krosdk/util/return_code.h"
#include "krosdk/vek/client_options.h"
#include "krosdk/vek/request/delete_object_request.h"
#include "krosdk/vek/request/delete_object_response.h"
#include "krosdk/vek/request/head_object_request.h"
#include "krosdk/vek/request/head_object_response.h"
#include "krosdk/vek/request/rename_object_request.h"
#include "krosdk/vek/request/rename_object_response.h"
#include "vek_exception.h"

namespace vek_connector {

namespace sdk = halvo::vek::cppsdk;
namespace fs = std::filesystem;

namespace {

const char kLogPath[] = "cpp/src/vek_client_imp.cc";
const char kFallbackCredentials[] = "/.go-krocli/credentials";
constexpr int kNotFound = 404;

// Clients built at once on several threads would otherwise interleave the sink and level changes.
// A child may build a client while a thread of its parent was building one at the fork.
sdk::ChildSafeMutex log_setup_mutex;

int32_t sdk_log_level_of(int32_t level) {
  switch (level) {
    case 0:
      return sdk::LOG_DEBUG;
    case 1:
      return sdk::LOG_INFO;
    case 2:
      return sdk::LOG_WARN;
    case 3:
      return sdk::LOG_ERROR;
    case 4:
      return sdk::LOG_FATAL;
    default:
      return sdk::LOG_INFO;
  }
}

std::string trim_blanks(const std::string& text) {
  const char* blanks = " \t";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Like create_directories, but every folder made is private to the user: the log may hold object
// keys and request ids.
void make_private_directories(const fs::path& dir) {
  if (dir.empty()) {
    throw fs::filesystem_error("cannot create directories", dir, std::make_error_code(std::errc::invalid_argument));
  }
  fs::path current;
  for (const fs::path& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    int err = errno;
    if (err == EEXIST) {
      struct stat st;
      if (::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      err = ENOTDIR;
    }
    throw fs::filesystem_error("cannot create directory", current, std::error_code(err, std::generic_category()));
  }
}

// Appends to the file without following a symbolic link at its last component, so a link planted in
// a shared folder cannot point the log at another file. Null when it cannot be opened.
FILE* open_log_for_append(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE* stream = ::fdopen(fd, "a");
  if (stream == nullptr) ::close(fd);
  return stream;
}

// The service's message when it sent one, else the SDK's text for the failure.
std::string failure_text(int ret, const sdk::KroResponse& response) {
  if (response.is_fail()) {
    const sdk::ErrorInfo& info = response.error();
    if (!info.message.empty()) return info.message;
    if (!info.detail.empty()) return info.detail;
  }
  return sdk::error_message(ret);
}

// "client head failed: " and the code's text, then what else is known: a head answer has no body, so
// its HTTP status is all the service said.
std::string head_failure(int ret, int32_t http_status, const std::string& key) {
  std::string message = std::string("client head failed: ") + sdk::error_message(ret);
  if (http_status >= 100 && http_status < 1000) message += ", HTTP status " + std::to_string(http_status);
  return message + ", key:" + key;
}

}  // namespace

VekClientImp::VekClientImp(const std::string& user_agent_prefix, const VekClientConfig& config,
                           const std::optional<std::string>& endpoint, std::optional<int32_t> world_size,
                           std::optional<int32_t> rank, std::optional<int32_t> num_workers,
                           std::optional<int32_t> worker_id, const ClientEnvironment& environment)
    : part_size(config.part_size),
      credentials_path(config.credentials_path),
      user_agent_prefix(user_agent_prefix),
      world_size(world_size),
      rank(rank),
      num_workers(num_workers),
      worker_id(worker_id),
      max_attempts(config.max_attempts),
      pool_threads_num(config.pool_threads_num) {
  // Checked before anything is touched: a part of no bytes never advances a read, and the write
  // stream's doubled reservation must fit in 32 bits.
  if (part_size < 1 || part_size > kMaxPartSize) {
    throw std::runtime_error("part_size must lie in 1.." + std::to_string(kMaxPartSize) + ", got " +
                             std::to_string(part_size));
  }
  // A negative count would turn into an enormous unsigned thread count.
  if (pool_threads_num < 0) {
    throw std::runtime_error("pool_threads_num must not be negative, got " + std::to_string(pool_threads_num));
  }
  // The system calls would end the path at the NUL and use another file or folder.
  if (config.log_path.find('\0') != std::string::npos) throw std::invalid_argument("log_path holds a NUL byte");
  if (config.credentials_path.find('\0') != std::string::npos) {
    throw std::invalid_argument("credentials_path holds a NUL byte");
  }

  std::string log_file_path = config.log_path;
  if (worker_id.has_value()) log_file_path += "_" + std::to_string(*worker_id);
  set_up_log(log_file_path, config.log_level);

  this->endpoint = endpoint.has_value() ? *endpoint : std::string("http://") + sdk::kDefaultEndpointHost;

  load_credentials(environment);
  if (access_key_id.empty() || secret_access_key.empty()) {
    throw std::runtime_error("no ak/sk in config or env!");
  }

  sdk::ClientOptions options;
  options.endpoint = this->endpoint;
  // Below one attempt means one; widened, since max_attempts - 1 overflows at the 32-bit minimum.
  options.max_retries = static_cast<int32_t>(std::max<int64_t>(max_attempts, 1) - 1);
  options.max_parallel = pool_threads_num;
  // Blocking calls give up when the interrupt check says so.
  options.enable_cancel = true;
  // Read with the environment; the zone was learnt then too.
  options.proxy_environment = environment.proxies;
  options.learn_log_zone = false;
  if (!security_token.empty()) {
    sdk::Credential credential{access_key_id, secret_access_key, security_token};
    client = std::make_shared<sdk::Client>(credential, options);
  } else {
    client = std::make_shared<sdk::Client>(access_key_id, secret_access_key, options);
  }

  worker = std::make_shared<AsyncWorker>(static_cast<uint64_t>(pool_threads_num));
  try {
    worker->start();
  } catch (const std::system_error& e) {
    // The threads made so far are joined when the worker goes with this failed construction.
    throw std::runtime_error("pool_threads_num " + std::to_string(pool_threads_num) +
                             ": the worker threads cannot be started: " + e.what());
  }
}

VekClientImp::~VekClientImp() {
  // Streams still open share the pool: their queued parts still run, but the client waits for none
  // of them; the pool's threads are joined when its last owner goes.
  if (worker) worker->close();
  client.reset();
}

void VekClientImp::set_up_log(const std::string& log_file_path, int32_t log_level) {
  std::lock_guard<sdk::ChildSafeMutex> lock(log_setup_mutex);
  fs::path dir = fs::path(log_file_path).parent_path();
  try {
    if (dir.empty() || !fs::exists(dir)) make_private_directories(dir);
  } catch (const fs::filesystem_error& e) {
    throw std::runtime_error(std::string("Error creating directory:") + e.what());
  }
  // A file that cannot be opened leaves the current sink in place; the level still changes.
  FILE* stream = open_log_for_append(log_file_path);
  // The log closes the file it replaces, so clients built one after another keep one open.
  if (stream != nullptr) sdk::adopt_log_file(stream);
  sdk::set_log_level(sdk_log_level_of(log_level));
}

std::map<std::string, std::string> VekClientImp::parse_credentials(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream lines(text);
  std::string line;
  bool in_section = false;
  while (std::getline(lines, line)) {
    // A file written with CRLF line ends.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = trim_blanks(line);
    if (line.empty()) continue;
    if (line == "[Defaults]") {
      in_section = true;
      continue;
    }
    if (!in_section) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq + 1 == line.size()) continue;
    values[trim_blanks(line.substr(0, eq))] = trim_blanks(line.substr(eq + 1));
  }
  return values;
}

void VekClientImp::load_credentials(const ClientEnvironment& environment) {
  std::string path = credentials_path;
  std::error_code ec;
  if (!fs::exists(path, ec)) path = environment.home.value_or("/root") + kFallbackCredentials;
  if (fs::exists(path, ec)) {
    std::ifstream file(path);
    if (!file.is_open()) {
      std::cerr << "Error: Could not open the file " << path << std::endl;
      return;
    }
    std::ostringstream text;
    text << file.rdbuf();
    std::map<std::string, std::string> values = parse_credentials(text.str());
    auto take = [&values](const char* name, std::string* out) {
      auto it = values.find(name);
      if (it != values.end()) *out = it->second;
    };
    take("Ak", &access_key_id);
    take("Sk", &secret_access_key);
    take("Sts", &security_token);
    return;
  }
  access_key_id = environment.access_key_id;
  secret_access_key = environment.secret_access_key;
}

std::shared_ptr<ObjectInfo> VekClientImp::head_object(const std::string& bucket, const std::string& key) {
  // Sent as it is, the request would address the bucket and answer for it.
  if (!sdk::names_an_object(key)) {
    KRO_LOG(sdk::LOG_WARN, kLogPath, "head_object failed, key:%s ret:%d", sdk::escape_for_log(key).c_str(),
            sdk::RET_ILLEGAL_ARGUMENT);
    throw VekException(head_failure(sdk::RET_ILLEGAL_ARGUMENT, 0, key));
  }
  sdk::HeadObjectRequest request(bucket, key);
  sdk::HeadObjectResponse response;
  int ret = send_interruptibly(request, [&] { return client->head_object(request, &response); });
  // First, so that a missing object never reads as a generic failure.
  if (response.status == kNotFound) {
    KRO_LOG(sdk::LOG_WARN, kLogPath, "Object not found, key:%s status_code: 404", sdk::escape_for_log(key).c_str());
    throw VekException("Service error: The object was not found");
  }
  if (ret != 0) {
    KRO_LOG(sdk::LOG_WARN, kLogPath, "head_object failed, key:%s ret:%d", sdk::escape_for_log(key).c_str(), ret);
    throw VekException(head_failure(ret, response.status, key));
  }
  if (response.is_fail()) {
    const sdk::ErrorInfo& info = response.error();
    KRO_LOG(sdk::LOG_WARN, kLogPath, "head_object failed, key:%s status_code:%d message:%s requestid:%s",
            sdk::escape_for_log(key).c_str(), response.status, sdk::escape_for_log(info.message).c_str(),
            sdk::escape_for_log(info.request_id).c_str());
    throw VekException(info.message);
  }
  return std::make_shared<ObjectInfo>(key, response.meta.get_etag(), response.meta.get_content_length(),
                                      response.meta.get_last_modified());
}

void VekClientImp::delete_object(const std::string& bucket, const std::string& key) {
  sdk::DeleteObjectRequest request(bucket, key);
  sdk::DeleteObjectResponse response;
  // A key that names no object (it would delete the bucket) is refused unsent by the SDK and raises
  // below like any failed delete.
  int ret = send_interruptibly(request, [&] { return client->delete_object(request, &response); });
  // Nothing there is what the caller wanted.
  if (ret == 0 || ret == kNotFound) return;
  throw VekException("delete_object failed, key:" + key + " ret:" + std::to_string(ret) + ": " +
                     failure_text(ret, response));
}

void VekClientImp::copy_object(const std::string& source_bucket, const std::string& source_key,
                               const std::string& destination_bucket, const std::string& destination_key) {
  const std::string what = "copy_object failed, source:/" + source_bucket + "/" + source_key + " destination:/" +
                           destination_bucket + "/" + destination_key + " ret:";
  // Both before the head, which a good source alone would let out.
  if (!sdk::names_an_object(source_key) || !sdk::names_an_object(destination_key)) {
    throw VekException(what + std::to_string(sdk::RET_ILLEGAL_ARGUMENT) + ": " +
                       sdk::error_message(sdk::RET_ILLEGAL_ARGUMENT));
  }
  // The copy of any size heads the source too, but gives only a code; this head tells the caller why
  // a source cannot be copied (a missing one above all).
  sdk::HeadObjectRequest head(source_bucket, source_key);
  sdk::HeadObjectResponse head_response;
  int ret = send_interruptibly(head, [&] { return client->head_object(head, &head_response); });
  if (ret != 0 || head_response.is_fail()) {
    if (ret == 0) ret = head_response.status;
    throw VekException(what + std::to_string(ret) + ": " + failure_text(ret, head_response));
  }
  // One copy request below the SDK's part size, part copies of the one version the head saw above it.
  bool asked = false;
  ret = client->parallel_copy(source_bucket, source_key, destination_bucket, destination_key, std::string(),
                              interrupt_cancel_check(&asked));
  // An upload the copy began is aborted by then.
  if (asked) throw Interrupted();
  if (ret == 0) return;
  throw VekException(what + std::to_string(ret) + ": " + sdk::error_message(ret));
}

void VekClientImp::rename_object(const std::string& bucket, const std::string& source_key,
                                 const std::string& target_key) {
  sdk::RenameObjectRequest request(bucket, target_key, source_key);
  sdk::RenameObjectResponse response;
  // Either key naming no object is refused unsent by the SDK and raises below.
  int ret = send_interruptibly(request, [&] { return client->rename_object(request, &response); });
  if (ret != 0) KRO_LOG(sdk::LOG_WARN, kLogPath, "client err: %d", ret);
  if (response.is_fail()) {
    const sdk::ErrorInfo& info = response.error();
    KRO_LOG(sdk::LOG_WARN, kLogPath, "rename_object: status_code = %dmessage = %srequestid = %s", response.status,
            sdk::escape_for_log(info.message).c_str(), sdk::escape_for_log(info.request_id).c_str());
  }
  if (ret == 0 && !response.is_fail()) return;
  throw VekException("rename_object failed, key:" + source_key + " target:" + target_key + " ret:" +
                     std::to_string(ret) + ": " + failure_text(ret, response));
}

std::shared_ptr<GetObjectStream> VekClientImp::get_object(const std::string& bucket, const std::string& key,
                                                          std::optional<int64_t> size, std::optional<int64_t> start,
                                                          std::optional<int64_t> end) {
  return std::make_shared<GetObjectStream>(client, bucket, key, part_size, worker, size, start, end);
}

std::shared_ptr<PutObjectStream> VekClientImp::put_object(const std::string& bucket, const std::string& key) {
  return std::make_shared<PutObjectStream>(client, bucket, key, part_size, worker, pool_threads_num);
}

std::shared_ptr<ListObjectStream> VekClientImp::list_objects(const std::string& bucket, const std::string& prefix,
                                                             const std::string& delimiter, int32_t max_keys) {
  std::optional<ListObjectStream::Sharding> sharding;
  if (world_size && rank && num_workers && worker_id) {
    sharding = ListObjectStream::Sharding{*world_size, *rank, *num_workers, *worker_id};
  }
  return std::make_shared<ListObjectStream>(client, bucket, std::nullopt, false, prefix, delimiter, max_keys,
                                            sharding);
}

}  // namespace vek_connector
