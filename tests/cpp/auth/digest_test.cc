#include "krosdk/auth/digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace cppsdk = halvo::vek::cppsdk;

namespace {

std::string hex(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kDigits[p[i] >> 4]);
    s.push_back(kDigits[p[i] & 0x0F]);
  }
  return s;
}

template <typename Util>
std::string digest_hex(Util* util, const std::vector<std::string>& pieces, size_t size) {
  for (const auto& piece : pieces) util->update(piece.data(), piece.size());
  unsigned char out[32];
  util->finish(out);
  return hex(out, size);
}

}  // namespace

TEST(DigestTest, KnownVectorsFedInPieces) {
  struct Case {
    std::vector<std::string> pieces;
    std::string md5;
    std::string sha256;
  };
  const std::vector<Case> cases = {
      {{}, "d41d8cd98f00b204e9800998ecf8427e",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {{""}, "d41d8cd98f00b204e9800998ecf8427e",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {{"abc"}, "900150983cd24fb0d6963f7d28e17f72",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {{"a", "", "bc"}, "900150983cd24fb0d6963f7d28e17f72",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    cppsdk::MD5Util* md5 = cppsdk::create_md5_util();
    EXPECT_EQ(digest_hex(md5, cases[i].pieces, 16), cases[i].md5);
    cppsdk::destroy_md5_util(md5);
    cppsdk::SHA256Util* sha = cppsdk::create_sha256_util();
    EXPECT_EQ(digest_hex(sha, cases[i].pieces, 32), cases[i].sha256);
    cppsdk::destroy_sha256_util(sha);
  }
  // Null is accepted by the deleters.
  cppsdk::destroy_md5_util(nullptr);
  cppsdk::destroy_sha256_util(nullptr);
}

TEST(DigestTest, HmacSha256Rfc4231) {
  struct Case {
    std::string key;
    std::string data;
    std::string mac;
  };
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // Key longer than the block size is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const std::string raw = cppsdk::hmac_sha256(c.key, c.data);
    ASSERT_EQ(raw.size(), 32u);
    EXPECT_EQ(hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size()), c.mac);
    EXPECT_EQ(cppsdk::hmac_sha256_hex(c.key, c.data), c.mac);
  }
}

TEST(DigestTest, HmacHexIsAlways64LowerCase) {
  for (const auto& key : {std::string(), std::string("k\0ey", 4), std::string(200, 'x')}) {
    const std::string h = cppsdk::hmac_sha256_hex(key, std::string("d\0ata", 5));
    ASSERT_EQ(h.size(), 64u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  }
  // Embedded NUL bytes are part of the key and message.
  EXPECT_NE(cppsdk::hmac_sha256_hex(std::string("a\0b", 3), "m"), cppsdk::hmac_sha256_hex("a", "m"));
}

namespace {

std::string one_shot_hmac(const std::string& key, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &n);
  return std::string(reinterpret_cast<const char*>(md), n);
}

}  // namespace

// The context kept between calls is re-keyed every time: each result matches a fresh one-shot HMAC,
// also when a short or empty key follows a long one.
TEST(DigestTest, HmacMatchesOneShotAcrossKeyChanges) {
  std::vector<std::string> keys = {std::string(), "k", std::string(64, 'b'), std::string(65, 'c'),
                                   std::string(300, '\x01'), std::string("\0\0", 2)};
  std::vector<std::string> messages = {std::string(), "m", std::string(1000, 'q'), std::string("\0x\0", 3)};
  auto hex = [](const std::string& raw) {
    std::string out;
    for (unsigned char c : raw) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 0x0F];
    return out;
  };
  for (int round = 0; round < 2; ++round) {
    cppsdk::HmacSha256Keyed keyed;
    for (const auto& key : keys) {
      ASSERT_TRUE(keyed.set_key(key));
      for (const auto& data : messages) {
        ASSERT_EQ(cppsdk::hmac_sha256(key, data), one_shot_hmac(key, data)) << key.size() << " " << data.size();
        // The kept key serves every text, and again after its first MAC.
        for (int again = 0; again < 2; ++again) {
          ASSERT_EQ(keyed.hex(data), hex(one_shot_hmac(key, data))) << key.size() << " " << data.size();
        }
      }
    }
    std::reverse(keys.begin(), keys.end());
  }
  // Threads each have their own context.
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &mismatches] {
      for (int i = 0; i < 500; ++i) {
        const std::string key(static_cast<size_t>((i * 7 + t) % 150), static_cast<char>('a' + t));
        const std::string data = std::to_string(i * 31 + t);
        if (cppsdk::hmac_sha256(key, data) != one_shot_hmac(key, data)) ++mismatches[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}
