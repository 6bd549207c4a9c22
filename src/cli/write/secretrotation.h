// Rotating one Secret in two steps: a new value is staged beside the live one as a candidate, tried once at
// the Target (get or run with --staged), then promoted to be the live value or discarded. Only the Agent
// that staged a candidate (or a person) resolves it; while one exists no other write of that Secret's field
// goes ahead. Nothing about a rotation is kept on this machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/vaultrecords.h"
#include "cli/agent/agentwriter.h"
#include "cli/agent/writeflags.h"
#include "cli/core/app.h"
#include "cli/core/commands.h"
#include "cli/core/ended.h"
#include "cli/core/output.h"
#include "cli/write/writematerial.h"
#include "client/vaultwrites.h"
#include "client/writeintent.h"
#include "util/error.h"

namespace brev::cli {

// brev secret stage|promote|discard <secret-id>; args start with the verb.
int cmdSecretRotation(App& app, const Args& args);

// The usage refusal of a rotation's command line, or empty: one canonical Secret id, the writer flags'
// refusals, and for promote and discard resolveOptionRefusal.
std::string rotationRefusal(std::string_view verb, const std::vector<std::string>& positionals,
                            std::string_view command, writerKind kind, const writerFlags& writer,
                            const materialFlags& material);

// Promote and discard take no approval, generation or passphrase options (a generation flag counts when
// given at all, even with its default value).
std::string resolveOptionRefusal(const writerFlags& writer, const materialFlags& material);

// One rotation step of one Secret.
struct rotation {
  App* app = nullptr;             // receives the result on stdout
  output out;                     // failures end here
  agentWriter* writer = nullptr;  // open; closed by the caller
  std::string secretID;
  std::string verb;  // "stage", "promote" or "discard"
  bool quiet = false;  // a successful step prints nothing (the caller reports by itself)

  // The Secret's write context; a candidate blocks a stage, and a candidate of another Agent blocks
  // promote and discard (the command has ended).
  step<client::WriteContext> context() const;
  // Stages a new value: resumes a filed Ask first, reads the context, then the material, then writes.
  int stage(const writerFlags& writer, const materialFlags& material) const;
  // The Ask named by --ask must be a stage of this Secret; one already decided ends the command here.
  step<> checkResume(std::string_view approvalID) const;
  int stageWith(const client::WriteContext& ctx, std::int64_t next, const writeMaterial& material,
                const writerFlags& flags) const;
  int stageApproved(const client::WriteContext& ctx, std::int64_t next, const writeMaterial& material,
                    std::string_view approvalID, const client::SecretWrite& plan) const;
  // Stages an SSH or PGP key with its passphrase in one write.
  int stagePair(const client::WriterCoverage& coverage, const client::WriteContext& ctx, const writeMaterial& material,
                std::string_view approvalID, const client::SecretWrite& plan) const;
  int stageVersion(const client::WriterCoverage& coverage, const client::WriteContext& ctx, std::int64_t next,
                   const writeMaterial& material, std::string_view approvalID) const;
  // Promotes or discards the candidate.
  int resolve() const;
  // Ends a step: a failed call as a refused or uncertain write, a held answer with its result line, any
  // other answer as uncertain.
  int finish(std::int64_t version, const util::Result<api::Secret>& answer, const api::Secret& existing) const;
  // Whether the answer is the acknowledgement of this step for version v of the Secret as it was.
  bool acked(std::int64_t v, const api::Secret& answered, const api::Secret& existing) const;
};

// The plan of a stage: a new version of the context's Secret under its field, naming its Credential and
// login.
util::Result<client::SecretWrite> stagePlan(const client::WriteContext& ctx, const secretInput& input);

}  // namespace brev::cli
