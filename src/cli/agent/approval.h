// The Ask loop of one command's read. A retrieval the person has not allowed in advance is answered
// "pending" with a Retrieval Approval; the loop announces it on stderr, reads it back every 5 seconds
// until it is answered or the command's own wait is over, calls the operation again with the approval id
// after a yes, asks once more when an Ask turns out to be used already, takes up an Ask an earlier run
// filed (--ask), and ends at once with the Ask's id under --no-wait. An Agent without a Grant, or asking
// for a Credential that does not exist, files a Grant Request first (only with a reason).
//
// Every ending goes through the command's output with a reason word that says who acts next; nothing is
// written on this machine, and an Ask left open stays open on the service. All pauses go through
// App.Sleep and every clock read through App.now().
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/retrievalrecords.h"
#include "cli/core/app.h"
#include "cli/core/askoptions.h"
#include "cli/core/ended.h"
#include "cli/core/output.h"
#include "client/client.h"
#include "client/records.h"
#include "util/error.h"

namespace brev::cli {

// The error a retrieval call ends with when the login it asked for holds several Methods: dispense
// returns at once without printing anything, and the caller takes the whole-login road.
inline constexpr util::Sentinel errSeveralMethods{"the login holds several Methods"};

inline constexpr util::Duration kAskPollInterval = std::chrono::seconds(5);

// The Credential name and login that every call of a loop asks for.
struct accessAsk {
  std::string target;    // as typed; replaced by the name an address resolves to, or what the person added
  std::string identity;  // the login; empty for none
};

// One call of the operation a loop drives, with the approval id to spend (empty on a first call): the
// pending answer when the service filed an Ask, none when the caller now holds the result.
using dispenseCall = std::function<util::Result<std::optional<api::RetrievalApprovalPending>>(
    const api::Context& ctx, const std::string& approvalID)>;

// A value: the call's result stands, every Ask it needed was answered yes. Otherwise the command has ended
// (with 0 after a --no-wait report or errSeveralMethods).
using dispensed = step<>;

// One command's Ask. The caller fills app, out, c, noWait, resume, resumeWhere, rejoin, deferAskEmit,
// verb, ask and access; the loop writes the rest.
struct approvalLoop {
  App* app = nullptr;
  output out{};
  client::Client* c = nullptr;
  bool noWait = false;        // --no-wait: end as soon as an Ask is pending
  std::string resume;         // --ask, trimmed
  std::string resumeWhere;    // words after "--ask <id>" in the resume advice ("before the --" for run)
  bool rejoin = false;        // one Credential of a call over several: resume by running the command again
  bool refiled = false;       // a used Ask was already replaced in this run
  util::Time filedAt{};       // when this run filed the current Ask; zero for a resumed one
  std::string verb;           // "get", "run"
  askOptions ask{};
  accessAsk access{};
  bool askedAccess = false;   // a Grant Request was filed in this run (at most one)
  bool addressTried = false;  // the missing name was tried as an address (at most once)
  std::optional<api::GrantRequest> filedAsk;  // the Grant Request filed under --no-wait
  bool deferAskEmit = false;  // under --no-wait, the caller reports a filed Grant Request
  bool waitOver = false;      // the command's own wait ran out while polling

  // The note and seconds to wait of a call: the reason and the seconds left for a first call (empty
  // approval id), else nothing, so only the first call of each Ask carries them.
  std::pair<std::string, std::int64_t> firstCall(std::string_view approvalID) const;

  // Reads the Retrieval Approval every 5 seconds while it is pending; once the command's deadline has
  // passed (tested before each pause) returns a local record in state "timed_out" and sets waitOver.
  util::Result<api::RetrievalApproval> poll(const api::Context& ctx, const std::string& askID);

  // The pending line on stderr (also under --json), with the expiry the service gave the Ask. The word is
  // "requested" for an Ask this run filed, "pending" for one it resumed.
  void announcePending(std::string_view askID, const util::Time& expiry, std::string_view word);
  // The --no-wait ending: the id on stdout, or {"ask_id","state","deadline"} with --json. Exit 0.
  int emitPending(std::string_view askID, const util::Time& expiry);

  // The endings; each returns the exit code of its reason word.
  int refuse(const util::Error& err, std::string_view askID, const std::optional<util::Time>& expiry);
  int denied(std::string_view askID, std::string_view requestID, std::string_view reason);
  int timedOut(std::string_view askID, const std::optional<util::Time>& when, std::string_view requestID);
  int consumedAgain(std::string_view askID);
  // A lost service (or another server in its place) while an Ask is open: the advice says how to resume.
  // stateWords is "is still open" or "was approved". Other errors end through fail.
  int unreachableResumable(const util::Error& err, std::string_view askID, std::string_view stateWords);
  // Notes that a used Ask is replaced ("Ask <id> was already used; asking again") and returns the empty
  // approval id.
  std::string refile(std::string_view askID);
  // askClock at the loop's clock.
  std::string clock(const util::Time& when) const;

  // ---- Grant Requests ----

  // After a retrieval refused with "no_grant" or as a missing Credential: tries the name as an address,
  // files or joins a Grant Request and waits for its answer. A value: call the retrieval again for access
  // (which may have changed); otherwise the command has ended (with 0 after a --no-wait report).
  step<> askForAccess(const api::Context& ctx, const util::Error& err);
  // The single Credential the missing name is an address of; empty when none. An address of several
  // Credentials ends the command.
  step<std::string> resolveAddress(const api::Context& ctx);
  // The end of a Grant Request that is no longer pending.
  step<> askAnswered(const api::GrantRequest& request);
  int askUnreachable(const util::Error& err, std::string_view askID);
  // {"ask_id", "state": "pending", "deadline"} of the filed Grant Request.
  nlohmann::ordered_json askedFields() const;

 private:
  std::string resumeAdvice(std::string_view askID) const;
};

// Carries one read through its Asks. ok: the call's result stands. Otherwise the command ends with code,
// every message already printed.
dispensed dispense(approvalLoop& loop, const dispenseCall& call);

// Whether the error is the service's "not_found" refusal for a Credential ("resource": "target").
bool missingCredential(const util::Error& err);

// The ending of a Grant Request answered No, by its deny_reason.
int grantRequestDenied(const output& out, const api::GrantRequest& request);

// The dispense call of a retrieval: options as given, with Target and Identity from the loop's access, the
// approval id, and the note and wait of firstCall. The Credential handed over lands in result.
dispenseCall retrieveCall(approvalLoop& loop, client::RetrieveOptions options, std::optional<api::Retrieval>& result);
// The same over a one-time code.
dispenseCall totpCodeCall(approvalLoop& loop, client::RetrieveOptions options,
                          std::optional<client::TotpCodeResult>& result);

}  // namespace brev::cli
