/*
 * Turns a planned vault write into leave to send it, and words the endings of writes that did not
 * go through. approveWriteIntent gets an answer by filing or reading an Ask, has nextWriteStep
 * judge it, and on a wait lets awaitWriteDecision sleep and fetch the next one. nextWriteStep only
 * returns a verdict, so the reporting stays with the loop. An exit code wrapped in ended means the
 * ending has been reported, and callers pass it on without printing again.
 */
#include "cli/write/writeapproval.h"

#include "api/vaultrecords.h"
#include "cli/agent/approval.h"
#include "cli/core/reasons.h"
#include "cli/core/tables.h"
#include "cli/vault/writematch.h"
#include "cli/write/saverecord.h"
#include "client/errors.h"
#include "client/vaultwrites.h"
#include "util/canonicalid.h"
#include "util/format.h"
#include "util/timeutil.h"

namespace brev::cli {

namespace {

namespace ws = client::writestate;

// The filing, or the first read of a resumed Ask, failed.
int filingFailed(App& app, const output& out, const util::Error& err, const client::WriteIntent& plan,
                 std::string_view agentID, std::string_view resumeID) {
  // The more specific causes go first: a staged version in the way has its own report, and a
  // Target create is checked for an unknown group. What is left gets the general ending, which
  // depends on whether an Ask id is known.
  if (auto staged = client::RotationInFlight(err)) return reportRotation(out, agentID, *staged);
  if (const auto* create = std::get_if<client::TargetCreate>(&plan)) {
    if (auto known = unknownGroup(out, err, create->Group); !known) return known.error();
  }
  return writeAnswerFailed(app, out, err, resumeID);
}

}  // namespace

step<approvedWrite<client::WriteIntent>> approveWriteIntent(App& app, const output& out, client::Client& c,
                                                            std::string_view agentID, client::WriteIntent plan,
                                                            const writerFlags& flags) {
  // A copy, because it changes: it starts as the --ask value, possibly empty, and becomes the id
  // of the open Ask after the first pending answer.
  std::string resumeID = *flags.resume;
  const bool noWait = *flags.noWait;
  auto first = askOrResume(c, resumeID, [&] { return client::RequestWriteApproval(c, {}, plan, flags.ask); });
  if (!first) return ended(filingFailed(app, out, first.error(), plan, agentID, resumeID));

  const bool organize = std::holds_alternative<client::Organize>(plan);
  // True only while the first answer of a resumed Ask is judged; the matcher is told, since the
  // plan does not yet carry that Ask's ids.
  bool resumedFirst = !resumeID.empty();
  std::optional<client::WriteApproval> answer = std::move(*first);
  for (;;) {
    // Captures by reference, so later rounds compare with the plan and resumedFirst as updated
    // below, not with their first values.
    auto matches = [&](const std::optional<client::WriteIntent>& intent) {
      return matchWriteIntent(plan, intent, resumedFirst);
    };
    writeStep verdict = nextWriteStep(answer, resumeID, true, matches, organize);
    if (auto* refused = std::get_if<writeRefused>(&verdict)) return ended(out.fail(refused->err));
    // From here on the approved intent is the plan: a resumed Ask writes under the ids it carries, and
    // every later answer must repeat it.
    plan = *answer->Intent;
    resumedFirst = false;
    if (std::holds_alternative<writeProceed>(verdict)) return approvedWrite<client::WriteIntent>{plan, answer->ID};
    if (auto* terminal = std::get_if<writeTerminal>(&verdict)) {
      return ended(reportWriteDecision(out, *answer, terminal->code));
    }
    // Pins the following answers to this Ask. It also rules out a late not_required, which
    // checkWriteIdentity refuses once an id is known.
    resumeID = answer->ID;
    auto next = awaitWriteDecision(app, out, c, *answer, ws::Pending, noWait);
    if (!next) return ended(next.error());
    answer = std::move(*next);
  }
}

util::Result<client::WriteApproval> askOrResume(client::Client& c, std::string_view resumeID,
                                                const std::function<util::Result<client::WriteApproval>()>& file) {
  if (!resumeID.empty()) return client::GetWriteApproval(c, {}, resumeID);
  return file();
}

// The order of the checks matters: an approved answer for another Ask or another intent is refused
// before its state can let the write through. A state that no branch and no table entry knows is
// refused too, so a new service state never counts as a yes.
writeStep nextWriteStep(const std::optional<client::WriteApproval>& answer, std::string_view resumeID,
                        bool freeWrites, const intentMatcher& matches, bool organize) {
  if (!answer) return writeRefused{errMalformedWriteApproval};
  if (auto st = checkWriteIdentity(*answer, resumeID, freeWrites); !st) return writeRefused{st.error()};
  if (auto st = matches(answer->Intent); !st) return writeRefused{st.error()};
  const std::string& state = answer->State;
  if (state == ws::Pending) return writeWait{};
  if (state == ws::Approved) return writeProceed{};
  // Has to come before the table lookup, where a consumed Ask would end the command. For any plan
  // other than organize it falls through to that lookup.
  if (state == ws::Consumed && organize) return writeProceed{};
  if (state == ws::NotRequired && freeWrites) return writeProceed{};
  if (auto it = writeDecisionCodes().find(state); it != writeDecisionCodes().end()) return writeTerminal{it->second};
  return writeRefused{errUnknownWriteApprovalState};
}

util::Status checkWriteIdentity(const client::WriteApproval& answer, std::string_view resumeID, bool freeWrites) {
  if (answer.State == ws::NotRequired && freeWrites) {
    // A free write has no Ask behind it, so an id on either side contradicts the state.
    if (!resumeID.empty() || !answer.ID.empty()) return util::Fail(errInvalidFreeWrite);
    return {};
  }
  // The expiry only has to be present; whether it has passed is not judged here, the state tells
  // that.
  if (!util::CanonicalID(answer.ID, "wap") || answer.ExpiresAt.IsZero() ||
      (!resumeID.empty() && answer.ID != resumeID)) {
    return util::Fail(errWriteApprovalIdentity);
  }
  return {};
}

step<client::WriteApproval> awaitWriteDecision(App& app, const output& out, client::Client& c,
                                               const client::WriteApproval& pending, std::string_view word,
                                               bool noWait) {
  approvalLoop ask{.app = &app, .out = out, .c = &c, .noWait = noWait};
  ask.announcePending(pending.ID, pending.ExpiresAt, word);
  // Ends before the sleep and the second read, so --no-wait makes no further call after the first
  // answer.
  if (noWait) return ended(ask.emitPending(pending.ID, pending.ExpiresAt));
  app.Sleep(kAskPollInterval);
  auto next = client::GetWriteApproval(c, {}, pending.ID);
  // The Ask outlives a failed read, so the report carries its id for a later --ask.
  if (!next) return ended(ask.unreachableResumable(next.error(), pending.ID, "is still open"));
  return std::move(*next);
}

int writeAnswerFailed(App& app, const output& out, const util::Error& err, std::string_view resumeID) {
  if (resumeID.empty()) return out.fail(err);
  // Built without a client, since it only words the failure and makes no call.
  approvalLoop ask{.app = &app, .out = out};
  return ask.unreachableResumable(err, resumeID, "is still open");
}

std::pair<std::string, std::string> writeDecisionMessage(const client::WriteApproval& a) {
  // A reason on a denied Ask marks a closing by the system, so this test must precede the plain No
  // below, which would match as well.
  if (a.State == ws::Denied && !a.Reason.empty()) {
    return {util::Sprintf("brevane closed the write Ask %s before it was answered, so nothing was saved or changed.",
                          a.ID),
            util::Sprintf("denied by the system (%s)", a.Reason)};
  }
  if (a.State == ws::Denied) {
    return {util::Sprintf("The write Ask %s was answered No, so nothing was saved or changed.", a.ID), ""};
  }
  if (a.State == ws::TimedOut) {
    return {util::Sprintf("The write Ask %s got no answer in time, so nothing was saved or changed.", a.ID), ""};
  }
  // Reached by the other states, such as a consumed Ask.
  return {util::Sprintf("Ask %s is %s", a.ID, a.State), ""};
}

int reportWriteDecision(const output& out, const client::WriteApproval& answer, std::string_view code) {
  auto [message, detail] = writeDecisionMessage(answer);
  Fields fields{{"ask_id", answer.ID}};
  if (!detail.empty()) fields["detail"] = detail;
  return out.end({.reason = reasonOf(code),
                  .code = code,
                  .message = message,
                  .hint = "Nothing was written and no new Ask was filed. Look at what is stored before asking again.",
                  .fields = fields});
}

step<> terminalWriteDecision(const output& out, const client::WriteApproval& answer) {
  auto it = writeDecisionCodes().find(answer.State);
  // An undecided state gives the empty step, which holds a value, so the caller carries on.
  if (it == writeDecisionCodes().end()) return {};
  return ended(reportWriteDecision(out, answer, it->second));
}

int failWriteMutation(const output& out, const util::Error& err) {
  // Sorts by whether the change may have happened. A 409 was refused and fails plainly; a 429 or a
  // 503 leaves the outcome open and ends as uncertain, as do the transport and decoding errors
  // below. Errors of other types fail plainly.
  if (const auto* refusal = err.As<client::APIError>()) {
    int status = refusal->StatusCode;
    if (status < 500 && status != 429) return out.fail(err);
    return out.ackUncertain("write");
  }
  if (err.As<client::UnreachableError>() != nullptr || err.As<client::UnexpectedStatusError>() != nullptr ||
      err.As<client::MalformedResponseError>() != nullptr) {
    return out.ackUncertain("write");
  }
  return out.fail(err);
}

int reportRotation(const output& out, std::string_view agentID, const api::Secret& s) {
  std::string message = util::Sprintf("Secret %s has staged version %d by %s since %s", s.Id, s.StagedVersion.value_or(0),
                                      s.StagedBy.value_or("unknown"),
                                      s.StagedAt ? util::FormatDefault(*s.StagedAt) : std::string("<nil>"));
  // Without a StagedBy the rotation counts as another's, so resuming is advised only on a positive
  // match. Both endings share the code rotation_in_flight and differ in reason and hint.
  if (s.StagedBy && *s.StagedBy == agentID) {
    return out.end({.reason = "own_rotation",
                    .code = "rotation_in_flight",
                    .message = message,
                    .hint =
                        "Resume with get/run --staged, then secret promote or secret discard after one attempt; never "
                        "auto-probe."});
  }
  return out.end({.reason = "conflict",
                  .code = "rotation_in_flight",
                  .message = message,
                  .hint = "Only the stager or a human can resolve this; do not probe the Target."});
}

}  // namespace brev::cli
