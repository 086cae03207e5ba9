#include "krosdk/http/http_client.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>

#include "krosdk/http/batch_item.h"
#include "krosdk/http/http_request.h"
#include "krosdk/http/http_response.h"
#include "krosdk/http/unix_curl_global.h"
#include "krosdk/model/kro_request.h"
#include "krosdk/util/log.h"
#include "krosdk/util/log_text.h"
#include "krosdk/util/return_code.h"
#include "krosdk/util/utils.h"
#include "krosdk/vek/client_options.h"

namespace halvo {
namespace vek {
namespace cppsdk {

namespace {

const char kSource[] = "./http/http_client";
const char kMask[] = "***";
// Below this the pool and libcurl's connection cache are never sized.
const int64_t kMinPoolHandles = 1024;
// Longest single wait of the batch form.
const int kMaxWaitMs = 1000;
// libcurl's receive buffer: a small object's whole answer, or a large part in a few reads, instead
// of one read per 16 KiB.
const long kReceiveBufferBytes = 512 * 1024;

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

size_t write_callback(char* data, size_t size, size_t count, void* userdata) {
  auto* response = static_cast<HttpResponse*>(userdata);
  const int64_t n = static_cast<int64_t>(size * count);
  const int64_t r = response->write_body(data, n);
  if (r > 0) response->transferred += r;
  if (response->progress_callback != nullptr) {
    response->progress_callback(r, response->transferred, response->content_length, response->user_data);
  }
  // Anything but n makes libcurl end the transfer with CURLE_WRITE_ERROR.
  return r < 0 ? 0 : static_cast<size_t>(r);
}

// A 3xx answer that names a location is about to be followed: its body belongs to no one.
bool is_redirect_with_location(const HttpResponse& response) {
  return response.status >= 300 && response.status < 400 && !response.get_header("location").empty();
}

// Installed in place of write_callback while redirects are followed by execute.
size_t follow_write_callback(char* data, size_t size, size_t count, void* userdata) {
  auto* response = static_cast<HttpResponse*>(userdata);
  if (is_redirect_with_location(*response)) return size * count;
  return write_callback(data, size, count, userdata);
}

size_t read_callback(char* buffer, size_t size, size_t count, void* userdata) {
  auto* request = static_cast<HttpRequest*>(userdata);
  if (request == nullptr || request->body == nullptr) return 0;
  const int64_t r = request->body->read(buffer, static_cast<int64_t>(size * count));
  // A failed read: a count larger than the buffer, which libcurl reports as CURLE_READ_ERROR.
  if (r < 0) return static_cast<size_t>(-1);
  request->transferred += r;
  if (request->progress_callback != nullptr) {
    request->progress_callback(r, request->transferred, request->content_length, request->user_data);
  }
  return static_cast<size_t>(r);
}

// When a reused connection turns out to be dead, libcurl sends the request again on a new one; the body
// then starts over from where it stood at set-up, which is its size less the length being sent.
int seek_callback(void* userdata, curl_off_t offset, int origin) {
  auto* request = static_cast<HttpRequest*>(userdata);
  if (request == nullptr || request->body == nullptr || origin != SEEK_SET || offset < 0) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  const int64_t start = request->body->get_size() - request->content_length;
  if (start < 0 || request->body->seek(start + static_cast<int64_t>(offset)) < 0) return CURL_SEEKFUNC_CANTSEEK;
  request->transferred = static_cast<int64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int progress_callback(void* clientp, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  KroRequest* owner = static_cast<KroRequest*>(clientp);
  if (owner->canceled.load()) return 1;
  return owner->cancel_check && owner->cancel_check(received, sent) ? 1 : 0;
}

curl_socket_t open_socket_callback(void*, curlsocktype, struct curl_sockaddr* address) {
  curl_socket_t fd = socket(address->family, address->socktype, address->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    KRO_LOG(LOG_WARN, kSource, "SO_REUSEADDR setsockopt failed");
  }
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0) {
    KRO_LOG(LOG_WARN, kSource, "SO_REUSEPORT setsockopt failed");
  }
  return fd;
}

// libcurl's informational text names the user of basic and proxy authentication in the form
// "with user 'name'"; the name is masked like any other credential.
std::string mask_info_text(const std::string& text) {
  std::string out = mask_url_userinfo(text);
  const std::string marker = "with user '";
  size_t pos = 0;
  while ((pos = out.find(marker, pos)) != std::string::npos) {
    size_t start = pos + marker.size();
    size_t end = out.find('\'', start);
    if (end == std::string::npos) end = out.size();
    out.replace(start, end - start, kMask);
    pos = start + sizeof(kMask) - 1;
  }
  return out;
}

int debug_callback(CURL* handle, curl_infotype type, char* data, size_t size, void*) {
  std::string text(data, size);
  const char* label = nullptr;
  switch (type) {
    case CURLINFO_TEXT:
      label = "== Info";
      if (!text.empty()) text.pop_back();
      text = mask_query_credentials(mask_info_text(text));
      break;
    case CURLINFO_HEADER_IN:
      label = "<= Recv header";
      text.resize(text.size() >= 2 ? text.size() - 2 : 0);
      break;
    case CURLINFO_HEADER_OUT:
      label = "=> Send header";
      text.resize(text.size() >= 2 ? text.size() - 2 : 0);
      // The request line carries a presigned request's signature in its query.
      text = mask_query_credentials(mask_credential_headers(text));
      break;
    default:
      return 0;
  }
  KRO_LOG(LOG_DEBUG, kSource, "curl:%p %s, %s", static_cast<void*>(handle), label, escape_for_log(text).c_str());
  return 0;
}

// "scheme://host:port" in lower case, the port filled in from the scheme; "" when the URL does not parse.
std::string url_origin(const std::string& url, std::string* scheme_out) {
  std::string origin;
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return origin;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      if (scheme_out != nullptr) *scheme_out = lower(scheme);
      origin = lower(scheme) + "://" + lower(host) + ":" + port;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(parsed);
  return origin;
}

std::string header_name(const char* line) {
  std::string text = line;
  size_t end = text.find_first_of(":;");
  return lower(trim(text.substr(0, end)));
}

// The request's header lines without those that belong to its own host: the credentials, and "Host",
// which libcurl must fill in for the new host.
curl_slist* headers_for_other_host(const curl_slist* headers) {
  curl_slist* out = nullptr;
  for (const curl_slist* item = headers; item != nullptr; item = item->next) {
    const std::string name = header_name(item->data);
    if (name == "authorization" || name == "x-kro-security-token" || name == "host") continue;
    curl_slist* grown = curl_slist_append(out, item->data);
    if (grown == nullptr) {
      curl_slist_free_all(out);
      return nullptr;
    }
    out = grown;
  }
  return out;
}

// The proxy the environment names for the scheme, "" for none: told explicitly, libcurl reads no
// variable itself. An explicit proxy_host wins and stays for every hop.
void set_environment_proxy(CURL* handle, const ClientOptions& options, const std::string& scheme) {
  if (options.proxy_host.empty() && options.proxy_environment) {
    curl_easy_setopt(handle, CURLOPT_PROXY, options.proxy_environment->for_scheme(scheme).c_str());
  }
}

// What the transfer on `handle` sent of its request; before the handle is reset.
int64_t request_bytes(CURL* handle) {
  long sent = 0;
  if (curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &sent) != CURLE_OK) return 0;
  return sent;
}

void release_handle(CurlPool* pool, CURL* handle) {
  if (pool == nullptr) {
    CurlGlobal::give_back_easy(handle);
    return;
  }
  // Detach from this thread's share handle here, so another thread never touches it.
  curl_easy_setopt(handle, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
  curl_easy_reset(handle);
  pool->put(handle);
}

}  // namespace

std::string mask_url_userinfo(const std::string& url) {
  // Every line of every request passes here; without an '@' there is nothing to mask.
  if (url.find('@') == std::string::npos) return url;
  std::string out = url;
  size_t pos = 0;
  while ((pos = out.find("://", pos)) != std::string::npos) {
    const size_t start = pos + 3;
    size_t end = out.find_first_of("/?#\"' \t\r\n", start);
    if (end == std::string::npos) end = out.size();
    const size_t at = out.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= start && at < end) {
      out.replace(start, at - start, kMask);
      pos = start + sizeof(kMask) - 1;
    } else {
      pos = start;
    }
  }
  return out;
}

std::string mask_credential_headers(const std::string& block) {
  std::string out;
  size_t start = 0;
  while (start <= block.size()) {
    size_t end = block.find('\n', start);
    const bool last = end == std::string::npos;
    std::string line = block.substr(start, last ? std::string::npos : end - start);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      const std::string name = lower(trim(line.substr(0, colon)));
      const bool cr = !line.empty() && line.back() == '\r';
      if (name == "authorization" || name == "x-kro-security-token" || name == "proxy-authorization") {
        line = line.substr(0, colon + 1) + " " + kMask + (cr ? "\r" : "");
      } else if (name == "host") {
        // An endpoint's user name and password would otherwise show in the host value.
        const size_t at = line.rfind('@');
        if (at != std::string::npos && at > colon) {
          line = line.substr(0, colon + 1) + kMask + line.substr(at);
        }
      }
    }
    out += line;
    if (last) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

std::string mask_query_credentials(const std::string& text) {
  static const char* const kNames[] = {"authorization=", "x-kro-security-token="};
  // Both names end in '='.
  if (text.find('=') == std::string::npos) return text;
  std::string out = text;
  const std::string folded = lower(text);
  // Work from the end so earlier offsets stay valid while values are replaced.
  std::vector<std::pair<size_t, size_t>> spans;
  for (const char* name : kNames) {
    const std::string needle = name;
    for (size_t pos = folded.find(needle); pos != std::string::npos; pos = folded.find(needle, pos + 1)) {
      if (pos == 0 || (folded[pos - 1] != '?' && folded[pos - 1] != '&')) continue;
      const size_t start = pos + needle.size();
      size_t end = folded.find_first_of("&# \t\r\n\"'", start);
      if (end == std::string::npos) end = folded.size();
      spans.emplace_back(start, end);
    }
  }
  std::sort(spans.begin(), spans.end());
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) out.replace(it->first, it->second - it->first, kMask);
  return out;
}

std::string mask_url_for_log(const std::string& url) { return mask_query_credentials(mask_url_userinfo(url)); }

CurlPool::CurlPool(int32_t pool_size) : capacity(std::max<int64_t>(pool_size, kMinPoolHandles)) {
  std::lock_guard<std::mutex> growth(growth_mutex);
  int64_t made = 0;
  while (made < capacity) {
    CURL* handle = curl_easy_init();
    if (handle == nullptr) break;
    {
      std::lock_guard<std::mutex> lock(mutex);
      idle.push_back(handle);
    }
    available.notify_one();
    ++made;
  }
  total_created = made;
}

CurlPool::~CurlPool() {
  renew_if_inherited();
  for (CURL* handle : idle) curl_easy_cleanup(handle);
}

void CurlPool::renew_if_inherited() {
  if (!stamp.inherited()) return;
  std::unique_lock<std::mutex> renewal = lock_for_renewal();
  if (!stamp.inherited()) return;
  // The handles that threads of the parent held never come back, and the idle ones may still hold
  // the parent's connections.
  abandon(idle);
  abandon(mutex);
  abandon(available);
  abandon(growth_mutex);
  _shutdown.store(false);
  total_created = 0;
  stamp.renew();
}

CURL* CurlPool::get() {
  renew_if_inherited();
  std::unique_lock<std::mutex> lock(mutex);
  available.wait(lock, [this] { return _shutdown.load() || !idle.empty(); });
  // The pool is going away: its handles are reserved for the owner's clean-up.
  if (_shutdown.load()) return nullptr;
  CURL* handle = idle.front();
  idle.pop_front();
  return handle;
}

void CurlPool::put(CURL* handle) {
  if (handle == nullptr) return;
  renew_if_inherited();
  std::lock_guard<std::mutex> lock(mutex);
  idle.push_back(handle);
  // During shutdown the waiter that matters is shutdown itself, not some getter.
  if (_shutdown.load()) {
    available.notify_all();
  } else {
    available.notify_one();
  }
}

std::vector<CURL*> CurlPool::shutdown(int64_t n) {
  renew_if_inherited();
  std::unique_lock<std::mutex> lock(mutex);
  _shutdown.store(true);
  available.notify_all();
  available.wait(lock, [this, n] { return static_cast<int64_t>(idle.size()) >= n; });
  std::vector<CURL*> handles(idle.begin(), idle.end());
  idle.clear();
  return handles;
}

bool CurlPool::should_grow() {
  renew_if_inherited();
  std::lock_guard<std::mutex> lock(mutex);
  return idle.empty() || _shutdown.load();
}

void CurlPool::grow() {
  renew_if_inherited();
  std::lock_guard<std::mutex> growth(growth_mutex);
  if (total_created >= capacity) return;
  const int64_t n = std::min(capacity - total_created, 2 * std::max<int64_t>(total_created, 1));
  int64_t made = 0;
  while (made < n) {
    CURL* handle = curl_easy_init();
    if (handle == nullptr) break;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // A handle made after shutdown began would never be counted back.
      if (_shutdown.load()) {
        curl_easy_cleanup(handle);
        break;
      }
      idle.push_back(handle);
    }
    available.notify_one();
    ++made;
  }
  total_created += made;
}

int64_t CurlPool::get_total_created() {
  renew_if_inherited();
  std::lock_guard<std::mutex> growth(growth_mutex);
  return total_created;
}

CURL* HttpClient::setup(CURL* handle, HttpRequest& request, HttpResponse& response) {
  if (request.reuse_socket) curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, open_socket_callback);
  const std::string url = request.build_url();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // The path goes out exactly as it was signed: dot segments in keys are not squashed.
  curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
  if (request.cancelable && request.cancel_owner != nullptr) {
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, static_cast<void*>(request.cancel_owner));
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, progress_callback);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  } else {
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
  }
  if (!request.interface.empty()) curl_easy_setopt(handle, CURLOPT_INTERFACE, request.interface.c_str());
  if (request.local_port != 0) curl_easy_setopt(handle, CURLOPT_LOCALPORT, static_cast<long>(request.local_port));
  if (request.local_port_range > 0) {
    curl_easy_setopt(handle, CURLOPT_LOCALPORTRANGE, static_cast<long>(request.local_port_range));
  }
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  if (request.fresh_connection) curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
  // Verification is off only when the caller's options turn it off explicitly.
  const bool verify = options == nullptr || options->verify_ssl;
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, static_cast<void*>(&response));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_callback);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, static_cast<void*>(&response));
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &HttpResponse::header_callback);
  curl_easy_setopt(handle, CURLOPT_PREREQDATA, static_cast<void*>(&response));
  curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &HttpResponse::send_callback);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout_ms));
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout_ms));
  curl_easy_setopt(handle, CURLOPT_SHARE, CurlGlobal::instance());
  curl_easy_setopt(handle, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  if (pool != nullptr) {
    const int64_t size = options != nullptr ? options->curl_pool_size : 0;
    curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, static_cast<long>(std::max<int64_t>(size, kMinPoolHandles)));
  }
  if (sdk_log_level.load(std::memory_order_relaxed) >= LOG_DEBUG) {
    curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, debug_callback);
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
  }
  if (options != nullptr) {
    // Redirects are followed by execute itself (see follow_redirects), never by libcurl, which would
    // carry the credential headers to whatever host the answer names.
    if (options->verify_ssl) {
      if (!options->ca_path.empty()) curl_easy_setopt(handle, CURLOPT_CAPATH, options->ca_path.c_str());
      if (!options->ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, options->ca_file.c_str());
    }
    if (!options->proxy_host.empty()) {
      const std::string proxy = options->proxy_scheme + "://" + options->proxy_host;
      curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
      curl_easy_setopt(handle, CURLOPT_PROXYPORT, static_cast<long>(options->proxy_port));
      curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, options->proxy_user.c_str());
      curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, options->proxy_password.c_str());
    }
    set_environment_proxy(handle, *options, request.scheme);
    // Exempts hosts from an explicit proxy too, as libcurl's own reading of no_proxy does.
    if (options->proxy_environment) {
      curl_easy_setopt(handle, CURLOPT_NOPROXY, options->proxy_environment->no_proxy.c_str());
    }
  }

  int64_t size = 0;
  if (request.body != nullptr) {
    size = std::max<int64_t>(0, request.body->get_size() - std::max<int64_t>(0, request.body->tell()));
    request.content_length = size;
  }
  switch (request.method) {
    case HTTP_HEAD:
      curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
      break;
    case HTTP_PUT:
      curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(handle, CURLOPT_READFUNCTION, read_callback);
      curl_easy_setopt(handle, CURLOPT_READDATA, static_cast<void*>(&request));
      curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, seek_callback);
      curl_easy_setopt(handle, CURLOPT_SEEKDATA, static_cast<void*>(&request));
      curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
      break;
    case HTTP_POST:
      curl_easy_setopt(handle, CURLOPT_POST, 1L);
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(size));
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
      curl_easy_setopt(handle, CURLOPT_READFUNCTION, read_callback);
      curl_easy_setopt(handle, CURLOPT_READDATA, static_cast<void*>(&request));
      curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, seek_callback);
      curl_easy_setopt(handle, CURLOPT_SEEKDATA, static_cast<void*>(&request));
      break;
    case HTTP_DELETE:
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
    default:
      break;
  }
  // No Expect header: never wait for a 100 Continue answer.
  request.append_header("Expect:");
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, request.headers);
  return handle;
}

