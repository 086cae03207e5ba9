// The SDK's public facade: owns one ClientImpl and forwards each operation's request and response to it.
// Never changes after construction, so any number of threads may use one Client at once, each with its
// own request and response objects.
#pragma once

#include <string>

#include "krosdk/auth/credential.h"
#include "krosdk/vek/client_options.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class ClientImpl;
class KroRequest;
class PutObjectRequest;
class PutObjectResponse;
class GetObjectRequest;
class GetObjectResponse;
class HeadObjectRequest;
class HeadObjectResponse;
class DeleteObjectRequest;
class DeleteObjectResponse;
class RenameObjectRequest;
class RenameObjectResponse;
class InitMultiUploadRequest;
class InitMultiUploadResponse;
class UploadPartRequest;
class UploadPartResponse;
class AbortMultipartUploadRequest;
class AbortMultipartUploadResponse;
class CompleteMultipartUploadRequest;
class CompleteMultipartUploadResponse;
class ListObjectsRequest;
class ListObjectsResponse;
class CopyObjectRequest;
class CopyObjectResponse;
class CopyPartRequest;
class CopyPartResponse;

class Client {
 public:
  // Default options, sent to the default endpoint's host over plain HTTP.
  Client(const std::string& access_key_id, const std::string& secret_access_key);
  Client(const std::string& access_key_id, const std::string& secret_access_key, const ClientOptions& options);
  Client(const Credential& credential, const ClientOptions& options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Aborts a running transfer of the request when cancellation is enabled; the flag stays set.
  void cancel(KroRequest& request);

  // Each returns 0 or the failing status / SDK code, with the details on the response.
  int put_object(PutObjectRequest& request, PutObjectResponse* response);
  // RET_ILLEGAL_ARGUMENT without sending for an empty key or a key of slashes only.
  int get_object(GetObjectRequest& request, GetObjectResponse* response);
  int head_object(HeadObjectRequest& request, HeadObjectResponse* response);
  int delete_object(DeleteObjectRequest& request, DeleteObjectResponse* response);
  int rename_object(RenameObjectRequest& request, RenameObjectResponse* response);
  int init_multipart_upload(InitMultiUploadRequest& request, InitMultiUploadResponse* response);
  int upload_part(UploadPartRequest& request, UploadPartResponse* response);
  int abort_multipart_upload(AbortMultipartUploadRequest& request, AbortMultipartUploadResponse* response);
  int complete_multipart_upload(CompleteMultipartUploadRequest& request, CompleteMultipartUploadResponse* response);
  int list_objects(ListObjectsRequest& request, ListObjectsResponse* response);
  int copy_object(CopyObjectRequest& request, CopyObjectResponse* response);
  int copy_part(CopyPartRequest& request, CopyPartResponse* response);

  // One put of the bytes, with their CRC-32 (and Content-MD5 when the options ask for it).
  int put_object(const std::string& bucket, const std::string& key, const std::string& data);
  int delete_object(const std::string& bucket, const std::string& key);

  const ClientImpl* get_impl() const { return impl; }

 private:
  // Owned.
  ClientImpl* impl = nullptr;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
