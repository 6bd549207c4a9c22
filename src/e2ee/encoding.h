// What every format of the package shares: the length-prefixed framing of transcripts (`bind`),
// canonical ids, Crockford base32 for the strings people read and type, and key fingerprints.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "e2ee/bytes.h"
#include "util/canonicalid.h"
#include "util/error.h"
#include "util/secret.h"

namespace brev::e2ee {

// Overwrites key material with zeros once the step that needs it is over.
inline void wipeBytes(std::span<std::uint8_t> b) {
  if (!b.empty()) util::Wipe(b);
}

// The decimal text of a number as transcripts carry it: no sign for non-negative values, no leading zeros.
std::string decimal(std::int64_t n);
std::string decimal(std::uint64_t n);

// One element of a `bind` transcript: text as its UTF-8 bytes, byte strings raw, integers as decimal
// text, and a default-constructed field as an absent (empty) element. A field only views text and bytes;
// they must outlive the call to `bind`.
class BindField {
 public:
  BindField() = default;
  BindField(std::string_view text) : view_(util::AsBytes(text)) {}  // NOLINT: implicit on purpose
  BindField(const std::string& text) : view_(util::AsBytes(text)) {}  // NOLINT
  BindField(const char* text) : view_(util::AsBytes(text)) {}  // NOLINT
  BindField(ByteView bytes) : view_(bytes) {}  // NOLINT
  BindField(const util::Bytes& bytes) : view_(bytes) {}  // NOLINT
  BindField(const util::SecretBytes& bytes) : view_(bytes) {}  // NOLINT
  template <std::size_t N>
  BindField(const std::array<std::uint8_t, N>& bytes) : view_(bytes) {}  // NOLINT
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  BindField(T n)  // NOLINT
      : number_(std::signed_integral<T> ? decimal(static_cast<std::int64_t>(n))
                                        : decimal(static_cast<std::uint64_t>(n))),
        isNumber_(true) {}

  ByteView bytes() const { return isNumber_ ? util::AsBytes(number_) : view_; }

 private:
  std::string number_;
  ByteView view_;
  bool isNumber_ = false;
};

// The framing of every transcript, MAC'd message and multi-value HPKE info: for the label and then each
// field in order, its length as 4 big-endian bytes followed by its bytes. Nothing else is written.
// Always call it with a braced list of fields; `bindFields` takes a list built at run time (a plain
// `bind` call with a vector would find std::bind through argument-dependent lookup).
util::Bytes bind(std::string_view label, std::initializer_list<BindField> fields);
util::Bytes bindFields(std::string_view label, std::span<const BindField> fields);

// Whether id is kind, "_", then exactly 32 characters of lowercase unpadded RFC 4648 base32 (a-z, 2-7).
using util::CanonicalID;

// The kinds an id derived from its creator's material may have.
inline constexpr std::array<std::string_view, 5> derivedKinds{"tgt", "grant", "idn", "am", "sec"};

// Lowercase unpadded RFC 4648 base32: 20 bytes give the 32 characters of a canonical id.
std::string idBase32(ByteView data);

// The Crockford alphabet: digits and upper-case letters without I, L, O and U.
inline constexpr std::string_view kCrockfordAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Most significant bit first, five bits per symbol, the last group filled with zero bits; no padding.
std::string crockfordEncode(ByteView data);
// The same into a wiping buffer, for secrets.
util::SecretString crockfordEncodeSecret(ByteView data);
// Decodes normalised (upper-case) text; left-over bits must be zero.
util::Result<util::SecretBytes> crockfordDecode(std::string_view text);
// The form of typed text that the decoder reads: trimmed, upper-cased, white space, "-" and U+FEFF
// dropped, I and L read as 1 and O as 0; bytes that are not UTF-8 become U+FFFD.
util::SecretString crockfordNormalize(std::string_view text);
// The text with "-" between consecutive runs of n bytes.
std::string group(std::string_view text, std::size_t n);

// A public key's fingerprint: the first 16 bytes of its SHA-256 in grouped Crockford base32
// (XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XX). The key must be 32 bytes.
util::Result<std::string> Fingerprint(ByteView publicKey);
// Whether a typed fingerprint names the same key as another, read leniently.
bool SameFingerprint(std::string_view a, std::string_view b);

}  // namespace brev::e2ee