CURL* HttpClient::prepare(HttpRequest& request, HttpResponse& response) {
  CURL* handle = nullptr;
  if (pool == nullptr) {
    handle = curl_easy_init();
  } else {
    if (pool->should_grow()) pool->grow();
    handle = pool->get();
  }
  if (handle == nullptr) return nullptr;
  return setup(handle, request, response);
}

// One chain of redirects followed by the SDK itself, from the first answer to the last.
struct HttpClient::RedirectChain {
  RedirectChain(const HttpRequest& request, int64_t start, int64_t body_position)
      : origin(url_origin(request.build_url(), nullptr)),
        method(request.method),
        start_ms(start),
        body_start(body_position) {}
  ~RedirectChain() { curl_slist_free_all(other_host_headers); }
  RedirectChain(const RedirectChain&) = delete;
  RedirectChain& operator=(const RedirectChain&) = delete;

  // Origin of the signed URL; only hops to it get the credential headers.
  const std::string origin;
  HttpMethod method;
  curl_slist* other_host_headers = nullptr;
  bool other_host_built = false;
  int32_t followed = 0;
  const int64_t start_ms;
  // Where the request body stood before the first attempt; a resent body starts there.
  const int64_t body_start;
};

bool HttpClient::follows_redirects() const { return options != nullptr && options->max_redirects != 0; }

