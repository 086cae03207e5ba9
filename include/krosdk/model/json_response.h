// Base of every response whose success body is a JSON document. Used by one thread at a time.
#pragma once

#include <json/json.h>

#include <string>

#include "krosdk/model/kro_response.h"
#include "krosdk/util/string_output_stream.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class JsonResponse : public KroResponse {
 public:
  JsonResponse();
  ~JsonResponse() override = default;

  void on_success(HttpResponse& response) override;
  // Reads the class's fields from the document; may throw jsoncpp's exceptions.
  virtual int deserialize(const Json::Value& root) = 0;
  virtual int load_headers(HttpResponse& response);

  // Body text of a successful exchange, filled through body_sink.
  std::string response_body;
  StringOutputStream body_sink;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
