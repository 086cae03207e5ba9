// The SDK's public facade: owns one ClientImpl and forwards each operation's request and response to it.
// Never changes after construction, so any number of threads may use one Client at once, each with its
// own request and response objects.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "krosdk/auth/credential.h"
#include "krosdk/vek/client_options.h"
#include "krosdk/vek/parallel_download.h"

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
class InputStream;
class OutputStream;
class FileInputStream;
class FileOutputStream;
class ObjectMetaData;
struct RequestContext;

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

  // Each returns 0 or the failing status / SDK code, with the details on the response. Every
  // operation here and below refuses a key or source key that is empty or only '/' (it would address
  // the bucket itself) with RET_ILLEGAL_ARGUMENT and an ERROR line, before anything is sent or made
  // (generate_url gives an empty text and its WARN line).
  int put_object(PutObjectRequest& request, PutObjectResponse* response);
  // The response is not touched when the key is refused.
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

  // Sends the n contexts' requests as one batch (ClientImpl::send_requests): 0 once every item has
  // finished, each outcome on its own response; max_parallel 0 or less takes the option.
  int send_requests(int n, RequestContext* contexts, int max_parallel, const std::atomic<bool>* cancel);

  // Conveniences. A metadata record passed in is borrowed: its headers go with the request and it is
  // never deleted here.

  // One put of the stream's bytes from its position to its end (the stream is borrowed). 0, the send
  // result, or 1000 when the service refused.
  int put_object(const std::string& bucket, const std::string& key, InputStream& stream, ObjectMetaData* meta);
  // The whole file; the errno of a failed open or fstat, otherwise as the stream form.
  int put_object(const std::string& bucket, const std::string& key, const std::string& file_path,
                 ObjectMetaData* meta);
  // The descriptor's whole file from offset 0, whatever its position; never closed here. The errno of
  // a failed fstat, otherwise as the stream form.
  int put_object(const std::string& bucket, const std::string& key, int fd, ObjectMetaData* meta);

  // The whole object into *body; the send result.
  int get_object(const std::string& bucket, const std::string& key, std::string* body);

  // One service-side copy. With a metadata record the destination takes it ("replace"), else the
  // source's; a storage class, when not empty, is written into the record used. 0, 1002 when the
  // service answered 404, 1000 for any other refusal, or the send result when nothing was sent.
  int copy_object(const std::string& source_bucket, const std::string& source_key,
                  const std::string& destination_bucket, const std::string& destination_key,
                  const std::string& storage_class, ObjectMetaData* meta);

  // A presigned get URL of the object, valid for expiration_s seconds; empty for an empty bucket or an
  // object name that is empty or "v1" once trimmed of '/' at both ends, or when it cannot be built.
  std::string generate_url(const std::string& bucket, const std::string& object_name, int expiration_s);

  // The bytes start .. start + size - 1 into the stream (borrowed) at its position; each out pointer
  // may be null. RET_ILLEGAL_ARGUMENT without sending for a start below 0, a size below 1 or a null
  // stream; otherwise 0, the send result, or 1000 when the answer was refused after a clean send.
  int download_file(const std::string& bucket, const std::string& key, OutputStream* stream, int64_t start,
                    int64_t size, ObjectMetaData* meta_out, std::string* etag_out, int64_t* length_out,
                    std::string* content_range_out);
  // Into the file at the same offsets as in the object (created with mode 0666 when missing, never
  // truncated); the errno of a failed open, otherwise as the stream form.
  int download_file(const std::string& bucket, const std::string& key, const std::string& file_path,
                    int64_t start, int64_t size, ObjectMetaData* meta_out, std::string* etag_out,
                    int64_t* length_out, std::string* content_range_out);
  // Into the descriptor's file at the same offsets as in the object; never closed here.
  int download_file(const std::string& bucket, const std::string& key, int fd, int64_t start, int64_t size,
                    ObjectMetaData* meta_out, std::string* etag_out, int64_t* length_out,
                    std::string* content_range_out);

  // A whole local file as one object through a multipart upload whose parts go out as one batch. The
  // stream form uploads the stream's window (its position 0 to its size) and lends its descriptor and
  // size only; it is left at the position it had. 0 once the object is written; otherwise an error,
  // and an upload that was started is aborted: 1001 when the file cannot be opened or examined, 1000
  // when the service refused a step or a part, or the code that ended the batch.
  int multipart_upload(const std::string& bucket, const std::string& key, FileInputStream& stream,
                       ObjectMetaData* meta);
  int multipart_upload(const std::string& bucket, const std::string& key, int fd, ObjectMetaData* meta);
  int multipart_upload(const std::string& bucket, const std::string& key, const std::string& file_path,
                       ObjectMetaData* meta);

  // A service-side copy of any size: one copy request below one part size, else a multipart upload of
  // part copies, each conditioned on the source's entity tag. 0 when the destination was written.
  // A cancel_check (honoured with enable_cancel) goes, as a copy of its own, with every request this
  // sends but the abort, and is called on the calling thread. Once it has said true nothing more is
  // sent but the abort of an upload begun, and the result is RET_CANCELED; a copy stopped while the
  // service had its request may still have been made.
  int parallel_copy(const std::string& source_bucket, const std::string& source_key,
                    const std::string& destination_bucket, const std::string& destination_key,
                    const std::string& storage_class,
                    const std::function<bool(int64_t received, int64_t sent)>& cancel_check = {});

  // The bytes start .. start + size - 1 (size below 0: the object's length) into the target: below
  // 10 MiB with one ranged get, else as one batch of ranged gets of multipart_part_size bytes, each
  // written into its own bounded window of the target. Part i lands at the target's position at the
  // call plus i part sizes, exactly where the single get would put it. The callbacks, when set, are
  // called after the batch in part order: on_part_done with the range that arrived, on_part_failed
  // with the range that did not. 0 only when every byte arrived; 1000 when a part failed (the parts
  // that arrived stay written), RET_ILLEGAL_ARGUMENT for a start below 0 or a null target.
  int parallel_download(const std::string& bucket, const std::string& key, FileOutputStream* target,
                        int64_t start, int64_t size, ObjectMetaData* meta_out, PartCallback on_part_done,
                        PartCallback on_part_failed);
  // Into the descriptor's file at the same offsets as in the object; never closed here.
  int parallel_download(const std::string& bucket, const std::string& key, int fd, int64_t start, int64_t size,
                        ObjectMetaData* meta_out, PartCallback on_part_done, PartCallback on_part_failed);

  const ClientImpl* get_impl() const { return impl; }

 private:
  int parallel_download_into(const std::string& bucket, const std::string& key, FileOutputStream* target,
                             int target_fd, int64_t start, int64_t size, ObjectMetaData* meta_out,
                             const PartCallback& on_part_done, const PartCallback& on_part_failed);

  // Owned.
  ClientImpl* impl = nullptr;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