bool HttpClient::next_redirect(CURL* handle, HttpRequest& request, RedirectChain& chain, CURLcode& result) {
  char* location = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr) return false;
  const std::string next = location;
  // A negative limit means no limit, as for libcurl's own following.
  const int32_t limit = options->max_redirects;
  if (limit >= 0 && chain.followed >= limit) {
    result = CURLE_TOO_MANY_REDIRECTS;
    return false;
  }
  std::string scheme;
  const std::string next_origin = url_origin(next, &scheme);
  if (scheme != "http" && scheme != "https") {
    result = CURLE_UNSUPPORTED_PROTOCOL;
    return false;
  }
  // The whole chain shares the request's time limit, as when libcurl follows.
  if (request.timeout_ms > 0) {
    const int64_t left = request.timeout_ms - (now_ms() - chain.start_ms);
    if (left <= 0) {
      result = CURLE_OPERATION_TIMEDOUT;
      return false;
    }
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  }
  ++chain.followed;
  curl_easy_setopt(handle, CURLOPT_URL, next.c_str());
  set_environment_proxy(handle, *options, scheme);
  if (next_origin == chain.origin && !chain.origin.empty()) {
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, request.headers);
  } else {
    // The signature and the token belong to the signed host alone.
    if (!chain.other_host_built) {
      chain.other_host_headers = headers_for_other_host(request.headers);
      chain.other_host_built = true;
    }
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, chain.other_host_headers);
  }
  long code = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
  if ((code == 303 && chain.method != HTTP_HEAD) || ((code == 301 || code == 302) && chain.method == HTTP_POST)) {
    // The next request fetches the answer: a GET without body.
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    chain.method = HTTP_GET;
  } else if ((chain.method == HTTP_PUT || chain.method == HTTP_POST) && request.body != nullptr) {
    request.body->seek(chain.body_start);
    request.transferred = 0;
  }
  return true;
}

