// Vault writes: what a writer must seal for (a field's write coverage, a Secret's write context), and the
// writes of Secret versions (create, stage, promote or discard, key pairs, the Always-ask mark).
//
// Every Secret an answer names is checked before the caller sees it, because the caller goes on to seal
// and sign for exactly those ids and versions; a failed check is a MalformedResponseError with a fixed
// detail. A check that fails after a write was sent means the write may have happened: callers report that
// as an uncertain outcome and never repeat the write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "api/vaultrecords.h"
#include "client/client.h"
#include "util/error.h"
#include "util/jsonrecord.h"

namespace brev::client {

// A Grant of the field's Credential, as the coverage lists it.
struct CoverageGrant {
  std::string ID;
  std::string AgentID;
  std::string TargetID;
  std::string IdentityID;
  std::string Access;
  std::optional<util::Time> ExpiresAt;  // null: no expiry
  std::string Attestation;
  static const util::JSONRecordDesc& JSONFields();
};

// A Grant under which this Agent may sign, with its delegated signing seed.
struct CoverageWriterGrant {
  std::string GrantID;
  std::string Attestation;
  std::string SigningSeedWrap;
  static const util::JSONRecordDesc& JSONFields();
};

// A Grant of a Credential this Agent created, with its target seed.
struct CoverageCreatedWriterGrant {
  std::string GrantID;
  std::string Certificate;
  std::string Assignment;
  std::string TargetSeedWrap;
  static const util::JSONRecordDesc& JSONFields();
};

// This Agent's writer key: its certificate and the wrapped seed.
struct CoverageWriterKey {
  std::string Certificate;
  std::string SeedWrap;
  static const util::JSONRecordDesc& JSONFields();
};

// What a write of one field must be sealed for and may be signed with.
struct WriterCoverage {
  std::vector<api::Secret> Secrets;  // the field's Secrets
  std::string TenantID;
  std::string TargetID;
  std::string IdentityID;
  std::vector<api::Recipient> Recipients;  // the keys the data key is wrapped to
  std::vector<CoverageGrant> Grants;
  std::vector<CoverageWriterGrant> WriterGrants;
  std::vector<CoverageCreatedWriterGrant> CreatedWriterGrants;
  std::optional<CoverageWriterKey> WriterKey;
  static const util::JSONRecordDesc& JSONFields();
};

// What a rotation of one Secret needs.
struct WriteContext {
  api::Secret Secret;
  std::vector<api::Secret> Parts;  // the other Secrets of the same field
  std::string AuthMethodID;
  std::string TargetID;
  std::string IdentityID;
  static const util::JSONRecordDesc& JSONFields();
};

// ---- Answers read by hand ----

// The answer of a stage, promote or discard: it must name "next_version" (null counts), then read as a
// Secret.
struct mutationAnswer {
  api::Secret Secret;
  util::Result<std::string> MarshalJSON() const { return util::EncodeJSON(Secret); }
  util::Status UnmarshalJSON(std::string_view data);
};

// The answer of a key-pair write: two parts, "key" and "passphrase", each an object naming
// "next_version" that reads as a Secret.
struct keyPairAnswer {
  api::KeyPairResult Result;
  util::Result<std::string> MarshalJSON() const { return util::EncodeJSON(Result); }
  util::Status UnmarshalJSON(std::string_view data);
};

// ---- Answer checks (each failure a MalformedResponseError) ----

// One Secret of an answer: a canonical "sec" id, a version in range ("secret claim"), a next version above
// it ("next_version claim"), and a staged version above it with its stager and time ("staged candidate
// marker").
util::Status checkSecret(const api::Secret& s);
// A canonical "tgt" and "idn" id ("parent context").
util::Status checkParents(std::string_view targetID, std::string_view identityID);
// The parents, then every Secret in order.
util::Status checkCoverage(const WriterCoverage& c);
// The write context: a canonical "am" id ("write context method"), the parents, the Secret and its parts.
util::Status checkWriteContext(const WriteContext& w);

// ---- Operations ----

// GET /auth-methods/{id}/coverage; "approval_id" is sent only when the first approval id is not empty.
util::Result<WriterCoverage> GetWriterCoverage(Client& c, const api::Context& ctx, std::string_view fieldID,
                                               const std::vector<std::string>& approvalIDs = {});
// GET /secrets/{id}/write-context.
util::Result<WriteContext> SecretWriteContext(Client& c, const api::Context& ctx, std::string_view secretID);
// POST /auth-methods/{id}/secrets with the body unchanged.
util::Result<api::Secret> CreateSecret(Client& c, const api::Context& ctx, std::string_view fieldID,
                                       const api::PostAuthMethodsAmSecretsJSONRequestBody& body);
// POST /secrets/{id}/staged-version. With explicitExpiry, "expires_at" is always sent (null removes the
// expiry); without it, an absent expiry is left out.
util::Result<api::Secret> StageSecret(Client& c, const api::Context& ctx, std::string_view secretID,
                                      bool explicitExpiry, const api::StageSecretRequest& body);
// Promotes (POST .../staged-version/promote) or discards (DELETE .../staged-version) the staged version.
util::Result<api::Secret> ResolveSecretStage(Client& c, const api::Context& ctx, std::string_view secretID, bool promote,
                                             std::int64_t stagedVersion);
// Writes an SSH or PGP key with its passphrase (staged or not); with explicitExpiry "expires_at" is always
// sent.
util::Result<api::KeyPairResult> WriteKeyPair(Client& c, const api::Context& ctx, std::string_view fieldID, bool stage,
                                              bool explicitExpiry, const api::KeyPairWrite& body);
// Marks a Secret Always ask (PATCH /secrets/{id}).
util::Result<api::Secret> FlagSecret(Client& c, const api::Context& ctx, std::string_view secretID);

// The refusal the service gives while another rotation of the same Secret is staged: the blocking Secret
// (id, staged version, stager, staging time) when err is that refusal and names it well; else none.
std::optional<api::Secret> RotationInFlight(const util::Error& err);

}  // namespace brev::client
