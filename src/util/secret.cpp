#include "util/secret.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>

namespace brev::util {

#if defined(__SANITIZE_ADDRESS__)
#define BREV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BREV_ADDRESS_SANITIZER 1
#endif
#endif

void Wipe(void* data, std::size_t size) {
  if (data == nullptr || size == 0) return;
#ifdef BREV_ADDRESS_SANITIZER
  // AddressSanitizer does not look into explicit_bzero: the checked memset first reports a wipe of memory
  // already freed or out of bounds (a guard that outlived what it wipes).
  std::memset(data, 0, size);
#endif
  explicit_bzero(data, size);
}

bool ConstantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void FillRandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t chunk = out.size() - done;
    if (chunk > INT_MAX) chunk = INT_MAX;
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      std::fputs("fatal: no cryptographic random source\n", stderr);
      std::abort();
    }
    done += chunk;
  }
}

SecretBytes RandomBytes(std::size_t n) {
  SecretBytes b(n);
  FillRandom(b);
  return b;
}

}  // namespace brev::util
