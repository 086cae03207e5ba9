#include "krosdk/vek/multipart_upload.h"

#include <algorithm>

#include "krosdk/util/log.h"
#include "krosdk/util/log_text.h"
#include "krosdk/util/return_code.h"
#include "krosdk/vek/client.h"
#include "krosdk/vek/request/abort_multipart_upload_request.h"
#include "krosdk/vek/request/abort_multipart_upload_response.h"
#include "krosdk/vek/request/complete_multipart_upload_request.h"
#include "krosdk/vek/request/complete_multipart_upload_response.h"
#include "krosdk/vek/request/init_multi_upload_response.h"

namespace halvo {
namespace vek {
namespace cppsdk {

namespace {

const char kLogPath[] = "./vek/client";
constexpr int64_t kMiB = 1048576;
// Made at load: the guard of a function-local static would hang a child forked while another thread
// built it.
const std::string* const kNoUploadId = new std::string();

int64_t parts_of(int64_t size, int64_t part_size) {
  if (size <= 0) return 0;
  // Not (size + part_size - 1) / part_size: that overflows for sizes near the top of int64.
  return size / part_size + (size % part_size != 0 ? 1 : 0);
}

}  // namespace

PartPlan plan_parts(int64_t object_size, int32_t configured_part_size) {
  int64_t part_size = configured_part_size > 0 ? configured_part_size : kDefaultPartSize;
  // Compared in 64 bits: a count cut to 32 bits could wrap below the limit and keep a size far too
  // small, leaving parts beyond the last number the service accepts.
  if (parts_of(object_size, part_size) > MAX_PART_NUMBER) {
    part_size = parts_of(object_size, MAX_PART_NUMBER);
  }
  part_size = (part_size + kMiB - 1) & ~(kMiB - 1);
  PartPlan plan;
  plan.part_size = part_size;
  plan.part_count = parts_of(object_size, part_size);
  return plan;
}

MultipartUpload::MultipartUpload(Client& client) : client(&client) {}

MultipartUpload::~MultipartUpload() {
  if (complete_request == nullptr) return;
  AbortMultipartUploadRequest request(complete_request->bucket, complete_request->key, complete_request->upload_id);
  AbortMultipartUploadResponse response;
  client->abort_multipart_upload(request, &response);
  delete complete_request;
  complete_request = nullptr;
}

const std::string& MultipartUpload::upload_id() const {
  return complete_request != nullptr ? complete_request->upload_id : *kNoUploadId;
}

int MultipartUpload::init(const std::string& bucket, const std::string& key, ObjectMetaData* meta) {
  init_request.bucket = bucket;
  init_request.key = key;
  if (meta != nullptr) {
    if (init_request.owns_meta && init_request.meta != nullptr && init_request.meta != meta) {
      delete init_request.meta;
    }
    init_request.meta = meta;
    init_request.owns_meta = false;
  }
  return initiate();
}

int MultipartUpload::initiate() {
  // A second start would leave the first upload open with nobody to abort it.
  if (complete_request != nullptr) return RET_ILLEGAL_OPERATION;
  InitMultiUploadResponse response;
  const int ret = client->init_multipart_upload(init_request, &response);
  if (response.is_fail()) {
    KRO_LOG(LOG_WARN, kLogPath, "init multi upload server error:(%d)%s", response.status,
            escape_for_log(response.error().message).c_str());
    return RET_SERVICE_ERROR;
  }
  if (ret != 0) {
    // The request was never sent (a failed build leaves no error record): nothing was started.
    KRO_LOG(LOG_WARN, kLogPath, "init multi upload client error, ret:%d", ret);
    return ret;
  }
  auto* request = new CompleteMultipartUploadRequest(init_request.bucket, init_request.key, response.upload_id);
  request->meta = init_request.meta;
  request->owns_meta = false;
  complete_request = request;
  return RET_OK;
}

int MultipartUpload::complete() {
  if (complete_request == nullptr) return RET_CLIENT_ERROR;
  // The service takes the list in ascending part order only.
  std::stable_sort(complete_request->parts.begin(), complete_request->parts.end(),
                   [](const PartInfo& a, const PartInfo& b) { return a.part_number < b.part_number; });
  CompleteMultipartUploadResponse response;
  const int ret = client->complete_multipart_upload(*complete_request, &response);
  if (response.is_fail()) {
    KRO_LOG(LOG_WARN, kLogPath, "complete multi upload %s failed, error:(%d)%s",
            escape_for_log(complete_request->upload_id).c_str(), response.status,
            escape_for_log(response.error().message).c_str());
    return RET_SERVICE_ERROR;
  }
  if (ret != 0) {
    // Not sent at all: the object was not written, and the upload is aborted with this object.
    KRO_LOG(LOG_WARN, kLogPath, "complete multi upload %s failed, ret:%d",
            escape_for_log(complete_request->upload_id).c_str(), ret);
    return ret;
  }
  delete complete_request;
  complete_request = nullptr;
  return RET_OK;
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
