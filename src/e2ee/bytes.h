// Byte views and the big-endian integers and length-prefixed fields of the package's byte formats.
// The writers append to any byte container (util::Bytes or util::SecretBytes).
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

#include "util/secret.h"

namespace brev::e2ee {

using ByteView = std::span<const std::uint8_t>;

inline bool equalBytes(ByteView a, ByteView b) { return std::ranges::equal(a, b); }

template <class Out>
void appendBytes(Out& out, ByteView b) {
  out.insert(out.end(), b.begin(), b.end());
}

template <class Out>
void appendU16(Out& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

template <class Out>
void appendU32(Out& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The first two or four bytes of b (which must hold them) as a big-endian number.
inline std::uint16_t readU16(ByteView b) { return static_cast<std::uint16_t>((b[0] << 8) | b[1]); }
inline std::uint32_t readU32(ByteView b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// A 4-byte big-endian length and then the bytes.
template <class Out>
void appendField(Out& out, ByteView field) {
  appendU32(out, static_cast<std::uint32_t>(field.size()));
  appendBytes(out, field);
}
template <class Out>
void appendField(Out& out, std::string_view text) {
  appendField(out, util::AsBytes(text));
}

}  // namespace brev::e2ee
