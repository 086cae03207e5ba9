// The per-item record of a batch send, shared between ClientImpl::send_requests, which creates and
// judges the items, and the multi-handle form of HttpClient, which runs their transfers.
#pragma once

#include <cstdint>

namespace halvo {
namespace vek {
namespace cppsdk {

class HttpRequest;
class HttpResponse;
struct RequestContext;

// Used by the one thread that drives the batch.
struct BatchItem {
  // The item's own HttpRequest, reused for each of its attempts; owned by the batch.
  HttpRequest* request = nullptr;
  // The raw_response of the element's response; receives the transfer.
  HttpResponse* response = nullptr;
  // CURLcode of the finished transfer, 0 when libcurl completed it; set by HttpClient::collect.
  int32_t curl_result = 0;
  // Retries still allowed; 0 or less means none.
  int32_t retries_left = 0;
  // Wall-clock milliseconds when the transfer was added; set by HttpClient::add.
  int64_t start_ms = 0;
  // The caller's request and response.
  RequestContext* context = nullptr;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
