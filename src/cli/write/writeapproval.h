// The Write Approval loop: an Agent that does not own its Tenant changes nothing in the vault on its own
// authority. Each write is filed as a Write Approval (or an Ask an earlier run filed is taken up with
// --ask), read back every 5 seconds while it is open, and every answer, pending ones included, is held
// against the planned write before its state is looked at. The loop returns only when the write may be
// made, with the intent exactly as approved and the approval id to send it under; every other outcome has
// ended the command through its output, and nothing was written. A filing is never repeated: a failed one
// is reported, and a lost service while the Ask is open ends with the advice to resume with --ask.
//
// Also here: the endings every vault mutation shares once it was sent (failWriteMutation tells a refused
// write from one whose outcome is unknown) and the report of a rotation in flight (reportRotation).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "api/vaultrecords.h"
#include "cli/agent/writeflags.h"
#include "cli/core/app.h"
#include "cli/core/ended.h"
#include "cli/core/output.h"
#include "client/client.h"
#include "client/writeapproval.h"
#include "client/writeintent.h"
#include "util/error.h"

namespace brev::cli {

inline constexpr util::Sentinel errMalformedWriteApproval{"malformed Write Approval response; no write attempted"};
inline constexpr util::Sentinel errInvalidFreeWrite{"invalid free-write preflight response"};
inline constexpr util::Sentinel errWriteApprovalIdentity{"malformed Write Approval identity/deadline"};
inline constexpr util::Sentinel errUnknownWriteApprovalState{"unknown Write Approval state; no write attempted"};

// The verdict on one answer.
struct writeProceed {};  // make the write now
struct writeWait {};     // the Ask is open: wait and read it again
struct writeTerminal {   // decided without a write
  std::string code;
};
struct writeRefused {  // malformed or not the planned write
  util::Error err;
};
using writeStep = std::variant<writeProceed, writeWait, writeTerminal, writeRefused>;

// The decided states that end a write, and their failure codes, are writeDecisionCodes (cli/core/tables.h).

// What approveWrite gives when the write may be made: the plan exactly as approved and the approval id to
// send it under (empty when the service requires no approval).
template <class I>
struct approvedWrite {
  I plan;
  std::string approvalID;
};

// The loop over a write intent of any kind; approveWrite is its typed front.
step<approvedWrite<client::WriteIntent>> approveWriteIntent(App& app, const output& out, client::Client& c,
                                                            std::string_view agentID, client::WriteIntent plan,
                                                            const writerFlags& flags);

// Files the plan's Write Approval (or resumes the one --ask names) and carries it to a decision. agentID
// tells this Agent's own rotation from another's (empty for the Ask to organize). The approved plan is of
// the planned kind; any other outcome has ended the command.
template <class I>
step<approvedWrite<I>> approveWrite(App& app, const output& out, client::Client& c, std::string_view agentID,
                                    const I& plan, const writerFlags& flags) {
  auto got = approveWriteIntent(app, out, c, agentID, client::WriteIntent(plan), flags);
  if constexpr (std::is_same_v<I, client::WriteIntent>) {
    return got;
  } else {
    if (!got) return ended(got.error());
    approvedWrite<I> typed{plan, std::move(got->approvalID)};
    if (const I* approved = std::get_if<I>(&got->plan)) typed.plan = *approved;
    return typed;
  }
}

// Reads the Write Approval resumeID names, or runs the filing step when there is none.
util::Result<client::WriteApproval> askOrResume(client::Client& c, std::string_view resumeID,
                                                const std::function<util::Result<client::WriteApproval>()>& file);

// The matcher of the current plan, given the answered intent.
using intentMatcher = std::function<util::Status(const std::optional<client::WriteIntent>&)>;

// The verdict on one answer (none: no answer at all). The identity is checked first, then the intent
// against the plan whatever the state, then the state. organize: a consumed Ask counts as a yes.
writeStep nextWriteStep(const std::optional<client::WriteApproval>& answer, std::string_view resumeID,
                        bool freeWrites, const intentMatcher& matches, bool organize);

// A free write ("not_required") only as the first answer to a new filing, without an id; any other answer
// carries a canonical Write Approval id (the resumed one, when known) and an expiry.
util::Status checkWriteIdentity(const client::WriteApproval& answer, std::string_view resumeID, bool freeWrites);

// After a pending answer: announces it, ends under --no-wait with the Ask's id, or sleeps 5 seconds and
// reads it again. The next answer, or the command has ended.
step<client::WriteApproval> awaitWriteDecision(App& app, const output& out, client::Client& c,
                                               const client::WriteApproval& pending, std::string_view word,
                                               bool noWait);

// A filing or read that failed: plainly without a resume id, else with the advice to resume.
int writeAnswerFailed(App& app, const output& out, const util::Error& err, std::string_view resumeID);

// The message and detail of a decided Ask.
std::pair<std::string, std::string> writeDecisionMessage(const client::WriteApproval& answer);
// Ends a decided Ask with the code's reason word; nothing was written and no new Ask was filed.
int reportWriteDecision(const output& out, const client::WriteApproval& answer, std::string_view code);
// Reports the answer when its state is decided (denied, timed out, consumed), which ends the command; a value
// for an answer still open.
step<> terminalWriteDecision(const output& out, const client::WriteApproval& answer);

// The ending of a call that changed the vault and failed: a refusal below 500 other than 429 failed plainly;
// a lost, foreign or malformed answer, a 429 or a 5xx may have written, and ends as uncertain ("write").
int failWriteMutation(const output& out, const util::Error& err);

// A write that met a staged version of Secret s: this Agent's own rotation (resume it) or another's.
int reportRotation(const output& out, std::string_view agentID, const api::Secret& s);

}  // namespace brev::cli
