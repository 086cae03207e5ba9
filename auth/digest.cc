#include "krosdk/auth/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <new>

namespace halvo {
namespace vek {
namespace cppsdk {

namespace {

// One EVP digest context; the low-level MD5_*/SHA256_* calls are deprecated in OpenSSL 3.
class EvpDigest {
 public:
  explicit EvpDigest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()), size_(EVP_MD_get_size(md)) {
    if (ctx_ == nullptr) throw std::bad_alloc();
    EVP_DigestInit_ex(ctx_, md, nullptr);
  }
  ~EvpDigest() { EVP_MD_CTX_free(ctx_); }
  EvpDigest(const EvpDigest&) = delete;
  EvpDigest& operator=(const EvpDigest&) = delete;

  void update(const void* data, size_t length) { EVP_DigestUpdate(ctx_, data, length); }

  void finish(unsigned char* out) {
    // Never hand back uninitialised bytes if the digest could not be finished.
    if (EVP_DigestFinal_ex(ctx_, out, nullptr) != 1) std::memset(out, 0, static_cast<size_t>(size_));
  }

 private:
  EVP_MD_CTX* ctx_;
  int size_;
};

}  // namespace

class OpenSSLMD5Util : public MD5Util {
 public:
  OpenSSLMD5Util() : digest_(EVP_md5()) {}
  void update(const void* data, size_t length) override { digest_.update(data, length); }
  void finish(unsigned char* out) override { digest_.finish(out); }

 private:
  EvpDigest digest_;
};

class OpenSSLSHA256Util : public SHA256Util {
 public:
  OpenSSLSHA256Util() : digest_(EVP_sha256()) {}
  void update(const void* data, size_t length) override { digest_.update(data, length); }
  void finish(unsigned char* out) override { digest_.finish(out); }

 private:
  EvpDigest digest_;
};

MD5Util* create_md5_util() { return new OpenSSLMD5Util(); }

SHA256Util* create_sha256_util() { return new OpenSSLSHA256Util(); }

void destroy_md5_util(MD5Util* util) { delete util; }

void destroy_sha256_util(SHA256Util* util) { delete util; }

std::string hmac_sha256(const std::string& key, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &md_len) == nullptr) {
    md_len = 0;
  }
  return std::string(reinterpret_cast<const char*>(md), md_len);
}

std::string hmac_sha256_hex(const std::string& key, const std::string& data) {
  static const char kDigits[] = "0123456789abcdef";
  const std::string mac = hmac_sha256(key, data);
  std::string hex;
  hex.reserve(mac.size() * 2);
  for (unsigned char b : mac) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0x0F]);
  }
  return hex;
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
