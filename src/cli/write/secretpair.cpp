// A key pair's passphrase and the check that a key opens with it.
#include "cli/core/tables.h"
#include "cli/write/secretinput.h"
#include "keymaterial/keymaterial.h"
#include "keymaterial/sshkey/sshkey.h"
#include "util/utf8.h"

namespace brev::cli {

namespace {

// Both refusals in readPairPassphrase use this text: neither or both options given, and a
// --passphrase value other than "none".
constexpr std::string_view kExactlyOne =
    "key writes require exactly one of --passphrase none or --passphrase-file <private-file>; never pass a literal "
    "passphrase";

}  // namespace

// Three outcomes must stay distinct for the caller: no value for a type that has no passphrase, an
// empty SecretBytes for a key written with "none", and the file's bytes otherwise.
util::Result<std::optional<util::SecretBytes>> readPairPassphrase(std::string_view secretType,
                                                                  std::string_view passphrase,
                                                                  std::string_view passphraseFile) {
  if (secretType != "pgp-key" && secretType != "ssh-key") {
    if (!passphrase.empty() || !passphraseFile.empty()) {
      return util::Fail("passphrase options are only valid for PGP/SSH key writes");
    }
    return std::optional<util::SecretBytes>{};
  }
  // The two emptiness tests are equal when both options are missing or both are given, so one
  // comparison refuses both cases.
  if (passphrase.empty() == passphraseFile.empty()) return util::Fail(std::string(kExactlyOne));
  if (!passphraseFile.empty()) {
    auto bytes = readPassphraseFile(std::string(passphraseFile));
    if (!bytes) return std::unexpected(bytes.error());
    return std::optional<util::SecretBytes>(std::move(*bytes));
  }
  if (passphrase != "none") return util::Fail(std::string(kExactlyOne));
  return std::optional<util::SecretBytes>(util::SecretBytes{});
}

// Mode 0600 or 0400 leaves nothing under the mask 077 and passes; 0640 leaves 040 and is refused.
bool privateRegular(const platform::FileInfo& info) {
  // Group and others may not reach it: on this system those bits carry access.
  return info.regular && !info.symlink && (info.mode & 077) == 0;
}

// Looks at the open descriptor rather than the path, so a file swapped in between the first look
// and the open is noticed.
bool openedUnchanged(int fd, const platform::FileInfo& before) {
  auto now = platform::LookAtOpen(fd);
  return now && now->regular && now->sameFile(before);
}

util::Result<util::SecretBytes> readPassphraseFile(const std::string& path) {
  auto looked = platform::LookAt(path);
  if (!looked || !privateRegular(*looked)) {
    return util::Fail("passphrase input must be a private regular file (0600 or stricter), not a symlink");
  }
  return readLookedPassphraseFile(path, *looked);
}

util::Result<util::SecretBytes> readLookedPassphraseFile(const std::string& path, const platform::FileInfo& looked) {
  auto file = openPassphraseFile(path);
  if (!file) return util::Fail("cannot open passphrase file");
  if (!openedUnchanged(file->fd, looked)) return util::Fail("passphrase file changed while opening");
  // One byte of room beyond the limit tells a full file from one that is too long: reading
  // kMaxValueBytes + 1 bytes means refusal, not silent truncation.
  util::SecretBytes buf(kMaxValueBytes + 1);
  auto got = platform::ReadFull(file->fd, buf);
  if (!got || *got == 0 || *got > kMaxValueBytes || !util::ValidUTF8(util::AsText({buf.data(), *got}))) {
    return util::Fail("passphrase file must contain 1–65536 UTF-8 bytes; use --passphrase none for an empty passphrase");
  }
  // Cuts the unused tail, so the passphrase is exactly the bytes read; a trailing newline in the
  // file stays part of it.
  buf.resize(*got);
  return buf;
}

// Parsing is the whole check, and only a PGP key yields an expiry. Every type other than "pgp-key"
// is parsed as SSH, so callers pass only the two key types.
util::Result<std::optional<util::Time>> validatePairKey(std::string_view secretType, std::span<const std::uint8_t> key,
                                                        std::span<const std::uint8_t> phrase) {
  if (secretType == "pgp-key") {
    auto pgp = keymaterial::ParsePGP(util::AsText(key), phrase);
    if (!pgp) return util::Fail("key and passphrase do not form a usable PGP key; nothing was written");
    return pgp->ExpiresAt;
  }
  auto ssh = sshkey::Parse(util::AsText(key), phrase);
  if (!ssh) return util::Fail("key and passphrase do not form a usable SSH key; nothing was written");
  return std::optional<util::Time>{};
}

}  // namespace brev::cli
