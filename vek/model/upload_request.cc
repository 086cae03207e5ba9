/*
 * Prepares an upload's body and checksum headers. fill_request computes MD5, CRC32 and CRC32C as
 * asked, each in one pass of digest_stream over the bytes from the stream's current position to
 * its end. It then hands the stream to the HttpRequest as its body, with that remaining length.
 * Each pass puts the stream back where it found it, so the checksums cover the bytes that are then
 * sent. The stream is deleted at destruction or on replacement only when the request owns it.
 */
#include "krosdk/vek/model/upload_request.h"

#include <memory>
#include <typeinfo>
#include <vector>

#include "krosdk/auth/digest.h"
#include "krosdk/util/borrowed_input_stream.h"
#include "krosdk/util/crc.h"
#include "krosdk/util/log.h"
#include "krosdk/util/log_text.h"
#include "krosdk/util/memory_input_stream.h"
#include "krosdk/util/return_code.h"
#include "krosdk/util/utils.h"

namespace halvo {
namespace vek {
namespace cppsdk {

namespace {

const char kLogPath[] = "./vek/model/upload_request";
constexpr int64_t kDigestBufferSize = 65536;

// The bytes from the stream's position to its end when the stream is exactly one over memory (a
// subclass might read differently), else null.
const char* bytes_in_memory(InputStream* stream, int64_t* length) {
  const char* data = nullptr;
  if (typeid(*stream) == typeid(BorrowedInputStream)) {
    data = static_cast<BorrowedInputStream*>(stream)->get_data();
  } else if (typeid(*stream) == typeid(MemoryInputStream)) {
    data = static_cast<MemoryInputStream*>(stream)->get_data();
  } else {
    return nullptr;
  }
  const int64_t size = stream->get_size();
  const int64_t at = stream->tell();
  if (data == nullptr || at < 0 || at > size) return nullptr;
  *length = size - at;
  return data + at;
}

// Reads the stream from its position to the end into feed, then puts the stream back where it was.
// A stream over memory is fed from the memory itself, and its position never moves.
template <typename Feed>
int digest_stream(InputStream* stream, Feed feed) {
  int64_t length = 0;
  if (const char* bytes = bytes_in_memory(stream, &length)) {
    if (length > 0) feed(bytes, static_cast<size_t>(length));
    return RET_OK;
  }
  std::vector<char> buffer(kDigestBufferSize);
  const int64_t start = stream->tell();
  for (;;) {
    int64_t n = stream->read(buffer.data(), kDigestBufferSize);
    // A failed read returns at once without the seek back, so the stream is left wherever the read
    // stopped.
    if (n < 0) {
      KRO_LOG(LOG_ERROR, kLogPath, "read from stream failed: (%d)%s", stream->error_code(),
              escape_for_log(stream->error_message()).c_str());
      return RET_CLIENT_ERROR;
    }
    if (n == 0) break;
    feed(buffer.data(), static_cast<size_t>(n));
  }
  if (stream->seek(start) < 0) {
    KRO_LOG(LOG_ERROR, kLogPath, "seek stream to %ld failed: (%d)%s", static_cast<long>(start), stream->error_code(),
            escape_for_log(stream->error_message()).c_str());
    return RET_CLIENT_ERROR;
  }
  return RET_OK;
}

// These let unique_ptr release the digest objects through their destroy calls on each return path.
struct Md5Deleter {
  void operator()(MD5Util* util) const { destroy_md5_util(util); }
};
struct Sha256Deleter {
  void operator()(SHA256Util* util) const { destroy_sha256_util(util); }
};

}  // namespace

UploadRequest::~UploadRequest() {
  if (owns_stream && stream != nullptr) delete stream;
  stream = nullptr;
  owns_stream = false;
}

void UploadRequest::set_stream(InputStream* new_stream, bool owned) {
  // Passing the stream already held does not delete it. A stream held without ownership is only
  // dropped here, never deleted.
  if (owns_stream && stream != nullptr && stream != new_stream) delete stream;
  stream = new_stream;
  owns_stream = owned;
}

int UploadRequest::calculate_md5(std::string& out) {
  // With no stream, out is left as it was and the call still succeeds. The CRC and SHA-256 calls
  // do the same.
  if (stream == nullptr) return RET_OK;
  std::unique_ptr<MD5Util, Md5Deleter> md5(create_md5_util());
  int r = digest_stream(stream, [&md5](const char* data, size_t n) { md5->update(data, n); });
  unsigned char digest[16];
  // finish runs even after a failed read, so the digest is closed before the error is returned. In
  // that case out stays untouched.
  md5->finish(digest);
  if (r != RET_OK) return r;
  // out holds the 16 raw digest bytes, which fill_request base64-encodes for Content-MD5.
  out.assign(reinterpret_cast<const char*>(digest), sizeof(digest));
  return RET_OK;
}

int UploadRequest::calculate_crc(std::string& out, int32_t mode) {
  if (stream == nullptr) return RET_OK;
  uint32_t crc = 0;
  int r = digest_stream(stream, [&crc, mode](const char* data, size_t n) {
    // Any mode other than CRC_MODE_CRC32C uses CRC32. The value starts at 0, carries across
    // chunks, and is sent as unsigned decimal text.
    crc = (mode == CRC_MODE_CRC32C) ? crc32c_update(crc, data, n) : crc32_update(crc, data, n);
  });
  if (r != RET_OK) return r;
  out = std::to_string(crc);
  return RET_OK;
}

int UploadRequest::calculate_sha256(std::string& out) {
  if (stream == nullptr) return RET_OK;
  std::unique_ptr<SHA256Util, Sha256Deleter> sha(create_sha256_util());
  int r = digest_stream(stream, [&sha](const char* data, size_t n) { sha->update(data, n); });
  unsigned char digest[32];
  sha->finish(digest);
  if (r != RET_OK) return r;
  // The 32 digest bytes become 64 hex characters.
  out = to_hex(digest, sizeof(digest));
  return RET_OK;
}

int UploadRequest::fill_request(HttpRequest& request) {
  // Each checksum is its own pass over the stream. On a failure this returns with the headers
  // added so far still on request and with no body set.
  if (calc_md5) {
    std::string md5;
    int r = calculate_md5(md5);
    if (r != RET_OK) {
      KRO_LOG(LOG_ERROR, kLogPath, "upload request calculate_md5 fail");
      return r;
    }
    request.add_header("Content-MD5", base64_encode(md5));
  }

  // A value already in content_crc32 is sent as given and takes precedence over calc_crc32, which
  // saves a pass.
  if (!content_crc32.empty()) {
    request.add_header("x-kro-content-crc32", content_crc32);
  } else if (calc_crc32) {
    std::string crc;
    int r = calculate_crc(crc, CRC_MODE_CRC32);
    if (r != RET_OK) {
      KRO_LOG(LOG_ERROR, kLogPath, "upload request calculate_crc32 fail");
      return r;
    }
    request.add_header("x-kro-content-crc32", crc);
  }

  if (!content_crc32c.empty()) {
    request.add_header("x-kro-content-crc32c", content_crc32c);
  } else if (calc_crc32c) {
    std::string crc;
    int r = calculate_crc(crc, CRC_MODE_CRC32C);
    if (r != RET_OK) {
      KRO_LOG(LOG_ERROR, kLogPath, "upload request calculate_crc32c fail");
      return r;
    }
    request.add_header("x-kro-content-crc32c", crc);
  }

  if (traffic_limit != 0) request.add_header_int("x-kro-traffic-limit", traffic_limit);

  request.body = stream;
  if (stream != nullptr) {
    // What is sent (and was checksummed) runs from the stream's position to its end.
    int64_t remaining = stream->get_size() - stream->tell();
    // A stream of size 1000 positioned at 200 declares 800 bytes, and a position past the end
    // declares 0. With no stream, content_length is left unchanged.
    request.content_length = remaining > 0 ? remaining : 0;
  }
  if (progress_callback != nullptr) {
    request.progress_callback = progress_callback;
    request.user_data = progress_user_data;
  }
  return RET_OK;
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
