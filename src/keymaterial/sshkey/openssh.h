// The OpenSSH private key container ("openssh-key-v1"): reading it, with or without its passphrase
// protection, and writing one.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "keymaterial/sshkey/keys.h"
#include "util/error.h"
#include "util/secret.h"

namespace brev::sshkey {

enum class ReadFailure {
  Invalid,          // not a container we can read
  NeedsPassphrase,  // protected, and no passphrase was given
  WrongPassphrase,  // protected, and the passphrase given does not open it
  KdfUnavailable,   // protected, and the key derivation's library is missing (BcryptAvailable says why)
};
using ReadResult = std::expected<Pkey, ReadFailure>;

// Reads the body of an "OPENSSH PRIVATE KEY" block. Without a passphrase a protected container gives
// NeedsPassphrase; with one, every failure past the outer layout gives WrongPassphrase.
ReadResult ReadOpenSSH(std::span<const std::uint8_t> data, std::span<const std::uint8_t> passphrase);

// The library of the bcrypt KDF (Botan), loaded the first time a protected container is read or written;
// tests point it elsewhere to see a machine without it. Read once.
extern const char* libbotanName;

// Whether the bcrypt KDF can run; the error names the missing library.
util::Status BcryptAvailable();

// The bcrypt KDF rounds of keys this program protects.
inline constexpr std::uint32_t kBcryptRounds = 16;

// The key in an OpenSSH container as a PEM "OPENSSH PRIVATE KEY" block. With a non-empty passphrase the
// private section is encrypted with aes256-ctr under a key and IV derived by bcrypt-pbkdf (`rounds` rounds,
// 16-byte random salt); without one it is stored in the clear. RSA, ECDSA and Ed25519 keys only.
util::Result<util::SecretBytes> MarshalOpenSSH(EVP_PKEY* key, std::string_view comment,
                                               std::span<const std::uint8_t> passphrase,
                                               std::uint32_t rounds = kBcryptRounds);

}  // namespace brev::sshkey
