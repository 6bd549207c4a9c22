// Base64 (standard and URL-safe, padded and unpadded) and RFC 4648 base32, with decoding rules that
// match how the service's peers write them, and hexadecimal.
//
// Every encoder and decoder writes into the output type the caller names (std::string or
// std::vector<std::uint8_t> by default; util::SecretString or util::SecretBytes for secrets) and keeps no
// copy of its input or output of its own: what a secret passes through lives only in the caller's buffer,
// and output a failed decoding had written is released by that buffer's own allocator.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/secret.h"

namespace brev::util {

enum class B64 { Std, RawStd, URL, RawURL };

namespace encodingdetail {

inline constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
inline constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// The value of each byte in the alphabet, -1 for a byte outside it.
using Reverse = std::array<std::int8_t, 256>;
constexpr Reverse reverse(std::string_view alphabet) {
  Reverse r{};
  for (auto& v : r) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) r[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return r;
}
inline constexpr Reverse kStdReverse = reverse(kStdAlphabet);
inline constexpr Reverse kURLReverse = reverse(kURLAlphabet);
inline constexpr Reverse kBase32Reverse = reverse(kBase32Alphabet);

constexpr bool urlSafe(B64 v) { return v == B64::URL || v == B64::RawURL; }
constexpr bool padded(B64 v) { return v == B64::Std || v == B64::URL; }
constexpr bool lineBreak(char c) { return c == '\r' || c == '\n'; }

}  // namespace encodingdetail

template <class Out = std::string>
Out Base64Encode(std::span<const std::uint8_t> data, B64 variant = B64::Std) {
  using namespace encodingdetail;
  std::string_view a = urlSafe(variant) ? kURLAlphabet : kStdAlphabet;
  Out out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::uint32_t v = 0;
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(a[(v >> 18) & 63]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(a[(v >> 6) & 63]);
    out.push_back(a[v & 63]);
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    out.push_back(a[(v >> 18) & 63]);
    out.push_back(a[(v >> 12) & 63]);
    if (rest == 2) out.push_back(a[(v >> 6) & 63]);
    if (padded(variant)) {
      out.push_back('=');
      if (rest == 1) out.push_back('=');
    }
  }
  Wipe(&v, sizeof v);
  return out;
}
template <class Out = std::string>
Out Base64Encode(std::string_view data, B64 variant = B64::Std) {
  return Base64Encode<Out>(AsBytes(data), variant);
}

// Decodes strictly in the given variant (padding required for the padded ones and refused for the raw
// ones); carriage returns and newlines are skipped. nullopt on any other bad input.
template <class Out = std::vector<std::uint8_t>>
std::optional<Out> Base64Decode(std::string_view text, B64 variant = B64::Std) {
  using namespace encodingdetail;
  const Reverse& rev = urlSafe(variant) ? kURLReverse : kStdReverse;
  std::size_t symbols = 0;
  for (char c : text) symbols += lineBreak(c) ? 0 : 1;
  std::size_t padCount = 0;
  if (padded(variant)) {
    if (symbols % 4 != 0) return std::nullopt;
    for (std::size_t i = text.size(); i > 0 && padCount < 2 && padCount < symbols; --i) {
      if (lineBreak(text[i - 1])) continue;
      if (text[i - 1] != '=') break;
      ++padCount;
    }
    symbols -= padCount;
  }
  if (symbols % 4 == 1) return std::nullopt;
  if (padCount > 0 && (symbols % 4) + padCount != 4) return std::nullopt;
  Out out;
  out.reserve(symbols * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  bool ok = true;
  std::size_t taken = 0;
  for (std::size_t i = 0; i < text.size() && taken < symbols; ++i) {
    if (lineBreak(text[i])) continue;
    ++taken;
    int v = rev[static_cast<unsigned char>(text[i])];
    if (v < 0) {
      ok = false;
      break;
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  Wipe(&acc, sizeof acc);
  if (!ok) return std::nullopt;
  return out;
}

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
template <class Out = std::string>
Out Base32Encode(std::span<const std::uint8_t> data, bool pad = true) {
  Out out;
  out.reserve((data.size() + 4) / 5 * 8);
  AppendBase32Symbols(out, data, encodingdetail::kBase32Alphabet);
  if (pad) {
    while (out.size() % 8 != 0) out.push_back('=');
  }
  return out;
}

// Decodes upper-case RFC 4648 base32; padding must be right when `pad`, absent otherwise.
template <class Out = std::vector<std::uint8_t>>
std::optional<Out> Base32Decode(std::string_view text, bool pad = true) {
  const auto& rev = encodingdetail::kBase32Reverse;
  std::size_t n = text.size();
  if (pad) {
    if (n % 8 != 0) return std::nullopt;
    while (n > 0 && text[n - 1] == '=') --n;
    std::size_t padded = text.size() - n;
    // Only these counts of padding characters end a valid final group.
    if (padded != 0 && padded != 1 && padded != 3 && padded != 4 && padded != 6) return std::nullopt;
  }
  std::size_t rem = n % 8;
  if (rem == 1 || rem == 3 || rem == 6) return std::nullopt;
  Out out;
  out.reserve(n * 5 / 8);
  std::uint64_t acc = 0;
  int bits = 0;
  bool ok = true;
  for (std::size_t i = 0; i < n; ++i) {
    int v = rev[static_cast<unsigned char>(text[i])];
    if (v < 0) {
      ok = false;
      break;
    }
    acc = (acc << 5) | static_cast<std::uint64_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  Wipe(&acc, sizeof acc);
  if (!ok) return std::nullopt;
  return out;
}

template <class Out = std::string>
Out HexEncode(std::span<const std::uint8_t> data) {
  static constexpr char hex[] = "0123456789abcdef";
  Out out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// The value of one hexadecimal digit (either case), -1 for any other byte.
constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <class Out = std::vector<std::uint8_t>>
std::optional<Out> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Out out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace brev::util
