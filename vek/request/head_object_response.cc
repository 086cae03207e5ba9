#include "krosdk/vek/request/head_object_response.h"

namespace halvo {
namespace vek {
namespace cppsdk {

void HeadObjectResponse::on_success(HttpResponse& response) { meta.load_from_headers(response.headers); }

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
