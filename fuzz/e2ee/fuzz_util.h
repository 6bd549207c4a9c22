// Small helpers shared by the fuzz targets: fixed keys and a reader that splits the input into fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "util/secret.h"

namespace brev::fuzz {

// Fails the run loudly: a property that must hold did not.
#define BREV_FUZZ_CHECK(cond)                                                        \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      __builtin_trap();                                                              \
    }                                                                                \
  } while (0)

// A fixed 32-byte key whose bytes are seed, seed+1, ...
inline util::SecretBytes FixedKey(std::uint8_t seed) {
  util::SecretBytes k(32);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

// Takes fields off the front of the input: a length byte, then that many bytes (short at the end).
struct Reader {
  std::span<const std::uint8_t> rest;

  std::uint8_t Byte() {
    if (rest.empty()) return 0;
    std::uint8_t b = rest[0];
    rest = rest.subspan(1);
    return b;
  }
  std::span<const std::uint8_t> Field() {
    std::size_t n = Byte();
    if (n > rest.size()) n = rest.size();
    auto f = rest.first(n);
    rest = rest.subspan(n);
    return f;
  }
  std::string Text() {
    auto f = Field();
    return std::string(f.begin(), f.end());
  }
};

}  // namespace brev::fuzz
