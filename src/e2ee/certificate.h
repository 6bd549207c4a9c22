// The certificate container shared by every Tenant-issued certificate (Grant attestations, Agent writer
// certificates, Agent key attestations, Create capabilities and created Grants), the field rules their
// parsers share (canonical numbers, expiries, keys, access words), and the write context that every
// Agent-made version signature binds.
//
// Container: tag (1 byte) || issuer Tenant key version (u32 big-endian) || body || Ed25519 signature (64).
// The body is the bind framing of the kind's label and its fields; the signature covers the body only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "e2ee/bytes.h"
#include "e2ee/encoding.h"
#include "util/secret.h"

namespace brev::e2ee {

// The last millisecond of the year 9999, UTC: the largest expiry a certificate may carry.
inline constexpr std::uint64_t kMaxExpiryMillis = 253402300799999ULL;
inline constexpr std::uint64_t kMaxTenantKeyVersion = 4294967295ULL;
// Tag, version header and signature around an empty body.
inline constexpr std::size_t kMinCertificateSize = 69;
inline constexpr std::size_t kCertificateSignatureSize = 64;
// The longest field a certificate or a signature frame may hold.
inline constexpr std::size_t kMaxFieldSize = 128;

inline constexpr std::string_view kAccessRead = "read";
inline constexpr std::string_view kAccessWrite = "write";
inline constexpr std::string_view kAccessSupervisedWrite = "supervised-write";

// Fields read from a region by readFields, as views into it, and the bytes after the last one.
struct FieldsRead {
  std::vector<ByteView> fields;
  ByteView rest;
};

// Reads n length-prefixed fields (4-byte big-endian length, at most 128, then the bytes) from the start of
// the region. nullopt when a length is missing, too large or runs past the region.
std::optional<FieldsRead> readFields(ByteView region, std::size_t n);

// The field as a canonical unsigned decimal number from 1 to max: digits only, no leading zero, so that
// writing the value back gives exactly the field. 0 and the empty field are never canonical.
std::optional<std::uint64_t> canonicalUint(ByteView field, std::uint64_t max);

// 32 bytes, not all zero.
bool nonzeroKey(ByteView key);

// An expiry as a certificate field: the empty text for none (0), else the decimal number.
std::string expiryString(std::int64_t expiresAtMillis);

// Whether an expiry is 0 (none) or a time the certificates can carry (a negative one is refused).
bool validExpiry(std::int64_t expiresAtMillis);

// An expiry field: empty for none, else canonical up to the largest expiry.
std::optional<std::int64_t> parseExpiryField(ByteView field);

// Whether a Grant with this expiry (0: none) allows a write at nowMillis: the time lies between 1 and the
// largest expiry, and strictly before the expiry when there is one.
bool inForce(std::int64_t expiresAtMillis, std::int64_t nowMillis);

// "write" and "supervised-write": the access words that carry a delegated key and allow a write.
bool delegatedAccess(std::string_view access);

// Where a Secret version is written: its Target, login (Identity) and Auth Method.
struct AgentWriteContext {
  std::string TargetID;
  std::string IdentityID;
  std::string AuthMethodID;

