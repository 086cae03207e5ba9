#include "krosdk/vek/request_context.h"

#include "krosdk/model/kro_request.h"
#include "krosdk/model/kro_response.h"

namespace halvo {
namespace vek {
namespace cppsdk {

RequestContext::RequestContext(KroRequest* req, KroResponse* resp, bool own)
    : request(req), response(resp), owned(own) {}

RequestContext::~RequestContext() { release(); }

RequestContext::RequestContext(RequestContext&& other) noexcept
    : request(other.request), response(other.response), owned(other.owned) {
  other.request = nullptr;
  other.response = nullptr;
  other.owned = false;
}

RequestContext& RequestContext::operator=(RequestContext&& other) noexcept {
  if (this != &other) {
    release();
    request = other.request;
    response = other.response;
    owned = other.owned;
    other.request = nullptr;
    other.response = nullptr;
    other.owned = false;
  }
  return *this;
}

void RequestContext::release() {
  if (owned) {
    delete request;
    delete response;
  }
  request = nullptr;
  response = nullptr;
  owned = false;
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
