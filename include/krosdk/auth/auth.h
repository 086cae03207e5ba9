// The request signer of the "kro-auth-v1/" scheme: HMAC-SHA256 over a canonical form of the request,
// keyed by an HMAC-SHA256 of the authorization prefix under the secret access key.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "krosdk/auth/credential.h"

namespace halvo {
namespace vek {
namespace cppsdk {

class HttpRequest;

class Signer {
 public:
  virtual ~Signer() = default;
  // The authorization text for the request. Adds "x-kro-security-token" to the request when there is a
  // token: as a header, or in presign mode as a query parameter (which is then signed).
  virtual std::string generate_auth_string(HttpRequest& request, int32_t expiration_s, bool presign) = 0;
  // Adds the "Authorization" header, signed with the signer's own expiration.
  virtual void sign(HttpRequest& request) = 0;
  virtual std::string get_access_key_id() const = 0;
  virtual std::string get_secret_access_key() const = 0;
};

// Read-only after construction, so one signer serves every sending thread without a lock; each thread
// keeps its own signing key for the current second.
class DefaultSigner : public Signer {
 public:
  DefaultSigner(int32_t expiration_s, const Credential& credential);
  ~DefaultSigner() override = default;

  std::string generate_auth_string(HttpRequest& request, int32_t expiration_s, bool presign) override;
  void sign(HttpRequest& request) override;
  std::string get_access_key_id() const override { return access_key_id; }
  std::string get_secret_access_key() const override { return secret_access_key; }

  // generate_auth_string with the signing time given in seconds since the epoch instead of read from
  // the clock, so a signature can be reproduced.
  std::string generate_auth_string_at(HttpRequest& request, int32_t expiration_s, bool presign, int64_t time_s);

 private:
  // Tells one signer's entries in a thread's signing-key cache from another's.
  const uint64_t id;
  int32_t expiration_s;
  std::string access_key_id;
  std::string secret_access_key;
  std::string security_token;
};

// Trimmed, percent-encoded (slash included) name=value entries in byte order of the whole entry,
// duplicates collapsed, joined with "&"; "" without parameters.
std::string canonical_query(const std::map<std::string, std::string>& query);

// The canonical request: method, encoded path, canonical query, "host:" line and, when a token is
// given and presign is false, the "x-kro-security-token:" line; joined with "\n", none at the end.
std::string canonical_request(const HttpRequest& request, const std::string& security_token, bool presign);

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
