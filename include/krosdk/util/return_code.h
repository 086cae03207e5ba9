// Return codes of every SDK operation. HTTP statuses travel through the same int unchanged.
#pragma once

#include <cstdint>

namespace halvo {
namespace vek {
namespace cppsdk {

enum ReturnCode : int32_t {
  RET_OK = 0,
  RET_SERVICE_ERROR = 1000,
  RET_CLIENT_ERROR = 1001,
  RET_NOT_FOUND = 1002,
  RET_INIT_CURL_FAILED = 1003,
  RET_GEN_AUTH_FAILED = 1004,
  RET_SIGN_AUTH_FAILED = 1005,
  RET_AUTH_WRONG_PREFIX = 1006,
  RET_ILLEGAL_ARGUMENT = 1007,
  RET_LOAD_MULTIPART_CACHE_FAILED = 1008,
  RET_INVALID_FILE_POINTER = 1009,
  RET_ILLEGAL_OPERATION = 1010,
  RET_CANCELED = 1011,
  // The HTTP layer returns this plus the libcurl error code of a failed transfer.
  RET_CURL_BASE = 2000,
};

// Static text of a code; never freed, never null.
const char* error_message(int32_t code);

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
