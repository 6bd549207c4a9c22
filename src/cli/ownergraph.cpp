// The owner's graph writes, each in the order of its steps: plan, coverage, seal, send, hold the answer.
#include "cli/ownergraph.h"

#include "cli/graphcreate.h"
#include "cli/graphnames.h"
#include "cli/writeapproval.h"
#include "cli/writeplan.h"
#include "client/graphwrites.h"
#include "e2ee/methodtype.h"
#include "util/canonicalid.h"
#include "util/format.h"
#include "util/json.h"

namespace brev::cli {

namespace {

constexpr std::string_view kCoverageHint =
    "never retry automatically; run brev status and tell the person you work for — the Coverage does not hold up "
    "under the Tenant key";

// The coverage of the plan, read without an approval id, must name exactly the plan's nodes and no Secret.
util::Result<client::WriterCoverage> ownerCoverage(client::Client& c, std::string_view kind, client::GraphCreate& plan) {
  // The empty last argument stands where a supervised write would pass its approval id.
  auto coverage = client::GraphWriterCoverage(c, api::Context{}, plan, "");
  if (!coverage) return util::Fail(coverage.error());
  const client::WriterCoverage& cov = coverage->Coverage;
  // An auth-method is created from an identity id, so its Target is learned here and stored in the
  // caller's plan for the seal and the send. For an identity the Target was asked for and must
  // match the answer.
  if (kind != "identity") plan.TargetID = cov.TargetID;
  // Sealing starts only if the answer names the planned ids and lists no Secrets; anything else
  // stops here, before encryption.
  if (cov.TargetID != plan.TargetID || cov.IdentityID != plan.IdentityID ||
      coverage->AuthMethodID != plan.AuthMethodID || !cov.Secrets.empty()) {
    return util::Fail(util::Error("prospective write context changed; nothing was encrypted or written"));
  }
  return cov;
}

}  // namespace

// Runs coverage, seal and send in that order, each ending the write on failure with a nonzero code
// expected by callers. On success the code is 0 and the ids are those of the plan.
ownerWritten ownerGraphCreate(App& app, const output& out, agentWriter& writer, std::string_view kind,
                              const writeMaterial& material, client::GraphCreate plan) {
  // The ids and the type inside the nested records are copied to the top of the plan first,
  // because ownerCoverage compares the top-level fields with the answer.
  plan.AuthMethodID = plan.AuthMethod.AuthMethodID;
  plan.AuthMethodType = plan.AuthMethod.Type;
  if (kind == "identity" && plan.Identity) plan.IdentityID = plan.Identity->IdentityID;
  auto coverage = ownerCoverage(*writer.client, kind, plan);
  if (!coverage) return {{}, out.fail(coverage.error())};
  auto method = sealGraphMethod(app, *coverage, material, writer.who, plan);
  if (!method) return {{}, out.diagnose("write_proof_invalid", method.error().Message(), kCoverageHint)};
  // The plan has its final TargetID by now, and the empty approval id marks a write without a
  // Write Approval.
  graphSent sent = sendGraphCreate(out, *writer.client, kind, "", plan, *method);
  if (!sent.acked) return {{}, sent.code};
  return {graphCreatedIDs(plan), 0};
}

// The answer must repeat both the id and the new name; otherwise the rename is reported as
// uncertain, as it may have taken effect.
int ownerIdentityUpdate(const output& out, client::Client& c, const client::IdentityUpdate& plan) {
  auto answer = c.OwnerRenameIdentity(api::Context{}, plan.IdentityID, plan.Name);
  if (!answer) return failWriteMutation(out, answer.error());
  if (answer->Id != plan.IdentityID || answer->Name != plan.Name) return out.ackUncertain("graph");
  return printWriteIDs(out, {{"identity_id", answer->Id}}, std::nullopt);
}

int ownerMethodUpdate(const output& out, client::Client& c, const client::MethodUpdate& plan) {
  // Empty bytes are sent as JSON null, the same value that --clear-env-name produces.
  std::string env = plan.EnvName.bytes.empty() ? std::string("null") : std::string(plan.EnvName.bytes);
  auto answer = c.OwnerUpdateMethod(api::Context{}, plan.AuthMethodID, env);
  if (!answer) return failWriteMutation(out, answer.error());
  if (answer->Id != plan.AuthMethodID || !e2ee::ParseMethodType(answer->Type) ||
      !graphEnvAck(answer->EnvName, plan.EnvName)) {
    return out.ackUncertain("graph");
  }
  return printWriteIDs(out, {{"auth_method_id", answer->Id}}, std::nullopt);
}

// Builds the way back for a half-finished creation: a command with the login, type and environment
// name quoted for the shell, followed by advice in prose. With an empty envName the --env-name
// part is left out.
std::string ownerIdentityCreateCommand(std::string_view targetID, std::string_view login, std::string_view methodType,
                                       std::string_view envName) {
  std::string cmd = "brev identity create " + std::string(targetID) + " --name " + shellWord(login) + " --type " +
                    shellWord(methodType);
  if (!envName.empty()) cmd += " --env-name " + shellWord(envName);
  return cmd + " with the same material on stdin (and the same --totp-file / --passphrase options); --generate "
               "would make new material";
}

namespace {

// The Credential the first act created holds exactly what was asked: the name, no logins, the Matchers.
bool targetAcked(const api::Target& t, const targetRequest& req) {
  // The counts are compared first, so if no asked pattern repeats, finding each of them means both
  // sides hold the same set. Order does not matter: a, b matches b, a.
  const auto& matchers = api::Elements(t.Matchers);
  if (t.Name != req.name || !api::Elements(t.Identities).empty() || matchers.size() != req.matchers.size()) {
    return false;
  }
  for (const auto& asked : req.matchers) {
    bool found = false;
    for (const auto& m : matchers) found = found || m.Pattern == asked;
    if (!found) return false;
  }
  return true;
}

// The second act: the login, its field and Secrets under the new Credential, with the way back on failure.
int ownerTargetSecondAct(App& app, const output& out, agentWriter& writer, const writeMaterial& material,
                         const targetRequest& req, const std::string& targetID, client::GraphCreate plan) {
  std::string next = ownerIdentityCreateCommand(targetID, req.login, req.methodType, req.envName);
  // Declared before partial, which keeps a pointer to it; both must live until ownerGraphCreate
  // has returned.
  partialResult uncertain{
      util::Sprintf("Target %s (%s) was created; its Identity, Auth Method and Secrets may or may not exist. Inspect "
                    "the Target first (GET /targets/%s with this Agent's token). Only if they are missing: %s. "
                    "Nothing was retried.",
                    targetID, req.name, targetID, next),
      {{"target_created", "true"}, {"identity_outcome", "uncertain"}, {"target_id", targetID}}};
  partialResult partial{
      util::Sprintf("Target %s (%s) was created, but its Identity, Auth Method and Secrets were not created. Next: "
                    "%s — or brev target delete %s. Nothing was retried.",
                    targetID, req.name, next, targetID),
      {{"target_created", "true"}, {"target_id", targetID}}, &uncertain};
  // Failures of the second act are reported through this copy, so they also say that the Target
  // exists. Success is printed through the plain out.
  output second = out;
  second.partial = &partial;
  // The plan was made before the Target had an id, so the id is filled in here, ahead of the
  // coverage check that compares it.
  plan.TargetID = targetID;
  ownerWritten written = ownerGraphCreate(app, second, writer, "identity", material, std::move(plan));
  if (written.code != 0) return written.code;
  written.ids["target_id"] = targetID;
  return printWriteIDs(out, written.ids, material.input.pub);
}

}  // namespace

// Creates in two acts: first the Target, then its login with field and Secrets. The environment
// name is checked and the plan is made before the first request, so a bad name leaves nothing
// behind.
int ownerTargetCreate(App& app, const output& out, agentWriter& writer, const writeMaterial& material,
                      const targetRequest& req) {
  util::RawJSON env;
  if (!req.envName.empty()) {
    env.bytes = util::JSONQuote(req.envName);
    if (!validGraphEnv(env))
      return out.end({.reason = "usage", .code = "usage", .message = "invalid environment variable base name"});
  }
  client::GraphCreate plan = planGraphCreate(material.input, false, "identity", "", req.login, req.methodType, env);
  auto target = writer.client->CreateOwnerTarget(api::Context{}, req.name, req.matchers);
  if (!target) return failWriteMutation(out, target.error());
  // The id is checked before it is used in messages, in the suggested command and in the second
  // act.
  if (!util::CanonicalID(target->Id, "tgt")) return out.ackUncertain("creation");
  if (!targetAcked(*target, req)) {
    partialResult inspect{
        util::Sprintf("Target %s exists, but its acknowledgement does not match the name and Matchers asked for. "
                      "Inspect it (GET /targets/%s with this Agent's token) before acting; nothing more was written "
                      "and nothing was retried.",
                      target->Id, target->Id),
        {{"target_created", "true"}, {"target_id", target->Id}}};
    // The Target exists although its content differs, so the uncertain answer carries its id for
    // inspection and the second act is not started.
    output o = out;
    o.partial = &inspect;
    return o.ackUncertain("creation");
  }
  return ownerTargetSecondAct(app, out, writer, material, req, target->Id, std::move(plan));
}

}  // namespace brev::cli
