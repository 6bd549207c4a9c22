/*
 * Turns 16 bytes of entropy into a code a person can write down, and a typed code back into those
 * bytes. Both directions compute the same checksum from the raw entropy, so a change to its label
 * or length makes codes already written out unreadable. The recovery key is derived from the
 * entropy and a salt, not from the text, so spelling differences that parsing forgives do not
 * change it.
 */
#include "e2ee/backupcode.h"

#include <cstdio>
#include <cstdlib>

#include "e2ee/errors.h"
#include "e2ee/primitives.h"

namespace brev::e2ee {
namespace {

constexpr std::string_view kPrefix = "BV1";
constexpr std::string_view kChecksumLabel = "brevane:e2ee:backup-checksum:v1";
constexpr std::string_view kRecoveryInfo = "brevane:e2ee:backup-recovery:v1";
// 16 bytes are 128 bits and 26 symbols of 5 bits carry 130, so the last symbol has two spare bits.
constexpr std::size_t kDataSymbols = 26;
constexpr std::size_t kChecksumSymbols = 2;

}  // namespace

std::string backupChecksum(ByteView entropy) {
  util::SecretBytes message(kChecksumLabel.begin(), kChecksumLabel.end());
  message.insert(message.end(), entropy.begin(), entropy.end());
  util::Bytes digest = SHA256(message);
  // The first two symbols are the digest's top ten bits: two bytes are enough to encode them.
  std::string checksum = crockfordEncode(ByteView(digest).first(2)).substr(0, kChecksumSymbols);
  util::Wipe(digest);
  return checksum;
}

util::SecretString FormatBackupCode(ByteView entropy) {
  util::SecretString symbols = crockfordEncodeSecret(entropy);
  symbols.append(backupChecksum(entropy));
  util::SecretString text;
  text.reserve(kBackupCodeTextSize + symbols.size());
  text.append(kPrefix);
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    // True at i = 0 too, so a hyphen follows the prefix: 3 prefix characters, 28 symbols and 7
    // hyphens make 38.
    if (i % 4 == 0) text.push_back('-');
    text.push_back(symbols[i]);
  }
  return text;
}

util::Result<BackupCode> NewBackupCode() {
  BackupCode code;
  code.Entropy = RandomBytes(kBackupEntropySize);
  code.Text = FormatBackupCode(code.Entropy);
  return code;
}

util::Result<util::SecretBytes> ParseBackupCode(std::string_view text) {
  util::SecretString normal = crockfordNormalize(text);
  std::string_view n(normal);
  if (n.size() < kPrefix.size() || n.substr(0, kPrefix.size()) != kPrefix) return util::Fail(ErrBackupCodePrefix);
  // Fixes n at 3 + 26 + 2 = 31 characters, which the substr calls below rely on to split data from
  // checksum.
  if (n.size() != kPrefix.size() + kDataSymbols + kChecksumSymbols) return util::Fail(ErrBackupCodeLength);
  auto entropy = crockfordDecode(n.substr(kPrefix.size(), kDataSymbols));
  if (!entropy) {
    const util::Sentinel& kind =
        entropy.error().Is(ErrCrockfordNonCanonical) ? ErrBackupCodeTypo : ErrBackupCodeAlphabet;
    std::string message(kind.text);
    message += ": ";
    message += entropy.error().Message();
    return util::Fail(util::Error::WrapAs(kind, std::move(message), entropy.error()));
  }
  std::string want = backupChecksum(*entropy);
  const bool same = util::ConstantTimeEqual(util::AsBytes(want), util::AsBytes(n.substr(kPrefix.size() + kDataSymbols)));
  util::Wipe(want);
  if (!same) return util::Fail(ErrBackupCodeChecksum);
  return entropy;
}

util::SecretBytes RecoveryKey(ByteView entropy, ByteView salt) {
  auto key = HKDF(entropy, salt, util::AsBytes(kRecoveryInfo), 32);
  if (!key) {
    // Cannot happen for a 32-byte output; going on without the key is not possible.
    std::fprintf(stderr, "e2ee: hkdf: %s\n", key.error().Message().c_str());
    std::abort();
  }
  return std::move(*key);
}

}  // namespace brev::e2ee
