#include "krosdk/vek/client.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "krosdk/model/kro_request.h"
#include "krosdk/util/file_input_stream.h"
#include "krosdk/util/file_output_stream.h"
#include "krosdk/util/log.h"
#include "krosdk/util/log_text.h"
#include "krosdk/util/borrowed_input_stream.h"
#include "krosdk/util/return_code.h"
#include "krosdk/vek/client_impl.h"
#include "krosdk/vek/model/object_meta_data.h"
#include "krosdk/vek/model/part_info.h"
#include "krosdk/vek/multipart_upload.h"
#include "krosdk/vek/parallel_download.h"
#include "krosdk/vek/request_context.h"
#include "krosdk/vek/stream_window.h"
#include "krosdk/vek/request/abort_multipart_upload_request.h"
#include "krosdk/vek/request/abort_multipart_upload_response.h"
#include "krosdk/vek/request/complete_multipart_upload_request.h"
#include "krosdk/vek/request/complete_multipart_upload_response.h"
#include "krosdk/vek/request/copy_object_request.h"
#include "krosdk/vek/request/copy_object_response.h"
#include "krosdk/vek/request/copy_part_request.h"
#include "krosdk/vek/request/copy_part_response.h"
#include "krosdk/vek/request/delete_object_request.h"
#include "krosdk/vek/request/delete_object_response.h"
#include "krosdk/vek/request/get_object_request.h"
#include "krosdk/vek/request/get_object_response.h"
#include "krosdk/vek/request/head_object_request.h"
#include "krosdk/vek/request/head_object_response.h"
#include "krosdk/vek/request/init_multi_upload_request.h"
#include "krosdk/vek/request/init_multi_upload_response.h"
#include "krosdk/vek/request/list_objects_request.h"
#include "krosdk/vek/request/list_objects_response.h"
#include "krosdk/vek/request/put_object_request.h"
#include "krosdk/vek/request/put_object_response.h"
#include "krosdk/vek/request/rename_object_request.h"
#include "krosdk/vek/request/rename_object_response.h"
#include "krosdk/vek/request/upload_part_request.h"
#include "krosdk/vek/request/upload_part_response.h"

