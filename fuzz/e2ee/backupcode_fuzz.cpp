// Typed Backup Codes, Crockford text and fingerprints from outside. A code that parses formats back to a
// code that parses to the same entropy.
#include "e2ee/backupcode.h"
#include "e2ee/encoding.h"
#include "e2ee/errors.h"
#include "fuzz_util.h"

using namespace brev;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto entropy = e2ee::ParseBackupCode(text);
  if (entropy) {
    BREV_FUZZ_CHECK(entropy->size() == e2ee::kBackupEntropySize);
    util::SecretString printed = e2ee::FormatBackupCode(*entropy);
    BREV_FUZZ_CHECK(printed.size() == e2ee::kBackupCodeTextSize);
    auto again = e2ee::ParseBackupCode(printed);
    BREV_FUZZ_CHECK(again && *again == *entropy);
  } else {
    const auto& e = entropy.error();
    BREV_FUZZ_CHECK(e.Is(e2ee::ErrBackupCodePrefix) || e.Is(e2ee::ErrBackupCodeLength) ||
                    e.Is(e2ee::ErrBackupCodeAlphabet) || e.Is(e2ee::ErrBackupCodeTypo) ||
                    e.Is(e2ee::ErrBackupCodeChecksum));
  }

  util::SecretString normal = e2ee::crockfordNormalize(text);
  auto decoded = e2ee::crockfordDecode(normal);
  if (decoded) {
    BREV_FUZZ_CHECK(decoded->size() == normal.size() * 5 / 8);
    std::string back = e2ee::crockfordEncode(*decoded);
    // Encoding what was decoded gives the input back, less trailing symbols that carried only zero bits.
    std::string_view n(normal);
    BREV_FUZZ_CHECK(n.starts_with(back) && n.substr(back.size()).find_first_not_of('0') == std::string_view::npos);
  }
  (void)e2ee::SameFingerprint(text, "ABCD-0000");
  (void)e2ee::CanonicalID(text, "tnt");
  return 0;
}
