// HPKE base mode (RFC 9180) for one suite: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256 and AES-256-GCM.
// Composed from the primitives; info and associated data of any length are accepted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "e2ee/encoding.h"
#include "e2ee/primitives.h"
#include "util/error.h"
#include "util/secret.h"

namespace brev::e2ee {

inline constexpr std::uint16_t kHPKEKEMID = 0x0020;
inline constexpr std::uint16_t kHPKEKDFID = 0x0001;
inline constexpr std::uint16_t kHPKEAEADID = 0x0002;
inline constexpr std::size_t kHPKEEncSize = 32;

// The encryption context of one side after setup: each Seal or Open uses the next sequence number.
struct HPKEContext {
  util::SecretBytes key;             // 32 bytes
  util::SecretBytes baseNonce;       // 12 bytes
  util::SecretBytes exporterSecret;  // 32 bytes
  std::uint64_t seq = 0;

  util::Result<util::Bytes> Seal(ByteView aad, ByteView plaintext);
  util::Result<util::SecretBytes> Open(ByteView aad, ByteView ciphertext);
  util::Result<util::SecretBytes> Export(ByteView exporterContext, std::size_t length) const;
};

struct HPKESender {
  util::Bytes enc;  // the encapsulated key: the ephemeral public key
  HPKEContext context;
};

// DeriveKeyPair of the KEM: a key pair from input keying material.
util::Result<X25519KeyPair> HPKEDeriveKeyPair(ByteView ikm);
// SetupBaseS with a fresh ephemeral key.
util::Result<HPKESender> HPKESetupBaseS(ByteView recipientPublicKey, ByteView info);
// SetupBaseS with a given ephemeral private key (for fixed test vectors only).
util::Result<HPKESender> HPKESetupBaseSWithEphemeral(ByteView recipientPublicKey, ByteView info,
                                                     ByteView ephemeralPrivateKey);
// SetupBaseR: the recipient's context from the encapsulated key.
util::Result<HPKEContext> HPKESetupBaseR(ByteView enc, ByteView recipientPrivateKey, ByteView info);

}  // namespace brev::e2ee
