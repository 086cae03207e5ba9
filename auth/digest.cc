#include "krosdk/auth/digest.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <cstring>
#include <new>

#include "krosdk/util/fork.h"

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

// Fetched once, by prepare_digests as a prepare step of the fork handlers, and never freed. A fetch by
// name takes locks of OpenSSL's algorithm store, and a child forked while another thread held one would
// wait for it for ever; the legacy EVP_md5() and EVP_sha256() fetch too, in every EVP_DigestInit_ex.
// So nothing a request does fetches: digests start from these, and every HMAC context is a copy of
// the prepared one, whose digest is already set.
struct Algorithms {
  EVP_MD* md5 = nullptr;
  EVP_MD* sha256 = nullptr;
  EVP_MAC* hmac = nullptr;
  // HMAC with SHA-256, keyed (with the empty key) so that it can be copied.
  EVP_MAC_CTX* hmac_sha256 = nullptr;
  // Whether the prepared HMAC restarts from a kept key (see keyed_restart_works).
  bool keyed_restart = false;
};

Algorithms algorithms;

// Once fork_generation() has returned, prepare_digests has run (its step is added at load, below).
const Algorithms& prepared() {
  fork_generation();
  return algorithms;
}

}  // namespace

class OpenSSLMD5Util : public MD5Util {
 public:
  OpenSSLMD5Util() : digest_(prepared().md5 != nullptr ? prepared().md5 : EVP_md5()) {}
  void update(const void* data, size_t length) override { digest_.update(data, length); }
  void finish(unsigned char* out) override { digest_.finish(out); }

 private:
  EvpDigest digest_;
};

class OpenSSLSHA256Util : public SHA256Util {
 public:
  OpenSSLSHA256Util() : digest_(prepared().sha256 != nullptr ? prepared().sha256 : EVP_sha256()) {}
  void update(const void* data, size_t length) override { digest_.update(data, length); }
  void finish(unsigned char* out) override { digest_.finish(out); }

 private:
  EvpDigest digest_;
};

MD5Util* create_md5_util() { return new OpenSSLMD5Util(); }

SHA256Util* create_sha256_util() { return new OpenSSLSHA256Util(); }

void destroy_md5_util(MD5Util* util) { delete util; }

void destroy_sha256_util(SHA256Util* util) { delete util; }

namespace {

// OpenSSL 3's HMAC() fetches the algorithms and builds a context on every call; a signature takes
// two of them per request. Each thread keeps one context, a copy of the prepared one, re-keyed per
// call.
class HmacSha256Context {
 public:
  HmacSha256Context() : ctx_(dup(prepared().hmac_sha256)) {}
  // A context of its own, digest set and fetched here: only for preparing.
  explicit HmacSha256Context(EVP_MAC* mac) {
    if (mac == nullptr) return;
    ctx_ = EVP_MAC_CTX_new(mac);
    if (ctx_ == nullptr) return;
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    // OpenSSL copies a context only once it has a key.
    if (EVP_MAC_CTX_set_params(ctx_, params) != 1 || !set_key(std::string())) {
      EVP_MAC_CTX_free(ctx_);
      ctx_ = nullptr;
    }
  }
  ~HmacSha256Context() { EVP_MAC_CTX_free(ctx_); }
  // Hands the context over.
  EVP_MAC_CTX* release() {
    EVP_MAC_CTX* ctx = ctx_;
    ctx_ = nullptr;
    return ctx;
  }
  HmacSha256Context(const HmacSha256Context&) = delete;
  HmacSha256Context& operator=(const HmacSha256Context&) = delete;

  // False when the context is unusable; the caller then takes the one-shot path.
  bool compute(const std::string& key, const std::string& data, unsigned char* out, size_t* out_len) {
    return set_key(key) && finish(data, out, out_len);
  }

  bool set_key(const std::string& key) {
    if (ctx_ == nullptr) return false;
    // A null key would keep the previous call's key; data() is never null, so an empty key is set too.
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    return EVP_MAC_init(ctx_, k, key.size(), nullptr) == 1;
  }

  // Under the key of the last set_key: a null key restarts from the keyed state without keying again.
  bool compute_same_key(const std::string& data, unsigned char* out, size_t* out_len) {
    if (ctx_ == nullptr || EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1) return false;
    return finish(data, out, out_len);
  }

