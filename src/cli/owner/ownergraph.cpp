// The owner's graph writes, each in the order of its steps: plan, coverage, seal, send, hold the answer.
#include "cli/owner/ownergraph.h"

#include "cli/vault/graphnames.h"
#include "cli/vault/writeplan.h"
#include "cli/write/graphcreate.h"
#include "cli/write/writeapproval.h"
#include "cli/write/writematerial.h"
#include "client/graphwrites.h"
#include "e2ee/methodtype.h"
#include "util/canonicalid.h"
#include "util/format.h"
#include "util/json.h"

namespace brev::cli {

namespace {

// Shown only when sealing is refused in ownerGraphCreate, together with the code
// write_proof_invalid. A coverage that can't be read, or that names other ids, ends through
// out.fail without this hint.
constexpr std::string_view kCoverageHint =
    "never retry automatically; run brev status and tell the person you work for — the Coverage does not hold up "
    "under the Tenant key";

// The coverage of the plan, read without an approval id, must name exactly the plan's nodes and no Secret.
util::Result<client::WriterCoverage> ownerCoverage(client::Client& c, std::string_view kind, client::GraphCreate& plan) {
  // A failed read ends here with the service's own error, before plan has been touched.
  auto coverage = client::GraphWriterCoverage(c, api::Context{}, plan, "");
  if (!coverage) return util::Fail(coverage.error());
  const client::WriterCoverage& cov = coverage->Coverage;
  // Only a new login knows its Target beforehand. For any other kind the Target comes from the
  // coverage, and because plan is a reference the caller goes on to seal, send and report with it.
  // The Target comparison below can therefore fail only for kind "identity".
  if (kind != "identity") plan.TargetID = cov.TargetID;
  // Runs before sealing, so a mismatch leaves nothing encrypted and nothing sent. A coverage that
  // already lists a Secret is refused as well, since every Secret of this write must be new.
  if (cov.TargetID != plan.TargetID || cov.IdentityID != plan.IdentityID ||
      coverage->AuthMethodID != plan.AuthMethodID || !cov.Secrets.empty()) {
    return util::Fail(util::Error("prospective write context changed; nothing was encrypted or written"));
  }
  return cov;
}

}  // namespace

step<writeIDs> ownerGraphCreate(App& app, const output& out, agentWriter& writer, std::string_view kind,
                                const writeMaterial& material, client::GraphCreate plan) {
  // The ids are copied to the top of the plan first, because ownerCoverage compares those fields
  // and not the nested Auth Method or Identity.
  plan.AuthMethodID = plan.AuthMethod.AuthMethodID;
  plan.AuthMethodType = plan.AuthMethod.Type;
  if (kind == "identity" && plan.Identity) plan.IdentityID = plan.Identity->IdentityID;
  auto coverage = ownerCoverage(*writer.client, kind, plan);
  if (!coverage) return ended(out.fail(coverage.error()));
  auto method = sealGraphMethod(app, *coverage, material, writer.who, plan);
  if (!method) return ended(out.diagnose("write_proof_invalid", method.error().Message(), kCoverageHint));
  if (auto sent = sendGraphCreate(out, *writer.client, kind, "", plan, *method); !sent) return ended(sent.error());
  // The ids returned are the plan's own, so they must be read after ownerCoverage may have filled
  // in TargetID.
  return graphCreatedIDs(plan);
}

int ownerIdentityUpdate(const output& out, client::Client& c, const client::IdentityUpdate& plan) {
  auto answer = c.OwnerRenameIdentity(api::Context{}, plan.IdentityID, plan.Name);
  if (!answer) return failWriteMutation(out, answer.error());
  // The service did answer, so the login may have been renamed even though the id or name differs.
  // That is reported as uncertain, not as a failure.
  if (answer->Id != plan.IdentityID || answer->Name != plan.Name) return out.ackUncertain("graph");
  return printWriteIDs(out, {{"identity_id", answer->Id}}, std::nullopt);
}

int ownerMethodUpdate(const output& out, client::Client& c, const client::MethodUpdate& plan) {
  // Empty bytes stand for a cleared name and are sent as the JSON word null. Otherwise the bytes
  // go out unchanged and must already be JSON, so a name DB is held with its quotes.
  std::string env = plan.EnvName.bytes.empty() ? std::string("null") : std::string(plan.EnvName.bytes);
  auto answer = c.OwnerUpdateMethod(api::Context{}, plan.AuthMethodID, env);
  if (!answer) return failWriteMutation(out, answer.error());
  if (answer->Id != plan.AuthMethodID || !e2ee::ParseMethodType(answer->Type) ||
      !graphEnvAck(answer->EnvName, plan.EnvName)) {
    return out.ackUncertain("graph");
  }
  return printWriteIDs(out, {{"auth_method_id", answer->Id}}, std::nullopt);
}

// Gives a command followed by advice in prose, meant to be placed inside an error message. The
// login, type and environment name pass through shellWord, while targetID is inserted as it is, so
// the caller must have checked it. For login bob and type password without an environment name,
// the text has --name and --type but no --env-name.
std::string ownerIdentityCreateCommand(std::string_view targetID, std::string_view login, std::string_view methodType,
                                       std::string_view envName) {
  std::string cmd = "brev identity create " + std::string(targetID) + " --name " + shellWord(login) + " --type " +
                    shellWord(methodType);
  if (!envName.empty()) cmd += " --env-name " + shellWord(envName);
  return cmd + " with the same material on stdin (and the same --totp-file / --passphrase options); --generate "
               "would make new material";
}

}  // namespace brev::cli
