/*
 * Carries an operation through a person's approval: it calls the operation, and when the service
 * answers with a pending Ask it polls that Ask, then repeats the call with the Ask's id to spend
 * the yes. The dispenser runs this as rounds that alternate between calling and acting on the
 * Ask's state, until the call's result stands or the command ends with an exit code. The
 * approvalLoop keeps what must outlast a round, such as whether an Ask was already replaced and
 * whether the local wait ran out. The result itself reaches the caller through the variable its
 * call was built with.
 */
#include "cli/agent/approval.h"

#include <nlohmann/json.hpp>

#include "api/retrievalrecords.h"
#include "client/errors.h"
#include "client/records.h"
#include "util/format.h"

namespace brev::cli {

namespace {

// Null when the error is not an answer from the API, so test it before reading a code.
const client::APIError* refusalOf(const util::Error& err) { return err.As<client::APIError>(); }

// Empty for an error without an API code, so the comparisons in the rounds fail and the error
// falls through to general handling.
std::string codeOf(const util::Error& err) {
  const client::APIError* e = refusalOf(err);
  return e != nullptr ? e->Code() : std::string();
}

// A zero time means no expiry is known; as nullopt it keeps timedOut from printing a meaningless
// clock time.
std::optional<util::Time> knownTime(const util::Time& t) {
  if (t.IsZero()) return std::nullopt;
  return t;
}

// The Ask a loop is carrying: its id, the state last read, its expiry and the reason the service gave.
struct currentAsk {
  std::string id;
  std::string state;
  std::optional<util::Time> expiry;
  std::string reason;

