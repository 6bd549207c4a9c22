// The Backup Code: 16 random bytes that a person keeps in the Recovery Kit, written as
// "BV1-" and 28 Crockford symbols in groups of four (26 data symbols and a 2-symbol checksum).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "e2ee/encoding.h"
#include "util/error.h"
#include "util/secret.h"

namespace brev::e2ee {

inline constexpr std::size_t kBackupEntropySize = 16;
inline constexpr std::size_t kBackupSaltSize = 16;
inline constexpr std::size_t kBackupCodeTextSize = 38;

struct BackupCode {
  util::SecretString Text;     // BV1-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX
  util::SecretBytes Entropy;   // 16 bytes: the secret itself
};

// Draws new entropy and writes it out. The caller wipes both when done (the buffers wipe on release).
util::Result<BackupCode> NewBackupCode();
// The written form of 16 bytes of entropy.
util::SecretString FormatBackupCode(ByteView entropy);
// Reads a Backup Code as a person typed it: case, white space, hyphens, O for 0 and I or L for 1 are
// forgiven; a wrong prefix, length, symbol, last data symbol or checksum is refused with its own error.
util::Result<util::SecretBytes> ParseBackupCode(std::string_view text);
// The 32-byte key that seals a backup wrap, from the entropy and the wrap's salt.
util::SecretBytes RecoveryKey(ByteView entropy, ByteView salt);

// The two checksum symbols of the entropy.
std::string backupChecksum(ByteView entropy);

}  // namespace brev::e2ee
