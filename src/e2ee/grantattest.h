// Grant attestations: the Tenant's signed statement that one Agent may read or write one Target (and
// optionally only one login) until a time, under one Tenant key version; and the delegated signing seeds
// of write Grants, derived from the Tenant private key and wrapped to the attested Agent.
//
// Every refusal is ErrInvalidGrantAttestation, except the key-wrap errors that WrapAgentSigningSeed
// passes through; no refusal says which check failed.
#pragma once

#include <cstdint>
#include <string>

#include "e2ee/certificate.h"
#include "util/error.h"
#include "util/secret.h"

namespace brev::e2ee {

inline constexpr std::size_t kMaxGrantAttestationSize = 1024;

struct GrantAttestation {
  std::string TenantID;
  std::uint32_t TenantKeyVersion = 0;
  util::Bytes TenantPublicKey;  // X25519, 32 bytes
  std::string GrantID;
  std::string AgentID;
  std::uint32_t AgentKeyVersion = 0;  // always 1
  util::Bytes AgentPublicKey;         // X25519, 32 bytes
  std::string TargetID;
  std::string IdentityID;  // empty: every login of the Target
  std::string Access;      // "read", "write" or "supervised-write"
  std::int64_t ExpiresAtMillis = 0;  // 0: none
  util::Bytes DelegatedSigningPublicKey;  // Ed25519, 32 bytes for the write kinds; empty for "read"

  // Every field rule; requireDelegated says whether a write kind must already carry its delegated key
  // (set when parsing, clear when issuing).
  bool valid(bool requireDelegated) const;
  // The message the Tenant signing key signs, and the certificate's body.
  util::Bytes Transcript() const;
  // The HKDF info from which the delegated seed is derived.
  util::Bytes seedInfo() const;
  // The context is valid, on this Grant's Target, and on its login when it names one.
  bool covers(const AgentWriteContext& ctx) const;
};

// What VerifyGrantForWrite checks an attestation against.
struct GrantWriteCheck {
  std::string GrantID;
  std::string AgentID;
  util::Bytes AgentPublicKey;  // the checking Agent's own public key
  AgentWriteContext Context;
  std::int64_t NowMillis = 0;
};

// What OpenAgentSigningSeed takes besides the keys and the attestation.
struct GrantSeedRequest {
  util::Bytes SeedWrap;
  std::string TenantID;
  std::uint32_t TenantKeyVersion = 0;
  std::string GrantID;
  std::string AgentID;
  AgentWriteContext Context;
  std::int64_t NowMillis = 0;
};

struct IssuedGrantAttestation {
  util::Bytes attestation;
  util::SecretBytes seed;  // 32 bytes for a write kind, empty for "read"
};

// Issues the attestation for a Grant whose delegated key is still empty; derives the delegated seed of a
// write kind. Deterministic: the same Tenant key and consent fields give the same bytes and seed.
util::Result<IssuedGrantAttestation> IssueGrantAttestation(ByteView tenantPrivateKey, const GrantAttestation& grant);

// Shape and field rules, without the signature.
util::Result<GrantAttestation> ParseGrantAttestation(ByteView attestation);

// Parsed, for this Tenant and Tenant key version, and signed by the Tenant signing key. Says nothing
// about expiry, access or Agent.
util::Result<GrantAttestation> VerifyGrantAttestation(ByteView signingPublicKey, ByteView attestation,
                                                      std::string_view tenantID, std::uint32_t version);

// A verified write Grant that lets the checking Agent write at the context now.
util::Result<GrantAttestation> VerifyGrantForWrite(ByteView signingPublicKey, ByteView attestation,
                                                   std::string_view tenantID, std::uint32_t version,
                                                   const GrantWriteCheck& check);

// Wraps the delegated seed to the attested Agent, bound to the attestation's hash. The seed stays the
// caller's.
util::Result<util::Bytes> WrapAgentSigningSeed(ByteView seed, ByteView signingPublicKey, ByteView attestation,
                                               std::string_view tenantID, std::uint32_t version);

// Opens the delegated seed of a write Grant for this Agent at the request's context and time.
util::Result<util::SecretBytes> OpenAgentSigningSeed(ByteView agentPrivateKey, ByteView signingPublicKey,
                                                     ByteView attestation, const GrantSeedRequest& request);

// The seed is 32 bytes, the Grant of a write kind, and the seed's Ed25519 public key its delegated key.
bool signingSeedMatches(ByteView seed, const GrantAttestation& grant);

// The HPKE info of a seed wrap: bound to the SHA-256 of the whole attestation.
util::Bytes seedWrapInfo(ByteView attestation);

}  // namespace brev::e2ee