  // Replaces everything but the id, so a reason or expiry from an earlier read cannot linger
  // beside a newer state.
  void take(const api::RetrievalApproval& ra) {
    state = ra.State;
    expiry = knownTime(ra.ExpiresAt);
    reason = ra.Reason.value_or("");
  }
};

// A positive span in minutes, rounded to the nearest minute.
std::int64_t wholeMinutes(util::Duration d) {
  // Nanoseconds in a minute; adding half of it first makes the division round. 89 s gives 1 and 90
  // s gives 2.
  constexpr std::int64_t minute = 60'000'000'000;
  return (d.count() + minute / 2) / minute;
}

}  // namespace

// The code alone is not enough: a not_found that names another resource, or none, is an ordinary
// failure.
bool missingCredential(const util::Error& err) {
  const client::APIError* e = refusalOf(err);
  return e != nullptr && e->Code() == "not_found" && e->Problem.Resource && *e->Problem.Resource == "target";
}

// An empty id means the call may file a new Ask, so the note and the remaining wait go with it.
// That includes the call after a refile, whose wait is computed afresh from the current time. A
// call that spends a yes carries neither.
std::pair<std::string, std::int64_t> approvalLoop::firstCall(std::string_view approvalID) const {
  if (!approvalID.empty()) return {std::string(), 0};
  return {ask.reason, ask.waitSeconds(app->now())};
}

std::string approvalLoop::clock(const util::Time& when) const { return askClock(app->now(), when); }

// Returns the first state that is not pending, or the error of the first failed read. When the
// local wait runs out it makes up a timed_out record instead, and waitOver tells timedOut that the
// service did not close the Ask.
util::Result<api::RetrievalApproval> approvalLoop::poll(const api::Context& ctx, const std::string& askID) {
  for (;;) {
    if (ask.over(app->now())) {
      waitOver = true;
      api::RetrievalApproval local;
      local.Id = askID;
      local.State = std::string(api::RetrievalApprovalStateTimedOut);
      local.ExpiresAt = *ask.deadline;
      return local;
    }
    // The deadline is tested before the sleep, not after it, so a deadline that passes during the
    // sleep still gets one last read and a late answer counts.
    app->Sleep(kAskPollInterval);
    auto ra = c->RetrievalApproval(ctx, askID);
    if (!ra) return util::Fail(ra.error());
    if (ra->State != api::RetrievalApprovalStatePending) return ra;
  }
}

// Goes to stderr, which leaves stdout to the result or to the id that emitPending prints.
void approvalLoop::announcePending(std::string_view askID, const util::Time& expiry, std::string_view word) {
  std::string line =
      noWait ? util::Sprintf("Ask %s %s: not waiting; it can be answered until %s, resume with --ask %s\n", askID, word,
                             clock(expiry), askID)
             : util::Sprintf("Ask %s %s: waiting for the answer until %s\n", askID, word, clock(expiry));
  (void)app->Stderr->Write(line);
}

int approvalLoop::emitPending(std::string_view askID, const util::Time& expiry) {
  if (out.json) {
    nlohmann::ordered_json obj;
    obj["ask_id"] = std::string(askID);
    obj["state"] = "pending";
    obj["deadline"] = utcSeconds(expiry);
    return out.emitJSON(obj);
  }
  return out.emit(std::string(askID) + "\n");
}

// The empty string becomes the next approval id, which makes the next call ask anew. Setting
// refiled limits this to one replacement; a second used Ask ends in consumedAgain.
std::string approvalLoop::refile(std::string_view askID) {
  refiled = true;
  (void)app->Stderr->Write(util::Sprintf("Ask %s was already used; asking again\n", askID));
  return std::string();
}

// Ends the command after a call that should have spent a yes. An error without an API answer may
// leave the approval unspent, so it gets the advice on resuming. spendRefused sends
// approval_consumed here only once a replacement has been filed.
int approvalLoop::refuse(const util::Error& err, std::string_view askID, const std::optional<util::Time>& expiry) {
  const client::APIError* e = refusalOf(err);
  if (e == nullptr) return unreachableResumable(err, askID, "was approved");
  std::string requestID = e->Problem.RequestId.value_or("");
  if (e->Code() == "approval_denied") return denied(askID, requestID, e->Problem.Reason.value_or(""));
  if (e->Code() == "approval_timeout") return timedOut(askID, expiry, requestID);
  if (e->Code() == "approval_consumed") return consumedAgain(askID);
  return out.fail(err);
}

// An empty reason is read as a person's No; a reason from the service means the system closed the
// Ask, which changes the message and adds the detail field.
int approvalLoop::denied(std::string_view askID, std::string_view requestID, std::string_view reason) {
  Fields fields{{"ask_id", std::string(askID)}, {"request_id", std::string(requestID)}};
  std::string message = util::Sprintf("The Ask %s was answered No, so nothing was handed over.", askID);
  if (!reason.empty()) {
    message = util::Sprintf("brevane closed the Ask %s before it was answered, so nothing was handed over.", askID);
    fields["detail"] = util::Sprintf("denied by the system (%s)", reason);
  }
  return out.end({.reason = "denied",
                  .code = "approval_denied",
                  .message = message,
                  .hint = "pass this on to the person you work for; ask again only if they want you to",
                  .fields = fields});
}

int approvalLoop::timedOut(std::string_view askID, const std::optional<util::Time>& when, std::string_view requestID) {
  Fields fields{{"ask_id", std::string(askID)}, {"request_id", std::string(requestID)}};
  // Only this machine stopped waiting, so the hint is to run the command again and not that the
  // Ask is finished.
  if (waitOver) {
    return out.end(
        {.reason = "no_answer",
         .code = "approval_timeout",
         .message = util::Sprintf("The Ask %s got no answer within %s. It stays open for a while: answering it lets "
                                  "the next try through.",
                                  askID, roundWait(ask.wait)),
         .hint = "the ask may still be open for the person you work for: run the same command again to keep "
                 "waiting",
         .fields = fields});
  }
  std::string span;
  // filedAt is set only when this run filed the Ask, so a resumed one falls back to the clock
  // time. Filed at 10:00:00 and expiring at 10:14:40, the span is 880 s and reads "within 15 min".
  // The After test keeps a local clock ahead of the expiry from giving a negative span.
  if (!filedAt.IsZero() && when && when->After(filedAt)) {
    span = util::Sprintf(" within %d min", wholeMinutes(when->Sub(filedAt)));
  } else if (when) {
    span = " by " + clock(*when);
  }
  return out.end({.reason = "no_answer",
                  .code = "approval_timeout",
                  .message = util::Sprintf("The Ask %s got no answer%s, so nothing was handed over.", askID, span),
                  .hint = "tell the person you work for, or run the same command again to ask once more",
                  .fields = fields});
}

int approvalLoop::consumedAgain(std::string_view askID) {
  return out.end(
      {.reason = "conflict",
       .code = "approval_consumed",
       .message = util::Sprintf("Ask %s was already used, and so was the one asked for in its place \u2014 not asking "
                                "again",
                                askID),
       .hint = "stop and report it: something this command did not see used both Asks; run the command again only "
               "on the word of the person you work for",
       .fields = {{"ask_id", std::string(askID)}}});
}

std::string approvalLoop::resumeAdvice(std::string_view askID) const {
  // With rejoin set, the same command finds its pending approvals again, so no id has to be
  // passed.
  if (rejoin) return "run the same command again \u2014 it rejoins the approvals still pending";
  std::string advice = util::Sprintf("run the same command again with --ask %s", askID);
  if (!resumeWhere.empty()) advice += " " + resumeWhere;
  return advice;
}

// Keeps the Ask's id in front of the user when the service could not be reached or something other
// than the API answered. stateWords completes the phrase "Ask <id> ...", as in "is still open".
// Other errors are reported without resume advice.
int approvalLoop::unreachableResumable(const util::Error& err, std::string_view askID, std::string_view stateWords) {
  Fields fields{{"ask_id", std::string(askID)}};
  if (err.As<client::UnreachableError>() != nullptr) {
    return out.end({.reason = "unreachable",
                    .code = "server_unreachable",
                    .message = err.Message(),
                    .hint = util::Sprintf("retry later: Ask %s %s; %s", askID, stateWords, resumeAdvice(askID)),
                    .fields = fields});
  }
  if (const auto* s = err.As<client::UnexpectedStatusError>(); s != nullptr && s->NotTheAPI()) {
    return out.end(
        {.reason = "unreachable",
         .code = "error",
         .message = s->Describe("BREVANE_SERVER"),
         .hint = util::Sprintf("Ask %s %s; once BREVANE_SERVER is right, %s", askID, stateWords, resumeAdvice(askID)),
         .fields = fields});
  }
  return out.fail(err);
}

namespace {

// What a round of dispense goes on with: the call's result stands (done), the operation is called (again),
// or the state of the current Ask is acted on.
enum class nextRound { done, call, state };

// The rounds of dispense. Each step names the round that follows it, or ends the command.
struct dispenser {
  approvalLoop& loop;
  const dispenseCall& call;
  api::Context ctx{};
  std::string approvalID;  // the id to spend on the next call; empty files a new Ask
  currentAsk current;
  // Counts approval_pending answers to calls that tried to spend a yes. It is not reset between
  // rounds.
  int pendingRefusals = 0;

