// One multipart upload of the composite operations (upload of a file, copy of a large object): its
// start, its completion and, when it is destroyed unfinished, its abort. Also the part-size rule that
// both operations cut their objects by.
#pragma once

#include <cstdint>
#include <string>

#include "krosdk/vek/request/init_multi_upload_request.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class Client;
class CompleteMultipartUploadRequest;
class ObjectMetaData;

// The service numbers parts 1 .. MAX_PART_NUMBER.
constexpr int32_t MAX_PART_NUMBER = 10000;
constexpr int64_t kDefaultPartSize = 10485760;

struct PartPlan {
  int64_t part_size = 0;
  int64_t part_count = 0;
};

// The part size for an object of object_size bytes: the configured size (10 MiB when it is 0 or less),
// raised when the object would need more than MAX_PART_NUMBER parts, and rounded up to a whole MiB;
// then the number of parts of that size. Every count is formed in 64 bits, so the count never
// exceeds MAX_PART_NUMBER for any size. A size of 0 or less gives no parts.
PartPlan plan_parts(int64_t object_size, int32_t configured_part_size);

// Lives on the stack of the operation that runs the upload; used by that one thread.
class MultipartUpload {
 public:
  explicit MultipartUpload(Client& client);
  // Aborts the upload when it is still open (the outcome of the abort is not reported).
  ~MultipartUpload();
  MultipartUpload(const MultipartUpload&) = delete;
  MultipartUpload& operator=(const MultipartUpload&) = delete;

  // Sets bucket and key; a given metadata record is borrowed (its headers go with the start). Then
  // starts the upload: see initiate.
  int init(const std::string& bucket, const std::string& key, ObjectMetaData* meta);
  // 0 with the upload open; 1000 when the service refused the start; the send result when the request
  // could not be sent at all; RET_ILLEGAL_OPERATION when an upload is already open.
  int initiate();
  // Sends the recorded parts, sorted by part number. 0 and the upload finished; 1001 when no upload is
  // open; 1000 when the service refused (the upload stays open and is aborted later); the send result
  // when the request could not be sent.
  int complete();

  bool is_open() const { return complete_request != nullptr; }
  // Empty when no upload is open.
  const std::string& upload_id() const;

  // Borrowed.
  Client* client;
  InitMultiUploadRequest init_request;
  // Owned; not null exactly while an upload is open that this object must complete or abort.
  CompleteMultipartUploadRequest* complete_request = nullptr;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
