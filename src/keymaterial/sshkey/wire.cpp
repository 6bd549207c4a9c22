/*
 * Writes and reads SSH wire values. The writer appends to out; the reader cuts each value off the
 * front of in and returns spans into the caller's buffer, which must outlive them. A failed String
 * may already have consumed its length, so reading can't resume after nullopt.
 */
#include "keymaterial/sshkey/wire.h"

namespace brev::sshkey {

void WireWriter::U32(std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void WireWriter::Raw(std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

void WireWriter::String(std::span<const std::uint8_t> b) {
  U32(static_cast<std::uint32_t>(b.size()));
  Raw(b);
}

void WireWriter::Mpint(std::span<const std::uint8_t> magnitude) {
  std::size_t i = 0;
  while (i < magnitude.size() && magnitude[i] == 0) ++i;
  auto m = magnitude.subspan(i);
  // A set top bit would read back as negative, so magnitude 80 goes out as 00 00 00 02 00 80. Zero
  // leaves m empty and is written as a bare length of 0.
  if (!m.empty() && (m[0] & 0x80) != 0) {
    U32(static_cast<std::uint32_t>(m.size() + 1));
    out.push_back(0);
    Raw(m);
  } else {
    String(m);
  }
}

std::optional<std::uint32_t> WireReader::U32() {
  if (in.size() < 4) return std::nullopt;
  std::uint32_t v = (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) |
                    std::uint32_t{in[3]};
  in = in.subspan(4);
  return v;
}

std::optional<std::span<const std::uint8_t>> WireReader::Raw(std::size_t n) {
  if (in.size() < n) return std::nullopt;
  auto b = in.first(n);
  in = in.subspan(n);
  return b;
}

std::optional<std::span<const std::uint8_t>> WireReader::String() {
  auto n = U32();
  if (!n) return std::nullopt;
  return Raw(*n);
}

std::optional<std::span<const std::uint8_t>> WireReader::Mpint() {
  auto b = String();
  if (!b) return std::nullopt;
  auto m = *b;
  if (!m.empty() && (m[0] & 0x80) != 0) return std::nullopt;
  // Surplus zeros are accepted too, so 00 00 05 yields 05.
  std::size_t i = 0;
  while (i < m.size() && m[i] == 0) ++i;
  return m.subspan(i);
}

}  // namespace brev::sshkey