  step<nextRound> resumeAsk();
  step<nextRound> callOperation();
  step<nextRound> spendRefused(const util::Error& err);
  step<nextRound> onState();
  dispensed run();
};

// A resumed Ask is read once; a pending one is announced with the word "pending".
step<nextRound> dispenser::resumeAsk() {
  current = currentAsk{loop.resume, "", std::nullopt, ""};
  // The id now lives in current; with resume emptied, another dispense on the same loop starts
  // with a call instead of reading this Ask again.
  loop.resume.clear();
  auto ra = loop.c->RetrievalApproval(ctx, current.id);
  if (!ra) return ended(loop.out.fail(ra.error()));
  current.take(*ra);
  if (current.state == api::RetrievalApprovalStatePending) loop.announcePending(current.id, ra->ExpiresAt, "pending");
  return nextRound::state;
}

// Calls the operation: done when the caller holds the result, else on to the new Ask's state or another call.
step<nextRound> dispenser::callOperation() {
  // Three outcomes: an empty optional means the caller has its result, a filled one means an Ask
  // was filed, and an error is sorted below.
  auto got = call(ctx, approvalID);
  if (got && !*got) return nextRound::done;
  if (got) {
    const api::RetrievalApprovalPending& pending = **got;
    current = currentAsk{pending.ApprovalId, std::string(api::RetrievalApprovalStatePending),
                         knownTime(pending.ExpiresAt), ""};
    // The new Ask has no yes yet, so no id may be spent until onState sees it approved.
    approvalID.clear();
    loop.filedAt = loop.app->now();
    loop.announcePending(current.id, pending.ExpiresAt, "requested");
    return nextRound::state;
  }
  const util::Error& err = got.error();
  if (err.Is(errSeveralMethods)) return ended(0);
  // Comes before the access check, so a refusal while spending a yes never starts a request for
  // access.
  if (!approvalID.empty()) return spendRefused(err);
  std::string code = codeOf(err);
  if (code == "no_grant" || missingCredential(err)) {
    // Once access is given the operation is called again with the id still empty, as a first call.
    if (auto access = loop.askForAccess(ctx, err); !access) return ended(access.error());
    return nextRound::call;
  }
  return ended(loop.out.fail(err));
}

// The call that should have spent a yes was refused or failed.
step<nextRound> dispenser::spendRefused(const util::Error& err) {
  std::string code = codeOf(err);
  if (code == "approval_pending") {
    // The Ask read as approved, yet the spending call says pending. The first time it goes back to
    // polling; the second time it gives up, because approved and pending could otherwise alternate
    // without end.
    if (++pendingRefusals >= 2) {
      return ended(loop.out.end(
          {.reason = "unexpected",
           .code = "error",
           .message = util::Sprintf(
               "Ask %s was answered yes but the server keeps answering approval_pending; giving up", current.id),
           .fields = {{"ask_id", current.id}}}));
    }
    approvalID.clear();
    current.state = std::string(api::RetrievalApprovalStatePending);
    return nextRound::state;
  }
  // The Ask was used between the read and this call. It is replaced once, and the next call files
  // the new one.
  if (code == "approval_consumed" && !loop.refiled) {
    approvalID = loop.refile(current.id);
    return nextRound::call;
  }
  return ended(loop.refuse(err, current.id, current.expiry));
}

// Acts on the state of the current Ask: waits for a pending one, spends an approved one, refiles a used
// one, and ends on the others.
step<nextRound> dispenser::onState() {
  if (current.state == api::RetrievalApprovalStatePending) {
    if (loop.noWait) return ended(loop.emitPending(current.id, current.expiry.value_or(util::Time{})));
    // poll never returns a pending state, so one of the branches below decides this round.
    auto ra = loop.poll(ctx, current.id);
    if (!ra) return ended(loop.unreachableResumable(ra.error(), current.id, "is still open"));
    current.take(*ra);
  }
  if (current.state == api::RetrievalApprovalStateDenied) return ended(loop.denied(current.id, "", current.reason));
  if (current.state == api::RetrievalApprovalStateTimedOut) return ended(loop.timedOut(current.id, current.expiry, ""));
  if (current.state == api::RetrievalApprovalStateApproved) {
    approvalID = current.id;
    return nextRound::call;
  }
  if (current.state == api::RetrievalApprovalStateConsumed) {
    // A replacement that is itself already used ends the command, so the loop cannot file Asks
    // endlessly.
    if (loop.refiled) return ended(loop.consumedAgain(current.id));
    approvalID = loop.refile(current.id);
    return nextRound::call;
  }
  return ended(loop.out.end({.reason = "unexpected",
                             .code = "error",
                             .message = util::Sprintf("Ask %s is in unknown state %q", current.id, current.state),
                             .fields = {{"ask_id", current.id}}}));
}

// Without an Ask to resume the first round is a call, otherwise a read of that Ask. After that the
// named round decides, and only done leaves without an exit code.
dispensed dispenser::run() {
  step<nextRound> next = loop.resume.empty() ? callOperation() : resumeAsk();
  for (;;) {
    if (!next) return ended(next.error());
    if (*next == nextRound::done) return {};
    next = *next == nextRound::state ? onState() : callOperation();
  }
}

}  // namespace

// The current Ask and the refusal count last for this one run, while refiled, waitOver and filedAt
// stay in the loop.
dispensed dispense(approvalLoop& loop, const dispenseCall& call) {
  dispenser d{loop, call};
  return d.run();
}

namespace {

// The options of one call in the loop: the Credential asked for, the Ask it answers, and the note and wait
// that only the first call carries.
client::RetrieveOptions callOptions(const approvalLoop& loop, client::RetrieveOptions o, const std::string& approvalID) {
  // Target and identity are read from the loop on every call, so a change made between rounds
  // reaches the next one. They replace whatever the caller's options held.
  o.Target = loop.access.target;
  o.Identity = loop.access.identity;
  o.ApprovalID = approvalID;
  std::tie(o.Note, o.Wait) = loop.firstCall(approvalID);
  return o;
}

}  // namespace

// The returned call holds loop and result by reference, so both must outlive it. The options are
// its own and are copied for each round. result is written only when the service hands the
// retrieval over; a pending answer or an error leaves it untouched.
dispenseCall retrieveCall(approvalLoop& loop, client::RetrieveOptions options, std::optional<api::Retrieval>& result) {
  return [&loop, options = std::move(options), &result](const api::Context& ctx, const std::string& approvalID)
             -> util::Result<std::optional<api::RetrievalApprovalPending>> {
    auto got = loop.c->RetrieveWith(ctx, callOptions(loop, options, approvalID));
    if (!got) return util::Fail(got.error());
    if (got->Pending) return std::move(got->Pending);
    result = std::move(got->Retrieval);
    return std::nullopt;
  };
}

// Follows the same contract as retrieveCall, with the code as the result: loop and result must
// outlive the returned call, and an empty optional tells dispense that result has been set.
dispenseCall totpCodeCall(approvalLoop& loop, client::RetrieveOptions options,
                          std::optional<client::TotpCodeResult>& result) {
  return [&loop, options = std::move(options), &result](const api::Context& ctx, const std::string& approvalID)
             -> util::Result<std::optional<api::RetrievalApprovalPending>> {
    auto got = loop.c->TotpCodeWith(ctx, callOptions(loop, options, approvalID));
    if (!got) return util::Fail(got.error());
    if (got->Pending) return std::move(got->Pending);
    result = std::move(got->Code);
    return std::nullopt;
  };
}

}  // namespace brev::cli
