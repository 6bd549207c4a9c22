/*
 * Finds a key with which this Agent may sign a secret version, then signs with it and names the
 * tenant key as a recipient. chooseWriterSigner tries the owner key, the writer key, the delegated
 * Grants and the created Grants in that order. The open functions answer any failure with none, so
 * one unusable entry just leads to the next. The signer found keeps its seed, certificate and
 * write context together, and sign and tenant pick their source by which kind it holds. Close it
 * after the last signature, as that wipes the seed.
 */
#include "cli/vault/writersigner.h"

#include "e2ee/createdchain.h"
#include "e2ee/delegated.h"
#include "e2ee/ownersig.h"
#include "e2ee/wrap.h"
#include "util/encoding.h"

namespace brev::cli {

namespace {

// Joins several lambdas into one visitor, so std::visit picks the one whose parameter fits the
// alternative held. Where no generic lambda is given, an alternative without its own lambda does
// not compile.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction from aggregate initialisation (clang before 17).
template <class... F>
overloaded(F...) -> overloaded<F...>;

// Dereferences signingPin without a test, so callers must have checked that it is present.
std::uint32_t pinVersion(const agentIdentity& who) { return static_cast<std::uint32_t>(who.signingPin->KeyVersion); }

// Every text decodes from standard base64; none when one does not.
template <std::size_t N>
std::optional<std::array<util::Bytes, N>> decodeAll(const std::array<std::string_view, N>& texts) {
  // Results keep the order of the inputs, and callers unpack them by position: changing the order
  // in a call means changing its structured binding too.
  std::array<util::Bytes, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    auto b = util::Base64Decode(texts[i]);
    if (!b) return std::nullopt;
    out[i] = std::move(*b);
  }
  return out;
}

}  // namespace

void writerSigner::close() {
  // An ownerSigner only points to a key held elsewhere, so there is nothing of its own to wipe.
  // The generic lambda takes the other three kinds, and each must therefore have a seed member.
  std::visit(overloaded{[](ownerSigner&) {}, [](auto& s) { util::Wipe(s.seed.data(), s.seed.size()); }}, kind);
}

bool writerSigner::scoped() const { return !std::holds_alternative<ownerSigner>(kind); }

util::Result<util::Bytes> writerSigner::sign(const sealedVersion& v) const {
  return std::visit(
      overloaded{
          [&](const ownerSigner& s) {
            // The owner's signature covers tenant, Secret, version, type and ciphertext but no
            // write context. The other three kinds pass the context fixed when the signer was
            // opened, so a signer chosen for one field should not be reused for another.
            e2ee::SignedVersion signed_{v.tenantID, v.secretID, v.version, v.secretType, v.ciphertext};
            return e2ee::SignSecretVersion(s.key->privateKey, s.key->version, "write", signed_);
          },
          [&](const writerKeySigner& s) {
            return e2ee::SignAgentWriterVersion(s.seed, s.certificate, v.agentFields(s.context));
          },
          [&](const delegatedSigner& s) {
            return e2ee::SignAgentVersion(s.seed, s.certificate, v.agentFields(s.context));
          },
          [&](const createdSigner& s) {
            return e2ee::SignCreatedVersion(s.seed, s.certificate, s.assignment, v.agentFields(s.context));
          },
      },
      kind);
}

recipient writerSigner::tenant(std::string_view tenantID) const {
  // The owner brings its own key version and public key. The other kinds take both from the parsed
  // certificate data they were opened with, not from the coverage record directly.
  auto of = [&](std::int64_t version, const util::Bytes& publicKey) {
    return recipient{std::string(e2ee::kRecipientTenantKey), std::string(tenantID), version, publicKey, std::nullopt};
  };
  return std::visit(overloaded{
                        [&](const ownerSigner& s) { return of(s.key->version, s.key->publicKey); },
                        [&](const writerKeySigner& s) { return of(s.proof.TenantKeyVersion, s.proof.TenantPublicKey); },
                        [&](const delegatedSigner& s) { return of(s.proof.TenantKeyVersion, s.proof.TenantPublicKey); },
                        [&](const createdSigner& s) {
                          return of(s.capability.TenantKeyVersion, s.capability.TenantPublicKey);
                        },
                    },
                    kind);
}

std::optional<writerSigner> openWriterKeySigner(const std::optional<client::CoverageWriterKey>& writerKey,
                                                const e2ee::AgentWriteContext& context, const agentIdentity& who) {
  // Both are tested before anything is decoded, since the calls below dereference the pin for its
  // key and version.
  if (!writerKey || !who.signingPin) return std::nullopt;
  auto bytes = decodeAll<2>({writerKey->Certificate, writerKey->SeedWrap});
  if (!bytes) return std::nullopt;
  // The names refer into bytes rather than copying, so the certificate can be moved into the
  // signer at the end, once the parse no longer needs it.
  auto& [certificate, seedWrap] = *bytes;
  auto seed = e2ee::OpenAgentWriterKey(who.privateKey, who.signingPin->PublicKey, certificate, seedWrap, who.tenantID,
                                       who.agentID, pinVersion(who));
  if (!seed) return std::nullopt;
  auto proof = e2ee::ParseAgentWriterCertificate(certificate);
  if (!proof) return std::nullopt;  // the seed wipes itself
  return writerSigner{writerKeySigner{std::move(*seed), std::move(certificate), std::move(*proof), context}};
}

