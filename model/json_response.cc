#include "krosdk/model/json_response.h"

#include <exception>

#include "krosdk/util/json_util.h"
#include "krosdk/util/log.h"
#include "krosdk/util/log_text.h"
#include "krosdk/util/return_code.h"

namespace halvo {
namespace vek {
namespace cppsdk {

namespace {

const char* const kLogPath = "./model/json_response";

}  // namespace

JsonResponse::JsonResponse() : body_sink(&response_body) { raw_response.body = &body_sink; }

int JsonResponse::load_headers(HttpResponse&) { return 0; }

void JsonResponse::on_success(HttpResponse& response) {
  KRO_LOG(LOG_DEBUG, kLogPath, "response body: %s", escape_for_log(response_body).c_str());
  if (response_body.empty()) {
    KRO_LOG(LOG_DEBUG, kLogPath, "response json body is empty");
    return;
  }
  Json::Value root;
  if (!parse_json(response_body, root, false)) {
    KRO_LOG(LOG_ERROR, kLogPath, "parse response fail");
    record_failure("MalformedJson", RET_SERVICE_ERROR);
    return;
  }
  try {
    deserialize(root);
    // The base load_headers returns 0 and reads nothing, so calling it always is harmless.
    load_headers(response);
  } catch (const std::exception&) {
    KRO_LOG(LOG_ERROR, kLogPath, "invalid response json content: %s", excerpt_for_log(response_body).c_str());
    record_failure("InvalidContent", RET_SERVICE_ERROR);
  }
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
