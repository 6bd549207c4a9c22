// Opening SSH private keys: PEM (PKCS #1, PKCS #8, SEC 1, DSA, legacy "Proc-Type: 4,ENCRYPTED") and OpenSSH
// keys, with or without their passphrase, re-encoded as unprotected OpenSSH keys, and their fingerprints.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/secret.h"

namespace brev::sshkey {

// Why an SSH private key was not read. Its value is a short text, which is also the error's message.
struct Problem {
  std::string_view value;

  static const Problem Invalid;          // "invalid": not one PEM private key, unreadable, or not re-encodable
  static const Problem Protected;        // "protected": the key is protected and the passphrase is empty
  static const Problem WrongPassphrase;  // "wrongPassphrase": the passphrase given does not open the key

  friend bool operator==(const Problem& a, const Problem& b) { return a.value == b.value; }
};
inline constexpr Problem Problem::Invalid{"invalid"};
inline constexpr Problem Problem::Protected{"protected"};
inline constexpr Problem Problem::WrongPassphrase{"wrongPassphrase"};

// The Problem an error of this package carries, or nullptr.
const Problem* ProblemOf(const util::Error& e);

// An opened SSH private key.
struct Key {
  std::string Fingerprint;  // "SHA256:" and unpadded standard base64 of the public key's SHA-256
  util::SecretString Opened;  // the key as an unprotected "OPENSSH PRIVATE KEY" PEM block, empty comment
};

// Opens the key (the passphrase is ignored for an unprotected key) and re-encodes it. RSA, ECDSA on
// P-256, P-384 and P-521, and Ed25519 keys; anything else is Problem::Invalid. Errors carry a Problem.
util::Result<Key> Parse(std::string_view pemText, std::span<const std::uint8_t> passphrase);

// The fingerprint of the key's public half, for every key type SSH signs with (DSA included).
util::Result<std::string> Fingerprint(std::string_view pemText, std::span<const std::uint8_t> passphrase);

}  // namespace brev::sshkey
