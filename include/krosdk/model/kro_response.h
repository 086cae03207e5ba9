// Base of every response: the service's headers, the embedded HTTP exchange and the error record.
// Used by one sending thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "krosdk/http/http_response.h"
#include "krosdk/model/kro_request.h"

namespace halvo {
namespace vek {
namespace cppsdk {

struct ErrorInfo {
  std::string code;
  std::string request_id;
  std::string message;
  // SDK error text of a failed transfer.
  std::string detail;
};

class KroResponse : public ServiceRequest {
 public:
  KroResponse() = default;
  KroResponse(const KroResponse&) = delete;
  KroResponse& operator=(const KroResponse&) = delete;
  virtual ~KroResponse() = default;

  // Called for a 2xx answer.
  virtual void on_success(HttpResponse& response);
  // Before every attempt of a send, the first included: clears raw_response of the previous exchange,
  // so an object sent again parses its new answer from scratch. Classes that keep parsed fields
  // clear them too.
  virtual void reset_for_attempt();

  // The record, or a shared record of four empty strings when the response has not failed.
  const ErrorInfo& error() const;
  bool is_fail() const { return error_info != nullptr; }
  // The record, created with four empty strings when there is none yet.
  ErrorInfo& error_record();
  // Once per completed exchange, never for a failed transfer.
  void handle_response(HttpResponse& response);
  // Records a service error from its JSON body; body_length is the body's full length when only
  // its start is held (-1: body.size()), for the log.
  void set_error(int32_t http_status, const std::string& body, int64_t body_length = -1);
  // Before every attempt: hands the progress callback to raw_response and zeroes its counters.
  void prepare_progress();
  // After each attempt of a send, once its outcome is recorded: counts in lost_answers the sends the
  // service may have acted on unseen: those libcurl made again by itself, and the attempt's own when
  // its request went out and either the transfer failed (`transfer_failed`) or a success answer was
  // rejected.
  void count_attempt(bool transfer_failed);

  TransferProgressCallback progress_callback = nullptr;
  void* progress_user_data = nullptr;
  std::string request_id;
  std::string debug_id;
  std::string request_code;
  // 0 before any exchange and after a successful one; otherwise the failure's status.
  int32_t status = 0;
  // Attempts of the last send whose answer was lost: the service may have done what they asked (begun
  // an upload, completed one) although the send did not learn it. Zeroed as a send begins; a send
  // that returns 0 may still have lost answers on its earlier attempts. A batch that its cancel flag
  // ended leaves its transfers then under way uncounted.
  int32_t lost_answers = 0;
  // Null means success.
  std::unique_ptr<ErrorInfo> error_info;
  HttpResponse raw_response;
  std::string content_crc32;
  std::string content_crc32c;

 protected:
  // An answer the SDK rejects: code, empty message and detail, the response's request id.
  void record_failure(const char* code, int32_t new_status);
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