namespace halvo {
namespace vek {
namespace cppsdk {

namespace {

const char kLogPath[] = "./vek/client";
// Ranges below this go with one get instead of a batch of parts.
constexpr int64_t kParallelDownloadThreshold = 10485760;

// Positioned writes need a descriptor that is open and not in append mode, where every write
// would land at the end of the file in arrival order.
bool takes_positioned_writes(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_APPEND) == 0;
}

bool takes_positioned_writes(OutputStream* stream) {
  auto* file = dynamic_cast<FileOutputStream*>(stream);
  return file == nullptr || takes_positioned_writes(file->descriptor());
}

// A request for a key that names no object would address the bucket itself; nothing is sent for one.
bool refuses(const char* operation, const char* which, const std::string& key) {
  if (names_an_object(key)) return false;
  KRO_LOG(LOG_ERROR, kLogPath, "%s refused: the %s names no object", operation, which);
  return true;
}

// Gives the request a copy of the caller's check of its own, which notes in *stopped that it said stop.
void carry_check(KroRequest& request, const std::function<bool(int64_t, int64_t)>& check,
                 std::atomic<bool>* stopped) {
  if (!check) return;
  request.cancelable = true;
  request.cancel_check = [check, stopped](int64_t received, int64_t sent) {
    if (!check(received, sent)) return false;
    stopped->store(true);
    return true;
  };
}

// The copy convenience, with the caller's check on its request.
int copy_whole(Client& client, const std::string& source_bucket, const std::string& source_key,
               const std::string& destination_bucket, const std::string& destination_key,
               const std::string& storage_class, ObjectMetaData* meta,
               const std::function<bool(int64_t, int64_t)>& check, std::atomic<bool>* stopped) {
  CopyObjectRequest request(destination_bucket, destination_key);
  request.source_bucket = source_bucket;
  request.source_key = source_key;
  if (meta != nullptr) {
    request.metadata_directive = "replace";
    request.meta = meta;
    request.owns_meta = false;
  } else {
    request.meta = new ObjectMetaData();
    request.owns_meta = true;
  }
  if (!storage_class.empty()) request.meta->set_storage_class(storage_class);
  carry_check(request, check, stopped);
  CopyObjectResponse response;
  const int ret = client.copy_object(request, &response);
  if (response.is_fail() || ret != 0) {
    // A request that was never sent leaves no error record; it must not pass for a copy made.
    KRO_LOG(LOG_WARN, kLogPath, "copy object(/%s/%s->/%s/%s) failed, error:(%d)%s",
            escape_for_log(source_bucket).c_str(), escape_for_log(source_key).c_str(),
            escape_for_log(destination_bucket).c_str(), escape_for_log(destination_key).c_str(),
            response.is_fail() ? response.status : ret, escape_for_log(response.error().message).c_str());
    if (!response.is_fail()) return ret;
    return response.status == 404 ? RET_NOT_FOUND : RET_SERVICE_ERROR;
  }
  return RET_OK;
}

ClientOptions default_host_options() {
  ClientOptions options;
  // No scheme: the endpoint set-up then takes plain HTTP.
  options.endpoint = kDefaultEndpointHost;
  return options;
}

}  // namespace

Client::Client(const std::string& access_key_id, const std::string& secret_access_key)
    : Client(Credential{access_key_id, secret_access_key, ""}, default_host_options()) {}

Client::Client(const std::string& access_key_id, const std::string& secret_access_key, const ClientOptions& options)
    : Client(Credential{access_key_id, secret_access_key, ""}, options) {}

Client::Client(const Credential& credential, const ClientOptions& options)
    : impl(new ClientImpl(credential, options)) {}

Client::~Client() { delete impl; }

void Client::cancel(KroRequest& request) { request.canceled.exchange(true, std::memory_order_seq_cst); }

int Client::put_object(PutObjectRequest& request, PutObjectResponse* response) {
  request.calc_md5 = impl->get_options().calc_content_md5;
  return impl->send_request(request, response);
}

int Client::get_object(GetObjectRequest& request, GetObjectResponse* response) {
  // Before the range expectation below, so a refused request leaves the response untouched.
  if (refuses("get_object", "key", request.key)) return RET_ILLEGAL_ARGUMENT;
  // An answer holding more bytes than the range asked for must fail, not be delivered as the range.
  response->expect_range_of(request);
  return impl->send_request(request, response);
}

int Client::head_object(HeadObjectRequest& request, HeadObjectResponse* response) {
  return impl->send_request(request, response);
}

int Client::delete_object(DeleteObjectRequest& request, DeleteObjectResponse* response) {
  return impl->send_request(request, response);
}

int Client::rename_object(RenameObjectRequest& request, RenameObjectResponse* response) {
  return impl->send_request(request, response);
}

int Client::init_multipart_upload(InitMultiUploadRequest& request, InitMultiUploadResponse* response) {
  return impl->send_request(request, response);
}

int Client::upload_part(UploadPartRequest& request, UploadPartResponse* response) {
  request.calc_md5 = impl->get_options().calc_content_md5;
  return impl->send_request(request, response);
}

int Client::abort_multipart_upload(AbortMultipartUploadRequest& request, AbortMultipartUploadResponse* response) {
  return impl->send_request(request, response);
}

int Client::complete_multipart_upload(CompleteMultipartUploadRequest& request,
                                      CompleteMultipartUploadResponse* response) {
  return impl->send_request(request, response);
}

int Client::list_objects(ListObjectsRequest& request, ListObjectsResponse* response) {
  return impl->send_request(request, response);
}

int Client::copy_object(CopyObjectRequest& request, CopyObjectResponse* response) {
  return impl->send_request(request, response);
}

int Client::copy_part(CopyPartRequest& request, CopyPartResponse* response) {
  return impl->send_request(request, response);
}

int Client::put_object(const std::string& bucket, const std::string& key, const std::string& data) {
  PutObjectRequest request(bucket, key);
  // The data outlives this synchronous send, so the body reads it in place instead of copying it.
  request.set_stream(new BorrowedInputStream(data.data(), static_cast<int64_t>(data.size())), true);
  request.calc_md5 = impl->get_options().calc_content_md5;
  PutObjectResponse response;
  return impl->send_request(request, &response);
}

int Client::delete_object(const std::string& bucket, const std::string& key) {
  DeleteObjectRequest request(bucket, key);
  DeleteObjectResponse response;
  return impl->send_request(request, &response);
}

int Client::send_requests(int n, RequestContext* contexts, int max_parallel, const std::atomic<bool>* cancel) {
  return impl->send_requests(n, contexts, max_parallel, cancel);
}

int Client::put_object(const std::string& bucket, const std::string& key, InputStream& stream, ObjectMetaData* meta) {
  PutObjectRequest request(bucket, key);
  request.set_stream(&stream, false);
  request.meta = meta;
  request.owns_meta = false;
  request.calc_md5 = impl->get_options().calc_content_md5;
  PutObjectResponse response;
  const int ret = impl->send_request(request, &response);
  if (ret != 0) {
    KRO_LOG(LOG_WARN, kLogPath, "upload file failed due to client side error, ret:%d", ret);
    return ret;
  }
  if (response.is_fail()) {
    KRO_LOG(LOG_WARN, kLogPath, "upload file failed due to server response error, code:%s msg:%s",
            escape_for_log(response.error().code).c_str(), escape_for_log(response.error().message).c_str());
    return RET_SERVICE_ERROR;
  }
  return RET_OK;
}

int Client::put_object(const std::string& bucket, const std::string& key, const std::string& file_path,
                       ObjectMetaData* meta) {
  FileInputStream stream(file_path, 0, -1);
  if (stream.last_errno() != 0) {
    KRO_LOG(LOG_WARN, kLogPath, "open input file %s failed: %d", escape_for_log(file_path).c_str(),
            stream.last_errno());
    return stream.last_errno();
  }
  return put_object(bucket, key, static_cast<InputStream&>(stream), meta);
}

int Client::put_object(const std::string& bucket, const std::string& key, int fd, ObjectMetaData* meta) {
  FileInputStream stream(fd, 0, -1);
  if (stream.last_errno() != 0) {
    KRO_LOG(LOG_WARN, kLogPath, "open input file fd:%d failed: %d", fd, stream.last_errno());
    return stream.last_errno();
  }
  return put_object(bucket, key, static_cast<InputStream&>(stream), meta);
}

int Client::get_object(const std::string& bucket, const std::string& key, std::string* body) {
  if (body == nullptr) return RET_ILLEGAL_ARGUMENT;
  GetObjectRequest request(bucket, key);
  GetObjectResponse response(body);
  response.expect_range_of(request);
  return impl->send_request(request, &response);
}

int Client::copy_object(const std::string& source_bucket, const std::string& source_key,
                        const std::string& destination_bucket, const std::string& destination_key,
                        const std::string& storage_class, ObjectMetaData* meta) {
  std::atomic<bool> stopped{false};
  return copy_whole(*this, source_bucket, source_key, destination_bucket, destination_key, storage_class, meta, {},
                    &stopped);
}

std::string Client::generate_url(const std::string& bucket, const std::string& object_name, int expiration_s) {
  const size_t first = object_name.find_first_not_of('/');
  const std::string trimmed =
      first == std::string::npos ? std::string()
                                 : object_name.substr(first, object_name.find_last_not_of('/') - first + 1);
  if (bucket.empty() || trimmed.empty() || trimmed == "v1") {
    KRO_LOG(LOG_WARN, kLogPath, "Invalid bucket(%s) or object(%s)", escape_for_log(bucket).c_str(),
            escape_for_log(object_name).c_str());
    return std::string();
  }
  GetObjectRequest request(bucket, object_name);
  return impl->generate_url(request, expiration_s);
}

int Client::download_file(const std::string& bucket, const std::string& key, OutputStream* stream, int64_t start,
                          int64_t size, ObjectMetaData* meta_out, std::string* etag_out, int64_t* length_out,
                          std::string* content_range_out) {
  GetObjectRequest request(bucket, key);
  GetObjectResponse response(stream, false);
  // Any start below 0 or size below 1 would ask for other bytes than start .. start + size - 1 (a
  // suffix range, or an inverted one that the service answers with the whole object).
  if (stream == nullptr || start < 0 || size <= 0 || start > std::numeric_limits<int64_t>::max() - size) {
    return RET_ILLEGAL_ARGUMENT;
  }
  if (!takes_positioned_writes(stream)) {
    KRO_LOG(LOG_ERROR, kLogPath, "download target is not open for positioned writes (append mode?)");
    return RET_ILLEGAL_ARGUMENT;
  }
  request.range_start = start;
  request.range_end = start + size - 1;
  response.expect_range_of(request);
  const int64_t position = stream->tell();
  const int ret = impl->send_request(request, &response);
  if (ret == 0 && !response.is_fail()) {
    // A clean answer that is not the range (short, or the object from another byte) is no download.
    const std::string fault =
        check_part_answer(response.meta.get_content_range(), start, size, stream->tell() - position);
    if (!fault.empty()) {
      KRO_LOG(LOG_WARN, kLogPath, "download file vek:/%s/%s:[%lld,%lld] failed: %s", escape_for_log(bucket).c_str(),
              escape_for_log(key).c_str(), static_cast<long long>(start), static_cast<long long>(start + size - 1),
              fault.c_str());
      return RET_SERVICE_ERROR;
    }
    if (etag_out != nullptr) *etag_out = response.meta.get_etag();
    if (length_out != nullptr) *length_out = response.meta.get_content_length();
    if (content_range_out != nullptr) *content_range_out = response.meta.get_content_range();
    if (meta_out != nullptr) *meta_out = std::move(response.meta);
    return RET_OK;
  }
  KRO_LOG(LOG_WARN, kLogPath, "download file error client code:%d, server message:%s", ret,
          escape_for_log(response.error().message).c_str());
  // A refused answer is never reported as a download made.
  return ret != 0 ? ret : RET_SERVICE_ERROR;
}

int Client::download_file(const std::string& bucket, const std::string& key, const std::string& file_path,
                          int64_t start, int64_t size, ObjectMetaData* meta_out, std::string* etag_out,
                          int64_t* length_out, std::string* content_range_out) {
  // Before the file is made.
  if (refuses("download_file", "key", key)) return RET_ILLEGAL_ARGUMENT;
  FileOutputStream stream(file_path, start);
  if (stream.last_errno() != 0) {
    KRO_LOG(LOG_WARN, kLogPath, "open output file %s failed: %d", escape_for_log(file_path).c_str(),
            stream.last_errno());
    return stream.last_errno();
  }
  return download_file(bucket, key, static_cast<OutputStream*>(&stream), start, size, meta_out, etag_out, length_out,
                       content_range_out);
}

int Client::download_file(const std::string& bucket, const std::string& key, int fd, int64_t start, int64_t size,
                          ObjectMetaData* meta_out, std::string* etag_out, int64_t* length_out,
                          std::string* content_range_out) {
  FileOutputStream stream(fd, start);
  return download_file(bucket, key, static_cast<OutputStream*>(&stream), start, size, meta_out, etag_out, length_out,
                       content_range_out);
}

int Client::multipart_upload(const std::string& bucket, const std::string& key, FileInputStream& stream,
                             ObjectMetaData* meta) {
  // A stream whose open failed has size 0: uploading it would write an empty object.
  if (stream.last_errno() != 0) {
    KRO_LOG(LOG_WARN, kLogPath, "Multiupload : open stream failed: %d", stream.last_errno());
    return RET_CLIENT_ERROR;
  }
  const int64_t size = stream.get_size();
  const PartPlan plan = plan_parts(size, impl->get_options().multipart_part_size);
  if (plan.part_count > MAX_PART_NUMBER) {
    // Parts past the last number would be dropped from the completion: a shortened object.
    KRO_LOG(LOG_WARN, kLogPath, "upload of %lld bytes would need %lld parts, more than %d",
            static_cast<long long>(size), static_cast<long long>(plan.part_count), MAX_PART_NUMBER);
    return RET_ILLEGAL_ARGUMENT;
  }
  const int32_t n = static_cast<int32_t>(plan.part_count);

  MultipartUpload upload(*this);
  int ret = upload.init(bucket, key, meta);
  if (ret != 0) return ret;
  const std::string upload_id = escape_for_log(upload.upload_id());
  KRO_LOG(LOG_INFO, kLogPath, "upload %s, size:%lld part_size:%lld part_num:%d", upload_id.c_str(),
          static_cast<long long>(size), static_cast<long long>(plan.part_size), n);

  // The parts read through the caller's stream; it is put back where it was afterwards.
  const int64_t position = stream.tell();
  {
    std::vector<RequestContext> contexts(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      const int64_t offset = static_cast<int64_t>(i) * plan.part_size;
      const int64_t length = std::min(plan.part_size, size - offset);
      auto* request = new UploadPartRequest(bucket, key, upload.upload_id(), i + 1);
      // Offsets count from the stream's window, so no part reads a byte outside it.
      request->set_stream(new InputStreamWindow(&stream, offset, length), true);
      request->calc_crc32 = true;
      request->calc_crc32c = false;
      request->calc_md5 = impl->get_options().calc_content_md5;
      RequestContext& context = contexts[static_cast<size_t>(i)];
      context.request = request;
      context.response = new UploadPartResponse();
      context.owned = true;
      KRO_LOG(LOG_DEBUG, kLogPath, "upload %s, add new part: %d (%lld,%lld)", upload_id.c_str(), i + 1,
              static_cast<long long>(offset), static_cast<long long>(length));
    }

    ret = send_requests(n, contexts.data(), 0, nullptr);
    if (ret == 0) {
      for (int32_t k = 1; k <= n; ++k) {
        RequestContext& context = contexts[static_cast<size_t>(k - 1)];
        auto* response = static_cast<UploadPartResponse*>(context.response);
        if (response->is_fail()) {
          KRO_LOG(LOG_WARN, kLogPath, "upload %s, part %d failed, error:(%d)%s", upload_id.c_str(), k,
                  response->status, escape_for_log(response->error().message).c_str());
          ret = RET_SERVICE_ERROR;
        } else if (k <= MAX_PART_NUMBER) {
          upload.complete_request->parts.push_back(PartInfo{k, response->etag});
        } else {
          ret = RET_ILLEGAL_ARGUMENT;
        }
      }
      if (ret == 0) ret = upload.complete();
    }
  }
  stream.seek(position);
  return ret;
}

int Client::multipart_upload(const std::string& bucket, const std::string& key, int fd, ObjectMetaData* meta) {
  FileInputStream stream(fd, 0, -1);
  if (stream.last_errno() != 0) {
    KRO_LOG(LOG_WARN, kLogPath, "Multiupload : open fd %d failed: %d", fd, stream.last_errno());
    return RET_CLIENT_ERROR;
  }
  return multipart_upload(bucket, key, stream, meta);
}

int Client::multipart_upload(const std::string& bucket, const std::string& key, const std::string& file_path,
                             ObjectMetaData* meta) {
  FileInputStream stream(file_path, 0, -1);
  if (stream.last_errno() != 0) {
    KRO_LOG(LOG_WARN, kLogPath, "Multiupload : open file %s failed: %d", escape_for_log(file_path).c_str(),
            stream.last_errno());
    return RET_CLIENT_ERROR;
  }
  return multipart_upload(bucket, key, stream, meta);
}

int Client::parallel_copy(const std::string& source_bucket, const std::string& source_key,
                          const std::string& destination_bucket, const std::string& destination_key,
                          const std::string& storage_class,
                          const std::function<bool(int64_t, int64_t)>& cancel_check) {
  // Both before the head of the source, which would go out for a good source alone.
  if (refuses("parallel_copy", "source key", source_key) ||
      refuses("parallel_copy", "destination key", destination_key)) {
    return RET_ILLEGAL_ARGUMENT;
  }
  // Set once the caller's check has said stop; from then on nothing is sent but an abort.
  std::atomic<bool> stopped{false};
  HeadObjectRequest head(source_bucket, source_key);
  carry_check(head, cancel_check, &stopped);
  HeadObjectResponse head_response;
  const int head_ret = impl->send_request(head, &head_response);
  if (stopped) return RET_CANCELED;
  if (head_ret != 0 || head_response.is_fail()) {
    KRO_LOG(LOG_WARN, kLogPath, "get meta of vek:/%s/%s failed, error: %s", escape_for_log(source_bucket).c_str(),
            escape_for_log(source_key).c_str(), escape_for_log(head_response.error().message).c_str());
    return RET_SERVICE_ERROR;
  }
  ObjectMetaData& meta = head_response.meta;
  if (!storage_class.empty()) meta.set_storage_class(storage_class);

  const int64_t size = meta.get_content_length();
  const PartPlan plan = plan_parts(size, impl->get_options().multipart_part_size);
  if (size < plan.part_size) {
    const int ret = copy_whole(*this, source_bucket, source_key, destination_bucket, destination_key, storage_class,
                               nullptr, cancel_check, &stopped);
    return stopped ? RET_CANCELED : ret;
  }
  if (plan.part_count > MAX_PART_NUMBER) {
    KRO_LOG(LOG_WARN, kLogPath, "copy of %lld bytes would need %lld parts, more than %d",
            static_cast<long long>(size), static_cast<long long>(plan.part_count), MAX_PART_NUMBER);
    return RET_ILLEGAL_ARGUMENT;
  }
  const int32_t n = static_cast<int32_t>(plan.part_count);

  // Aborts, without the check, when it goes out of scope unfinished.
  MultipartUpload upload(*this);
  carry_check(upload.init_request, cancel_check, &stopped);
  int ret = upload.init(destination_bucket, destination_key, &meta);
  if (stopped) return RET_CANCELED;
  if (ret != 0) return ret;
  carry_check(*upload.complete_request, cancel_check, &stopped);
  const std::string upload_id = escape_for_log(upload.upload_id());
  KRO_LOG(LOG_INFO, kLogPath, "upload %s, size:%lld part_size:%lld part_num:%d", upload_id.c_str(),
          static_cast<long long>(size), static_cast<long long>(plan.part_size), n);

  std::vector<RequestContext> contexts(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const int64_t offset = static_cast<int64_t>(i) * plan.part_size;
    const int64_t length = std::min(plan.part_size, size - offset);
    auto* request = new CopyPartRequest(destination_bucket, destination_key);
    request->upload_id = upload.upload_id();
    request->part_number = i + 1;
    request->source_bucket = source_bucket;
    request->source_key = source_key;
    request->range_start = offset;
    request->range_end = offset + length - 1;
    // Every part must come from the object the head saw, not from one written since.
    request->if_match = meta.get_etag();
    carry_check(*request, cancel_check, &stopped);
    RequestContext& context = contexts[static_cast<size_t>(i)];
    context.request = request;
    context.response = new CopyPartResponse();
    context.owned = true;
    KRO_LOG(LOG_DEBUG, kLogPath, "upload %s, add new part: %d (%lld,%lld)", upload_id.c_str(), i + 1,
            static_cast<long long>(offset), static_cast<long long>(length));
  }

  ret = impl->send_requests(n, contexts.data(), 0, &stopped);
  if (stopped) return RET_CANCELED;
  if (ret == 0) {
    for (int32_t k = 1; k <= n; ++k) {
      auto* response = static_cast<CopyPartResponse*>(contexts[static_cast<size_t>(k - 1)].response);
      if (response->is_fail()) {
        KRO_LOG(LOG_WARN, kLogPath, "copy %s, part %d failed, error:(%d)%s", upload_id.c_str(), k, response->status,
                escape_for_log(response->error().message).c_str());
        ret = RET_SERVICE_ERROR;
      } else if (k <= MAX_PART_NUMBER) {
        upload.complete_request->parts.push_back(PartInfo{k, response->etag});
      } else {
        ret = RET_ILLEGAL_ARGUMENT;
      }
    }
    if (ret == 0) ret = upload.complete();
  }
  if (stopped) return RET_CANCELED;
  contexts.clear();
  return ret;
}

int Client::parallel_download(const std::string& bucket, const std::string& key, FileOutputStream* target,
                              int64_t start, int64_t size, ObjectMetaData* meta_out, PartCallback on_part_done,
                              PartCallback on_part_failed) {
  // The descriptor is not known here; -1 stands for it in the trace line.
  return parallel_download_into(bucket, key, target, -1, start, size, meta_out, on_part_done, on_part_failed);
}

int Client::parallel_download(const std::string& bucket, const std::string& key, int fd, int64_t start, int64_t size,
                              ObjectMetaData* meta_out, PartCallback on_part_done, PartCallback on_part_failed) {
  FileOutputStream target(fd, start);
  return parallel_download_into(bucket, key, &target, fd, start, size, meta_out, on_part_done, on_part_failed);
}

int Client::parallel_download_into(const std::string& bucket, const std::string& key, FileOutputStream* target,
                                   int target_fd, int64_t start, int64_t size, ObjectMetaData* meta_out,
                                   const PartCallback& on_part_done, const PartCallback& on_part_failed) {
  KRO_LOG(LOG_DEBUG, kLogPath, "parallel_download, fd: %d, start: %lld, size: %lld", target_fd,
          static_cast<long long>(start), static_cast<long long>(size));
  if (refuses("parallel_download", "key", key)) return RET_ILLEGAL_ARGUMENT;
  if (target != nullptr && !takes_positioned_writes(target->descriptor())) {
    KRO_LOG(LOG_ERROR, kLogPath, "download target is not open for positioned writes (append mode?)");
    return RET_ILLEGAL_ARGUMENT;
  }
  if (size < 0) {
    HeadObjectRequest head(bucket, key);
    HeadObjectResponse head_response;
    const int ret = impl->send_request(head, &head_response);
    if (head_response.is_fail() || ret != 0) {
      KRO_LOG(LOG_WARN, kLogPath, "get size of vek:/%s/%s failed, error:(%d)%s", escape_for_log(bucket).c_str(),
              escape_for_log(key).c_str(), head_response.is_fail() ? head_response.status : ret,
              escape_for_log(head_response.error().message).c_str());
      return head_response.is_fail() ? RET_SERVICE_ERROR : ret;
    }
    // To the end of the object from start.
    const int64_t length = head_response.meta.get_content_length();
    if (start < 0 || start > length) return RET_ILLEGAL_ARGUMENT;
    size = length - start;
    if (size == 0) {
      if (meta_out != nullptr) *meta_out = head_response.meta;
      return RET_OK;
    }
  }
  if (size < kParallelDownloadThreshold) {
    return download_file(bucket, key, static_cast<OutputStream*>(target), start, size, meta_out, nullptr, nullptr,
                         nullptr);
  }
  // A negative start would turn the parts into suffix ranges: other bytes than those asked for.
  if (target == nullptr || start < 0 || start > std::numeric_limits<int64_t>::max() - size) {
    return RET_ILLEGAL_ARGUMENT;
  }
  int64_t part_size = impl->get_options().multipart_part_size;
  if (part_size <= 0) part_size = kDefaultPartSize;
  const int64_t part_count = size / part_size + (size % part_size != 0 ? 1 : 0);
  if (part_count > std::numeric_limits<int32_t>::max()) {
    KRO_LOG(LOG_WARN, kLogPath, "download of %lld bytes in parts of %lld is too many parts",
            static_cast<long long>(size), static_cast<long long>(part_size));
    return RET_ILLEGAL_ARGUMENT;
  }
  const int32_t n = static_cast<int32_t>(part_count);

  // Parts land relative to the target's position, where the single get would write them too.
  const int64_t position = target->tell();
  std::vector<RequestContext> contexts(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const int64_t first = start + static_cast<int64_t>(i) * part_size;
    const int64_t length = std::min(part_size, size - (first - start));
    auto* request = new GetObjectRequest(bucket, key);
    request->range_start = first;
    request->range_end = first + length - 1;
    auto* response = new GetObjectResponse(new OutputStreamWindow(target, position + (first - start), length), true);
    response->expect_range_of(*request);
    RequestContext& context = contexts[static_cast<size_t>(i)];
    context.request = request;
    context.response = response;
    context.owned = true;
  }

  int ret = impl->send_requests(n, contexts.data(), 0, nullptr);
  target->seek(position);
  if (ret != 0) return ret;

  for (int32_t i = 0; i < n; ++i) {
    auto* request = static_cast<GetObjectRequest*>(contexts[static_cast<size_t>(i)].request);
    auto* response = static_cast<GetObjectResponse*>(contexts[static_cast<size_t>(i)].response);
    const int64_t length = request->range_end - request->range_start + 1;
    if (!response->is_fail()) {
      // A clean answer that still leaves bytes of the range unwritten must not pass for the part.
      const std::string fault = check_part_answer(response->meta.get_content_range(), request->range_start, length,
                                                  response->stream->tell());
      if (!fault.empty()) {
        ErrorInfo& error = response->error_record();
        error.code = "InvalidContent";
        error.request_id = response->request_id;
        error.message = fault;
        response->status = RET_SERVICE_ERROR;
      }
    }
    if (response->is_fail()) {
      KRO_LOG(LOG_ERROR, kLogPath, "parallel download vek:/%s/%s:[%lld,%lld] failed, error:(%d)%s",
              escape_for_log(bucket).c_str(), escape_for_log(key).c_str(),
              static_cast<long long>(request->range_start), static_cast<long long>(request->range_end),
              response->status, escape_for_log(response->error().message).c_str());
      if (on_part_failed) on_part_failed(request->range_start, length);
      ret = RET_SERVICE_ERROR;
    } else if (on_part_done) {
      int64_t offset = 0;
      int64_t span = 0;
      content_range_span(response->meta.get_content_range(), &offset, &span);
      on_part_done(offset, span);
    }
  }
  if (ret == 0 && meta_out != nullptr && n > 0) {
    *meta_out = static_cast<GetObjectResponse*>(contexts[0].response)->meta;
  }
  return ret;
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
