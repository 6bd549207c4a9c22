/*
 * Sends writes of vault secrets to the service and checks what comes back before a caller may act
 * on it. An operation runs its request through the client's ops, decodes the outcome into an
 * answer record, then applies the check functions to ids and version numbers; the first failure
 * ends it with an error. Stage, promote, discard and key pair answers must also contain
 * "next_version", which two custom decoders test on the raw JSON. Two reads, of writer coverage
 * and of the write context, pass through the same checks, and a conflict error can be turned back
 * into a partial secret.
 */
#include "client/vaultwrites.h"

#include <map>

#include "api/vaultrecords.h"
#include "client/decode.h"
#include "client/writeintent.h"
#include "util/canonicalid.h"

namespace brev::client {

using util::JSONOpt;
using util::JSONReq;

namespace {

using RawMembers = std::map<std::string, util::RawJSON>;

// Gives failed checks one error type, so a caller can tell an answer that breaks the rules from
// other errors by its type. The detail names the part that failed.
util::Error malformed(std::string detail) { return MakeError(MalformedResponseError{std::move(detail)}); }

// Both ends are inclusive. The lower bound varies: 1 for a live version, 2 for a staged one, which
// must lie above a live version of at least 1.
bool inRange(std::int64_t v, std::int64_t low) { return v >= low && v <= kMaxSecretVersion; }

// The record's JSON with "expires_at" set to its expiry (null when it has none), written again with its
// members in name order. With set false the member is left as the record wrote it.
template <class Body>
util::Result<util::SecretString> withExpiry(const Body& body, bool set) {
  // Encoded into a secret string rather than a plain one, because the body may carry secret
  // material.
  auto json = util::EncodeSecretJSON(body);
  if (!json) return json;
  // Splitting into raw members keeps the JSON text of each value, so a single member can be
  // replaced without the others being interpreted.
  auto members = util::DecodeJSON<RawMembers>(*json);
  if (!members) return util::Fail(members.error());
  if (set) {
    // The map's operator[] below overwrites the member if the encoder wrote it and inserts it if
    // not, so the result contains "expires_at" either way.
    auto expiry = util::EncodeJSON(body.ExpiresAt);
    if (!expiry) return util::Fail(expiry.error());
    (*members)["expires_at"].bytes = std::move(*expiry);
  }
  return util::EncodeSecretJSON(*members);
}

// Decodes a Secret answer and checks it.
util::Result<api::Secret> checkedSecret(const Outcome& out, std::string_view origin) {
  api::Secret s;
  if (auto st = decode(out, origin, s); !st) return util::Fail(st.error());
  if (auto st = checkSecret(s); !st) return util::Fail(st.error());
  return s;
}

// For answers to changes of an existing secret. Decoding through mutationAnswer makes a missing
// "next_version" an error, which checkedSecret would let pass.
util::Result<api::Secret> checkedMutation(const Outcome& out, std::string_view origin) {
  mutationAnswer a;
  if (auto st = decode(out, origin, a); !st) return util::Fail(st.error());
  if (auto st = checkSecret(a.Secret); !st) return util::Fail(st.error());
  // The explicit move is needed because a.Secret is a member: returning it by name would copy,
  // unlike returning a whole local variable.
  return std::move(a.Secret);
}

}  // namespace

// Reads the data twice. NextVersion is optional in api::Secret, so the decoded record can't tell
// an absent member from a null one; the raw map can. Thus {"next_version": null} passes this test
// while {} fails it.
util::Status mutationAnswer::UnmarshalJSON(std::string_view data) {
  auto members = util::DecodeJSON<RawMembers>(data);
  if (!members) return util::Fail(members.error());
  if (!members->contains("next_version")) return util::Fail(std::string("missing next_version"));
  auto s = util::DecodeJSON<api::Secret>(data);
  if (!s) return util::Fail(s.error());
  // Assigned after a successful decode, so a failure leaves Secret as it was.
  Secret = std::move(*s);
  return {};
}

// Applies the rule of mutationAnswer to both halves of a key pair. A bad passphrase fails the
// whole answer even though Result.Key has been filled by then, so Result may be read only after
// success.
util::Status keyPairAnswer::UnmarshalJSON(std::string_view data) {
  auto members = util::DecodeJSON<RawMembers>(data);
  if (!members) return util::Fail(members.error());
  // The key is examined first, so when both halves are bad the error names the key.
  for (std::string_view name : {"key", "passphrase"}) {
    std::string part = "key pair " + std::string(name);
    auto it = members->find(std::string(name));
    if (it == members->end()) return util::Fail(part);
    auto inner = util::DecodeJSON<RawMembers>(it->second.bytes);
    // The decoder's own error is dropped and replaced by the name of the half that failed, for
    // example "key pair passphrase".
    if (!inner) return util::Fail(part);
    if (!inner->contains("next_version")) return util::Fail(part + " is missing next_version");
    auto s = util::DecodeJSON<api::Secret>(it->second.bytes);
    if (!s) return util::Fail(part);
    (name == "key" ? Result.Key : Result.Passphrase) = std::move(*s);
  }
  return {};
}

// "expires_at" is nullable here, so a grant without an end is written as null.
const util::JSONRecordDesc& CoverageGrant::JSONFields() {
  static const util::JSONRecordDesc d{
      "CoverageGrant",
      {JSONReq<&CoverageGrant::ID>("id"), JSONReq<&CoverageGrant::AgentID>("agent_id"),
       JSONReq<&CoverageGrant::TargetID>("target_id"), JSONReq<&CoverageGrant::IdentityID>("identity_id"),
       JSONReq<&CoverageGrant::Access>("access"), util::JSONNullable<&CoverageGrant::ExpiresAt>("expires_at"),
       JSONReq<&CoverageGrant::Attestation>("attestation")}};
  return d;
}

const util::JSONRecordDesc& CoverageWriterGrant::JSONFields() {
  static const util::JSONRecordDesc d{"CoverageWriterGrant",
                                      {JSONReq<&CoverageWriterGrant::GrantID>("grant_id"),
                                       JSONReq<&CoverageWriterGrant::Attestation>("attestation"),
                                       JSONReq<&CoverageWriterGrant::SigningSeedWrap>("signing_seed_wrap")}};
  return d;
}

// Has a certificate, an assignment and a target seed wrap where CoverageWriterGrant has an
// attestation and a signing seed wrap. The two lists in WriterCoverage are therefore not
// interchangeable.
const util::JSONRecordDesc& CoverageCreatedWriterGrant::JSONFields() {
  static const util::JSONRecordDesc d{"CoverageCreatedWriterGrant",
                                      {JSONReq<&CoverageCreatedWriterGrant::GrantID>("grant_id"),
                                       JSONReq<&CoverageCreatedWriterGrant::Certificate>("certificate"),
                                       JSONReq<&CoverageCreatedWriterGrant::Assignment>("assignment"),
                                       JSONReq<&CoverageCreatedWriterGrant::TargetSeedWrap>("target_seed_wrap")}};
  return d;
}

const util::JSONRecordDesc& CoverageWriterKey::JSONFields() {
  static const util::JSONRecordDesc d{
      "CoverageWriterKey",
      {JSONReq<&CoverageWriterKey::Certificate>("certificate"), JSONReq<&CoverageWriterKey::SeedWrap>("seed_wrap")}};
  return d;
}

// "writer_key" is the sole optional member, so users of the coverage must handle its absence. The
// lists are required but may be empty.
const util::JSONRecordDesc& WriterCoverage::JSONFields() {
  static const util::JSONRecordDesc d{"WriterCoverage",
                                      {JSONReq<&WriterCoverage::Secrets>("secrets"),
                                       JSONReq<&WriterCoverage::TenantID>("tenant_id"),
                                       JSONReq<&WriterCoverage::TargetID>("target_id"),
                                       JSONReq<&WriterCoverage::IdentityID>("identity_id"),
                                       JSONReq<&WriterCoverage::Recipients>("recipients"),
                                       JSONReq<&WriterCoverage::Grants>("grants"),
                                       JSONReq<&WriterCoverage::WriterGrants>("writer_grants"),
                                       JSONReq<&WriterCoverage::CreatedWriterGrants>("created_writer_grants"),
                                       JSONOpt<&WriterCoverage::WriterKey>("writer_key")}};
  return d;
}

const util::JSONRecordDesc& WriteContext::JSONFields() {
  static const util::JSONRecordDesc d{
      "WriteContext",
      {JSONReq<&WriteContext::Secret>("secret"), JSONReq<&WriteContext::Parts>("parts"),
       JSONReq<&WriteContext::AuthMethodID>("auth_method_id"), JSONReq<&WriteContext::TargetID>("target_id"),
       JSONReq<&WriteContext::IdentityID>("identity_id")}};
  return d;
}

// Rules for version numbers: the live version lies between 1 and kMaxSecretVersion, and a next or
// staged version must be strictly higher within the same limit. With Version 3, a NextVersion of 4
// or 7 passes and 3 fails. An absent NextVersion or StagedVersion skips its rule.
util::Status checkSecret(const api::Secret& s) {
  if (!util::CanonicalID(s.Id, "sec") || !inRange(s.Version, 1)) return util::Fail(malformed("secret claim"));
  if (s.NextVersion && !(*s.NextVersion > s.Version && *s.NextVersion <= kMaxSecretVersion)) {
    return util::Fail(malformed("next_version claim"));
  }
  if (s.StagedVersion) {
    // A staged version must come with its agent and its time. StagedBy is tested before it is
    // dereferenced, so keep this order.
    bool ok = *s.StagedVersion > s.Version && *s.StagedVersion <= kMaxSecretVersion && s.StagedBy &&
              util::CanonicalID(*s.StagedBy, "agt") && s.StagedAt;
    if (!ok) return util::Fail(malformed("staged candidate marker"));
  }
  return {};
}

// The prefixes tie each id to its kind, so a target id in the identity's place is refused even if
// it is well formed.
util::Status checkParents(std::string_view targetID, std::string_view identityID) {
  if (!util::CanonicalID(targetID, "tgt") || !util::CanonicalID(identityID, "idn")) {
    return util::Fail(malformed("parent context"));
  }
  return {};
}

// One bad secret rejects the whole coverage, so a caller doesn't write for a part of it. An empty
// list passes.
util::Status checkCoverage(const WriterCoverage& c) {
  if (auto st = checkParents(c.TargetID, c.IdentityID); !st) return st;
  for (const auto& s : c.Secrets) {
    if (auto st = checkSecret(s); !st) return st;
  }
  return {};
}

// The secret and its parts go through the same checkSecret, and the first failure is returned
// unchanged.
util::Status checkWriteContext(const WriteContext& w) {
  if (!util::CanonicalID(w.AuthMethodID, "am")) return util::Fail(malformed("write context method"));
  if (auto st = checkParents(w.TargetID, w.IdentityID); !st) return st;
  if (auto st = checkSecret(w.Secret); !st) return st;
  for (const auto& s : w.Parts) {
    if (auto st = checkSecret(s); !st) return st;
  }
  return {};
}

util::Result<WriterCoverage> GetWriterCoverage(Client& c, const api::Context& ctx, std::string_view fieldID,
                                               const std::vector<std::string>& approvalIDs) {
  api::GetAuthMethodsAmCoverageParams params;
  // The first approval id goes into the query. With an empty list, or an empty first entry, the
  // parameter stays unset.
  if (!approvalIDs.empty() && !approvalIDs.front().empty()) params.ApprovalId = approvalIDs.front();
  WriterCoverage cov;
  if (auto st = decode(c.ops().GetAuthMethodsAmCoverage(ctx, fieldID, &params), c.origin(), cov); !st) {
    return util::Fail(st.error());
  }
  if (auto st = checkCoverage(cov); !st) return util::Fail(st.error());
  return cov;
}

util::Result<WriteContext> SecretWriteContext(Client& c, const api::Context& ctx, std::string_view secretID) {
  WriteContext w;
  if (auto st = decode(c.ops().GetSecretsSecWriteContext(ctx, secretID), c.origin(), w); !st) {
    return util::Fail(st.error());
  }
  if (auto st = checkWriteContext(w); !st) return util::Fail(st.error());
  return w;
}

util::Result<api::Secret> CreateSecret(Client& c, const api::Context& ctx, std::string_view fieldID,
                                       const api::PostAuthMethodsAmSecretsJSONRequestBody& body) {
  return checkedSecret(c.ops().PostAuthMethodsAmSecrets(ctx, fieldID, body), c.origin());
}

// With explicitExpiry the expiry is spelled out in the body, as null if there is none, which lets
// a caller state "no expiry". Otherwise the typed body goes out as the encoder writes it.
util::Result<api::Secret> StageSecret(Client& c, const api::Context& ctx, std::string_view secretID,
                                      bool explicitExpiry, const api::StageSecretRequest& body) {
  const auto& ops = c.ops();
  if (!explicitExpiry) return checkedMutation(ops.PostSecretsSecStagedVersion(ctx, secretID, body), c.origin());
  auto json = withExpiry(body, true);
  if (!json) return util::Fail(json.error());
  return checkedMutation(ops.PostSecretsSecStagedVersionWithBody(ctx, secretID, "application/json", std::move(*json)),
                         c.origin());
}

// Ends a staged rotation one way or the other: promote posts the candidate into use, otherwise it
// is deleted. Both requests name stagedVersion, so the caller says which candidate is meant.
util::Result<api::Secret> ResolveSecretStage(Client& c, const api::Context& ctx, std::string_view secretID, bool promote,
                                             std::int64_t stagedVersion) {
  const auto& ops = c.ops();
  api::StagedVersionParams params{stagedVersion};
  return checkedMutation(promote ? ops.PostSecretsSecStagedVersionPromote(ctx, secretID, &params)
                                 : ops.DeleteSecretsSecStagedVersion(ctx, secretID, &params),
                         c.origin());
}

// Creates or stages a key pair, depending on stage. Both routes take the raw-body request, since
// withExpiry returns finished JSON even when explicitExpiry is false.
util::Result<api::KeyPairResult> WriteKeyPair(Client& c, const api::Context& ctx, std::string_view fieldID, bool stage,
                                              bool explicitExpiry, const api::KeyPairWrite& body) {
  auto json = withExpiry(body, explicitExpiry);
  if (!json) return util::Fail(json.error());
  const auto& ops = c.ops();
  // The JSON is moved in both arms, but just one arm is evaluated, so it is handed over once and
  // must not be used afterwards.
  auto out = stage ? ops.PostAuthMethodsAmKeyPairStagedVersionWithBody(ctx, fieldID, "application/json", std::move(*json))
                   : ops.PostAuthMethodsAmKeyPairWithBody(ctx, fieldID, "application/json", std::move(*json));
  keyPairAnswer a;
  if (auto st = decode(out, c.origin(), a); !st) return util::Fail(st.error());
  // Pointers let the loop check both halves in place, without copying the secrets.
  for (const auto* s : {&a.Result.Key, &a.Result.Passphrase}) {
    if (auto st = checkSecret(*s); !st) return util::Fail(st.error());
  }
  return std::move(a.Result);
}

// Can switch the approval requirement on but not off, as the sole field set in the patch is true.
util::Result<api::Secret> FlagSecret(Client& c, const api::Context& ctx, std::string_view secretID) {
  api::PatchSecretsSecJSONRequestBody body;
  body.ApprovalRequired = true;
  return checkedSecret(c.ops().PatchSecretsSec(ctx, secretID, body), c.origin());
}

// Rebuilds the staged marker from a "rotation_in_flight" error, so a caller can see which
// candidate blocks the write. Version is not filled in, so the result describes the candidate
// alone and should not go through checkSecret.
std::optional<api::Secret> RotationInFlight(const util::Error& err) {
  const auto* e = err.As<APIError>();
  if (e == nullptr || e->Code() != "rotation_in_flight") return std::nullopt;
  const auto& p = e->Problem;
  // The four details are needed together. A missing one gives nullopt, and the dereferences below
  // rely on this test.
  if (!p.SecretId || !p.StagedVersion || !p.StagedBy || !p.StagedAt) return std::nullopt;
  api::Secret s;
  s.Id = *p.SecretId;
  s.StagedVersion = p.StagedVersion;
  s.StagedBy = p.StagedBy;
  s.StagedAt = p.StagedAt;
  // A staged version of 2 is the lowest accepted, since 1 would leave no room for a live version
  // beneath it. Details that fail give nullopt, so the caller is left with the original error.
  if (!util::CanonicalID(s.Id, "sec") || !inRange(*s.StagedVersion, 2) || !util::CanonicalID(*s.StagedBy, "agt")) {
    return std::nullopt;
  }
  return s;
}

}  // namespace brev::client
