// Body handling shared by the requests that send object bytes (put, upload part): the body stream and
// its ownership, the body checksums and their headers, the traffic limit and upload progress. Always
// the second base of a request whose first base is ObjectRequest or ObjectMetaRequest.
#pragma once

#include <cstdint>
#include <string>

#include "krosdk/http/http_request.h"
#include "krosdk/model/kro_request.h"
#include "krosdk/util/stream.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class UploadRequest : public ServiceRequest {
 public:
  enum CrcMode : int32_t {
    CRC_MODE_CRC32 = 0,
    CRC_MODE_CRC32C = 1,
  };

  UploadRequest() = default;
  // A copy would delete an owned stream twice.
  UploadRequest(const UploadRequest&) = delete;
  UploadRequest& operator=(const UploadRequest&) = delete;
  virtual ~UploadRequest();

  // Deletes the current stream first when the request owns it.
  void set_stream(InputStream* new_stream, bool owned);

  // Checksum headers, traffic limit, body and progress; 0, or 1001 when the body cannot be read or
  // rewound. Each checksum covers the bytes from the stream's position to its end.
  int fill_request(HttpRequest& request);

  // The 16 raw bytes of the body's MD5.
  int calculate_md5(std::string& out);
  // The CRC-32 or CRC-32C of the body as unsigned decimal text.
  int calculate_crc(std::string& out, int32_t mode);
  // The body's SHA-256 as 64 lower-case hexadecimal characters.
  int calculate_sha256(std::string& out);

  TransferProgressCallback progress_callback = nullptr;
  void* progress_user_data = nullptr;
  // Null means no body.
  InputStream* stream = nullptr;
  bool owns_stream = false;
  bool calc_md5 = false;
  bool calc_crc32 = true;
  bool calc_crc32c = false;
  // 0 means not sent.
  int64_t traffic_limit = 0;
  // Values the caller already knows; sent unchanged instead of reading the body.
  std::string content_crc32;
  std::string content_crc32c;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
