#include "krosdk/vek/request/rename_object_response.h"

namespace halvo {
namespace vek {
namespace cppsdk {

RenameObjectResponse::~RenameObjectResponse() = default;

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
