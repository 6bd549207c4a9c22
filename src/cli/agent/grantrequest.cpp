// Grant Requests: the Ask for access that a read files when this Agent holds no Grant for the Credential,
// or when no Credential has the name (the person may then add it while answering). A missing name is
// first tried once as an address; nothing is asked without a reason; a loop files at most one.
#include <nlohmann/json.hpp>

#include <set>

#include "api/retrievalrecords.h"
#include "cli/agent/approval.h"
#include "cli/vault/graphnames.h"
#include "client/errors.h"
#include "util/format.h"

namespace brev::cli {

namespace {

// Serves both as a whole hint and as the tail of the not_found hint, so its wording has to read
// well alone and after a comma.
constexpr std::string_view kReasonHint = "run the same command again with --reason \"<why you need it>\"";

// What the progress lines name: the Credential, or the login the person is asked to add (a name from the
// service quoted when it does not print).
std::string subjectOf(const accessAsk& access, const api::GrantRequest& request) {
  // An absent Missing counts as false, so the plain Credential wording is the default.
  if (request.Missing.value_or(false)) {
    return util::Sprintf("a login for %s, which is added in the browser", listText(access.target));
  }
  return listText(access.target);
}

}  // namespace

step<> approvalLoop::askForAccess(const api::Context& ctx, const util::Error& err) {
  // Refuse a second Grant Request, or one without a Credential to name.
  if (access.target.empty() || askedAccess) return ended(out.fail(err));
  // Decides three things below: whether the name is tried as an address, which ending a call
  // without a reason gets, and what the Grant Request tells the service about the name.
  bool missing = missingCredential(err);
  // Try the missing name as an address once.
  if (missing && !addressTried) {
    // Set before the lookup, so a resolved name that is refused as missing again goes on to the
    // reason checks instead of being looked up a second time.
    addressTried = true;
    auto name = resolveAddress(ctx);
    if (!name) return ended(name.error());
    if (!name->empty()) {
      access.target = std::move(*name);
      // askedAccess is still false here, so if the retrieval under the resolved name is refused
      // for want of a Grant, the loop can still file its one Grant Request.
      return {};
    }
  }
  // Ask nobody without a reason, nor once the command's deadline has passed.
  if (missing && ask.reason.empty()) {
    return ended(
        out.end({.reason = "not_found",
                 .code = "not_found",
                 .message = util::Sprintf("%s: no Credential is named %q; nothing was asked", verb, access.target),
                 .hint = "to ask the person you work for to add it, " + std::string(kReasonHint)}));
  }
  if (ask.reason.empty()) {
    return ended(out.end(
        {.reason = "no_access",
         .code = "no_grant",
         .message = util::Sprintf("%s: this Agent may not use %q yet, and brev asks only with a reason; nothing was "
                                  "asked",
                                  verb, access.target),
         .hint = kReasonHint}));
  }
  // Tested before filing, so nobody is asked on behalf of a command that has no time left to wait.
  // No ask_id is reported because none exists yet.
  if (ask.over(app->now())) {
    return ended(out.end({.reason = "no_answer",
                          .code = "request_pending",
                          .message = util::Sprintf("No answer came within %s, so %s was not asked for yet.",
                                                   roundWait(ask.wait), access.target),
                          .hint = "run the same command again to ask for it"}));
  }
  // File the Grant Request, or join the open one.
  askedAccess = true;
  // The service may answer with a request that was already open; Created tells the two apart and
  // only changes the wording to "already asked".
  auto filed = c->FileGrantRequestWith(ctx, access.target, access.identity, ask.reason, "",
                                       ask.waitSeconds(app->now()), missing);
  if (!filed) return ended(out.fail(filed.error()));
  api::GrantRequest request = std::move(filed->Request);
  std::string subject = subjectOf(access, request);
  std::string asked = filed->Created ? "asked" : "already asked";
  // Comes before the --no-wait branch: a request that is already answered is acted on at once, so
  // a yes lets the retrieval go on even under --no-wait.
  if (request.Status != api::GrantRequestStatusPending) return askAnswered(request);
  if (noWait) {
    (void)app->Stderr->Write(util::Sprintf(
        "%s for %s (ask %s); not waiting. Run the same command again to wait for the answer\n", asked, subject,
        request.Id));
    // Has to be stored before askedFields runs, whether that happens here or in a caller that set
    // deferAskEmit. The sentence for people went to stderr, so stdout carries just the id or the
    // JSON object.
    filedAsk = request;
    if (deferAskEmit) return ended(0);
    if (out.json) return ended(out.emitJSON(askedFields()));
    return ended(out.emit(request.Id + "\n"));
  }
  (void)app->Stderr->Write(util::Sprintf("%s for %s (ask %s); waiting for the answer until %s\n", asked, subject,
                                         request.Id, clock(*ask.deadline)));
  // Read it back every 5 seconds until it is answered or the command's deadline passes.
  while (request.Status == api::GrantRequestStatusPending) {
    // The deadline is tested before the pause, not after it. With a deadline of 12:00:30, a test
    // at 12:00:29 still sleeps until 12:00:34 and reads once more, and an answer found by that
    // read counts.
    if (ask.over(app->now())) {
      return ended(out.end(
          {.reason = "no_answer",
           .code = "request_pending",
           .message = util::Sprintf("The Ask %s to use %s got no answer within %s. It stays open for a while: "
                                    "answering it lets the next try through.",
                                    request.Id, access.target, roundWait(ask.wait)),
           .hint = "the Ask stays open: run the same command again to keep waiting, or tell the person you work "
                   "for",
           .fields = {{"ask_id", request.Id}}}));
    }
    app->Sleep(kAskPollInterval);
    auto again = c->GrantRequest(ctx, request.Id);
    // One failed read ends the wait; there is no retry here. The id goes along so that the advice
    // can name the Ask.
    if (!again) return ended(askUnreachable(again.error(), request.Id));
    request = std::move(*again);
  }
  return askAnswered(request);
}

// An empty string sends the caller on to the reason checks with the name as typed, a name replaces
// it, and an ended step stops the command.
step<std::string> approvalLoop::resolveAddress(const api::Context& ctx) {
  auto found = c->Discover(ctx, access.target);
  // A failed lookup counts as no match, since the address is only a second guess at a name that
  // was already refused.
  if (!found) return std::string();
  std::vector<std::string> names;
  // The set drops repeats while the vector keeps the order of the matches: matches naming a, b, a
  // give the names a, b. Several matches of one Credential are therefore not ambiguous.
  std::set<std::string> seen;
  for (const api::DiscoveryMatch& m : found->Matches) {
    if (seen.insert(m.Target.Name).second) names.push_back(m.Target.Name);
  }
  if (names.empty()) return std::string();
  if (names.size() == 1) return std::move(names.front());
  std::string quoted;
  for (const std::string& n : names) {
    if (!quoted.empty()) quoted += ", ";
    quoted += shellWord(n);
  }
  // Ends before any request is filed, because picking one of the names could ask for the wrong
  // Credential. The hint uses the first name just to show the form of the command.
  return ended(out.end(
      {.reason = "ambiguous",
       .code = "ambiguous_selection",
       .message = util::Sprintf("%s: %s is an address of %d Credentials, so brev cannot tell which one you mean; "
                                "nothing was asked: %s",
                                verb, access.target, names.size(), quoted),
       .hint = util::Sprintf("name one: brev %s %s", verb, shellWord(names.front()))}));
}

// Expects a request that is no longer pending; a pending one would fall through to the
// unknown-status ending. Only an approval returns a value.
step<> approvalLoop::askAnswered(const api::GrantRequest& request) {
  if (request.Status == api::GrantRequestStatusApproved) {
    // The person may have added the login under another name, so both fields are replaced and the
    // next retrieval asks for what was really added. An absent Identity clears the one that was
    // typed.
    if (request.Added) {
      access.target = request.Added->Target;
      access.identity = request.Added->Identity.value_or("");
      (void)app->Stderr->Write(util::Sprintf("%s was added, and the answer is yes\n", listText(access.target)));
    } else {
      (void)app->Stderr->Write(util::Sprintf("the answer for %s is yes\n", listText(access.target)));
    }
    return {};
  }
  if (request.Status == api::GrantRequestStatusDenied) return ended(grantRequestDenied(out, request));
  // A status this code does not know ends in an error and is not taken for a yes.
  return ended(
      out.diagnose("error", util::Sprintf("ask %s ended in unknown status %q", request.Id, request.Status), ""));
}

int approvalLoop::askUnreachable(const util::Error& err, std::string_view askID) {
  // Only a lost service gets the advice to run again, which works because filing joins the request
  // that is still open. Other errors end as they are.
  if (err.As<client::UnreachableError>() != nullptr) {
    return out.end(
        {.reason = "unreachable",
         .code = "server_unreachable",
         .message = err.Message(),
         .hint = util::Sprintf("retry later: ask %s is still open, and running the same command again joins it", askID),
         .fields = {{"ask_id", std::string(askID)}}});
  }
  return out.fail(err);
}

nlohmann::ordered_json approvalLoop::askedFields() const {
  nlohmann::ordered_json obj;
  // Without a filed request the id is an empty string, and the deadline key is left out when the
  // request has none. The state can be fixed, since filedAsk is set only while the request is
  // pending.
  obj["ask_id"] = filedAsk ? filedAsk->Id : std::string();
  obj["state"] = "pending";
  if (filedAsk && filedAsk->Deadline) obj["deadline"] = utcSeconds(*filedAsk->Deadline);
  return obj;
}

int grantRequestDenied(const output& out, const api::GrantRequest& request) {
  std::string why = request.DenyReason.value_or("");
  // deny_reason is reported even when it is empty. The code stays request_denied in every case;
  // the branches below change the reason word, the message and the hint.
  Fields fields{{"deny_reason", why}};
  std::string reason = "denied";
  std::string message = util::Sprintf("The Ask %s was answered No.", request.Id);
  std::string hint = "do without it, or tell the person you work for why you need it";
  if (why == "agent_locked") {
    reason = "paused";
    message = util::Sprintf("The Ask %s ended: this Agent was paused.", request.Id);
    hint = "the person you work for has to resume this Agent; then ask again";
  } else if (why == "agent_revoked") {
    reason = "removed";
    message = util::Sprintf("The Ask %s ended: this Agent was removed.", request.Id);
    hint = "removal is final: tell the person you work for; only they can connect this machine again";
  } else if (why == "target_deleted" || why == "identity_deleted") {
    // The reason word stays "denied" here; only the message and the hint differ.
    message = util::Sprintf("The Ask %s ended: the Credential it named was deleted while it waited.", request.Id);
    hint = "it no longer exists: brev list <address> shows what does";
  } else if (!why.empty()) {
    // Any other text is passed on in quotes with the general message: a deny reason of "not today"
    // keeps the reason "denied" and adds it as detail.
    fields["detail"] = util::Sprintf("the reason given: %q", why);
  }
  return out.end({.reason = reason, .code = "request_denied", .message = message, .hint = hint, .fields = fields});
}

}  // namespace brev::cli
