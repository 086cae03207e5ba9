// One element of a batch send: a request, its response and whether the element owns them.
#pragma once

namespace halvo {
namespace vek {
namespace cppsdk {

class KroRequest;
class KroResponse;

// The batch only reads and writes through the two pointers and never frees them. An owning element
// deletes the request and then the response when it is destroyed, so per-part objects created on the
// heap live exactly as long as the vector holding their contexts. Moving hands the ownership over
// (the source is left empty); copying is not allowed, since two owners would delete twice.
struct RequestContext {
  RequestContext() = default;
  RequestContext(KroRequest* request, KroResponse* response, bool owned = false);
  ~RequestContext();
  RequestContext(RequestContext&& other) noexcept;
  RequestContext& operator=(RequestContext&& other) noexcept;
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  KroRequest* request = nullptr;
  KroResponse* response = nullptr;
  bool owned = false;

 private:
  void release();
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
