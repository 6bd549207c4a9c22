// The cryptographic primitives every format of the package is built from, over OpenSSL 3: X25519,
// Ed25519 from a seed, AES-256-GCM, HKDF-SHA256, HMAC-SHA256, SHA-256 and SHA-512. Private keys, seeds,
// derived keys and opened plaintexts come back in wiping buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "e2ee/encoding.h"
#include "util/error.h"
#include "util/secret.h"

namespace brev::e2ee {

inline constexpr std::size_t kX25519KeySize = 32;
inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519PrivateKeySize = 64;
inline constexpr std::size_t kEd25519SignatureSize = 64;
inline constexpr std::size_t kAESKeySize = 32;
inline constexpr std::size_t kGCMNonceSize = 12;
inline constexpr std::size_t kGCMTagSize = 16;
inline constexpr std::size_t kSHA256Size = 32;
inline constexpr std::size_t kSHA512Size = 64;

// ---- X25519 (RFC 7748)

struct X25519KeyPair {
  util::SecretBytes privateKey;  // 32 raw bytes
  util::Bytes publicKey;         // 32 bytes
};

// A new key pair from the cryptographic random source.
util::Result<X25519KeyPair> X25519Generate();
// The public key of a 32-byte private key.
util::Result<util::Bytes> X25519PublicKey(ByteView privateKey);
// The shared secret of a private and a public key, both 32 bytes. An all-zero result (a low-order public
// key) is refused.
util::Result<util::SecretBytes> X25519(ByteView privateKey, ByteView publicKey);

// ---- Ed25519 (RFC 8032), pure: no context, no pre-hash

// The 32-byte public key of a 32-byte seed.
util::Result<util::Bytes> Ed25519PublicKey(ByteView seed);
// The 64-byte private key (seed followed by public key) of a seed.
util::Result<util::SecretBytes> Ed25519PrivateKey(ByteView seed);
// The 64-byte signature of message by the key of seed. A 64-byte private key (seed || public key) is
// accepted as well; only its seed is used.
util::Result<util::Bytes> Ed25519Sign(ByteView seed, ByteView message);
// Whether signature is a valid signature of message under the 32-byte public key.
bool Ed25519Verify(ByteView publicKey, ByteView message, ByteView signature);

// ---- AES-256-GCM with a 12-byte nonce and a 16-byte tag

// The ciphertext followed by the tag.
util::Result<util::Bytes> AESGCMSeal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
// The plaintext of ciphertext-with-tag; fails when it does not authenticate.
util::Result<util::SecretBytes> AESGCMOpen(ByteView key, ByteView nonce, ByteView aad, ByteView sealed);

// ---- HMAC-SHA256, HKDF-SHA256 (RFC 5869), SHA-2

util::Bytes HMACSHA256(ByteView key, ByteView message);
// The MAC as key material (for derivations that feed keys).
util::SecretBytes HMACSHA256Secret(ByteView key, ByteView message);
// HKDF-Extract: the pseudorandom key; an empty salt stands for 32 zero bytes.
util::SecretBytes HKDFExtract(ByteView salt, ByteView ikm);
// HKDF-Expand to length bytes (at most 255 * 32).
util::Result<util::SecretBytes> HKDFExpand(ByteView prk, ByteView info, std::size_t length);
// Extract then expand.
util::Result<util::SecretBytes> HKDF(ByteView ikm, ByteView salt, ByteView info, std::size_t length);

util::Bytes SHA256(ByteView data);
util::Bytes SHA512(ByteView data);

// ---- random

// n bytes from the cryptographic random source.
inline util::SecretBytes RandomBytes(std::size_t n) { return util::RandomBytes(n); }

bool AllZero(ByteView b);

}  // namespace brev::e2ee
