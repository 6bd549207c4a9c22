// The SSH wire encoding (RFC 4251 section 5): big-endian uint32, length-prefixed strings and mpints.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "util/secret.h"

namespace brev::sshkey {

// Appends SSH wire values to a buffer that wipes itself, since private key fields pass through it.
struct WireWriter {
  util::SecretBytes out;

  void U32(std::uint32_t v);
  void Raw(std::span<const std::uint8_t> b);
  void String(std::span<const std::uint8_t> b);
  void String(std::string_view s) { String(util::AsBytes(s)); }
  // A non-negative integer given as its big-endian magnitude (leading zeros are dropped and a zero
  // byte is put in front when the top bit is set).
  void Mpint(std::span<const std::uint8_t> magnitude);
};

// Reads SSH wire values from a byte string; every read fails (nullopt) rather than run past the end.
struct WireReader {
  std::span<const std::uint8_t> in;

  bool Empty() const { return in.empty(); }
  std::optional<std::uint32_t> U32();
  std::optional<std::span<const std::uint8_t>> String();
  std::optional<std::span<const std::uint8_t>> Raw(std::size_t n);
  // A non-negative mpint as its big-endian magnitude without leading zeros; negative values fail.
  std::optional<std::span<const std::uint8_t>> Mpint();
};

inline std::string_view Text(std::span<const std::uint8_t> b) { return util::AsText(b); }

}  // namespace brev::sshkey
