#include "krosdk/vek/request/upload_part_response.h"

namespace halvo {
namespace vek {
namespace cppsdk {

void UploadPartResponse::on_success(HttpResponse& response) {
  const std::string& value = response.get_header("etag");
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    etag = value.substr(1, value.size() - 2);
  } else {
    etag = value;
  }
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
