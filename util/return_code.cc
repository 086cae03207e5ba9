#include "krosdk/util/return_code.h"

#include <curl/curl.h>

namespace halvo {
namespace vek {
namespace cppsdk {

const char* error_message(int32_t code) {
  switch (code) {
    case RET_OK:
      return "OK";
    case RET_SERVICE_ERROR:
      return "VEK service occurs error";
    case RET_CLIENT_ERROR:
      return "VEK client occurs error";
    case RET_INIT_CURL_FAILED:
      return "Init CURL Net handle failed";
    case RET_GEN_AUTH_FAILED:
      return "Generate auth string failed";
    case RET_SIGN_AUTH_FAILED:
      return "signature for auth string failed";
    case RET_AUTH_WRONG_PREFIX:
      return "kro auth with wrong prefix";
    case RET_ILLEGAL_ARGUMENT:
      return "argument is illegal";
    case RET_LOAD_MULTIPART_CACHE_FAILED:
      return "load multipart cache fail";
    case RET_INVALID_FILE_POINTER:
      return "file pointer is invalid";
    case RET_ILLEGAL_OPERATION:
      return "operation is illegal";
    default:
      break;
  }
  if (code > RET_CURL_BASE) {
    int32_t curl_code = code - RET_CURL_BASE;
    // Values past libcurl's last code get its own "unknown" text without forming an out-of-range enum.
    if (curl_code >= CURL_LAST) curl_code = CURL_LAST;
    return curl_easy_strerror(static_cast<CURLcode>(curl_code));
  }
  return "Unknown Error";
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