CURLcode HttpClient::follow_redirects(CURL* handle, HttpRequest& request, CURLcode result, int64_t start_ms,
                                      int64_t body_start) {
  RedirectChain chain(request, start_ms, body_start);
  while (result == CURLE_OK && next_redirect(handle, request, chain, result)) result = curl_easy_perform(handle);
  // The chain's header list goes away with it.
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, request.headers);
  return result;
}

int HttpClient::execute(HttpRequest& request, HttpResponse& response) {
  const int64_t start = now_ms();
  CURL* handle = nullptr;
  if (pool == nullptr) {
    // The thread's own handle, reset after each transfer, rather than a new one per transfer.
    handle = CurlGlobal::take_easy();
    if (handle != nullptr) {
      setup(handle, request, response);
      // Only here: one buffer per thread, not one per pooled or batched handle.
      curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    }
  } else {
    handle = prepare(request, response);
  }
  if (handle == nullptr) return RET_INIT_CURL_FAILED;
  const bool follow = options != nullptr && options->max_redirects != 0;
  if (follow) curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, follow_write_callback);
  const int64_t body_start = request.body != nullptr ? request.body->tell() : 0;
  CURLcode e = curl_easy_perform(handle);
  if (follow) e = follow_redirects(handle, request, e, start, body_start);
  const int saved_errno = errno;
  response.request_bytes = request_bytes(handle);
  release_handle(pool, handle);
  const int64_t cost = now_ms() - start;
  if (e == CURLE_OK) {
    KRO_LOG(LOG_INFO, kSource, "curl:%p request finished, %s debugid:%s status:%d cost:%lldms",
            static_cast<void*>(handle), escape_for_log(mask_url_for_log(request.method_and_url())).c_str(),
            escape_for_log(response.get_header("x-kro-debug-id")).c_str(), response.status,
            static_cast<long long>(cost));
    return RET_OK;
  }
  KRO_LOG(LOG_WARN, kSource, "curl:%p request failed, returns:(%d)%s %s debugid:%s cost:%lldms errno:%d",
          static_cast<void*>(handle), static_cast<int>(e), curl_easy_strerror(e),
          escape_for_log(mask_url_for_log(request.method_and_url())).c_str(),
          escape_for_log(response.get_header("x-kro-debug-id")).c_str(), static_cast<long long>(cost),
          saved_errno);
  return RET_CURL_BASE + static_cast<int>(e);
}