 private:
  bool finish(const std::string& data, unsigned char* out, size_t* out_len) {
    if (EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) return false;
    return EVP_MAC_final(ctx_, out, out_len, EVP_MAX_MD_SIZE) == 1;
  }

  static EVP_MAC_CTX* dup(const EVP_MAC_CTX* prepared) {
    return prepared != nullptr ? EVP_MAC_CTX_dup(prepared) : nullptr;
  }

  EVP_MAC_CTX* ctx_ = nullptr;
};

}  // namespace

std::string hmac_sha256(const std::string& key, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  thread_local HmacSha256Context context;
  size_t length = 0;
  if (context.compute(key, data, md, &length)) return std::string(reinterpret_cast<const char*>(md), length);
  // Only when the prepared context could not be made or copied; this path fetches.
  unsigned int md_len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &md_len) == nullptr) {
    md_len = 0;
  }
  return std::string(reinterpret_cast<const char*>(md), md_len);
}

namespace {

std::string to_hex(const unsigned char* mac, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    hex.push_back(kDigits[mac[i] >> 4]);
    hex.push_back(kDigits[mac[i] & 0x0F]);
  }
  return hex;
}

}  // namespace

std::string hmac_sha256_hex(const std::string& key, const std::string& data) {
  const std::string mac = hmac_sha256(key, data);
  return to_hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
}

namespace {

// Restarting a MAC from its key with a null key is what OpenSSL 3 documents for HMAC, but releases
// before 3.0.3 (and a provider loaded by configuration may) silently kept the finished state, which
// gives wrong MACs after the first. Checked once against the one-shot path, on the library loaded,
// with a copy of the prepared context as every thread gets one.
bool check_keyed_restart(const EVP_MAC_CTX* prepared_ctx) {
  if (prepared_ctx == nullptr) return false;
  EVP_MAC_CTX* copy = EVP_MAC_CTX_dup(prepared_ctx);
  if (copy == nullptr) return false;
  const std::string key = "restart-check-key";
  const std::string data = "restart-check-data";
  unsigned char expected[EVP_MAX_MD_SIZE];
  unsigned int expected_length = 0;
  bool works = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                    reinterpret_cast<const unsigned char*>(data.data()), data.size(), expected,
                    &expected_length) != nullptr &&
               EVP_MAC_init(copy, reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr) == 1;
  for (int round = 0; round < 2 && works; ++round) {
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t length = 0;
    works = EVP_MAC_init(copy, nullptr, 0, nullptr) == 1 &&
            EVP_MAC_update(copy, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
            EVP_MAC_final(copy, out, &length, sizeof(out)) == 1 && length == expected_length &&
            std::memcmp(out, expected, length) == 0;
  }
  EVP_MAC_CTX_free(copy);
  return works;
}

bool keyed_restart_works() { return prepared().keyed_restart; }

}  // namespace

void prepare_digests() {
  if (algorithms.hmac_sha256 != nullptr) return;
  algorithms.md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  algorithms.sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  algorithms.hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = HmacSha256Context(algorithms.hmac).release();
  algorithms.keyed_restart = check_keyed_restart(ctx);
  algorithms.hmac_sha256 = ctx;
}

namespace {

// From load on, so the algorithms are fetched when the fork handlers are installed, in the parent.
const bool fork_steps_added = add_fork_steps({prepare_digests, nullptr, nullptr, nullptr});

}  // namespace

struct HmacSha256Keyed::Context {
  HmacSha256Context mac;
  bool keyed = false;
};

HmacSha256Keyed::HmacSha256Keyed() : context(new Context) {}

HmacSha256Keyed::~HmacSha256Keyed() {
  OPENSSL_cleanse(&key[0], key.size());
  delete context;
}

bool HmacSha256Keyed::set_key(const std::string& new_key) {
  // The key signs for as long as its prefix allows: no copy of it is left behind.
  OPENSSL_cleanse(&key[0], key.size());
  key = new_key;
  context->keyed = keyed_restart_works() && context->mac.set_key(key);
  return context->keyed;
}

std::string HmacSha256Keyed::hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  size_t length = 0;
  if (context->keyed && context->mac.compute_same_key(data, md, &length)) return to_hex(md, length);
  return hmac_sha256_hex(key, data);
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo
