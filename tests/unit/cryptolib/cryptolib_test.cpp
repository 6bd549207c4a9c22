// libcrypto's functions as the program calls them (in builds that load it on first use, through stubs that
// jump to it): arguments in registers, on the stack and in a variadic list reach the library unchanged, and
// a first call made by several threads at once loads it once and answers them all.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

std::string hex(const unsigned char* p, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; i++) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return hex(md, sizeof md);
}

// HMAC takes seven arguments: the last one is passed on the stack. RFC 4231, test case 2.
TEST(Cryptolib, ArgumentOnTheStackReachesTheLibrary) {
  const std::string_view key = "Jefe", data = "what do ya want for nothing?";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ASSERT_NE(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                 reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len),
            nullptr);
  EXPECT_EQ(hex(md, len), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// The curve name of EVP_PKEY_Q_keygen is a variadic argument.
TEST(Cryptolib, VariadicArgumentReachesTheLibrary) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 384);
  EVP_PKEY_free(key);
}

// In a fresh process (the threadsafe death test style runs the test program again), where nothing has called
// libcrypto yet: eight threads make their first call at the same moment.
TEST(Cryptolib, FirstCallFromManyThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> go{false};
        std::atomic<int> right{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; i++) {
          threads.emplace_back([&] {
            while (!go.load()) {
            }
            if (sha256Hex("abc") == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") right++;
          });
        }
        go = true;
        for (auto& t : threads) t.join();
        std::_Exit(right.load() == 8 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
