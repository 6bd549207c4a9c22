// Key wraps from outside: framing, then an open with a fixed key. A wrap that opens must be one the
// fixed sender made, which random input never is.
#include "e2ee/errors.h"
#include "e2ee/wrap.h"
#include "fuzz_util.h"

using namespace brev;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  static const util::SecretBytes key = fuzz::FixedKey(1);
  static const util::Bytes info = e2ee::DekWrapBinding{"tnt_a", "sec_b", 1, "principal", "agt_c", 1}.Bytes();

  auto parsed = e2ee::ParseWrap(in);
  if (parsed) {
    BREV_FUZZ_CHECK(size == e2ee::kWrapSize && in[0] == 1);
    BREV_FUZZ_CHECK(e2ee::FormatWrap(parsed->encapsulatedKey, parsed->ciphertext) == util::Bytes(in.begin(), in.end()));
  } else {
    BREV_FUZZ_CHECK(parsed.error().Is(e2ee::ErrMalformedWrap));
  }
  auto opened = e2ee::Unwrap(key, info, in);
  if (!parsed) {
    BREV_FUZZ_CHECK(!opened && opened.error().Is(e2ee::ErrMalformedWrap));
  } else if (!opened) {
    BREV_FUZZ_CHECK(!opened.error().Is(e2ee::ErrMalformedWrap));
  }
  // Any key length goes through the same checks without reading past the key.
  if (size > 0) {
    auto other = e2ee::Unwrap(in.first(size / 2), info, in);
    BREV_FUZZ_CHECK(parsed || !other);
  }
  return 0;
}
