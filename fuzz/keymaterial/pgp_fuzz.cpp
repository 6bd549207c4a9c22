// Armored PGP private keys from outside, opened without and with a passphrase. Every refusal is one of the
// fixed messages (or a library error while armoring anew); every key that opens is handed out unprotected,
// so it opens again without a passphrase to the same key.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "keymaterial/armor.h"
#include "keymaterial/keymaterial.h"

#include "../e2ee/fuzz_util.h"

using namespace brev;

namespace {

bool KnownRefusal(const util::Error& e) {
  static constexpr std::array<std::string_view, 7> kMessages{
      "expected one armored PGP private key",        "expected exactly one PGP private primary key",
      "protected PGP key needs its passphrase",      "PGP passphrase does not open every secret part",
      "protected PGP keys require a passphrase",     "PGP primary self-signature missing",
      "PGP key has no usable secret parts",
  };
  return std::find(kMessages.begin(), kMessages.end(), e.Message()) != kMessages.end() ||
         e.Message().starts_with("openpgp: ");
}

void Check(std::string_view text, std::span<const std::uint8_t> pass) {
  auto parsed = keymaterial::ParsePGP(text, pass);
  if (!parsed) {
    BREV_FUZZ_CHECK(KnownRefusal(parsed.error()));
    return;
  }
  BREV_FUZZ_CHECK(parsed->Fingerprint.size() == 40 &&
                  std::all_of(parsed->Fingerprint.begin(), parsed->Fingerprint.end(),
                              [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }));
  BREV_FUZZ_CHECK(!parsed->UserIDs.empty() && std::is_sorted(parsed->UserIDs.begin(), parsed->UserIDs.end()));
  auto again = keymaterial::ParsePGP(std::string_view(parsed->Armored.data(), parsed->Armored.size()));
  BREV_FUZZ_CHECK(again && again->Fingerprint == parsed->Fingerprint && again->UserIDs == parsed->UserIDs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Armored text as it comes; other input is taken as packets and armored first, so that mutations reach
  // the key-ring reading rather than stop at the armor checksum.
  util::SecretBytes armored;
  if (!text.starts_with("-----")) {
    armored = keymaterial::Armor("PRIVATE KEY BLOCK", std::span<const std::uint8_t>(data, size));
    text = util::AsText(armored);
  }
  Check(text, {});
  Check(text, util::AsBytes("pw"));
  return 0;
}
