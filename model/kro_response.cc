#include "krosdk/model/kro_response.h"

#include <json/json.h>
#include <exception>

#include "krosdk/util/json_util.h"
#include "krosdk/util/log.h"
#include "krosdk/util/log_text.h"
#include "krosdk/util/return_code.h"

namespace halvo {
namespace vek {
namespace cppsdk {

namespace {

const char* const kLogPath = "./model/kro_response";

}  // namespace

void KroResponse::on_success(HttpResponse&) {}

void KroResponse::reset_for_attempt() { raw_response.reset(); }

void KroResponse::count_attempt(bool transfer_failed) {
  lost_answers += raw_response.resends;
  if (raw_response.request_bytes <= 0) return;
  const int32_t answered = raw_response.status;
  // A transfer that ended after a redirect's answer (too many redirects, say), with no later send
  // unanswered, was not acted on.
  const bool redirected = answered >= 300 && answered < 400 && !raw_response.awaiting_answer;
  if ((transfer_failed && !redirected) || (answered >= 200 && answered < 300 && is_fail())) ++lost_answers;
}

const ErrorInfo& KroResponse::error() const {
  static const ErrorInfo empty;
  return error_info ? *error_info : empty;
}

ErrorInfo& KroResponse::error_record() {
  if (!error_info) error_info.reset(new ErrorInfo());
  return *error_info;
}

void KroResponse::record_failure(const char* code, int32_t new_status) {
  ErrorInfo& info = error_record();
  info.code = code;
  info.message.clear();
  info.detail.clear();
  info.request_id = request_id;
  status = new_status;
}

void KroResponse::handle_response(HttpResponse& response) {
  error_info.reset();
  status = 0;
  request_id = response.get_header("x-kro-request-id");
  debug_id = response.get_header("x-kro-debug-id");
  request_code = response.get_header("x-kro-request-code-str");
  content_crc32 = response.get_header("x-kro-content-crc32");
  content_crc32c = response.get_header("x-kro-content-crc32c");

  const int32_t s = response.status;
  if (s >= 400) {
    set_error(s, response.error_body.str(), response.error_body_length);
  } else if (s >= 300) {
    // A redirect left unfollowed is not the answer asked for: fail with its status, which the
    // retry rule does not repeat.
    record_failure("Check HTTP status error", s);
  } else if (s >= 200) {
    on_success(response);
  } else {
    record_failure("Check HTTP status error", RET_SERVICE_ERROR);
  }
}

void KroResponse::set_error(int32_t http_status, const std::string& body, int64_t body_length) {
  status = http_status;
  ErrorInfo& info = error_record();
  if (body.empty()) {
    info.code = "UnknownError";
    return;
  }
  Json::Value root;
  if (!parse_json(body, root, true)) {
    KRO_LOG(LOG_ERROR, kLogPath, "malformed json: '%s'", excerpt_for_log(body, body_length).c_str());
    record_failure("MalformedJson", RET_SERVICE_ERROR);
    return;
  }
  try {
    const Json::Value& doc = root;
    std::string code = doc["code"].asString();
    std::string message = doc["message"].asString();
    std::string id = doc["requestId"].asString();
    info.code = std::move(code);
    info.message = std::move(message);
    info.request_id = std::move(id);
  } catch (const std::exception&) {
    KRO_LOG(LOG_ERROR, kLogPath, "invalid response json content: %s", excerpt_for_log(body, body_length).c_str());
    record_failure("MalformedJson", RET_SERVICE_ERROR);
  }
}

void KroResponse::prepare_progress() {
  if (progress_callback == nullptr) return;
  raw_response.progress_callback = progress_callback;
  raw_response.user_data = progress_user_data;
  raw_response.transferred = 0;
  raw_response.content_length = 0;
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
