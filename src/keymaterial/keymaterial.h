// Key material of "ssh-key" and "pgp-key" fields: new key pairs for --generate, and opening stored PGP
// private keys (SSH keys are opened by keymaterial/sshkey).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/secret.h"
#include "util/timeutil.h"

namespace brev::keymaterial {

// A new key pair.
struct Generated {
  util::SecretBytes Private;  // a PEM "OPENSSH PRIVATE KEY" block, or an armored "PGP PRIVATE KEY BLOCK"
  std::string Public;         // an authorized_keys line, or an armored "PGP PUBLIC KEY BLOCK"
  std::string Fingerprint;    // "SHA256:" and unpadded standard base64 (SSH), or upper-case hex (PGP)
};

// An opened PGP private key.
struct PGP {
  util::SecretString Armored;              // the key as armored text, without passphrase protection
  std::string Fingerprint;                 // the primary key's fingerprint, upper-case hex
  std::vector<std::string> UserIDs;        // every user id, sorted in byte order
  std::optional<util::Time> ExpiresAt;     // the earliest expiry of the primary and usable subkeys, UTC
};

// The user id of generated PGP keys.
inline constexpr std::string_view kGeneratedUserID = "brevane generated key";

// A new Ed25519 SSH key with an empty comment, protected (bcrypt KDF, 16 rounds, aes256-ctr) when the
// passphrase is not empty.
util::Result<Generated> GenerateSSH(std::span<const std::uint8_t> passphrase);

// The OpenPGP library (librnp), loaded by the first PGP operation; tests point it elsewhere to see a
// machine without it (every PGP operation then fails saying so). Read once.
extern const char* librnpName;

// A new version 4 OpenPGP key: an EdDSA (Ed25519) primary key with the user id "brevane generated key" and
// an ECDH Curve25519 encryption subkey, all made at `created`; every secret part protected (AES-128, iterated
// and salted SHA-256 S2K with 16777216 bytes hashed) when the passphrase is not empty.
util::Result<Generated> GeneratePGP(std::span<const std::uint8_t> passphrase, const util::Time& created);

// Opens an armored PGP private key with its passphrase (an empty one counts as none). The errors are
// plain errors with fixed messages.
util::Result<PGP> ParsePGP(std::string_view armored, std::span<const std::uint8_t> passphrase = {});

}  // namespace brev::keymaterial
