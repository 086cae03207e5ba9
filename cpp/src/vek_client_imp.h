// The connector's client: built from a configuration, it sets up the SDK log, finds the credentials,
// builds the SDK client and starts the worker pool that its read and write streams share; it sends
// single-object requests and opens the streams.
//
// Plain C++ with no Python in it: the binding reads the configuration object into a
// VekClientConfig and the environment into a ClientEnvironment while it holds the interpreter lock,
// and releases the lock around the blocking members (construction, head, delete, rename, copy,
// get_object); nothing here reads the environment. Any number of threads may call the members of one
// client at once; the SDK client is safe for concurrent requests. Every member that sends a request
// on the calling thread throws Interrupted when the interrupt check stops it.
//
// Locks, in the order they are taken: the process-wide log set-up lock (vek_client_imp.cc), then the
// SDK log's own, to install the client's log file. No member holds a lock while it sends a request.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "async_worker.h"
#include "client_environment.h"
#include "get_object_stream.h"
#include "krosdk/vek/client.h"
#include "list_object_stream.h"
#include "object_info.h"
#include "put_object_stream.h"

namespace vek_connector {

// The six settings of a configuration object, at the values used when none is given.
struct VekClientConfig {
  std::string credentials_path = "/root/.halvokro/credentials";
  // 0 DEBUG, 1 INFO, 2 WARN, 3 ERROR, 4 FATAL; anything else INFO.
  int32_t log_level = 1;
  std::string log_path = "/tmp/lumadock/sdk.log";
  int32_t part_size = 8388608;
  int32_t pool_threads_num = 16;
  int32_t max_attempts = 3;
};

class VekClientImp {
 public:
  // Largest part size: the write stream reserves twice the part size in a signed 32-bit count.
  static constexpr int32_t kMaxPartSize = 1073741823;

  // Throws std::runtime_error for a part size outside 1..kMaxPartSize or a negative pool size, and
  // std::invalid_argument for a path holding a NUL byte (before anything else happens); throws
  // std::runtime_error when the log folder cannot be made, when no access key id or secret access key
  // is found, and when a pool thread cannot be created. A max_attempts below 1 means one attempt.
  // HOME, the credential variables and the proxy variables come from `environment`.
  VekClientImp(const std::string& user_agent_prefix, const VekClientConfig& config,
               const std::optional<std::string>& endpoint, std::optional<int32_t> world_size,
               std::optional<int32_t> rank, std::optional<int32_t> num_workers, std::optional<int32_t> worker_id,
               const ClientEnvironment& environment);
  // Closes the shared pool to new tasks without waiting for those queued or running (streams still
  // open keep the pool and the SDK client alive).
  ~VekClientImp();
  VekClientImp(const VekClientImp&) = delete;
  VekClientImp& operator=(const VekClientImp&) = delete;

  // Throws VekException when the object is missing or the request fails; an empty key or one of only
  // '/' is refused without a request.
  std::shared_ptr<ObjectInfo> head_object(const std::string& bucket, const std::string& key);
  // Throws VekException when the delete fails; a missing object counts as deleted.
  void delete_object(const std::string& bucket, const std::string& key);
  // A service-side copy of any size (part copies above the SDK's part size); throws VekException when
  // it fails, after an upload it started was aborted. Throws Interrupted, after that abort too, when
  // the interrupt check stopped one of its requests; a copy stopped while the service had it may
  // still have been made.
  void copy_object(const std::string& source_bucket, const std::string& source_key,
                   const std::string& destination_bucket, const std::string& destination_key);
  // Throws VekException when the rename fails.
  void rename_object(const std::string& bucket, const std::string& source_key, const std::string& target_key);

  // May send a head request to learn the size.
  std::shared_ptr<GetObjectStream> get_object(const std::string& bucket, const std::string& key,
                                              std::optional<int64_t> size, std::optional<int64_t> start,
                                              std::optional<int64_t> end);
  std::shared_ptr<PutObjectStream> put_object(const std::string& bucket, const std::string& key);
  // Sharded when all four numbers of the job's shape were given; std::invalid_argument when that
  // shape is not valid.
  std::shared_ptr<ListObjectStream> list_objects(const std::string& bucket, const std::string& prefix,
                                                 const std::string& delimiter, int32_t max_keys);

  const std::string& get_endpoint() const { return endpoint; }
  int32_t get_part_size() const { return part_size; }

  // Key/value lines of the "[Defaults]" section of a credentials file's text.
  static std::map<std::string, std::string> parse_credentials(const std::string& text);

 private:
  void set_up_log(const std::string& log_file_path, int32_t log_level);
  void load_credentials(const ClientEnvironment& environment);

  int32_t part_size;
  std::string credentials_path;
  // Kept, never read: requests carry the SDK's default user agent.
  std::string user_agent_prefix;
  std::optional<int32_t> world_size;
  std::optional<int32_t> rank;
  std::optional<int32_t> num_workers;
  std::optional<int32_t> worker_id;
  std::shared_ptr<halvo::vek::cppsdk::Client> client;
  std::string endpoint;
  std::string access_key_id;
  std::string secret_access_key;
  std::string security_token;
  int32_t max_attempts;
  int32_t pool_threads_num;
  std::shared_ptr<AsyncWorker> worker;
};

}  // namespace vek_connector