HttpClient::HttpClient() = default;

HttpClient::~HttpClient() { destroy_multi(); }

void HttpClient::init_multi() {
  destroy_multi();
  pool = nullptr;
  options = nullptr;
  multi = curl_multi_init();
  multi_initialised = true;
}

int HttpClient::add(BatchItem& item) {
  item.start_ms = now_ms();
  CURL* handle = nullptr;
  if (free_handles.empty()) {
    // The batch form never uses a pool: prepare makes a new handle with every option set.
    CurlPool* saved = pool;
    pool = nullptr;
    handle = prepare(*item.request, *item.response);
    pool = saved;
    if (handle == nullptr) {
      KRO_LOG(LOG_ERROR, kSource, "init curl failed");
      return RET_INIT_CURL_FAILED;
    }
  } else {
    handle = free_handles.front();
    setup(handle, *item.request, *item.response);
    free_handles.pop_front();
  }
  handles[handle] = &item;
  if (follows_redirects()) {
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, follow_write_callback);
    const int64_t body_start =
        item.request->body != nullptr ? std::max<int64_t>(0, item.request->body->tell()) : 0;
    chains[handle] = std::make_unique<RedirectChain>(*item.request, item.start_ms, body_start);
  }
  const CURLMcode r = curl_multi_add_handle(multi, handle);
  if (r != CURLM_OK) {
    KRO_LOG(LOG_ERROR, kSource, "multi curl add handle failed, ret:(%d)%s", static_cast<int>(r),
            curl_multi_strerror(r));
    return static_cast<int>(r);
  }
  return 0;
}

