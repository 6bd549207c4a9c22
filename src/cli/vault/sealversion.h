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

#include "api/sharedrecords.h"
#include "client/vaultwrites.h"
#include "e2ee/certificate.h"
#include "e2ee/delegated.h"
#include "e2ee/grantattest.h"
#include "tokenstore/store.h"
#include "util/error.h"
#include "util/secret.h"

namespace brev::cli {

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

}  // namespace brev::cli
