// Key pairs, key wraps and sealed payloads: every value is sealed under a fresh data key with
// AES-256-GCM, and the data key (or a Tenant private key, or a seed) is wrapped to each recipient's
// X25519 public key with HPKE, the wrap's context bound into the HPKE info.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "e2ee/encoding.h"
#include "e2ee/primitives.h"
#include "util/error.h"
#include "util/secret.h"

namespace brev::e2ee {

inline constexpr std::size_t kWrapSize = 81;
inline constexpr std::uint8_t kWrapFormatVersion = 0x01;
inline constexpr std::size_t kSealOverhead = kGCMNonceSize + kGCMTagSize;  // 28

inline constexpr std::string_view kRecipientPrincipal = "principal";
inline constexpr std::string_view kRecipientTenantKey = "tenant_key";
inline constexpr std::string_view kBackupCodeFormat = "crockford-b32-v1";

// A new X25519 key pair from the cryptographic random source.
util::Result<X25519KeyPair> GenerateKeyPair();
// The X25519 public key of a 32-byte private key.
util::Result<util::Bytes> PublicKeyFor(ByteView privateKey);

// Wraps a secret (32 bytes: a data key, a Tenant private key or a seed) to a recipient public key; info
// is the Bytes of a binding. The result is 81 bytes for a 32-byte secret.
util::Result<util::Bytes> Wrap(ByteView recipientPublicKey, ByteView info, ByteView secret);
// Opens a wrap with the recipient private key and exactly the info it was made with. A wrap that is not
// in the wrap format fails with ErrMalformedWrap before the key is looked at.
util::Result<util::SecretBytes> Unwrap(ByteView privateKey, ByteView info, ByteView wrap);

struct ParsedWrap {
  util::Bytes encapsulatedKey;  // 32 bytes
  util::Bytes ciphertext;       // 48 bytes: the wrapped secret and its tag
};
util::Result<ParsedWrap> ParseWrap(ByteView wrap);
util::Bytes FormatWrap(ByteView encapsulatedKey, ByteView ciphertext);

// A sealed payload: a random 12-byte nonce, the ciphertext and the 16-byte tag, under a 32-byte key.
util::Result<util::Bytes> SealAEAD(ByteView key, ByteView associatedData, ByteView plaintext);
util::Result<util::SecretBytes> OpenAEAD(ByteView key, ByteView associatedData, ByteView sealed);
// SealAEAD with a given nonce (it must be 12 bytes).
util::Result<util::Bytes> sealAEADWithNonce(ByteView key, ByteView nonce, ByteView associatedData,
                                            ByteView plaintext);

// The HPKE info of a data-key wrap: which Secret version and which recipient key.
struct DekWrapBinding {
  std::string TenantID;
  std::string SecretID;
  std::int64_t Version = 0;
  std::string RecipientKind;  // "principal" or "tenant_key"
  std::string RecipientKeyID;
  std::int64_t RecipientKeyVersion = 0;

  util::Bytes Bytes() const;
};

// The HPKE info of the wrap of a Tenant private key to a principal.
struct TenantKeyWrapBinding {
  std::string TenantID;
  std::int64_t TenantKeyVersion = 0;
  std::string RecipientKind;
  std::string RecipientKeyID;
  std::int64_t RecipientKeyVersion = 0;

  util::Bytes Bytes() const;
};

// The associated data of a backup wrap.
struct BackupWrapBinding {
  std::string TenantID;
  std::int64_t TenantKeyVersion = 0;
  std::string BackupCodeFormat;

  util::Bytes Bytes() const;
};

// The associated data of a sealed Secret version: "<tenant>|<secret>|payload|v<version>".
util::Bytes PayloadAAD(std::string_view tenantID, std::string_view secretID, std::int64_t version);

}  // namespace brev::e2ee
