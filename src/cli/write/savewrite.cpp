// save's five writes, once the lookup chose one, and the report that is the only thing save prints on
// stdout. Each write plans its intent with ids minted here, passes the Write Approval (filed, or resumed with
// --ask), and only then seals, signs and sends; the shared steps it drives print their own results on the
// silent App.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "api/vaultrecords.h"
#include "cli/vault/graphintent.h"
#include "cli/vault/graphnames.h"
#include "cli/vault/writeplan.h"
#include "cli/write/graphcreate.h"
#include "cli/write/keypair.h"
#include "cli/write/save.h"
#include "cli/write/secretrotation.h"
#include "cli/write/secretwrite.h"
#include "cli/write/writeapproval.h"
#include "util/format.h"

namespace brev::cli {

namespace {

// Each of the five writes builds a plan around the material already read, has approveWrite clear
// it, and from then on works with the approved plan it gets back rather than the one it built. The
// saving object carries the shared state: the request, the material, the writer and the two Apps.
// Checks that need no approval come before it, so a refused request asks nobody anything. Every
// step either yields what the next one needs or an exit code that is returned at once, and report
// runs only after a write has succeeded.
constexpr std::string_view kTOTPBeside =
    "save: --totp-file applies only when the save creates the password field; save the code with --field totp";

// The body of POST /targets for the approved intent and its sealed field.
client::NewCredential newCredentialBody(const client::TargetCreate& intent, client::GraphMethod method,
                                        std::string_view approvalID) {
  // Reads Target and Identity without testing them, so the intent must carry both. The Group
  // travels by name here, while the acknowledgement is later matched by the Group's ID.
  client::NewCredential body;
  body.TargetID = intent.TargetID;
  body.Name = intent.Target->Name;
  for (const auto& a : intent.Target->Matchers.value_or(std::vector<std::string>{})) body.Matchers.push_back({a});
  if (intent.Group) body.Group = intent.Group->Name;
  body.Identity.IdentityID = intent.Identity->IdentityID;
  body.Identity.Name = intent.Identity->Name;
  body.Identity.AuthMethod = std::move(method);
  body.ApprovalID = std::string(approvalID);
  return body;
}

}  // namespace

// Decides whether the service's answer describes exactly the Credential that was sent: same id,
// name, addresses and Group, and a single login that identityCreateAck accepts for the planned
// nodes. An intent lacking one of its three parts is never acknowledged.
bool newCredentialAcked(const api::Target& answer, const client::TargetCreate& intent) {
  if (!intent.Target || !intent.Identity || !intent.AuthMethod) return false;
  if (answer.Id != intent.TargetID || answer.Name != intent.Target->Name) return false;
  const auto planned = intent.Target->Matchers.value_or(std::vector<std::string>{});
  const auto& matchers = api::Elements(answer.Matchers);
  // Equal counts plus each planned address being found means equal sets whatever the order,
  // because the request's addresses are distinct. Planned a and b against an answer of a, b and c
  // fails here, before the search.
  if (matchers.size() != planned.size()) return false;
  for (const auto& address : planned) {
    bool found = std::any_of(matchers.begin(), matchers.end(), [&](const auto& m) { return m.Pattern == address; });
    if (!found) return false;
  }
  // Presence is compared first, so the next line may read intent.Group whenever the answer has a
  // Group. A Group on one side only is a mismatch.
  if (answer.Group.has_value() != intent.Group.has_value()) return false;
  if (answer.Group && answer.Group->Id != intent.Group->ID) return false;
  const auto& logins = api::Elements(answer.Identities);
  return logins.size() == 1 && identityCreateAck(logins[0], loginOf(intent));
}

// Plans the whole tree of a Credential, its login and its first field, as one intent, so that a
// single approval and a single request cover all of it.
int saving::newCredential() {
  auto methodType = methodFor();
  if (!methodType) return methodType.error();
  if (request.addresses.empty()) {
    return out.usageError(util::Sprintf(
        "save: no Credential is named %s; a new one needs at least one --address (the host it is used at)",
        shellWord(request.name)));
  }
  // The id is minted first because the login's plan names it as its parent and the Credential's
  // plan must carry the same one.
  std::string targetID = mintGraphID("tgt");
  client::GraphCreate login = planGraphCreate(material->input, false, "identity", targetID,
                                              request.login.empty() ? "default" : request.login, *methodType, {});
  client::TargetCreate plan;
  plan.TargetID = targetID;
  plan.Target = client::WritePlannedTarget{request.name, request.addresses};
  plan.Identity = login.Identity;
  plan.AuthMethod = login.AuthMethod;
  // Only the Group's name is known at this point, so its ID is left empty. The acknowledgement
  // compares IDs, which is why the approved plan is sent on and not this one.
  if (!request.group.empty()) plan.Group = client::WriteGroup{"", request.group};
  auto approved = approveWrite(*app, out, *writer->client, writer->who.agentID, plan, flags);
  if (!approved) return approved.error();
  return sendNewCredential(approved->plan, approved->approvalID);
}

// Takes the steps in a fixed order: coverage, then sealing under that coverage, then the request
// that carries the sealed field and the approval id. A failure in either of the first two ends the
// command before CreateTarget is called.
int saving::sendNewCredential(const client::TargetCreate& intent, std::string_view approvalID) {
  client::GraphCreate nodes = loginOf(intent);
  auto coverage = createCoverage(*app, out, *writer, intent, nodes, approvalID, intent.Group);
  if (!coverage) return coverage.error();
  auto method = sealGraphMethod(*app, *coverage, *material, writer->who, nodes);
  if (!method) return sealFailed(out, method.error());
  client::NewCredential body = newCredentialBody(intent, std::move(*method), approvalID);
  auto answer = client::CreateTarget(*writer->client, api::Context{}, body);
  if (!answer) return failWriteMutation(out, answer.error());
  // The service has already accepted the request here, so an answer that does not match is
  // reported as an uncertain outcome and not as a write that failed.
  if (!newCredentialAcked(*answer, intent)) return out.ackUncertain("save");
  return report("new_credential", intent.Group);
}

// Adds a login with its first field to an existing Credential. Without --login the new login is
// called "default", the same word report falls back to.
int saving::newLogin(const client::Credential& c) {
  auto methodType = methodFor();
  if (!methodType) return methodType.error();
  std::string login = request.login.empty() ? std::string("default") : request.login;
  // With an answer that covers only part of the Credential, a login missing from it may still
  // exist, so its absence is no ground for creating one.
  if (!c.TargetWide) {
    return out.usageError(util::Sprintf(
        "save: this Agent's answer for %s covers only some of its logins, so it cannot add the login %s; ask the "
        "person you work for to add it",
        shellWord(c.Target.Name), shellWord(login)));
  }
  // Stored back into the request because report takes the login's name from there.
  request.login = login;
  return graphCreate("identity", "new_login",
                     planGraphCreate(material->input, false, "identity", c.Target.ID, login, *methodType, {}));
}

// The new field hangs under the login, so the login's ID is the parent and no name is passed. The
// Credential's ID is then set on the plan separately.
int saving::newMethod(const client::Credential& c, const client::CredentialLogin& login) {
  auto methodType = methodFor();
  if (!methodType) return methodType.error();
  client::GraphCreate plan = planGraphCreate(material->input, false, "auth-method", login.ID, "", *methodType, {});
  plan.TargetID = c.Target.ID;
  return graphCreate("auth-method", "added", plan);
}

// Shared end of newLogin and newMethod. The approval step speaks through the real App, while the
// create step gets the silent one, so stdout carries only the report; failures of both still go
// through out.
int saving::graphCreate(std::string_view kind, std::string_view outcome, const client::GraphCreate& plan) {
  auto approved = approveWrite(*app, out, *writer->client, writer->who.agentID, plan, flags);
  if (!approved) return approved.error();
  int code = approvedGraphCreate(*silent, out, *writer, kind, *material, approved->plan, approved->approvalID);
  if (code != 0) return code;
  return report(outcome, std::nullopt);
}

// Puts a further Secret into a field that exists already. A --totp-file is refused first, since
// the code is saved only along with a password field being created.
int saving::addToMethod(const client::CredentialMethod& method) {
  if (request.totpFile) return out.usageError(kTOTPBeside);
  const secretInput& input = material->input;
  auto plan = planWrite(method.ID, request.secretType, std::nullopt, {}, input.expiry, input.phrase, false);
  if (!plan) return out.fail(plan.error());
  auto approved = approveWrite(*app, out, *writer->client, writer->who.agentID, *plan, flags);
  if (!approved) return approved.error();
  auto covered = secretSetCoverage(*app, out, *writer, approved->plan, approved->approvalID);
  if (!covered) return covered.error();
  // A key pair has a private value, a passphrase and perhaps a generated public half to store, so
  // it takes its own writer; other types go in as one Secret version.
  int code = isKeyPairType(request.secretType)
                 ? writeAgentPair(*silent, out, *writer->client, *covered, method.ID, request.secretType,
                                  input.value, input.phrase, input.expiry, writer->who, std::nullopt, input.pub,
                                  approved->plan, approved->approvalID)
                 : createSecretVersion(*silent, out, *writer, *covered, approved->approvalID, approved->plan,
                                       input, false);
  if (code != 0) return code;
  return report("added", std::nullopt);
}

// Replaces a live value in two stages under one approval: the new version is staged, then
// promoted. Until the promotion succeeds the command does not report the change.
int saving::change(const client::CredentialSecret& secret, const client::CredentialMethod& method) {
  if (request.totpFile) return out.usageError(kTOTPBeside);
  rotation stage{.app = silent, .out = out, .writer = writer, .secretID = secret.ID, .verb = "stage", .quiet = true};
  auto ctx = stage.context();
  if (!ctx) return ctx.error();
  // The context is fetched after the lookup, so the Secret may have moved to another field
  // meanwhile. The next version is needed as well, as the staged write is planned on it.
  if (ctx->AuthMethodID != method.ID || !ctx->Secret.NextVersion) {
    return out.fail(util::Error("save: the field changed while it was looked up; nothing was asked or written"));
  }
  auto plan = stagePlan(*ctx, material->input);
  if (!plan) return out.fail(plan.error());
  auto approved = approveWrite(*app, out, *writer->client, writer->who.agentID, *plan, flags);
  if (!approved) return approved.error();
  // The version number comes from the approved plan, which is passed along too, so what is staged
  // matches what was approved.
  int code = stage.stageApproved(*ctx, approved->plan.Secret.Version, *material, approved->approvalID,
                                 approved->plan);
  if (code != 0) return code;
  // The staged value becomes the live one; should the promotion fail, it stays staged for brev rotate.
  rotation promote = stage;
  // The copy keeps the Secret's ID, the writer, the silent App and the quiet mark; only the verb
  // differs, and resolve acts on it.
  promote.verb = "promote";
  code = promote.resolve();
  if (code != 0) return code;
  return report("changed", std::nullopt);
}

// Builds one ordered object and renders it either as JSON or as lines of key, tab and value, so
// both forms keep the same order of keys.
int saving::report(std::string_view outcome, const std::optional<client::WriteGroup>& group) const {
  const std::optional<generatedPublic>& pub = material->input.pub;
  nlohmann::ordered_json obj;
  obj["credential"] = request.name;
  obj["login"] = request.login.empty() ? std::string("default") : request.login;
  obj["field"] = request.field;
  // The key appears only for a new Credential, and is null when no Group was asked for.
  if (outcome == "new_credential") obj["group"] = group ? nlohmann::ordered_json(group->Name) : nullptr;
  obj["saved"] = std::string(outcome);
  if (pub) {
    obj["public_key"] = pub->PublicKey;
    if (!pub->Fingerprint.empty()) obj["fingerprint"] = pub->Fingerprint;
  }
  if (out.json) return out.emitJSON(obj);
  std::string text;
  for (const auto& [key, value] : obj.items()) {
    // Skips the null group, so the text form has no group line where JSON shows null.
    if (!value.is_string()) continue;
    std::string shown = key == "group" ? groupColumn(value.get<std::string>()) : value.get<std::string>();
    text += util::Sprintf("%s\t%s\n", key, shown);
  }
  return out.emit(text);
}

}  // namespace brev::cli
