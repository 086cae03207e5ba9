#include "krosdk/vek/client.h"

#include <algorithm>
#include <atomic>

#include "krosdk/util/memory_input_stream.h"
#include "krosdk/vek/client_impl.h"
#include "krosdk/util/return_code.h"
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
  const std::string key = request.key;
  if (key.empty() || std::count(key.begin(), key.end(), '/') == static_cast<std::ptrdiff_t>(key.size())) {
    return RET_ILLEGAL_ARGUMENT;
  }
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
  request.set_stream(new MemoryInputStream(data.data(), static_cast<int64_t>(data.size())), true);
  request.calc_md5 = impl->get_options().calc_content_md5;
  PutObjectResponse response;
  return impl->send_request(request, &response);
}

int Client::delete_object(const std::string& bucket, const std::string& key) {
  DeleteObjectRequest request(bucket, key);
  DeleteObjectResponse response;
  return impl->send_request(request, &response);
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
