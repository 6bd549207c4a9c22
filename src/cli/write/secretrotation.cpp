/*
 * Carries a staged rotation of one Secret from the command line to a checked answer. Both paths
 * start from context(), which reads the Secret's state and stops on a candidate that blocks the
 * step. A stage then goes through material, approval and coverage to either a key pair write or a
 * single sealed version, while promote and discard send one resolve call. Single versions and
 * resolves end in finish(), which compares the answer with the Secret as context() read it. The
 * rotation object borrows the open writer, so the writer must outlive each step.
 */
#include "cli/write/secretrotation.h"

#include <nlohmann/json.hpp>

#include "api/vaultrecords.h"
#include "cli/core/flags.h"
#include "cli/vault/sealversion.h"
#include "cli/vault/signedversion.h"
#include "cli/vault/writeplan.h"
#include "cli/write/keypair.h"
#include "cli/write/secretwrite.h"
#include "cli/write/writeapproval.h"
#include "cli/write/writematerial.h"
#include "client/writeapproval.h"
#include "util/canonicalid.h"
#include "util/format.h"

namespace brev::cli {

namespace {

constexpr std::string_view kRotationUsage =
    "usage: brev secret stage|promote|discard <secret-id> [--json]\n"
    "\n"
    "stage reads a supplied candidate from piped stdin, or uses --generate for a password or key made\n"
    "locally (no stdin value); --length and --charset tune passwords and --passphrase generate protects\n"
    "generated key pairs. It never changes the live credential or probes the Target. Fetch the candidate\n"
    "with get or run --staged, make one attempt at the Target, then promote or discard. Unresolved rotations\n"
    "remain in the vault; only the stager or the owner may resolve them. Mutations never retry. A stage files\n"
    "a write Ask before fetching the coverage; --no-wait returns the pending id and --ask <id> resumes the\n"
    "exact intent; consumed approvals never re-file. PGP and SSH keys stage atomically with their\n"
    "passphrase; supplied keys need --passphrase none or --passphrase-file <private-file>, literal\n"
    "passphrases are never accepted.\n"
    "\n"
    "An Agent that owns its Account stages as its owner: no Write Approval, and --no-wait and --ask do not\n"
    "apply.";

// A type outside this list, such as the passphrase half of a key pair, can't be staged by itself;
// the refusal sends the user to the key Secret.
constexpr std::string_view kCandidateTypes[] = {"totp", "api-key", "pgp-key", "ssh-key", "password", "config-file"};

bool candidateType(std::string_view t) {
  for (auto c : kCandidateTypes) {
    if (c == t) return true;
  }
  return false;
}

}  // namespace

std::string resolveOptionRefusal(const writerFlags& writer, const materialFlags& material) {
  if (*writer.noWait || !writer.resume->empty()) return "approval options are only valid for stage";
  const FlagSet& fs = *material.set;
  if (!material.passphraseMode->empty() || !material.passphrasePath->empty() || fs.Given("generate") ||
      fs.Given("length") || fs.Given("charset")) {
    return "generation and passphrase options are only valid for stage";
  }
  return "";
}

std::string rotationRefusal(std::string_view verb, const std::vector<std::string>& positionals,
                            std::string_view command, writerKind kind, const writerFlags& writer,
                            const materialFlags& material) {
  // The count is tested first, so positionals[0] is read only when it exists.
  if (positionals.size() != 1 || !util::CanonicalID(positionals[0], "sec")) {
    return std::string(command) + ": exactly one canonical Secret id is required";
  }
  std::string refused = writer.refusal(command, kind);
  // The writer flags' own refusal wins over the option refusal, and a stage stops here because it
  // may use the approval and material options.
  if (verb == "stage" || !refused.empty()) return refused;
  return resolveOptionRefusal(writer, material);
}

util::Result<client::SecretWrite> stagePlan(const client::WriteContext& ctx, const secretInput& input) {
  auto plan = planWrite(ctx.AuthMethodID, ctx.Secret.Type, ctx.Secret, ctx.Parts, input.expiry, input.phrase, false);
  if (plan) {
    // planWrite isn't given the Target and login ids, so they are filled in from the context.
    // stageApproved later compares the same two ids with the coverage.
    plan->TargetID = ctx.TargetID;
    plan->IdentityID = ctx.IdentityID;
  }
  return plan;
}

// For a stage, any candidate ends the command. For promote and discard only a candidate with no
// recorded stager or another Agent's does. A Secret without a candidate passes here, and resolve()
// reports that case itself.
step<client::WriteContext> rotation::context() const {
  auto ctx = client::SecretWriteContext(*writer->client, api::Context{}, secretID);
  if (!ctx) return ended(out.fail(ctx.error()));
  // The answer must be about the Secret that was asked for; otherwise later steps would seal and
  // compare against another Secret's type and versions.
  if (ctx->Secret.Id != secretID) {
    return ended(out.fail(util::Error("secret rotation: malformed write context; nothing was written")));
  }
  const api::Secret& s = ctx->Secret;
  if (s.StagedVersion && (verb == "stage" || !s.StagedBy || *s.StagedBy != writer->who.agentID)) {
    return ended(reportRotation(out, writer->who.agentID, s));
  }
  return std::move(*ctx);
}

// Runs before anything else in a resumed stage, so an Ask for another write is refused before the
// context or the material is read.
step<> rotation::checkResume(std::string_view approvalID) const {
  auto answer = client::GetWriteApproval(*writer->client, api::Context{}, approvalID);
  if (!answer) return ended(out.fail(answer.error()));
  // The pointer is null both when the Ask has no intent and when its intent is another kind of
  // write; the null test below must come before the uses of intent.
  const auto* intent = answer->Intent ? std::get_if<client::SecretWrite>(&*answer->Intent) : nullptr;
  if (answer->ID != approvalID || intent == nullptr || !intent->Stage || intent->Secret.SecretID != secretID) {
    return ended(out.fail(util::Error("Write Approval does not match this stage invocation")));
  }
  return terminalWriteDecision(out, *answer);
}

// The order keeps cheap refusals first: the Ask, the context, the version claim and the type are
// all checked before material.read, so a stage that can't go ahead doesn't consume piped input or
// generate a key.
int rotation::stage(const writerFlags& flags, const materialFlags& material) const {
  if (!flags.resume->empty()) {
    if (auto open = checkResume(*flags.resume); !open) return open.error();
  }
  auto ctx = context();
  if (!ctx) return ctx.error();
  const api::Secret& s = ctx->Secret;
  // The new version number comes from the Secret's next_version, never from Version + 1, because a
  // discarded candidate leaves a gap. Once the highest version is used up the claim is absent, and
  // no further stage is possible.
  if (!s.NextVersion) {
    return out.fail(util::Error("secret stage: missing or exhausted next_version claim; nothing was written"));
  }
  if (!candidateType(s.Type)) return out.usageError("secret stage: resolve a key pair through its key Secret");
  auto m = material.read(*app, out, false, s.Type);
  if (!m) return m.error();
  return stageWith(*ctx, *s.NextVersion, *m, flags);
}

// Entry point for a caller that already holds the context and the material. The type is checked
// again because such a caller hasn't gone through stage().
int rotation::stageWith(const client::WriteContext& ctx, std::int64_t next, const writeMaterial& material,
                        const writerFlags& flags) const {
  if (!candidateType(ctx.Secret.Type)) return out.usageError("secret stage: resolve a key pair through its key Secret");
  auto plan = stagePlan(ctx, material.input);
  if (!plan) return out.fail(plan.error());
  // An owner writer comes back with an empty approval id, which the later steps take as "send no
  // approval". The approved plan, not the one built above, is what goes on to the pair write.
  auto approved = approveAsWriter(*app, out, *writer, std::move(*plan), flags);
  if (!approved) return approved.error();
  return stageApproved(ctx, next, material, approved->approvalID, approved->plan);
}

int rotation::stageApproved(const client::WriteContext& ctx, std::int64_t next, const writeMaterial& material,
                            std::string_view approvalID, const client::SecretWrite& plan) const {
  // The approval step can wait a long time after the context was read. If the Secret's field now
  // hangs under another Target or login, this check ends the stage before anything is sealed.
  auto sameParents = [&](const client::WriterCoverage& c) -> util::Status {
    if (c.TargetID != ctx.TargetID || c.IdentityID != ctx.IdentityID) {
      return util::Fail("secret stage: coverage parent context changed; nothing was written");
    }
    return util::Status{};
  };
  auto covered = coveredWrite(*app, out, *writer, ctx.AuthMethodID, sameParents, approvalID);
  if (!covered) return covered.error();
  // A key pair leaves by its own path and doesn't take the next argument; only a single version
  // uses it.
  if (isKeyPairType(ctx.Secret.Type)) return stagePair(*covered, ctx, material, approvalID, plan);
  return stageVersion(*covered, ctx, next, material, approvalID);
}

int rotation::stagePair(const client::WriterCoverage& coverage, const client::WriteContext& ctx,
                        const writeMaterial& material, std::string_view approvalID,
                        const client::SecretWrite& plan) const {
  // A quiet step leaves the report to its caller: the pair's result goes nowhere.
  App silent = withDiscardedStdout(*app);
  // The references and the silent App live until writeAgentPair returns. Failures still go through
  // out, even on a quiet step.
  const secretInput& in = material.input;
  return writeAgentPair(quiet ? silent : *app, out, *writer->client, coverage, ctx.AuthMethodID, ctx.Secret.Type,
                        in.value, in.phrase, in.expiry, writer->who, ctx.Secret, in.pub, plan, approvalID);
}

int rotation::stageVersion(const client::WriterCoverage& coverage, const client::WriteContext& ctx, std::int64_t next,
                           const writeMaterial& material, std::string_view approvalID) const {
  const secretInput& input = material.input;
  // The same number goes into the seal, the request's Version and finish(); if they differed, the
  // sealed version would not be the one being claimed.
  auto sealed = sealAgentSecretVersion(coverage, ctx.AuthMethodID, ctx.Secret.Type, input.value,
                                       app->now().UnixMilli(), writer->who, secretID, next);
  if (!sealed) return sealFailed(out, sealed.error());
  api::StageSecretRequest body;
  if (!approvalID.empty()) body.ApprovalId = std::string(approvalID);
  body.Ciphertext = sealed->Ciphertext;
  if (input.expiry) body.ExpiresAt = *input.expiry;
  body.Signature = sealed->Signature;
  // Only a totp candidate sends sealed->Value along with the ciphertext. The move empties it, so
  // nothing below may read it.
  if (ctx.Secret.Type == "totp") body.Value = std::move(sealed->Value);
  body.Version = next;
  body.Wraps = sealed->Wraps;
  auto answer = client::StageSecret(*writer->client, api::Context{}, secretID, false, body);
  return finish(next, answer, ctx.Secret);
}

// Shared by promote and discard; the verb only picks the flag of the client call and what acked()
// expects. Without a candidate it stops before any mutation.
int rotation::resolve() const {
  auto ctx = context();
  if (!ctx) return ctx.error();
  const api::Secret& s = ctx->Secret;
  if (!s.StagedVersion) {
    return out.diagnose("not_found", "This Secret has no active candidate", "No live fallback or mutation was attempted.");
  }
  // Names the candidate's version as context() read it, so the request is about that candidate and
  // not merely whichever one is staged.
  auto answer = client::ResolveSecretStage(*writer->client, api::Context{}, secretID, verb == "promote", *s.StagedVersion);
  return finish(*s.StagedVersion, answer, s);
}

// An answer that arrives but doesn't match is reported as uncertain, not failed, since the server
// may have made the change. A quiet step still reports such failures and skips only the result
// line.
int rotation::finish(std::int64_t version, const util::Result<api::Secret>& answer, const api::Secret& existing) const {
  if (!answer) return failWriteMutation(out, answer.error());
  if (!acked(version, *answer, existing)) return out.ackUncertain("secret " + verb);
  if (quiet) return 0;
  // The copy keeps out's settings but points at the rotation's own App, because out may report
  // failures through a different one.
  output result = out;
  result.app = app;
  if (out.json) {
    nlohmann::ordered_json obj;
    obj["secret_id"] = secretID;
    obj["version"] = version;
    obj["action"] = verb;
    return result.emitJSON(obj);
  }
  return result.emit(util::Sprintf("%s\t%d\t%s\n", secretID, version, verb));
}

// Compares the answer with the Secret before the step. With live version 3 and next 4, a stage
// must answer version 3, staged 4, next 5. From there a promote must answer version 4 and a
// discard version 3, both with no staged fields and next still 5, so number 4 isn't handed out
// again.
bool rotation::acked(std::int64_t v, const api::Secret& a, const api::Secret& e) const {
  if (a.Id != secretID || a.Type != e.Type) return false;
  if (verb == "stage") {
    if (a.Version != e.Version || a.StagedVersion != v || a.StagedBy != writer->who.agentID || !a.StagedAt) {
      return false;
    }
    // The highest version has no successor, so the answer must carry no next version; v + 1 would
    // be past the limit.
    if (v == client::kMaxSecretVersion) return !a.NextVersion;
    return a.NextVersion == v + 1;
  }
  if (a.StagedVersion || a.StagedBy || a.StagedAt) return false;
  if (a.NextVersion != e.NextVersion) return false;
  return a.Version == (verb == "promote" ? v : e.Version);
}

// The first argument is the verb and must be present; the flags are parsed from the rest. Command
// line refusals come before the writer is opened, so a mistyped command opens nothing.
int cmdSecretRotation(App& app, const Args& args) {
  std::string verb = args.at(0);
  std::string command = "secret " + verb;
  bool staging = verb == "stage";
  FlagSet fs(command);
  writerFlags writer = addWriterFlags(fs, false);
  materialFlags material = addMaterialFlags(fs, false);
  parsedArgs parsed = parseCommandFlags(app, fs, kRotationUsage, Args(args.begin() + 1, args.end()));
  if (!parsed) return parsed.error();
  output out{&app, writer.service->json};
  writerKind kind = staging ? writerKind::writeSeal : writerKind::writeResolve;
  if (auto refused = rotationRefusal(verb, *parsed, command, kind, writer, material); !refused.empty()) {
    return out.usageError(refused);
  }
  auto w = openAgentWriter(app, out, command, kind, writer);
  if (!w) return w.error();
  rotation r{.app = &app, .out = out, .writer = &*w, .secretID = (*parsed)[0], .verb = verb, .quiet = false};
  int code = staging ? r.stage(writer, material) : r.resolve();
  // Closed only after the step has returned, because r points into w, and closed whether the step
  // succeeded or not.
  w->close();
  return code;
}

}  // namespace brev::cli