BatchItem* HttpClient::collect() {
  int running = 0;
  while (curl_multi_perform(multi, &running) == CURLM_CALL_MULTI_PERFORM) {
  }
  while (true) {
    int queued = 0;
    CURLMsg* message = curl_multi_info_read(multi, &queued);
    if (message == nullptr) return nullptr;
    if (message->msg != CURLMSG_DONE) {
      KRO_LOG(LOG_ERROR, kSource, "unexpected curl msg type: %d", static_cast<int>(message->msg));
      return nullptr;
    }
    CURL* handle = message->easy_handle;
    CURLcode code = message->data.result;
    auto entry = handles.find(handle);
    BatchItem* item = entry != handles.end() ? entry->second : nullptr;

    // A redirect is followed on the same handle, which goes back into the multi handle.
    auto chain = chains.find(handle);
    if (code == CURLE_OK && item != nullptr && chain != chains.end() && follows_redirects() &&
        next_redirect(handle, *item->request, *chain->second, code)) {
      curl_multi_remove_handle(multi, handle);
      const CURLMcode r = curl_multi_add_handle(multi, handle);
      if (r == CURLM_OK) continue;
      KRO_LOG(LOG_ERROR, kSource, "multi curl add handle failed, ret:(%d)%s", static_cast<int>(r),
              curl_multi_strerror(r));
      code = CURLE_SEND_ERROR;
    }

    const int saved_errno = errno;
    if (code != CURLE_OK) {
      KRO_LOG(LOG_WARN, kSource, "curl %p failed, code: (%d)%s errno:%d", static_cast<void*>(handle),
              static_cast<int>(code), curl_easy_strerror(code), saved_errno);
    }
    curl_multi_remove_handle(multi, handle);
    if (entry == handles.end()) {
      KRO_LOG(LOG_ERROR, kSource, "unexpected curl handle finished: %p", static_cast<void*>(handle));
      curl_easy_cleanup(handle);
      return nullptr;
    }
    if (item == nullptr) {
      // An idle handle is already back in free_handles; it has nothing to report.
      KRO_LOG(LOG_ERROR, kSource, "unexpected curl handle finished: %p", static_cast<void*>(handle));
      return nullptr;
    }
    item->response->request_bytes = request_bytes(handle);
    curl_easy_reset(handle);
    // After the reset nothing refers to the chain's header list any more.
    if (chain != chains.end()) chains.erase(chain);
    free_handles.push_back(handle);
    entry->second = nullptr;
    item->curl_result = static_cast<int32_t>(code);
    if (code == CURLE_OK) {
      KRO_LOG(LOG_INFO, kSource, "curl:%p request finished, %s status:%d cost:%lldms", static_cast<void*>(handle),
              escape_for_log(mask_url_for_log(item->request->method_and_url())).c_str(), item->response->status,
              static_cast<long long>(now_ms() - item->start_ms));
    }
    return item;
  }
}

void HttpClient::wait() {
  long timeout = -1;
  curl_multi_timeout(multi, &timeout);
  // At most a second, also when libcurl names a later time-out: the batch reads its cancel flag
  // between waits.
  const int timeout_ms = (timeout < 0 || timeout > kMaxWaitMs) ? kMaxWaitMs : static_cast<int>(timeout);
  // poll, not select: a process may well hold descriptors past FD_SETSIZE, which select cannot watch.
  // Without any descriptor this sleeps for the whole wait.
  int ready = 0;
  const CURLMcode r = curl_multi_poll(multi, nullptr, 0, timeout_ms, &ready);
  if (r != CURLM_OK) {
    KRO_LOG(LOG_WARN, kSource, "curl multi poll failed: %d, errno: %d", static_cast<int>(r), errno);
  }
}

void HttpClient::destroy_multi() {
  if (!multi_initialised) return;
  for (auto& entry : handles) {
    if (entry.second != nullptr && multi != nullptr) curl_multi_remove_handle(multi, entry.first);
    curl_easy_cleanup(entry.first);
  }
  handles.clear();
  free_handles.clear();
  chains.clear();
  if (multi != nullptr) curl_multi_cleanup(multi);
  multi = nullptr;
  multi_initialised = false;
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
