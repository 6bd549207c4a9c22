/*
 * Turns byte buffers into checked certificates and signature frames, and builds both. Parsing
 * works from the outside in: size and tag first, then the length-prefixed fields, then the rules
 * for single fields, and a failure at any stage gives nullopt with no detail. The byte parts a
 * parser returns are views into the caller's buffer, which therefore has to outlive them.
 * Certificates are signed over their own body with a key derived from the Tenant key, frames over
 * a transcript that the caller supplies.
 */
#include "e2ee/certificate.h"

#include <algorithm>

#include "e2ee/keyset.h"
#include "e2ee/primitives.h"
#include "e2ee/wrap.h"

namespace brev::e2ee {

std::optional<FieldsRead> readFields(ByteView region, std::size_t n) {
  FieldsRead out;
  out.fields.reserve(n);
  std::size_t pos = 0;
  for (std::size_t k = 0; k < n; ++k) {
    // pos never passes region.size(), so the subtraction cannot wrap, and a tail of one to three
    // bytes fails here before readU32 needs four.
    if (region.size() - pos < 4) return std::nullopt;
    std::uint32_t len = readU32(region.subspan(pos, 4));
    pos += 4;
    if (len > kMaxFieldSize || region.size() - pos < len) return std::nullopt;
    out.fields.push_back(region.subspan(pos, len));
    pos += len;
  }
  // Leftover bytes are no error at this level: readCertificate refuses them, while the signature
  // frame parsers go on to read their embedded certificates from them.
  out.rest = region.subspan(pos);
  return out;
}

std::optional<std::uint64_t> canonicalUint(ByteView field, std::uint64_t max) {
  // Twenty digits hold every 64-bit value; anything longer exceeds every maximum we use.
  if (field.empty() || field.size() > 20 || field[0] == '0') return std::nullopt;
  std::uint64_t v = 0;
  for (std::uint8_t c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = c - '0';
    // The test runs before the multiplication, so v cannot overflow. With max 255 and v 25, digit
    // 5 passes because (255 - 5) / 10 is 25, but digit 6 fails because (255 - 6) / 10 is 24.
    if (d > max || v > (max - d) / 10) return std::nullopt;  // v * 10 + d would exceed max
    v = v * 10 + d;
  }
  return v;
}

bool nonzeroKey(ByteView key) {
  return key.size() == 32 && !AllZero(key);
}

// "No expiry" has one spelling, the empty field: parseExpiryField maps it back to 0 and refuses
// the text "0", because canonicalUint takes no leading zero.
std::string expiryString(std::int64_t expiresAtMillis) {
  if (expiresAtMillis == 0) return {};
  return decimal(expiresAtMillis);
}

bool validExpiry(std::int64_t expiresAtMillis) {
  // The cast turns a negative value into a huge one (-1 becomes 18446744073709551615), so one
  // comparison refuses both ends.
  return static_cast<std::uint64_t>(expiresAtMillis) <= kMaxExpiryMillis;
}

std::optional<std::int64_t> parseExpiryField(ByteView field) {
  if (field.empty()) return 0;
  auto v = canonicalUint(field, kMaxExpiryMillis);
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

// The expiry itself is already too late: with expiry 1000, time 999 passes and 1000 does not. A
// clock value of 0 or less fails even when there is no expiry.
bool inForce(std::int64_t expiresAtMillis, std::int64_t nowMillis) {
  if (nowMillis < 1 || static_cast<std::uint64_t>(nowMillis) > kMaxExpiryMillis) return false;
  return expiresAtMillis == 0 || nowMillis < expiresAtMillis;
}

bool delegatedAccess(std::string_view access) {
  return access == kAccessWrite || access == kAccessSupervisedWrite;
}

bool AgentWriteContext::valid() const {
  return CanonicalID(TargetID, "tgt") && CanonicalID(IdentityID, "idn") && CanonicalID(AuthMethodID, "am");
}

std::optional<CertificateParts> readCertificate(ByteView cert, std::uint8_t tag, std::size_t maxSize,
                                                std::size_t fieldCount, std::string_view label) {
  if (cert.size() < kMinCertificateSize || cert.size() > maxSize || cert[0] != tag) return std::nullopt;
  // The minimum of 69 is 5 header bytes plus 64 signature bytes, so this length cannot wrap; a
  // 200-byte certificate leaves a body of 131.
  ByteView body = cert.subspan(5, cert.size() - 5 - kCertificateSignatureSize);
  auto read = readFields(body, fieldCount);
  if (!read || !read->rest.empty()) return std::nullopt;
  // fieldCount is tested before fields 0 and 2 are indexed; readFields has returned exactly that
  // many.
  if (fieldCount < 3 || util::AsText(read->fields[0]) != label) return std::nullopt;
  CertificateParts parts;
  parts.version = readU32(cert.subspan(1, 4));
  auto version = canonicalUint(read->fields[2], kMaxTenantKeyVersion);
  // The signature covers only the body, so this match is what ties the header's version to a
  // signed value. Without it the header could be changed and the signature would still verify.
  if (!version || *version != parts.version) return std::nullopt;
  parts.fields = std::move(read->fields);
  parts.signature = cert.subspan(cert.size() - kCertificateSignatureSize);
  return parts;
}

util::Bytes assembleCertificate(std::uint8_t tag, std::uint32_t version, ByteView body, ByteView signature) {
  util::Bytes out;
  out.reserve(5 + body.size() + signature.size());
  out.push_back(tag);
  appendU32(out, version);
  appendBytes(out, body);
  appendBytes(out, signature);
  return out;
}

std::optional<util::Bytes> issueTenantCertificate(ByteView tenantPrivateKey, ByteView tenantPublicKey,
                                                  std::uint8_t tag, std::uint32_t version, ByteView body,
                                                  std::size_t maxSize) {
  // Deriving the public half first stops a certificate from naming one Tenant key while being
  // signed under another.
  auto derived = PublicKeyFor(tenantPrivateKey);
  if (!derived || !std::ranges::equal(*derived, tenantPublicKey)) return std::nullopt;
  auto signingSeed = SigningSeed(tenantPrivateKey);
  if (!signingSeed) return std::nullopt;
  auto signature = Ed25519Sign(*signingSeed, body);
  if (!signature) return std::nullopt;
  util::Bytes out = assembleCertificate(tag, version, body, *signature);
  if (out.size() > maxSize) return std::nullopt;
  return out;
}

// The signature is checked against the transcript the caller rebuilt from parsed values, not
// against the certificate's own body bytes. The Tenant id and version are compared first, so a
// certificate of another Tenant or key version fails without any signature work.
bool tenantSigned(ByteView signingPublicKey, ByteView certificate, ByteView transcript, std::string_view certTenantID,
                  std::uint32_t certVersion, std::string_view tenantID, std::uint32_t version) {
  if (certTenantID != tenantID || version == 0 || version != certVersion) return false;
  if (signingPublicKey.size() != kEd25519PublicKeySize || certificate.size() < kCertificateSignatureSize) {
    return false;
  }
  return Ed25519Verify(signingPublicKey, transcript, certificate.last(kCertificateSignatureSize));
}

bool seedMatches(ByteView seed, ByteView publicKey) {
  if (seed.size() != kEd25519SeedSize || publicKey.size() != kEd25519PublicKeySize) return false;
  auto derived = Ed25519PublicKey(seed);
  return derived && std::ranges::equal(*derived, publicKey);
}

std::string fieldText(ByteView field) { return std::string(util::AsText(field)); }
util::Bytes fieldBytes(ByteView field) { return util::Bytes(field.begin(), field.end()); }

void appendWriteContext(util::Bytes& out, const AgentWriteContext& ctx) {
  appendField(out, ctx.TargetID);
  appendField(out, ctx.IdentityID);
  appendField(out, ctx.AuthMethodID);
}

// Needs at least three fields, in the order appendWriteContext writes them; the ids are copied but
// not checked, so callers run valid() on the result.
AgentWriteContext writeContextOf(std::span<const ByteView> fields) {
  return {fieldText(fields[0]), fieldText(fields[1]), fieldText(fields[2])};
}

std::optional<AgentSignatureFrame> readAgentSignatureFrame(ByteView sig, std::uint8_t tag, std::size_t maxSize,
                                                           std::size_t maxCertificate) {
  // 72 is the 6-byte header, the 2-byte certificate length and the 64-byte signature, so the
  // header reads below stay in bounds.
  if (sig.size() < 72 || sig.size() > maxSize || sig[0] != tag || sig[1] != 0) return std::nullopt;
  auto read = readFields(sig.subspan(6), 3);
  if (!read || read->rest.size() < 66) return std::nullopt;
  AgentSignatureFrame frame;
  frame.issuerVersion = readU32(sig.subspan(2, 4));
  frame.context = writeContextOf(read->fields);
  if (!frame.context.valid()) return std::nullopt;
  ByteView rest = read->rest;
  std::size_t n = readU16(rest);
  // The remainder has to fit exactly, which leaves the signature view at 64 bytes: with n = 200,
  // rest holds 2 + 200 + 64 = 266 bytes.
  if (n > maxCertificate || rest.size() - 2 != n + kCertificateSignatureSize) return std::nullopt;
  frame.certificate = rest.subspan(2, n);
  frame.signature = rest.subspan(2 + n);
  return frame;
}

util::Bytes beginAgentSignatureFrame(std::uint8_t tag, std::uint32_t issuerVersion, const AgentWriteContext& ctx,
                                     ByteView certificate) {
  util::Bytes out;
  // 20 is the 6-byte header, three 4-byte id lengths and the 2-byte certificate length.
  out.reserve(20 + ctx.TargetID.size() + ctx.IdentityID.size() + ctx.AuthMethodID.size() + certificate.size() +
              kCertificateSignatureSize);
  out.push_back(tag);
  out.push_back(0);
  appendU32(out, issuerVersion);
  appendWriteContext(out, ctx);
  appendU16(out, static_cast<std::uint16_t>(certificate.size()));
  appendBytes(out, certificate);
  return out;
}

// The signature covers transcript and not the frame bytes, so the frame's contents are bound only
// as far as the transcript includes them.
std::optional<util::Bytes> signAgentSignatureFrame(std::uint8_t tag, std::uint32_t issuerVersion,
                                                   const AgentWriteContext& ctx, ByteView certificate, ByteView seed,
                                                   ByteView transcript, std::size_t maxSize) {
  util::Bytes out = beginAgentSignatureFrame(tag, issuerVersion, ctx, certificate);
  auto signature = Ed25519Sign(seed, transcript);
  if (!signature) return std::nullopt;
  appendBytes(out, *signature);
  if (out.size() > maxSize) return std::nullopt;
  return out;
}

}  // namespace brev::e2ee
