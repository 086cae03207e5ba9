#include "krosdk/vek/request/put_object_response.h"

namespace halvo {
namespace vek {
namespace cppsdk {

PutObjectResponse::~PutObjectResponse() = default;

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
