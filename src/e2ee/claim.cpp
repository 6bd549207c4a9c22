/*
 * Makes two kinds of seal from the Tenant private key, and makes and checks the claim key binding
 * from a shared claim secret. Each value is an HMAC-SHA256 over a labelled, framed message. A
 * seal's key is first derived from the Tenant key by HKDF, while the claim secret serves as the
 * HMAC key directly.
 */
#include "e2ee/claim.h"

#include "e2ee/bytes.h"
#include "e2ee/certificate.h"
#include "e2ee/errors.h"
#include "e2ee/primitives.h"

namespace brev::e2ee {
namespace {

// Each seal kind has its own label for key derivation and another for its message, so a MAC made
// for one kind does not verify as the other.
constexpr std::string_view kPinKeyLabel = "brevane:e2ee:agent-key-pin-key:v1";
constexpr std::string_view kPinLabel = "brevane:e2ee:agent-key-pin:v1";
constexpr std::string_view kScopeKeyLabel = "brevane:e2ee:grant-scope-seal-key:v2";
constexpr std::string_view kScopeLabel = "brevane:e2ee:grant-scope-seal:v2";
constexpr std::string_view kClaimBindingLabel = "brevane:e2ee:claim-key-binding:v1";

}  // namespace

util::Bytes ClaimBindingFields::transcript() const {
  return bind(kClaimBindingLabel, {TenantID, HumanID, TicketID, TenantKeyVersion, HumanPublicKey, TenantPublicKey});
}

util::Result<util::SecretBytes> tenantMACKey(ByteView tenantPrivateKey, std::string_view keyLabel) {
  if (tenantPrivateKey.size() != 32) return util::Fail(ErrInvalidClaimMaterial);
  return HKDF(tenantPrivateKey, {}, util::AsBytes(keyLabel), 32);
}

// Lays out 1 kind byte, 4 version bytes and the 32-byte MAC, 37 in all. The kind byte is left at 0
// for the caller to set. The MAC covers message alone, so the version is bound because both
// callers also put it in their message.
util::Result<util::Bytes> sealed(ByteView tenantPrivateKey, std::string_view keyLabel,
                                 std::uint32_t tenantKeyVersion, ByteView message) {
  auto key = tenantMACKey(tenantPrivateKey, keyLabel);
  if (!key) return util::Fail(key.error());
  util::Bytes mac = HMACSHA256(*key, message);
  // The derived key is wiped as soon as the MAC exists; the caller's Tenant key is untouched.
  wipeBytes(*key);
  util::Bytes out{0};
  appendU32(out, tenantKeyVersion);
  appendBytes(out, mac);
  return out;
}

util::Result<util::Bytes> SealAgentKeyPin(ByteView tenantPrivateKey, std::string_view tenantID,
                                          std::uint32_t tenantKeyVersion, std::string_view agentID,
                                          ByteView agentPublicKey) {
  if (!nonzeroKey(agentPublicKey)) return util::Fail(ErrInvalidClaimMaterial);
  util::Bytes message = bind(kPinLabel, {tenantID, tenantKeyVersion, agentID, agentPublicKey});
  auto seal = sealed(tenantPrivateKey, kPinKeyLabel, tenantKeyVersion, message);
  if (seal) (*seal)[0] = kSealAgentKeyPin;
  return seal;
}

util::Result<util::Bytes> SealWriteScope(ByteView tenantPrivateKey, std::string_view tenantID,
                                         std::uint32_t tenantKeyVersion, std::string_view agentID,
                                         std::string_view targetID, std::string_view identityID) {
  // The access word is fixed, so the seal vouches for "write" and for no other access.
  util::Bytes message = bind(kScopeLabel, {tenantID, tenantKeyVersion, agentID, targetID, identityID, "write"});
  auto seal = sealed(tenantPrivateKey, kScopeKeyLabel, tenantKeyVersion, message);
  if (seal) (*seal)[0] = kSealWriteScope;
  return seal;
}

util::Result<util::Bytes> ClaimKeyBinding(ByteView claimSecret, const ClaimBindingFields& fields) {
  if (claimSecret.size() != 32 || !nonzeroKey(fields.HumanPublicKey) || !nonzeroKey(fields.TenantPublicKey)) {
    return util::Fail(ErrInvalidClaimMaterial);
  }
  return HMACSHA256(claimSecret, fields.transcript());
}

// Recomputes the binding, so bad key sizes or all-zero public keys in the fields also end as
// false. The lengths are compared before the constant-time comparison of the contents.
bool VerifyClaimKeyBinding(ByteView claimSecret, ByteView binding, const ClaimBindingFields& fields) {
  auto want = ClaimKeyBinding(claimSecret, fields);
  if (!want || binding.size() != want->size()) return false;
  return util::ConstantTimeEqual(*want, binding);
}

}  // namespace brev::e2ee
