// The body of a get, written into an output stream during the transfer, and the object's metadata.
#pragma once

#include <cstdint>
#include <string>

#include "krosdk/http/http_response.h"
#include "krosdk/model/kro_response.h"
#include "krosdk/util/stream.h"
#include "krosdk/vek/model/object_meta_data.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class GetObjectRequest;

class GetObjectResponse : public KroResponse {
 public:
  // Writes into the caller's text from its first byte; the text must outlive the response.
  explicit GetObjectResponse(std::string* target);
  GetObjectResponse(OutputStream* stream, bool owned);
  ~GetObjectResponse() override;

  void on_success(HttpResponse& response) override;

  // The range the request asks for (negative bounds as in GetObjectRequest). An answer that is not that
  // range fails with "InvalidContent" and the status RET_SERVICE_ERROR, which the retry rule repeats,
  // and the reason in the error record's detail: one carrying more bytes than asked, one whose
  // Content-Range starts elsewhere, ends past the range or before the range's last byte while the
  // object goes on, or names another byte count than the body's; for a suffix or no range, one whose
  // Content-Range, naming the object's length, is not the object's last bytes or all of it; a 206
  // without Content-Range; a whole object (no Content-Range) for a range that starts past byte 0; and
  // one whose length cannot be told (no Content-Range, no Content-Length and no framing), as a
  // connection cut inside the headers leaves it. Without a call no check is made.
  void set_expected_range(int64_t range_start, int64_t range_end);
  void expect_range_of(const GetObjectRequest& request);

  OutputStream* stream = nullptr;
  ObjectMetaData meta;
  bool owns_stream = false;
  // "x-kro-tagging-count".
  int32_t tagging_count = 0;

  int64_t expected_range_start = -1;
  int64_t expected_range_end = -1;

 private:
  // Largest byte count the expected range allows, or -1 when it cannot be told.
  int64_t allowed_length(HttpResponse& response, int64_t received) const;
  // Why the answer is not the range expected, or empty when it is.
  std::string answer_fault(HttpResponse& response) const;

  bool range_expected = false;

  // Where the sink stood before the first byte was written.
  int64_t body_start = 0;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
