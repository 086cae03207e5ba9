#include "krosdk/auth/auth.h"

#include <atomic>
#include <set>

#include "krosdk/auth/digest.h"
#include "krosdk/http/http_request.h"
#include "krosdk/util/log.h"
#include "krosdk/util/utils.h"

namespace halvo {
namespace vek {
namespace cppsdk {

namespace {

const char kAuthPrefix[] = "kro-auth-v1/";
const char kTokenName[] = "x-kro-security-token";

std::string encoded_entry(const std::string& name, const std::string& value) {
  return uri_encode(trim(name), true) + "=" + uri_encode(trim(value), true);
}

// The canonical query with the token's value left out, for the log.
std::string canonical_query_for_log(const std::map<std::string, std::string>& query) {
  std::set<std::string> entries;
  for (const auto& param : query) {
    if (trim(param.first) == kTokenName) {
      entries.insert(uri_encode(kTokenName, true) + "=");
    } else {
      entries.insert(encoded_entry(param.first, param.second));
    }
  }
  std::string out;
  for (const auto& entry : entries) {
    if (!out.empty()) out += "&";
    out += entry;
  }
  return out;
}

std::string canonical_request_with(const HttpRequest& request, const std::string& query_text,
                                   const std::string& token_value, bool token_line) {
  std::string text = http_method_text(request.method);
  text += "\n";
  text += uri_encode(request.path, false);
  text += "\n";
  text += query_text;
  text += "\nhost:";
  text += uri_encode(request.host, true);
  if (token_line) {
    text += "\n";
    text += kTokenName;
    text += ":";
    text += token_value;
  }
  return text;
}

uint64_t next_signer_id() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The signing key depends only on the signer and the prefix, which changes once a second: a thread
// that signs many requests a second derives it once and keeps it keyed.
struct SigningKey {
  uint64_t signer = 0;
  std::string prefix;
  HmacSha256Keyed mac;
};

HmacSha256Keyed& signing_mac(uint64_t signer, const std::string& secret, const std::string& prefix) {
  thread_local SigningKey cached;
  if (cached.signer != signer || cached.prefix != prefix) {
    // Claimed by no signer until the key and its prefix both stand.
    cached.signer = 0;
    cached.mac.set_key(hmac_sha256_hex(secret, prefix));
    cached.prefix = prefix;
    cached.signer = signer;
  }
  return cached.mac;
}

}  // namespace

std::string canonical_query(const std::map<std::string, std::string>& query) {
  // Entries sort as whole texts, so "a-b=..." precedes "a=..." and equal entries collapse.
  std::set<std::string> entries;
  for (const auto& param : query) entries.insert(encoded_entry(param.first, param.second));
  std::string out;
  for (const auto& entry : entries) {
    if (!out.empty()) out += "&";
    out += entry;
  }
  return out;
}

std::string canonical_request(const HttpRequest& request, const std::string& security_token, bool presign) {
  bool token_line = !security_token.empty() && !presign;
  return canonical_request_with(request, canonical_query(request.query), uri_encode(security_token, true),
                                token_line);
}

DefaultSigner::DefaultSigner(int32_t expiration_s, const Credential& credential)
    : id(next_signer_id()),
      expiration_s(expiration_s),
      access_key_id(credential.access_key_id),
      secret_access_key(credential.secret_access_key),
      security_token(credential.security_token) {}

std::string DefaultSigner::generate_auth_string(HttpRequest& request, int32_t expiration, bool presign) {
  // Read here rather than from "x-kro-date": the service checks the time written into the prefix.
  return generate_auth_string_at(request, expiration, presign, now_s());
}

std::string DefaultSigner::generate_auth_string_at(HttpRequest& request, int32_t expiration, bool presign,
                                                   int64_t time_s) {
  bool has_token = !security_token.empty();
  if (presign && has_token) request.query[kTokenName] = security_token;

  std::string prefix = kAuthPrefix;
  prefix += access_key_id;
  prefix += "/";
  prefix += format_iso8601_time(time_s);
  prefix += "/";
  prefix += std::to_string(expiration);
  std::string canonical = canonical_request(request, security_token, presign);
  if (sdk_log_level.load(std::memory_order_relaxed) >= LOG_DEBUG) {
    // The token is a credential: its value never reaches the log. Every part is percent-encoded, so
    // the only line ends in the text are the separators between its lines.
    std::string logged = canonical_request_with(request, canonical_query_for_log(request.query), "",
                                                has_token && !presign);
    KRO_LOG(LOG_DEBUG, "./auth/auth", "canonical request: [%s]", logged.c_str());
  }
  std::string signature = signing_mac(id, secret_access_key, prefix).hex(canonical);

  std::string signed_headers = "host";
  if (has_token && !presign) {
    signed_headers += ";";
    signed_headers += kTokenName;
    request.add_header(kTokenName, security_token);
  }
  return prefix + "/" + signed_headers + "/" + signature;
}

void DefaultSigner::sign(HttpRequest& request) {
  request.add_header("Authorization", generate_auth_string(request, expiration_s, false));
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
