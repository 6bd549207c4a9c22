/*
 * Builds the plan for a new login with its first field, or for a field alone, then seals the
 * planned Secrets, sends them and holds the answer against the plan. The plan is the record the
 * steps share: planning mints ids into it, the coverage is compared with it, sealing copies its
 * ids into the request, and the ack checks compare the answer with it. Coverage must come before
 * sealing, because the values are sealed for it, and all sealing is finished before the one send.
 * Planning leaves the top-level context ids unset, apart from the parent's, so they must be filled
 * in before approvedGraphCreate reads them.
 */
#include "cli/write/graphcreate.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "api/vaultrecords.h"
#include "cli/vault/graphnames.h"
#include "cli/write/saverecord.h"
#include "cli/write/secretwrite.h"
#include "cli/vault/signedversion.h"
#include "cli/agent/signinglinks.h"
#include "cli/write/writematerial.h"
#include "cli/vault/writeplan.h"
#include "cli/vault/sealversion.h"
#include "cli/write/writeapproval.h"
#include "cli/vault/writeplan.h"
#include "e2ee/methodtype.h"
#include "util/json.h"
#include "util/timeutil.h"

namespace brev::cli {

namespace {

// A planned expiry as JSON: the quoted RFC 3339 time, or null.
util::RawJSON expiryJSON(const std::optional<util::Time>& t) {
  if (!t) return util::RawJSON{"null"};
  return util::RawJSON{util::SecretString(util::JSONCompact(nlohmann::json(util::FormatRFC3339Nano(t->UTC()).value_or(""))))};
}

// The value sealed for a planned Secret of the type.
std::span<const std::uint8_t> valueFor(const writeMaterial& m, std::string_view type) {
  // Types other than these two fall through to the main input value, so a new Secret type with its
  // own source needs a branch here.
  if (type == "totp") return m.totp;
  if (type == "passphrase") return m.input.phrase;
  return m.input.value;
}

// "password_secret_id", "api_key_secret_id", ...
std::string secretIDKey(std::string_view type) {
  std::string key(type);
  std::replace(key.begin(), key.end(), '-', '_');
  return key + "_secret_id";
}

}  // namespace

// Makes one version 1 entry for each Secret type the method type has, including a passphrase the
// person left blank, so the later count check in graphMethodHeaderAck covers that one too.
std::vector<client::WritePlannedSecret> planGraphSecrets(std::string_view methodType, const secretInput& input,
                                                         bool alwaysAsk) {
  std::vector<client::WritePlannedSecret> planned;
  for (const auto& type : e2ee::SecretTypes(methodType)) {
    client::WritePlannedSecret s;
    s.SecretID = mintWriteSecretID();
    s.Type = type;
    s.Version = 1;
    // A blank passphrase is still planned as a Secret of its own, flagged empty, instead of being
    // left out.
    s.Empty = type == "passphrase" && input.phrase.empty();
    // A passphrase leaves the approval setting unset rather than false, and createdSecretAcked
    // then skips the comparison for it.
    if (type != "passphrase") s.ApprovalRequired = alwaysAsk;
    // Only a pgp-key method carries an expiry, and both its Secrets get the same one; for other
    // types ExpiresAt keeps its default.
    if (methodType == "pgp-key") s.ExpiresAt = expiryJSON(input.expiry);
    planned.push_back(std::move(s));
  }
  std::sort(planned.begin(), planned.end(), [](const auto& a, const auto& b) { return a.Type < b.Type; });
  return planned;
}

client::GraphCreate planGraphCreate(const secretInput& input, bool alwaysAsk, std::string_view kind,
                                    std::string_view parentID, std::string_view loginName,
                                    std::string_view methodType, const util::RawJSON& envName) {
  client::GraphCreate plan;
  // The parent is a Credential for a new login but a login for a new field, so the same parentID
  // lands in a different member.
  if (kind == "identity") {
    plan.TargetID = std::string(parentID);
  } else {
    plan.IdentityID = std::string(parentID);
  }
  plan.AuthMethod.AuthMethodID = mintGraphID("am");
  plan.AuthMethod.Type = std::string(methodType);
  plan.AuthMethod.EnvName = envName;
  // The login's minted id goes into plan.Identity only; plan.IdentityID is not set here for this
  // kind.
  if (kind == "identity") plan.Identity = client::WritePlannedIdentity{mintGraphID("idn"), std::string(loginName)};
  plan.AuthMethod.Secrets = planGraphSecrets(methodType, input, alwaysAsk);
  return plan;
}

// Each step returns its exit code at once on failure, so a failed coverage check or seal ends the
// command before anything is sent. The printed ids come from the plan, which is sound because
// sendGraphCreate succeeds only when the answer named the same ids.
int approvedGraphCreate(App& app, const output& out, agentWriter& writer, std::string_view kind,
                        const writeMaterial& material, const client::GraphCreate& intent, std::string_view approvalID) {
  // The intent serves both as what the coverage is asked for and as the ids it must name; no Group
  // is passed, so there is none to report as unknown.
  auto c = createCoverage(app, out, writer, intent, intent, approvalID, std::nullopt);
  if (!c) return c.error();
  auto method = sealGraphMethod(app, *c, material, writer.who, intent);
  if (!method) return sealFailed(out, method.error());
  if (auto sent = sendGraphCreate(out, *writer.client, kind, approvalID, intent, *method); !sent) return sent.error();
  // The output arrives const, so a copy is made to attach the app for printing.
  output result = out;
  result.app = &app;
  return printWriteIDs(result, graphCreatedIDs(intent), material.input.pub);
}

step<client::WriterCoverage> createCoverage(App& app, const output& out, agentWriter& writer,
                                            const client::WriteProposal& intent, const client::GraphCreate& nodes,
                                            std::string_view approvalID,
                                            const std::optional<client::WriteGroup>& group) {
  auto coverage = client::GraphWriterCoverage(*writer.client, api::Context{}, intent, approvalID);
  if (!coverage) {
    // unknownGroup gets the first look at the error; if it ended the command its exit code is
    // kept, otherwise the error is reported as an ordinary failure.
    if (auto known = unknownGroup(out, coverage.error(), group); !known) return ended(known.error());
    return ended(out.fail(coverage.error()));
  }
  const client::WriterCoverage& c = coverage->Coverage;
  // The ids must match exactly and the field must hold no Secret yet, since a create seals only
  // first versions. Any difference stops here, before a value is encrypted for a context the plan
  // did not name.
  if (c.TargetID != nodes.TargetID || c.IdentityID != nodes.IdentityID ||
      coverage->AuthMethodID != nodes.AuthMethodID || !c.Secrets.empty()) {
    return ended(
        out.fail(util::Error("prospective write context changed; nothing was encrypted or written")));
  }
  // Signing links are followed only after the ids have matched, and a failure here also ends
  // before sealing.
  if (auto st = followWriterSigningLinks(app, writer, c, *writer.client); !st) return ended(out.fail(st.error()));
  return std::move(coverage->Coverage);
}

util::Result<client::GraphMethod> sealGraphMethod(App& app, const client::WriterCoverage& coverage,
                                                  const writeMaterial& material, const agentIdentity& who,
                                                  const client::GraphCreate& intent) {
  client::GraphMethod method;
  method.AuthMethodID = intent.AuthMethodID;
  method.Type = intent.AuthMethodType;
  method.EnvName = intent.AuthMethod.EnvName;
  method.Secrets.emplace();
  // An absent Secrets list is read as an empty one, which yields a method with no Secrets rather
  // than an error.
  for (const auto& planned : intent.AuthMethod.Secrets.value_or(std::vector<client::WritePlannedSecret>{})) {
    // The version is passed to the sealing call and repeated in s.Version below; the two must stay
    // equal, and the ack check expects 1 as well.
    auto sealed = sealAgentSecretVersion(coverage, intent.AuthMethodID, planned.Type, valueFor(material, planned.Type),
                                         app.now().UnixMilli(), who, planned.SecretID, 1);
    if (!sealed) return util::Fail(sealed.error());
    client::GraphSecret s;
    s.SecretID = planned.SecretID;
    s.Type = planned.Type;
    s.Version = 1;
    s.Value = std::move(sealed->Value);
    s.Ciphertext = sealed->Ciphertext;
    // Wraps stays unset when sealing produced none, so the request omits an empty list.
    if (!api::Elements(sealed->Wraps).empty()) s.Wraps = api::Elements(sealed->Wraps);
    s.Signature = sealed->Signature;
    s.ExpiresAt = planned.ExpiresAt;
    s.ApprovalRequired = planned.ApprovalRequired;
    s.Empty = planned.Empty;
    method.Secrets->push_back(std::move(s));
  }
  return method;
}

// The two kinds carry the approval id differently: creating a login takes it as an argument,
// creating a field takes it inside the body. An error answer goes to failWriteMutation, while an
// answer that arrives but does not match the plan is reported as uncertain, because the create may
// already have taken effect. Neither path sends again.
step<> sendGraphCreate(const output& out, client::Client& c, std::string_view kind, std::string_view approvalID,
                       const client::GraphCreate& intent, const client::GraphMethod& method) {
  bool acked = false;
  if (kind == "identity") {
    std::string name = intent.Identity ? intent.Identity->Name : std::string();
    auto answer = client::CreateGraphIdentity(c, api::Context{}, intent.TargetID, intent.IdentityID, name, method,
                                              approvalID);
    if (!answer) return ended(failWriteMutation(out, answer.error()));
    acked = identityCreateAck(*answer, intent);
  } else {
    // The method is const and shared with the caller, so the approval id is added to a copy.
    client::GraphMethod body = method;
    body.ApprovalID = std::string(approvalID);
    auto answer = client::CreateGraphMethod(c, api::Context{}, intent.IdentityID, body);
    if (!answer) return ended(failWriteMutation(out, answer.error()));
    acked = graphMethodAck(*answer, intent);
  }
  if (!acked) return ended(out.ackUncertain("graph"));
  return {};
}

bool identityCreateAck(const api::Identity& answered, const client::GraphCreate& intent) {
  if (!intent.Identity || answered.Id != intent.IdentityID || answered.Name != intent.Identity->Name) return false;
  const auto& methods = api::Elements(answered.AuthMethods);
  // A new login must come back with exactly the one field it was created with; none or two fails.
  return methods.size() == 1 && graphMethodAck(methods[0], intent);
}

bool graphMethodHeaderAck(const api::AuthMethod& answered, const client::GraphCreate& intent) {
  return answered.Id == intent.AuthMethodID && answered.Type == intent.AuthMethodType &&
         graphEnvAck(answered.EnvName, intent.AuthMethod.EnvName) &&
         api::Elements(answered.Secrets).size() == intent.AuthMethod.Secrets.value_or(std::vector<client::WritePlannedSecret>{}).size();
}

// Shows that answered and planned Secrets pair up: the header check makes the counts equal, the
// set rejects a repeated id, and each answered id must be in the plan. With two planned Secrets,
// an answer listing the first one twice has the right count but fails on the set.
bool graphMethodAck(const api::AuthMethod& answered, const client::GraphCreate& intent) {
  if (!graphMethodHeaderAck(answered, intent)) return false;
  const auto& planned = *intent.AuthMethod.Secrets;
  std::set<std::string> seen;
  for (const auto& s : api::Elements(answered.Secrets)) {
    if (!seen.insert(s.Id).second) return false;
    // A Secret just created is live at version 1, will take 2 next and has nothing staged.
    if (s.Version != 1 || s.NextVersion != 2 || s.StagedVersion) return false;
    if (!plannedSecretAcked(planned, s)) return false;
  }
  return true;
}

bool plannedSecretAcked(const std::vector<client::WritePlannedSecret>& planned, const api::Secret& answered) {
  // Tells an id missing from the plan, which must fail, from one that was found and agreed.
  bool any = false;
  for (const auto& p : planned) {
    if (p.SecretID != answered.Id) continue;
    any = true;
    if (!createdSecretAcked(answered, p)) return false;
  }
  return any;
}

bool createdSecretAcked(const api::Secret& answered, const client::WritePlannedSecret& planned) {
  if (answered.Type != planned.Type) return false;
  // The setting is compared only when the plan states one, and then in both directions: an
  // unplanned true fails just as a missing one does.
  if (planned.ApprovalRequired && answered.ApprovalRequired != *planned.ApprovalRequired) return false;
  return expiryAcked(answered.ExpiresAt, planned.ExpiresAt);
}

// Both sides pass through expiryNormal, so the comparison is between normalized forms and not raw
// JSON text. A planned expiry that cannot be normalized counts as not acknowledged.
bool expiryAcked(const std::optional<util::Time>& answered, const util::RawJSON& planned) {
  auto want = expiryNormal(planned);
  if (!want) return false;
  if (*want == "absent") return !answered;
  auto got = expiryNormal(expiryJSON(answered));
  return got && *got == *want;
}

bool graphEnvAck(const std::optional<std::string>& answered, const util::RawJSON& planned) {
  if (planned.bytes.empty() || planned.bytes == "null") return !answered;
  auto [text, ok] = graphString(planned, false);
  return ok && answered && *answered == text;
}

writeIDs graphCreatedIDs(const client::GraphCreate& intent) {
  writeIDs ids{{"identity_id", intent.IdentityID}, {"auth_method_id", intent.AuthMethodID}};
  for (const auto& s : intent.AuthMethod.Secrets.value_or(std::vector<client::WritePlannedSecret>{})) {
    ids[secretIDKey(s.Type)] = s.SecretID;
  }
  return ids;
}

}  // namespace brev::cli
