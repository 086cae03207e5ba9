// MD5, SHA-256 and HMAC-SHA256 over OpenSSL. A digest object is used by one thread, fed, finished once
// and destroyed by its deleter.
#pragma once

#include <cstddef>
#include <string>

namespace halvo {
namespace vek {
namespace cppsdk {

class MD5Util {
 public:
  virtual ~MD5Util() = default;
  virtual void update(const void* data, size_t length) = 0;
  // Writes the 16-byte digest.
  virtual void finish(unsigned char* out) = 0;
};

class SHA256Util {
 public:
  virtual ~SHA256Util() = default;
  virtual void update(const void* data, size_t length) = 0;
  // Writes the 32-byte digest.
  virtual void finish(unsigned char* out) = 0;
};

MD5Util* create_md5_util();
SHA256Util* create_sha256_util();
void destroy_md5_util(MD5Util* util);
void destroy_sha256_util(SHA256Util* util);

// Fetches the algorithms and prepares the HMAC context that every thread's is a copy of, so that no
// digest, MAC or signature fetches by name. A prepare step of the fork handlers (util/fork.h), which
// everything here waits for.
void prepare_digests();

// The 32 raw bytes of HMAC-SHA256 of data under key.
std::string hmac_sha256(const std::string& key, const std::string& data);
// The same as 64 lower-case hexadecimal characters.
std::string hmac_sha256_hex(const std::string& key, const std::string& data);

// HMAC-SHA256 under a key set once and kept for many texts: keying costs about as much as the MAC of
// a short text. Used by one thread at a time.
class HmacSha256Keyed {
 public:
  HmacSha256Keyed();
  ~HmacSha256Keyed();
  HmacSha256Keyed(const HmacSha256Keyed&) = delete;
  HmacSha256Keyed& operator=(const HmacSha256Keyed&) = delete;

  // False when the key cannot be kept in OpenSSL (it refused, or its MAC does not restart from a
  // kept key); hex then computes with the one-shot path.
  bool set_key(const std::string& key);
  // 64 lower-case hexadecimal characters of the MAC of data under the key last set.
  std::string hex(const std::string& data);

 private:
  struct Context;
  Context* context;
  std::string key;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