  // All three are canonical ids of kinds "tgt", "idn" and "am".
  bool valid() const;
  bool operator==(const AgentWriteContext&) const = default;
};

// Copies of a field.
std::string fieldText(ByteView field);
util::Bytes fieldBytes(ByteView field);

// A certificate split into its parts; the fields are views into the certificate bytes.
struct CertificateParts {
  std::uint32_t version = 0;
  std::vector<ByteView> fields;
  ByteView signature;
};

// Reads a certificate of one kind: size 69 to maxSize, byte 0 the tag, exactly fieldCount fields filling
// the body, field 0 the label, and field 2 the canonical Tenant key version equal to the header's.
std::optional<CertificateParts> readCertificate(ByteView cert, std::uint8_t tag, std::size_t maxSize,
                                                std::size_t fieldCount, std::string_view label);

// The fields an Agent key attestation and an Agent writer certificate both open with, kept in members of
// these names: TenantID, TenantKeyVersion, TenantPublicKey (X25519), AgentID, AgentKeyVersion (always 1)
// and AgentPublicKey (X25519).
template <class Cert>
bool validAgentKeyFields(const Cert& c) {
  return CanonicalID(c.TenantID, "tnt") && c.TenantKeyVersion != 0 && nonzeroKey(c.TenantPublicKey) &&
         CanonicalID(c.AgentID, "agt") && c.AgentKeyVersion == 1 && nonzeroKey(c.AgentPublicKey);
}

// Reads the head that every Tenant-issued certificate about one Agent opens with, after the label, from a
// certificate that readCertificate split, into the members named as in validAgentKeyFields: the Tenant id
// (field 1), the Tenant key version (from the header, which field 2 matched), the Tenant public key (field
// 3), then the certificate's own id into the member ownID for the kinds that carry one (Grant
// attestations, Create capabilities: field 4), and the Agent id, key version and public key in the next
// three fields. False when the fields are too few or the Agent key version is not the canonical 1; the
// values are not checked further.
template <class Cert>
bool readAgentHead(const CertificateParts& parts, Cert& cert, std::string Cert::*ownID = nullptr) {
  const auto& f = parts.fields;
  const std::size_t agent = ownID == nullptr ? 4 : 5;
  if (f.size() < agent + 3) return false;
  auto agentKeyVersion = canonicalUint(f[agent + 1], 1);
  if (!agentKeyVersion) return false;
  cert.TenantID = fieldText(f[1]);
  cert.TenantKeyVersion = parts.version;
  cert.TenantPublicKey = fieldBytes(f[3]);
  if (ownID != nullptr) cert.*ownID = fieldText(f[4]);
  cert.AgentID = fieldText(f[agent]);
  cert.AgentKeyVersion = static_cast<std::uint32_t>(*agentKeyVersion);
  cert.AgentPublicKey = fieldBytes(f[agent + 2]);
  return true;
}

// The head of an Agent key attestation or an Agent writer certificate (fields 1 to 6, no own id), read as
// readAgentHead reads it and held to validAgentKeyFields.
template <class Cert>
bool readAgentKeyFields(const CertificateParts& parts, Cert& cert) {
  return readAgentHead(parts, cert) && validAgentKeyFields(cert);
}

// tag || version || body || signature.
util::Bytes assembleCertificate(std::uint8_t tag, std::uint32_t version, ByteView body, ByteView signature);

// Issues a Tenant-signed certificate: checks that tenantPrivateKey is the key whose public half the
// certificate names, signs the body with that key's Tenant signing key and assembles the container.
// nullopt on any failure, and when the result exceeds maxSize.
std::optional<util::Bytes> issueTenantCertificate(ByteView tenantPrivateKey, ByteView tenantPublicKey,
                                                  std::uint8_t tag, std::uint32_t version, ByteView body,
                                                  std::size_t maxSize);

// The check every verifier of a Tenant-signed certificate makes once the certificate has parsed: it is
// for the caller's Tenant and its non-zero Tenant key version, and its last 64 bytes are the signature of
// the rebuilt transcript by the 32-byte signing key.
bool tenantSigned(ByteView signingPublicKey, ByteView certificate, ByteView transcript, std::string_view certTenantID,
                  std::uint32_t certVersion, std::string_view tenantID, std::uint32_t version);

// The seed is 32 bytes and its Ed25519 public key is exactly the given (32-byte) key.
bool seedMatches(ByteView seed, ByteView publicKey);

// The write context as signature frames carry it: the three ids, each behind a 4-byte length.
void appendWriteContext(util::Bytes& out, const AgentWriteContext& ctx);
// The context from the three fields that appendWriteContext wrote.
AgentWriteContext writeContextOf(std::span<const ByteView> fields);

// The frame that Agent-made writer signatures share after their fixed header: the write context's three
// ids (each length-prefixed), then an embedded certificate behind a u16 length, and the 64-byte signature.
struct AgentSignatureFrame {
  std::uint32_t issuerVersion = 0;
  AgentWriteContext context;
  ByteView certificate;
  ByteView signature;
};

// Reads a tag-2 or tag-4 signature: size 72 to maxSize, byte 0 the tag and byte 1 zero, the issuer
// version, a valid context, and an embedded certificate of at most maxCertificate bytes followed by
// exactly 64 bytes of signature.
std::optional<AgentSignatureFrame> readAgentSignatureFrame(ByteView sig, std::uint8_t tag, std::size_t maxSize,
                                                           std::size_t maxCertificate);

// tag || 0x00 || issuer version || context ids || u16 length || certificate (the signature is appended by
// the caller once it has signed the transcript).
util::Bytes beginAgentSignatureFrame(std::uint8_t tag, std::uint32_t issuerVersion, const AgentWriteContext& ctx,
                                     ByteView certificate);

// The whole signature: the frame, then the Ed25519 signature of transcript by the key of seed. nullopt
// when signing fails or the result exceeds maxSize.
std::optional<util::Bytes> signAgentSignatureFrame(std::uint8_t tag, std::uint32_t issuerVersion,
                                                   const AgentWriteContext& ctx, ByteView certificate, ByteView seed,
                                                   ByteView transcript, std::size_t maxSize);

}  // namespace brev::e2ee
