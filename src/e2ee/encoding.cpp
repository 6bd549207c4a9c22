/*
 * Builds the byte strings that get hashed and signed, and the base32 text that people read and
 * type. Text from a person goes through crockfordNormalize before crockfordDecode, which accepts
 * only the exact upper-case alphabet. Fingerprints are made with the same encoder and compared
 * after normalising both sides. Paths that may carry secrets use wiping buffers and clear their
 * scratch variables.
 */
#include "e2ee/encoding.h"

#include <cctype>

#include "e2ee/casemap.h"
#include "e2ee/errors.h"
#include "e2ee/primitives.h"
#include "util/encoding.h"
#include "util/format.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace brev::e2ee {

std::string decimal(std::int64_t n) { return std::to_string(n); }
std::string decimal(std::uint64_t n) { return std::to_string(n); }

namespace {

// Label "ab" with the single field 7 gives 00000002 6162 00000001 37 in hex, 11 bytes, which is
// the size reserved. The lengths keep the fields "ab", "c" apart from "a", "bc".
template <class Fields>
util::Bytes bindAll(std::string_view label, const Fields& fields) {
  std::size_t size = 4 + label.size();
  for (const BindField& f : fields) size += 4 + f.bytes().size();
  util::Bytes out;
  out.reserve(size);
  appendField(out, label);
  for (const BindField& f : fields) appendField(out, f.bytes());
  return out;
}

}  // namespace

util::Bytes bind(std::string_view label, std::initializer_list<BindField> fields) { return bindAll(label, fields); }
util::Bytes bindFields(std::string_view label, std::span<const BindField> fields) { return bindAll(label, fields); }

std::string idBase32(ByteView data) {
  std::string s = util::Base32Encode(data, /*pad=*/false);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

namespace {

template <class String>
String crockfordEncodeAs(ByteView data) {
  String out;
  // Rounds up to whole symbols: 16 bytes are 128 bits, and (128 + 4) / 5 gives 26.
  out.reserve((data.size() * 8 + 4) / 5);
  util::AppendBase32Symbols(out, data, kCrockfordAlphabet);
  return out;
}

}  // namespace

std::string crockfordEncode(ByteView data) { return crockfordEncodeAs<std::string>(data); }
util::SecretString crockfordEncodeSecret(ByteView data) { return crockfordEncodeAs<util::SecretString>(data); }

util::Result<util::SecretBytes> crockfordDecode(std::string_view text) {
  util::SecretBytes out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    std::size_t v = kCrockfordAlphabet.find(c);
    if (v == std::string_view::npos) {
      util::Wipe(&buffer, sizeof buffer);
      return util::Fail(ErrCrockfordAlphabet);
    }
    // Fewer than 8 bits are pending before each symbol, so at most 12 matter afterwards. Older
    // bits stay above them and are cut off by the cast to one byte.
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
  }
  // Looks at the 0 to 7 bits that did not fill a byte. "ZW" is 11111 11100 and decodes to FF with
  // 00 left over; "ZX" leaves 01 and is refused, so one byte string has no second spelling.
  const bool leftover = (buffer & ((1u << bits) - 1)) != 0;
  util::Wipe(&buffer, sizeof buffer);
  if (leftover) return util::Fail(ErrCrockfordNonCanonical);
  return out;
}

util::SecretString crockfordNormalize(std::string_view text) {
  util::SecretString out;
  out.reserve(text.size() + 8);
  std::string piece;
  piece.reserve(8);
  std::array<char32_t, 3> upper{};
  // Trimming and then dropping every white space character inside leaves the same text as dropping
  // them all at once.
  while (!text.empty()) {
    auto [r, width] = util::DecodeRune(text);
    text.remove_prefix(width);
    // One character can upper-case to as many as three, hence the inner loop; an undecodable byte
    // skips the mapping and stays U+FFFD.
    const std::size_t n = r == util::kRuneError ? (upper = {r, 0, 0}, 1) : fullUpper(r, upper);
    for (std::size_t i = 0; i < n; ++i) {
      char32_t c = upper[i];
      if (util::IsSpace(c) || c == '-' || c == 0xFEFF) continue;
      // Runs after upper-casing, so lower-case letters are caught too: "o-il" becomes "011".
      if (c == 'I' || c == 'L') c = '1';
      if (c == 'O') c = '0';
      piece.clear();
      util::AppendRune(piece, c);
      out.append(piece);
    }
  }
  util::Wipe(piece);
  util::Wipe(upper.data(), sizeof upper);
  return out;
}

std::string group(std::string_view text, std::size_t n) {
  std::string out;
  // A run length of zero would divide by zero below and leave the loop standing still.
  if (n == 0) return std::string(text);
  out.reserve(text.size() + text.size() / n);
  for (std::size_t i = 0; i < text.size(); i += n) {
    if (i > 0) out.push_back('-');
    out.append(text.substr(i, n));
  }
  return out;
}

util::Result<std::string> Fingerprint(ByteView publicKey) {
  if (publicKey.size() != 32) {
    return util::Fail(util::Sprintf("e2ee: public key is %d bytes, want %d", publicKey.size(), 32));
  }
  util::Bytes digest = SHA256(publicKey);
  return group(crockfordEncode(ByteView(digest).first(16)), 4);
}

bool SameFingerprint(std::string_view a, std::string_view b) {
  util::SecretString na = crockfordNormalize(a);
  util::SecretString nb = crockfordNormalize(b);
  // Two inputs that normalise to nothing, such as "" and "-", do not count as a match.
  return !na.empty() && na == nb;
}

}  // namespace brev::e2ee