std::optional<writerSigner> openDelegatedSigner(std::string_view grantID, std::string_view attestation,
                                                std::string_view signingSeedWrap, std::int64_t nowMillis,
                                                const agentIdentity& who, const e2ee::AgentWriteContext& context) {
  if (!who.signingPin) return std::nullopt;
  auto bytes = decodeAll<2>({attestation, signingSeedWrap});
  if (!bytes) return std::nullopt;
  auto& [certificate, seedWrap] = *bytes;
  // The seed wrap is moved because only this request needs it, while the certificate stays for the
  // parse and the signer. Unlike the writer key, a delegated Grant is opened with the write
  // context and the current time.
  e2ee::GrantSeedRequest request{std::move(seedWrap), who.tenantID, pinVersion(who), std::string(grantID),
                                 who.agentID,         context,      nowMillis};
  auto seed = e2ee::OpenAgentSigningSeed(who.privateKey, who.signingPin->PublicKey, certificate, request);
  if (!seed) return std::nullopt;
  auto proof = e2ee::ParseGrantAttestation(certificate);
  if (!proof) return std::nullopt;
  return writerSigner{delegatedSigner{std::move(*seed), std::move(certificate), std::move(*proof), context}};
}

std::optional<writerSigner> openCreatedSigner(std::string_view grantID, std::string_view certificate,
                                              std::string_view assignment, std::string_view targetSeedWrap,
                                              std::int64_t nowMillis, const agentIdentity& who,
                                              const e2ee::AgentWriteContext& context) {
  if (!who.signingPin) return std::nullopt;
  auto bytes = decodeAll<3>({certificate, assignment, targetSeedWrap});
  if (!bytes) return std::nullopt;
  auto& [cert, grant, seedWrap] = *bytes;
  // The Grant is verified against the pinned key before its contents are used, and the seed is
  // opened only after its ids agree. A record listed under one Grant id whose verified contents
  // name another is therefore skipped.
  auto verified = e2ee::VerifyCreatedGrant(who.signingPin->PublicKey, cert, grant, who.tenantID, pinVersion(who));
  if (!verified) return std::nullopt;
  auto& [capability, created] = *verified;
  // A created Grant covers its whole Credential: the login of the context is not compared.
  if (created.GrantID != grantID || created.TargetID != context.TargetID) return std::nullopt;
  // grant is not moved here, unlike the seed wrap, because the signer keeps it as the assignment
  // passed to each signature.
  e2ee::CreatedSeedRequest request{grant, std::move(seedWrap), who.tenantID, pinVersion(who), std::string(grantID),
                                   who.agentID, nowMillis};
  auto seed = e2ee::OpenCreatedTargetSeed(who.privateKey, who.signingPin->PublicKey, cert, request);
  if (!seed) return std::nullopt;
  return writerSigner{createdSigner{std::move(*seed), std::move(cert), std::move(grant), std::move(capability), context}};
}

std::optional<writerSigner> chooseWriterSigner(const client::WriterCoverage& coverage, std::string_view targetID,
                                               std::string_view identityID, std::string_view authMethodID,
                                               std::int64_t nowMillis, const agentIdentity& who) {
  // The signer stores a pointer into who, so who must outlive it and keep its owner in place. An
  // owner never consults the coverage, and the three ids are not used.
  if (who.owner) return writerSigner{ownerSigner{&*who.owner}};
  e2ee::AgentWriteContext context{std::string(targetID), std::string(identityID), std::string(authMethodID)};
  if (auto s = openWriterKeySigner(coverage.WriterKey, context, who)) return s;
  // The first Grant that opens wins, in the order listed, and the remaining ones are not tried.
  for (const auto& g : coverage.WriterGrants) {
    if (auto s = openDelegatedSigner(g.GrantID, g.Attestation, g.SigningSeedWrap, nowMillis, who, context)) return s;
  }
  for (const auto& g : coverage.CreatedWriterGrants) {
    if (auto s = openCreatedSigner(g.GrantID, g.Certificate, g.Assignment, g.TargetSeedWrap, nowMillis, who, context)) {
      return s;
    }
  }
  // Reached when no entry opened, including when who has neither an owner key nor a signing pin.
  return std::nullopt;
}

util::Result<recipient> selfRecipient(const agentIdentity& who) {
  // The public key is derived from the private key in hand, so the recipient always belongs to the
  // key this Agent can open with. Its key version is the constant 1.
  auto publicKey = e2ee::PublicKeyFor(who.privateKey);
  if (!publicKey) return std::unexpected(publicKey.error());
  return recipient{std::string(e2ee::kRecipientPrincipal), who.agentID, 1, std::move(*publicKey), std::nullopt};
}

}  // namespace brev::cli
