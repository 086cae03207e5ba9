#include "krosdk/vek/client_impl.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "krosdk/auth/auth.h"
#include "krosdk/http/batch_item.h"
#include "krosdk/http/http_client.h"
#include "krosdk/http/http_request.h"
#include "krosdk/http/http_response.h"
#include "krosdk/http/proxy_environment.h"
#include "krosdk/http/unix_curl_global.h"
#include "krosdk/model/kro_request.h"
#include "krosdk/model/kro_response.h"
#include "krosdk/util/log.h"
#include "krosdk/util/log_text.h"
#include "krosdk/util/return_code.h"
#include "krosdk/util/utils.h"
#include "krosdk/vek/request_context.h"

namespace halvo {
namespace vek {
namespace cppsdk {

namespace {

const char* const kLogPath = "./vek/client_impl";

// timeout_s beyond what fits in milliseconds is out of range; cap it rather than overflow.
int32_t seconds_to_ms(int32_t seconds) {
  const int64_t ms = static_cast<int64_t>(seconds) * 1000;
  if (ms > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (ms < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(ms);
}

const char* first_unsafe_header(const HttpRequest& http_request) {
  for (const curl_slist* item = http_request.headers; item != nullptr; item = item->next) {
    if (item->data != nullptr && std::strpbrk(item->data, "\r\n") != nullptr) return item->data;
  }
  return "";
}

// Puts the request body back where this attempt started reading it and clears every trace of the
// attempt from the response, so the next attempt starts clean.
void prepare_retry(InputStream* body, int64_t body_start, KroResponse* response) {
  if (body != nullptr) body->seek(body_start);
  response->raw_response.reset();
}

// A request whose object key names no object would address the bucket itself; it is never sent.
bool names_no_object(const KroRequest& request) {
  const char* which = request.key_naming_no_object();
  if (which == nullptr) return false;
  KRO_LOG(LOG_ERROR, kLogPath, "request to bucket %s refused: the %s names no object",
          escape_for_log(request.bucket).c_str(), which);
  return true;
}

// The caller's retry check allows another attempt.
bool may_retry(const KroRequest& request) { return !request.retry_check || request.retry_check(); }

}  // namespace

ClientImpl::ClientImpl(const Credential& credential, const ClientOptions& client_options)
    : options(client_options) {
  CurlGlobal::initialize();
  // Once, here: left to itself libcurl reads them on every transfer, on whatever thread, which may
  // race with a setenv of another thread.
  if (!options.proxy_environment) options.proxy_environment = ProxyEnvironment::read();
  if (options.learn_log_zone) log_learn_zone();
  signer = new DefaultSigner(options.sign_expiration_s, credential);
  if (options.user_agent.empty()) options.user_agent = default_user_agent();
  if (options.use_curl_pool) curl_pool = new CurlPool(options.curl_pool_size);
}

ClientImpl::~ClientImpl() {
  delete signer;
  signer = nullptr;
  if (curl_pool != nullptr) {
    std::vector<CURL*> handles = curl_pool->shutdown(curl_pool->get_total_created());
    for (CURL* handle : handles) curl_easy_cleanup(handle);
    delete curl_pool;
    curl_pool = nullptr;
  }
}

bool ClientImpl::is_retry_status(int32_t status) {
  return status == 429 || status == 403 || (status >= 500 && status != 501);
}

bool ClientImpl::is_batch_retry_status(int32_t status) { return status >= 500 && status != 501; }

bool ClientImpl::is_copy_request(const HttpRequest& http_request) {
  for (const curl_slist* item = http_request.headers; item != nullptr; item = item->next) {
    if (item->data != nullptr && std::strstr(item->data, "x-kro-copy-source") != nullptr) return true;
  }
  return false;
}

int ClientImpl::build_http_request(KroRequest& request, HttpRequest& http_request, bool switched) const {
  const bool bucket_in_host =
      http_request.set_endpoint(switched ? options.backup_endpoint : options.endpoint, options, request.bucket);

  http_request.timeout_ms = seconds_to_ms(options.timeout_s);
  http_request.connect_timeout_ms = options.connect_timeout_ms;
  http_request.interface = options.interface;
  http_request.local_port = static_cast<uint32_t>(options.local_port);
  http_request.local_port_range = options.local_port_range;
  http_request.reuse_socket = options.reuse_socket;

  http_request.add_header("Host", http_request.host);
  http_request.add_header("User-Agent", options.user_agent);

  const int ret = request.build(http_request, bucket_in_host);
  // A CR or LF would let a header value smuggle further header lines or a second request; nothing
  // with such a line is signed or sent. The build may already have refused it, but says not why.
  if ((ret == 0 || ret == RET_ILLEGAL_ARGUMENT) && http_request.has_unsafe_header()) {
    KRO_LOG(LOG_ERROR, kLogPath, "refused header line with CR or LF: '%s'",
            escape_for_log(first_unsafe_header(http_request)).c_str());
    return RET_ILLEGAL_ARGUMENT;
  }
  if (ret != 0) return ret;

  http_request.add_header("x-kro-date", now_iso8601());

  if (!http_request.skip_sign) {
    signer->sign(http_request);
    // The signer adds lines from the credential; one holding CR or LF is refused like any other, but
    // only its name is logged, never the credential.
    if (http_request.has_unsafe_header()) {
      const std::string line = first_unsafe_header(http_request);
      KRO_LOG(LOG_ERROR, kLogPath, "refused credential header with CR or LF: '%s'",
              escape_for_log(line.substr(0, line.find(':'))).c_str());
      return RET_ILLEGAL_ARGUMENT;
    }
  }

  http_request.cancelable = request.cancelable;
  if (request.cancelable) {
    if (options.enable_cancel) {
      http_request.cancel_owner = &request;
    } else {
      KRO_LOG(LOG_WARN, kLogPath, "Client disabled cancel but request is setted to be cancelble\n");
    }
  }
  return 0;
}

int ClientImpl::send_request(KroRequest& request, KroResponse* response) const {
  response->lost_answers = 0;
  if (names_no_object(request)) return RET_ILLEGAL_ARGUMENT;
  int32_t retries_left = options.max_retries > 0 ? options.max_retries : 0;
  bool switched = false;
  bool first_attempt = true;

  HttpClient client;
  client.set_options(&options);
  if (options.use_curl_pool) client.set_pool(curl_pool);

  while (true) {
    HttpRequest http_request;
    const int ret = build_http_request(request, http_request, switched);
    if (first_attempt && options.first_attempt_timeout_ms > 0) {
      http_request.timeout_ms = options.first_attempt_timeout_ms;
    }
    http_request.fresh_connection = !first_attempt;
    first_attempt = false;
    response->prepare_progress();
    if (ret != 0) {
      KRO_LOG(LOG_ERROR, kLogPath, "build http request failed, ret:%d", ret);
      return ret;
    }
    // Also before the first attempt: a response sent before still holds its last exchange.
    response->reset_for_attempt();

    // Where this attempt starts reading the body; a retry sends the same bytes again from there.
    InputStream* body = http_request.body;
    int64_t body_start = body != nullptr ? body->tell() : 0;
    if (body_start < 0) body_start = 0;

    const int executed = client.execute(http_request, response->raw_response);
    if (executed != 0) {
      ErrorInfo& record = response->error_record();
      record.code = "HttpExecuteFailure";
      record.message.clear();
      record.detail = error_message(executed);
      record.request_id = response->request_id;
      response->status = RET_CLIENT_ERROR;
      KRO_LOG(LOG_WARN, kLogPath, "http execute error: (%d)%s", executed, error_message(executed));
    } else {
      response->handle_response(response->raw_response);
    }
    response->count_attempt(executed != 0);

    if (!response->is_fail()) return 0;

    const int32_t status = response->status;
    // The caller's cancel check or flag ended the transfer: it wants no further attempt either.
    if (request.cancelable && executed == RET_CURL_BASE + CURLE_ABORTED_BY_CALLBACK) return status;

    if (status == 500 && is_copy_request(http_request)) {
      // A copy's own failure comes back as 500; only "InternalError" is worth repeating, and never on
      // the backup endpoint.
      if (response->error().code == "InternalError" && retries_left > 0 && may_retry(request)) {
        --retries_left;
        prepare_retry(body, body_start, response);
        continue;
      }
      return 500;
    }

    if (!is_retry_status(status)) return status;

    if (retries_left > 0 && may_retry(request)) {
      prepare_retry(body, body_start, response);
      KRO_LOG(LOG_WARN, kLogPath, "send_request do retry. last ret status:%d retry count:%d", status, retries_left);
      --retries_left;
      continue;
    }

    if (options.switch_endpoint_on_failure && !switched && may_retry(request)) {
      prepare_retry(body, body_start, response);
      KRO_LOG(LOG_WARN, kLogPath, "send_request do switch endpoint retry. last ret status:%d retry count:%d", status,
              retries_left);
      switched = true;
      retries_left = options.max_retries;
      if (static_cast<int64_t>(options.max_retries) + 1 > 0) continue;
      return status;
    }
    return status;
  }
}

int ClientImpl::send_requests(int n, RequestContext* contexts, int max_parallel,
                              const std::atomic<bool>* cancel) const {
  if (n < 0 || (n > 0 && contexts == nullptr)) {
    KRO_LOG(LOG_ERROR, kLogPath, "send_requests got no requests to send, n:%d", n);
    return RET_ILLEGAL_ARGUMENT;
  }
  for (int i = 0; i < n; ++i) {
    if (contexts[i].request == nullptr || contexts[i].response == nullptr) {
      KRO_LOG(LOG_ERROR, kLogPath, "send_requests got an element without request or response, index:%d", i);
      return RET_ILLEGAL_ARGUMENT;
    }
    if (names_no_object(*contexts[i].request)) return RET_ILLEGAL_ARGUMENT;
  }
  if (n == 0) return 0;

  // Declared before the client, so the transfers are gone before their requests are destroyed.
  std::vector<HttpRequest> http_requests(static_cast<size_t>(n));
  std::vector<BatchItem> items(static_cast<size_t>(n));
  // Where each item's body stood when it first started: every attempt sends the same bytes.
  std::vector<int64_t> body_starts(static_cast<size_t>(n), 0);
  std::vector<char> started(static_cast<size_t>(n), 0);
  for (int i = 0; i < n; ++i) {
    contexts[i].response->lost_answers = 0;
    BatchItem& item = items[i];
    item.request = &http_requests[i];
    item.response = &contexts[i].response->raw_response;
    item.retries_left = options.max_retries;
    item.context = &contexts[i];
  }

  int parallel = max_parallel > 0 ? max_parallel : (options.max_parallel > 0 ? options.max_parallel : 10);
  if (parallel > n) parallel = n;

  HttpClient client;
  client.init_multi();
  client.set_options(&options);

  auto start = [&](int i) -> int {
    BatchItem& item = items[i];
    const int ret = build_http_request(*contexts[i].request, *item.request, false);
    // Only a retry comes back here for a started item: it takes a new connection.
    item.request->fresh_connection = started[i] != 0;
    contexts[i].response->prepare_progress();
    if (ret != 0) {
      KRO_LOG(LOG_ERROR, kLogPath, "build http request failed: %d", ret);
      return ret;
    }
    contexts[i].response->reset_for_attempt();
    if (!started[i]) {
      started[i] = 1;
      InputStream* body = item.request->body;
      body_starts[i] = body != nullptr ? std::max<int64_t>(0, body->tell()) : 0;
    }
    return client.add(item);
  };

  for (int i = 0; i < parallel; ++i) {
    const int ret = start(i);
    if (ret != 0) return ret;
  }
  int next = parallel;
  int finished = 0;
  while (finished < n) {
    if (cancel != nullptr && cancel->load()) return RET_CANCELED;
    BatchItem* item = client.collect();
    if (item == nullptr) {
      client.wait();
      continue;
    }
    const int index = static_cast<int>(item - items.data());
    KroResponse* response = item->context->response;
    if (item->curl_result != 0) {
      // The failed-transfer line of the transfer layer is the only log of it.
      ErrorInfo& record = response->error_record();
      record.code = "HttpExecuteFailure";
      record.message.clear();
      record.detail.clear();
      record.request_id = response->request_id;
      response->status = RET_CLIENT_ERROR;
    } else {
      response->handle_response(*item->response);
    }
    response->count_attempt(item->curl_result != 0);

    const int32_t status = response->status;
    // As for a single send: a transfer its own cancel check or flag ended gets no further attempt.
    const bool canceled =
        item->context->request->cancelable && item->curl_result == static_cast<int32_t>(CURLE_ABORTED_BY_CALLBACK);
    if (!canceled && is_batch_retry_status(status) && item->retries_left > 0 &&
        may_retry(*item->context->request)) {
      --item->retries_left;
      // reset rewinds the body to 0, but the item's bytes start where its first attempt began; the
      // stream goes back there before the build, which checksums and measures it from there.
      InputStream* body = item->request->body;
      item->request->reset();
      if (body != nullptr) body->seek(body_starts[index]);
      item->response->reset();
      KRO_LOG(LOG_WARN, kLogPath, "send_request do retry. last ret status:%d retry count:%d", status,
              item->retries_left);
      const int ret = start(index);
      if (ret != 0) return ret;
      continue;
    }
    ++finished;
    if (next < n) {
      const int ret = start(next++);
      if (ret != 0) return ret;
    }
  }
  return 0;
}

std::string ClientImpl::generate_url(KroRequest& request, int32_t expiration_s) const {
  if (names_no_object(request)) return std::string();
  HttpRequest http_request;
  const bool bucket_in_host = http_request.set_endpoint(options.endpoint, options, request.bucket);
  http_request.add_header("Host", http_request.host);
  const int ret = request.build(http_request, bucket_in_host);
  if (ret != 0) {
    KRO_LOG(LOG_ERROR, kLogPath, "generate url failed due to build http request failed, ret:%d", ret);
    return std::string();
  }
  // Signs the host alone; with a token the token joins the query first and is signed with it.
  const std::string auth = signer->generate_auth_string(http_request, expiration_s, true);
  http_request.query["authorization"] = auth;
  return http_request.build_url();
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
