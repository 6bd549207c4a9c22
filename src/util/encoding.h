// Base64 (standard and URL-safe, padded and unpadded) and RFC 4648 base32, with decoding rules that
// match how the service's peers write them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/secret.h"

namespace brev::util {

enum class B64 { Std, RawStd, URL, RawURL };

std::string Base64Encode(std::span<const std::uint8_t> data, B64 variant = B64::Std);
inline std::string Base64Encode(std::string_view data, B64 variant = B64::Std) {
  return Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), variant);
}
// Decodes strictly in the given variant (padding required for the padded ones and refused for the raw
// ones); carriage returns and newlines are skipped. nullopt on any other bad input.
std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text, B64 variant = B64::Std);

// Appends data in five-bit symbols of a 32-letter alphabet, most significant bit first, the last symbol
// filled with zero bits; no padding. The bits in hand are wiped afterwards, as out may be a
// wiping buffer for secrets.
template <class String>
void AppendBase32Symbols(String& out, std::span<const std::uint8_t> data, std::string_view alphabet) {
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(alphabet[(buffer >> bits) & 31]);
    }
  }
  if (bits > 0) out.push_back(alphabet[(buffer << (5 - bits)) & 31]);
  Wipe(&buffer, sizeof buffer);
}

// RFC 4648 base32 with the upper-case alphabet A-Z 2-7; `pad` adds "=" to a multiple of 8.
std::string Base32Encode(std::span<const std::uint8_t> data, bool pad = true);
// Decodes upper-case RFC 4648 base32; padding must be right when `pad`, absent otherwise.
std::optional<std::vector<std::uint8_t>> Base32Decode(std::string_view text, bool pad = true);

std::string HexEncode(std::span<const std::uint8_t> data);
std::optional<std::vector<std::uint8_t>> HexDecode(std::string_view text);

}  // namespace brev::util
