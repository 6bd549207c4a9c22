/*
 * Holds the steps that writes of a Secret share, each returning either its result or an exit code
 * with the failure already reported. A new Secret passes through them in order: approveAsWriter
 * yields a plan and an approval id, secretSetCoverage reads the field's coverage under that id,
 * and createSecretVersion seals against the coverage, sends once and checks the answer. An owner
 * writer carries an empty approval id throughout. Stages reuse the approval, coverage and seal
 * failure steps.
 */
#include "cli/write/secretwrite.h"

#include <nlohmann/json.hpp>

#include "api/vaultrecords.h"
#include "cli/agent/signinglinks.h"
#include "cli/vault/signedversion.h"
#include "cli/vault/writeplan.h"
#include "cli/write/writeapproval.h"

namespace brev::cli {

namespace {

constexpr std::string_view kSealHint =
    "Nothing was written. This Agent signs what it saves with a writer key the person you work for's unlocked "
    "browser hands over: ask the person you work for to open brevane in a browser and unlock it once, then run the "
    "same command again. Never retry automatically.";

}  // namespace

int sealFailed(const output& out, const util::Error& err) {
  return out.diagnose("write_proof_invalid", err.Message(), kSealHint);
}

// The empty id in the owner's result is meaningful: coveredWrite then asks without approvals and
// createSecretVersion leaves ApprovalId unset.
step<approvedWrite<client::SecretWrite>> approveAsWriter(App& app, const output& out, agentWriter& writer,
                                                        client::SecretWrite plan, const writerFlags& flags) {
  if (writer.owner) return approvedWrite<client::SecretWrite>{std::move(plan), ""};
  return approveWrite(app, out, *writer.client, writer.who.agentID, std::move(plan), flags);
}

// A key pair stages both halves, but is resolved through its key. With a staged passphrase listed
// before a staged ssh-key, the loop remembers the passphrase, goes on, and returns the key. The
// pointer refers into the given vector, so the vector must outlive it.
const api::Secret* stagedInField(const std::vector<api::Secret>& secrets) {
  const api::Secret* staged = nullptr;
  for (const auto& s : secrets) {
    if (!s.StagedVersion) continue;
    if (s.Type != api::SecretTypePassphrase) return &s;
    if (staged == nullptr) staged = &s;
  }
  return staged;
}

step<client::WriterCoverage> coveredWrite(App& app, const output& out, agentWriter& writer, std::string_view fieldID,
                                          const coverageCheck& check, std::string_view approvalID) {
  std::vector<std::string> approvals;
  if (!approvalID.empty()) approvals.emplace_back(approvalID);
  auto coverage = client::GetWriterCoverage(*writer.client, api::Context{}, fieldID, approvals);
  if (!coverage) return ended(out.fail(coverage.error()));
  // The staged test comes first, so a rotation in flight is reported as such rather than as a
  // failed caller check. Signing links are followed only once both checks have passed.
  if (const api::Secret* staged = stagedInField(coverage->Secrets); staged != nullptr) {
    return ended(reportRotation(out, writer.who.agentID, *staged));
  }
  if (auto st = check(*coverage); !st) return ended(out.fail(st.error()));
  if (auto st = followWriterSigningLinks(app, writer, *coverage, *writer.client); !st) {
    return ended(out.fail(st.error()));
  }
  return std::move(*coverage);
}

step<client::WriterCoverage> secretSetCoverage(App& app, const output& out, agentWriter& writer,
                                               client::SecretWrite& plan, std::string_view approvalID) {
  // The plan is captured by reference on purpose: an owner's plan gets its Target and login ids
  // here, and the caller goes on with that filled plan. For other writers the ids stay as
  // approved, and a difference ends the write.
  auto check = [&](const client::WriterCoverage& c) -> util::Status {
    if (writer.owner) {
      plan.TargetID = c.TargetID;
      plan.IdentityID = c.IdentityID;
    }
    if (c.TargetID != plan.TargetID || c.IdentityID != plan.IdentityID) {
      return util::Fail("write context changed after approval; nothing was written");
    }
    return util::Status{};
  };
  return coveredWrite(app, out, writer, plan.AuthMethodID, check, approvalID);
}

int createSecretVersion(App& resultApp, const output& out, agentWriter& writer, const client::WriterCoverage& coverage,
                        std::string_view approvalID, const client::SecretWrite& plan, const secretInput& input,
                        bool alwaysAsk) {
  // The seal takes its time from resultApp and its Secret id and version from the plan, so it
  // binds what was planned.
  auto body = sealAgentSecretVersion(coverage, plan.AuthMethodID, plan.Secret.Type, input.value,
                                     resultApp.now().UnixMilli(), writer.who, plan.Secret.SecretID,
                                     plan.Secret.Version);
  if (!body) return sealFailed(out, body.error());
  if (!approvalID.empty()) body->ApprovalId = std::string(approvalID);
  if (input.expiry) body->ExpiresAt = *input.expiry;
  if (alwaysAsk) body->ApprovalRequired = true;
  auto answer = client::CreateSecret(*writer.client, api::Context{}, plan.AuthMethodID, *body);
  if (!answer) return failWriteMutation(out, answer.error());
  // The answer must be of the planned type and at version 1, the first of a new Secret. Always-ask
  // must be confirmed if it was requested, and the id must match if the body named one. Anything
  // else is uncertain, because the Secret may already be stored.
  bool held = answer->Type == plan.Secret.Type && answer->Version == 1 && (!alwaysAsk || answer->ApprovalRequired) &&
              (!body->SecretId || answer->Id == *body->SecretId);
  if (!held) return out.ackUncertain("secret set");
  return printSecretID(resultApp, out, answer->Id);
}

// The caller's output decides the format, while the given App decides where the id goes.
int printSecretID(App& app, const output& out, std::string_view secretID) {
  output result = out;
  result.app = &app;
  if (out.json) {
    nlohmann::ordered_json obj;
    obj["secret_id"] = std::string(secretID);
    return result.emitJSON(obj);
  }
  return result.emit(std::string(secretID) + "\n");
}

}  // namespace brev::cli
