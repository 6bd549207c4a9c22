// Who may open a Secret version, and sealing it for them. The service proposes the recipients in the
// write coverage; the client keeps only those it can vouch for under the signing key pinned on this
// machine: the Tenant key the signer signs under, this Agent's own key, and principals that a
// Tenant-signed statement (an Agent key attestation, or a Grant of the field's Credential) names with
// exactly that key. A list that does not hold together is refused whole, and nothing is sealed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "api/records.h"
#include "client/vaultwrites.h"
#include "e2ee/certificate.h"
#include "e2ee/delegated.h"
#include "e2ee/grantattest.h"
#include "tokenstore/store.h"
#include "util/error.h"
#include "util/secret.h"

namespace brev::cli {

struct App;
struct agentIdentity;
struct agentWriter;
struct writerSigner;

// One key a data key is wrapped to.
struct recipient {
  std::string kind;  // "principal" or "tenant_key"
  std::string keyID;  // an Agent or human id; the Tenant id for the Tenant key
  std::int64_t keyVersion = 0;  // 1 for every principal; the Tenant Key version for the Tenant key
  util::Bytes publicKey;  // X25519, 32 bytes
  std::optional<util::Bytes> attestation;  // a principal's Agent key attestation, when the service sends one

  // The same key: equal kind, id, version and public key bytes (the attestation does not count).
  bool sameKey(const recipient& o) const {
    return kind == o.kind && keyID == o.keyID && keyVersion == o.keyVersion && publicKey == o.publicKey;
  }
};

// What a writer signs: one sealed Secret version.
struct sealedVersion {
  std::string tenantID;
  std::string secretID;
  std::string secretType;
  std::int64_t version = 0;
  util::Bytes ciphertext;

  // The fields an Agent-made signature binds, at the write context of the field.
  e2ee::AgentVersionFields agentFields(const e2ee::AgentWriteContext& context) const;
};

enum class standing { refuseAll, leaveOut, keepRecipient };

// The recipients of the coverage this client accepts, in the coverage's order; none when the whole list is
// refused (a key named twice, an undecodable key, an unknown kind, a principal key version other than 1, a
// Tenant key other than the signer's, another key under this Agent's id, or no signer's Tenant key).
std::optional<std::vector<recipient>> approvedRecipients(const client::WriterCoverage& coverage,
                                                         const tokenstore::SigningPin& pin, std::int64_t nowMillis,
                                                         const recipient& tenant, const recipient& own);

// What becomes of one candidate.
standing recipientStanding(const client::WriterCoverage& coverage, const tokenstore::SigningPin& pin,
                           std::int64_t nowMillis, const recipient& candidate, const recipient& tenant,
                           const recipient& own);

// The candidate carries an Agent key attestation, verified under the pin, naming exactly its key under the
// signer's Tenant key.
bool keyAttested(const tokenstore::SigningPin& pin, const recipient& candidate, const recipient& tenant);

// Some Grant of the coverage, verified under the pin and equal in its plain members to what it attests,
// vouches for the candidate.
bool grantProves(const client::WriterCoverage& coverage, const tokenstore::SigningPin& pin, std::int64_t nowMillis,
                 const recipient& candidate, const recipient& tenant);

// The attestation names the candidate's key, the coverage's Credential (and its login, or every login),
// has not expired, and is under the signer's Tenant key. The access kind does not matter.
bool attestedBy(const recipient& candidate, const e2ee::GrantAttestation& grant,
                const client::WriterCoverage& coverage, std::int64_t nowMillis, const recipient& tenant);

// A sealed version: the payload under a fresh data key, and the data key wrapped to each recipient.
struct sealedPayload {
  util::Bytes ciphertext;
  std::vector<api::Wrap> wraps;
};

// Seals the plaintext under a fresh data key (associated data PayloadAAD of the Tenant, Secret and
// version) and wraps the data key to each recipient in order. The data key is wiped before it returns;
// the first failure comes back with nothing sealed.
util::Result<sealedPayload> sealVersion(std::string_view tenantID, std::string_view secretID, std::int64_t version,
                                        std::span<const std::uint8_t> plaintext,
                                        const std::vector<recipient>& recipients);

// ---- Sealing and signing one Secret version this Agent writes ----

// The one refusal of a coverage or writer credential that does not hold up under the pinned signing key.
inline constexpr util::Sentinel errCoverageUnverified{
    "The coverage or writer delegation does not verify under this machine's pinned Tenant key"};

// Seals and signs one version of a Secret of the field fieldID for the service's Secret create body: the
// pin (version 1..2^32-1) and the coverage's Tenant are checked, the strongest writer credential that opens
// signs (the owner's Tenant key, the writer key, a writer Grant, a created writer Grant), the value is
// encrypted under a fresh data key wrapped to the approved recipients. An empty secretID is minted. A
// "totp" value is not encrypted: it travels as text in Value (the service computes the codes), with its
// id only under a scoped signer, and still only once a signer opened; it is held in wiping memory.
// Filled: type, secret_id, ciphertext, wraps, signature (or value); the rest is the caller's. Any refusal
// of the coverage is errCoverageUnverified; nothing is sealed then. The signer's seed is wiped on every way
// out. No request is made.
util::Result<api::PostAuthMethodsAmSecretsJSONRequestBody> sealAgentSecretVersion(
    const client::WriterCoverage& coverage, std::string_view fieldID, std::string_view secretType,
    std::span<const std::uint8_t> value, std::int64_t nowMillis, const agentIdentity& who, std::string_view secretID,
    std::int64_t version);


// A sealed and signed version.
struct signedVersion {
  util::Bytes ciphertext;
  std::vector<api::Wrap> wraps;
  util::Bytes signature;
};

// The core of sealAgentSecretVersion under a chosen signer: the recipients approved (a scoped signer must
// be one of them itself), the value sealed for them, the version signed. v carries everything but the
// ciphertext.
util::Result<signedVersion> sealAndSign(const client::WriterCoverage& coverage, const writerSigner& signer,
                                        std::span<const std::uint8_t> value, std::int64_t nowMillis,
                                        const agentIdentity& who, sealedVersion v);

// The Tenant key version the writer credentials of the coverage are issued under: the highest of the pin's
// version, the writer key certificate's and each writer Grant attestation's (unreadable ones passed over;
// created writer Grants are not consulted).
std::int64_t writerLinkTarget(const client::WriterCoverage& coverage, std::int64_t pinVersion);

// Moves the writer's signing pin forward along verified links to the highest Tenant key version that the
// coverage's writer key or writer Grants name (unreadable ones are passed over), so that they open when
// the version is sealed. Run after reading a coverage, before sealing; the service's error comes back.
util::Status followWriterSigningLinks(App& app, agentWriter& writer, const client::WriterCoverage& coverage,
                                      client::Client& c);

}  // namespace brev::cli
