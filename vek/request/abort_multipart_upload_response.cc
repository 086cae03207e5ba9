#include "krosdk/vek/request/abort_multipart_upload_response.h"

namespace halvo {
namespace vek {
namespace cppsdk {

AbortMultipartUploadResponse::~AbortMultipartUploadResponse() = default;

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
