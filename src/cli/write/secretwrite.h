// The pieces of adding one Secret that every write shares: the Write Approval step an owner skips, the
// reading of a field's write coverage after approval, and the seal, send and check of one new Secret.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/vaultrecords.h"
#include "cli/agent/agentwriter.h"
#include "cli/agent/writeflags.h"
#include "cli/core/app.h"
#include "cli/core/ended.h"
#include "cli/core/output.h"
#include "cli/write/secretinput.h"
#include "cli/write/writeapproval.h"
#include "client/vaultwrites.h"
#include "client/writeintent.h"
#include "util/error.h"

namespace brev::cli {

// The Write Approval step of a write: an owner writer proceeds at once with the plan unchanged and no
// approval id; any other writer runs the Write Approval loop and gets the plan as approved.
step<approvedWrite<client::SecretWrite>> approveAsWriter(App& app, const output& out, agentWriter& writer,
                                                        client::SecretWrite plan, const writerFlags& flags);

// A check of a coverage that the caller adds; an error ends the write.
using coverageCheck = std::function<util::Status(const client::WriterCoverage&)>;

// The write coverage of a field after approval: a staged version of any of its Secrets blocks the write
// (reported as a rotation in flight), the caller's check runs, and the signing pin follows the links the
// coverage's writer credentials need. The coverage, or the command has ended with the failure reported.
step<client::WriterCoverage> coveredWrite(App& app, const output& out, agentWriter& writer, std::string_view fieldID,
                                          const coverageCheck& check, std::string_view approvalID);

// The Secret of a field whose staged version blocks a write to it: the first one of a type other than
// "passphrase" with a staged version, else the first staged passphrase; null when nothing is staged.
const api::Secret* stagedInField(const std::vector<api::Secret>& secrets);

// coveredWrite for a new Secret of the plan's field; the coverage must name the plan's Credential and
// login (an owner's plan takes them from the coverage first).
step<client::WriterCoverage> secretSetCoverage(App& app, const output& out, agentWriter& writer,
                                               client::SecretWrite& plan, std::string_view approvalID);

// Seals, sends and checks one new Secret, then prints its id to resultApp's stdout. Failures go through
// out, whose App may be another (save reports by itself).
int createSecretVersion(App& resultApp, const output& out, agentWriter& writer, const client::WriterCoverage& coverage,
                        std::string_view approvalID, const client::SecretWrite& plan, const secretInput& input,
                        bool alwaysAsk);

// The id on the App's stdout: with --json {"secret_id": id}, else the id and a newline.
int printSecretID(App& app, const output& out, std::string_view secretID);

// The text of a write's sealing failure: code write_proof_invalid, reason integrity.
int sealFailed(const output& out, const util::Error& err);

}  // namespace brev::cli
