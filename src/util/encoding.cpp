/*
 * Turns bytes into Base64, Base32 and hexadecimal text and back. The encoders cut the input into
 * 6-, 5- or 4-bit pieces and look each one up in an alphabet. The Base64 and Base32 decoders map
 * characters back through tables that reverse builds on first use, and collect the bits until a
 * byte is full. Bad input makes a decoder return nullopt, never a partial result.
 */
#include "util/encoding.h"

#include <array>

namespace brev::util {

namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::array<int, 256> reverse(std::string_view alphabet) {
  std::array<int, 256> r{};
  // Zero is the value of 'A', so bytes outside the alphabet need -1 to be told apart.
  r.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) r[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  return r;
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> data, B64 variant) {
  std::string_view a = (variant == B64::URL || variant == B64::RawURL) ? kURLAlphabet : kStdAlphabet;
  bool pad = variant == B64::Std || variant == B64::URL;
  std::string out;
  // This is the padded length; the raw variants may use up to two characters less.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(a[(v >> 18) & 63]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(a[(v >> 6) & 63]);
    out.push_back(a[v & 63]);
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    // One or two bytes remain, and the absent ones count as zero bits: the single byte 0x66 gives
    // the values 25 and 32, so "Zg==" when padded.
    std::uint32_t v = data[i] << 16;
    if (rest == 2) v |= data[i + 1] << 8;
    out.push_back(a[(v >> 18) & 63]);
    out.push_back(a[(v >> 12) & 63]);
    if (rest == 2) out.push_back(a[(v >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text, B64 variant) {
  static const auto stdRev = reverse(kStdAlphabet);
  static const auto urlRev = reverse(kURLAlphabet);
  const auto& rev = (variant == B64::URL || variant == B64::RawURL) ? urlRev : stdRev;
  bool pad = variant == B64::Std || variant == B64::URL;

  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    // Line breaks go first so that wrapped text doesn't upset the length and padding checks below.
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  std::size_t padCount = 0;
  if (pad) {
    if (clean.size() % 4 != 0) return std::nullopt;
    while (padCount < 2 && padCount < clean.size() && clean[clean.size() - 1 - padCount] == '=') ++padCount;
    clean.resize(clean.size() - padCount);
  }
  // A single leftover symbol holds 6 bits, too few for a byte.
  if (clean.size() % 4 == 1) return std::nullopt;
  if (pad && padCount > 0 && (clean.size() % 4) + padCount != 4) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(clean.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : clean) {
    // '=' is in neither alphabet, so padding in a raw variant, or more than two padding
    // characters, fails here.
    int v = rev[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Old bits may fall off the top, since at most the low 12 are still needed. "Zg" gives 25 * 64
    // + 32 = 1632, and 1632 >> 4 is 0x66.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string Base32Encode(std::span<const std::uint8_t> data, bool pad) {
  std::string out;
  out.reserve((data.size() + 4) / 5 * 8);
  // The byte 0x66 becomes "MY" here, and padding then fills the group of eight: "MY======".
  AppendBase32Symbols(out, data, kBase32Alphabet);
  if (pad) {
    while (out.size() % 8 != 0) out.push_back('=');
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> Base32Decode(std::string_view text, bool pad) {
  static const auto rev = reverse(kBase32Alphabet);
  std::size_t n = text.size();
  if (pad) {
    if (n % 8 != 0) return std::nullopt;
    while (n > 0 && text[n - 1] == '=') --n;
    std::size_t padded = text.size() - n;
    // Only these counts of padding characters end a valid final group.
    if (padded != 0 && padded != 1 && padded != 3 && padded != 4 && padded != 6) return std::nullopt;
  }
  std::size_t rem = n % 8;
  // Whole bytes leave 2, 4, 5 or 7 symbols in a last partial group, so these remainders can't come
  // from an encoder.
  if (rem == 1 || rem == 3 || rem == 6) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::uint64_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Lower-case letters map to -1 and are refused, as is '=' when pad is false.
    int v = rev[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    acc = (acc << 5) | static_cast<std::uint64_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string HexEncode(std::span<const std::uint8_t> data) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out(text.size() / 2);
  // The even length checked above keeps both digits of each pair in range; "7f" gives 7 << 4 | 15
  // = 127.
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = val(text[2 * i]), lo = val(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace brev::util
