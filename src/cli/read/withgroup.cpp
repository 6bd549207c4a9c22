/*
 * Splits a command line into groups, one for each Credential, and retrieves all of them for one
 * command or none. splitGroups feeds bindGroups, which has checkGroups refuse bad combinations;
 * dispenseGroups then gives each group a state, and groupDispenser::run moves the states through
 * asking, waiting and spending until the last one is opened. The states share one client, one run
 * group id and one wait, so a failure in any of them ends the whole call. An owning Agent skips
 * these passes. checkEnvNameCollision looks over the results afterwards, and retrievalOrWholeLogin
 * wraps the call for a single Credential.
 */
#include "cli/read/withgroup.h"

#include <nlohmann/json.hpp>

#include <list>
#include <map>
#include <optional>
#include <set>

#include "api/retrievalrecords.h"
#include "cli/agent/agentwriter.h"
#include "cli/agent/approval.h"
#include "cli/agent/signinglinks.h"
#include "cli/agent/signingpin.h"
#include "cli/read/field.h"
#include "cli/read/ownerread.h"
#include "cli/vault/decrypt.h"
#include "cli/vault/fieldnames.h"
#include "cli/vault/stagedretrieval.h"
#include "client/errors.h"
#include "client/records.h"
#include "e2ee/encoding.h"
#include "util/format.h"
#include "util/secret.h"
#include "util/strings.h"

namespace brev::cli {

namespace {

// The name of a flag argument: every leading "-" removed, cut at the first "=".
std::string_view flagName(std::string_view arg) {
  while (arg.starts_with('-')) arg.remove_prefix(1);
  return arg.substr(0, arg.find('='));
}

// A lone "-" is a plain word and can therefore be a flag's value. "--" passes as a flag here, so
// splitGroups tests for it first, and "--with --" is refused for its missing name.
bool isFlagArg(std::string_view arg) { return arg.starts_with('-') && arg != "-"; }

// Only these spellings count: "True" is true, while "tRUE" or an empty string gives nullopt, which
// splitGroups turns into a refusal.
std::optional<bool> parseBool(std::string_view v) {
  static const std::set<std::string_view> yes{"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string_view> no{"0", "f", "F", "FALSE", "false", "False"};
  if (yes.contains(v)) return true;
  if (no.contains(v)) return false;
  return std::nullopt;
}

// The separator keeps neighbouring parts apart: "ab" with "c" and "a" with "bc" get different
// keys. Method and staged are left out, so the staged and the current form of one field count as
// the same Credential.
std::string groupKey(const methodGroup& g) {
  return util::ToLowerSimple(util::TrimSpace(g.target)) + '\x1f' + util::ToLowerSimple(util::TrimSpace(g.identity)) +
         '\x1f' + util::ToLowerSimple(util::TrimSpace(g.field));
}

// The coordinates a group's failures are printed with: its name, login and field as typed, the method
// when no field is named.
methodCoords coordsOf(const methodGroup& g) {
  return methodCoords{g.target, g.identity, g.field.empty() ? g.method : g.field};
}

}  // namespace

// The search ends at "--", so a --with among the words after it does not switch the command to
// groups. One and two dashes both match, as do --with and --with=name.
bool hasWithFlag(std::span<const std::string> args) {
  for (const std::string& a : args) {
    if (a == "--") return false;
    if (a.starts_with('-') && flagName(a) == "with") return true;
  }
  return false;
}

// A login, field or staged flag belongs to the latest --with before it, or to the first group when
// there is none. For "gh --field a --with db --login bob -- cmd", plain becomes gh, --, cmd; the
// first group has field a, the second has target db and identity bob. The first group's target
// stays empty until bindGroups fills it in. After a refusal the groups and plain words are
// incomplete.
splitArgs splitGroups(std::span<const std::string> args) {
  splitArgs s;
  s.groups.emplace_back();
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") {
      // The "--" itself is kept, so that whoever parses the plain words still sees where the flags
      // end.
      s.plain.insert(s.plain.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (!isFlagArg(arg)) {
      s.plain.emplace_back(arg);
      continue;
    }
    std::string_view name = flagName(arg);
    std::size_t eq = arg.find('=');
    std::optional<std::string> value;
    if (eq != std::string_view::npos) value = std::string(arg.substr(eq + 1));
    // The value of a flag that takes one: after "=", else the next argument unless that is a flag.
    auto takeValue = [&]() {
      // Advancing i makes the loop skip the value it took. A value that begins with "-" has to be
      // attached, as in --field=-x. "--login=" gives an empty value, not a missing one, so it is
      // accepted, whereas an empty --with is refused.
      if (!value && i + 1 < args.size() && !isFlagArg(args[i + 1])) value = args[++i];
    };
    if (name == "with") {
      takeValue();
      if (!value || util::TrimSpace(*value).empty()) {
        s.refusal = "--with needs a <name> after it";
        return s;
      }
      s.groups.push_back(methodGroup{.target = *value});
    } else if (name == "login" || name == "field") {
      takeValue();
      if (!value) {
        s.refusal = util::Sprintf("--%s needs a value", name);
        return s;
      }
      (name == "login" ? s.groups.back().identity : s.groups.back().field) = *value;
    } else if (name == "staged") {
      // No takeValue here: in "--staged false" the flag is switched on and "false" stays a plain
      // word. Switching it off needs --staged=false.
      std::optional<bool> on = true;
      if (value) on = parseBool(*value);
      if (!on) {
        s.refusal = util::Sprintf("--staged=%s is not a boolean", *value);
        return s;
      }
      s.groups.back().staged = *on;
    } else {
      // Another flag: the command's own flag set reads it (and its value) later.
      s.plain.emplace_back(arg);
    }
  }
  return s;
}

// Without groups the single one is built from the separate arguments, and checkGroups is not run
// on it. With groups only the name is used, because splitGroups has already stored login, field
// and staged in the first group. A non-empty second member is the refusal, and the group list is
// then empty.
boundGroups bindGroups(std::string_view verb, std::vector<methodGroup> groups, std::string_view askText,
                       const std::string& name, const std::string& login, const std::string& field, bool staged) {
  if (groups.empty()) return boundGroups{{methodGroup{name, login, "", field, staged}}, ""};
  groups.front().target = name;
  if (!util::TrimSpace(askText).empty()) {
    return boundGroups{{}, util::Sprintf("%s: --ask cannot be combined with --with: run the same command again to "
                                         "rejoin its open Asks",
                                         verb)};
  }
  std::string refusal = checkGroups(verb, groups);
  return boundGroups{refusal.empty() ? std::move(groups) : std::vector<methodGroup>{}, refusal};
}

// Returns the first refusal found, or an empty string. The count is tested before the groups are
// looked at one by one.
std::string checkGroups(std::string_view verb, const std::vector<methodGroup>& groups) {
  if (groups.size() > kMaxGroups) {
    return util::Sprintf("%s: a call names at most %d Credentials (an Agent may have %d Asks open), got %d", verb,
                         kMaxGroups, kMaxGroups, groups.size());
  }
  for (const methodGroup& g : groups) {
    if (auto r = checkField(verb, g.field); !r.empty()) return r;
  }
  std::set<std::string> seen;
  for (const methodGroup& g : groups) {
    // insert reports false for a key that is already there: "GitHub" and " github " with the same
    // login and field collide, and the message shows the later one as typed.
    if (!seen.insert(groupKey(g)).second) {
      return util::Sprintf("%s: %s is named twice: name each Credential once per call", verb, coordsOf(g).String());
    }
  }
  int pgp = 0;
  for (const methodGroup& g : groups) pgp += util::ToLowerASCII(util::TrimSpace(g.field)) == "pgp-key" ? 1 : 0;
  if (pgp >= 2) {
    return std::string(verb) +
           ": two pgp-key fields in one call are not supported: the temporary keyring holds one key; nest a second "
           "brev run for the other";
  }
  return {};
}

// Twenty random bytes are 160 bits, enough that two runs do not share an id in practice.
std::string newRunGroupID() {
  std::array<std::uint8_t, 20> raw{};
  util::FillRandom(raw);
  return "rg_" + e2ee::idBase32(raw);
}

namespace {

// A state leaves ask for waiting, opened or accessFiled. From waiting it goes to approved, or back
// to ask when its Ask was used elsewhere; from approved it goes to opened, or back to waiting or
// ask. opened and accessFiled are final, so the passes skip them.
enum class groupPhase { ask, waiting, approved, opened, accessFiled };

// One Credential of the call while it is asked for.
struct groupState {
  methodGroup group;
  methodCoords coords;  // what its loop's output prints failures with
  approvalLoop loop;
  groupPhase phase = groupPhase::ask;
  // Decides what retrieve does: empty asks anew, set spends that Ask.
  std::string approvalID;
  util::Time expiresAt{};
  // How often spending met approval_pending after a yes; it is not reset, so the limit holds for
  // the whole call.
  int disagreements = 0;
  // Filled by opened alone, so it is present exactly when the phase is opened, until run moves it
  // out.
  std::optional<groupResult> result;
};

using stateList = std::list<groupState>;  // stable addresses: each loop's output points at its coords

// The earliest expiry among the states (the first one on ties).
util::Time earliestDeadline(const std::vector<groupState*>& states) {
  // The list must not be empty, since front has no element to return then. Both callers see to it:
  // one tests for empty, the other runs only when something is waiting.
  util::Time earliest = states.front()->expiresAt;
  for (const groupState* s : states) {
    if (s->expiresAt.Before(earliest)) earliest = s->expiresAt;
  }
  return earliest;
}

// Ends a call that hands nothing over. The ids go to stdout, pending Asks first and filed access
// requests after them, while the hint goes to stderr so that it does not mix with what a script
// reads. The exit code is that of the output.
int emitPendingGroups(App& app, const output& out, const std::vector<groupState*>& waiting,
                      const std::vector<groupState*>& filed) {
  if (!waiting.empty()) {
    (void)app.Stderr->Write(util::Sprintf(
        "not waiting: they can be answered until %s; run the same command again to rejoin the %d open Asks\n",
        askClock(app.now(), earliestDeadline(waiting)), waiting.size()));
  }
  if (out.json) {
    nlohmann::ordered_json asks = nlohmann::ordered_json::array();
    for (const groupState* s : waiting) {
      asks.push_back({{"ask_id", s->approvalID}, {"state", "pending"}, {"deadline", utcSeconds(s->expiresAt)}});
    }
    for (const groupState* s : filed) asks.push_back(s->loop.askedFields());
    nlohmann::ordered_json obj;
    obj["asks"] = std::move(asks);
    return out.emitJSON(obj);
  }
  std::string lines;
  for (const groupState* s : waiting) lines += s->approvalID + "\n";
  for (const groupState* s : filed) lines += (s->loop.filedAsk ? s->loop.filedAsk->Id : std::string()) + "\n";
  return out.emit(lines);
}

// The passes of one call over several Credentials. Each step goes on or ends the command.
struct groupDispenser {
  App& app;
  const output& out;
  client::Client& c;
  agentWriter& writer;
  const std::string& runGroupID;
  const groupCall& call;
  api::Context ctx{};
  stateList states;

  util::Result<client::Retrieved> retrieve(groupState& s);
  void pending(groupState& s, const api::RetrievalApprovalPending& p);
  step<> opened(groupState& s, api::Retrieval retrieval);
  step<> askOne(groupState& s);
  step<> askPass();
  step<bool> spendPass();
  step<> waitForGroups();
  std::vector<groupState*> inPhase(groupPhase phase);
  step<std::vector<groupResult>> run();
};

// Serves both asking and spending. Names are read from the state each time, so a change that
// askOne makes to them holds for the later calls too.
util::Result<client::Retrieved> groupDispenser::retrieve(groupState& s) {
  client::RetrieveOptions o;
  o.Target = s.group.target;
  o.Identity = s.group.identity;
  o.Method = s.group.method;
  o.ApprovalID = s.approvalID;
  o.Field = fieldTypeOf(s.group.field);
  o.MinValidity = call.minValidity;
  o.Staged = s.group.staged;
  o.RunGroupID = runGroupID;
  o.SecretTypes = openableSecretTypes();
  std::tie(o.Note, o.Wait) = s.loop.firstCall(s.approvalID);
  return c.RetrieveWith(ctx, o);
}

// The service filed (or kept) a Retrieval Approval for the state.
void groupDispenser::pending(groupState& s, const api::RetrievalApprovalPending& p) {
  // Also reached from spendPass, so the id and expiry of an earlier Ask are overwritten and the
  // next wait polls the Ask the service named last.
  s.approvalID = p.ApprovalId;
  s.expiresAt = p.ExpiresAt;
  s.loop.filedAt = app.now();
  s.phase = groupPhase::waiting;
  (void)app.Stderr->Write(util::Sprintf("Ask %s requested for %s\n", s.approvalID, s.coords.String()));
}

// The Credential was handed over: follow the signing links it cites, open it and keep the asked field.
step<> groupDispenser::opened(groupState& s, api::Retrieval retrieval) {
  // The staged choice comes first, because the signing links and the opening below must work on
  // the retrieval as it stands after that choice.
  if (s.group.staged) {
    if (auto st = selectStagedRetrieval(retrieval); !st) {
      return ended(s.loop.out.decryptFailed(stagedRefusal(s.group.target, s.group.identity, st.error())));
    }
  }
  if (auto st = followSigningLinks(app, writer, retrieval, c.SigningKeysFunc()); !st) {
    return ended(s.loop.out.fail(st.error()));
  }
  auto table = openRetrieval(retrieval, s.group.method, writer.who);
  if (!table) return ended(s.loop.out.decryptFailed(table.error()));
  if (auto failure = keepField(retrieval, *table, s.group.field)) return ended(s.loop.out.decryptFailed(*failure));
  // The move comes last: retrieval and table are both still read by keepField, and neither may be
  // used after this line.
  s.result = groupResult{s.group, std::move(retrieval), std::move(*table)};
  s.phase = groupPhase::opened;
  return {};
}

// Asks for one Credential, filing a Grant Request first when the Agent has no Grant for it.
step<> groupDispenser::askOne(groupState& s) {
  // A state that comes back after a used Ask may still hold an id from refile; clearing it makes
  // this retrieve a new request instead of an attempt to spend.
  s.approvalID.clear();
  auto got = retrieve(s);
  if (!got) {
    const auto* refusal = got.error().As<client::APIError>();
    bool needsAccess = (refusal != nullptr && refusal->Code() == "no_grant") || missingCredential(got.error());
    if (!needsAccess) return ended(s.loop.out.fail(got.error()));
    if (auto access = s.loop.askForAccess(ctx, got.error()); !access) {
      // Exit code 0 with a filed Ask means the access request is out but not answered. The state
      // is parked and the pass goes on, so the remaining Credentials are asked for too, and run
      // prints all ids together. Any other ending ends the command.
      if (access.error() == 0 && s.loop.filedAsk) {
        s.phase = groupPhase::accessFiled;
        return {};
      }
      return access;
    }
    // The group takes over the names the loop ended with, so the second retrieve and the final
    // result agree. coords is left alone, and messages keep the names as typed.
    s.group.target = s.loop.access.target;
    s.group.identity = s.loop.access.identity;
    got = retrieve(s);
    // Access is requested once per pass through here: a second no_grant is a plain failure and
    // does not start another round.
    if (!got) return ended(s.loop.out.fail(got.error()));
  }
  if (got->Pending) {
    pending(s, *got->Pending);
    return {};
  }
  return opened(s, std::move(*got->Retrieval));
}

// Files all outstanding requests before anything waits, so they can be answered in one sitting. On
// a later round only states set back to ask are touched.
step<> groupDispenser::askPass() {
  for (groupState& s : states) {
    if (s.phase != groupPhase::ask) continue;
    if (auto asked = askOne(s); !asked) return asked;
  }
  return {};
}

// Spends the approved Asks. True: a state went back to waiting or asking, so the next pass starts.
step<bool> groupDispenser::spendPass() {
  for (groupState& s : states) {
    if (s.phase != groupPhase::approved) continue;
    auto got = retrieve(s);
    if (!got) {
      const auto* refusal = got.error().As<client::APIError>();
      std::string code = refusal != nullptr ? refusal->Code() : std::string();
      if (code == "approval_pending") {
        // The first disagreement sends the state back to polling, as the two answers may just have
        // crossed. The second makes the counter 2 and ends the command, which keeps run from
        // looping forever.
        if (++s.disagreements > 1) {
          return ended(s.loop.out.end(
              {.reason = "unexpected",
               .code = "error",
               .message = util::Sprintf(
                   "Ask %s was answered yes but the server keeps answering approval_pending; giving up", s.approvalID),
               .fields = {{"ask_id", s.approvalID}}}));
        }
        s.phase = groupPhase::waiting;
      } else if (code == "approval_consumed") {
        // A used Ask is replaced once per state. If the replacement is used up as well, the
        // refusal ends the command.
        if (s.loop.refiled) return ended(s.loop.refuse(got.error(), s.approvalID, s.expiresAt));
        s.approvalID = s.loop.refile(s.approvalID);
        s.phase = groupPhase::ask;
      } else {
        return ended(s.loop.refuse(got.error(), s.approvalID, s.expiresAt));
      }
      // Leaves the loop at once. Approved states further down keep their phase and are spent in a
      // later pass, after this one has been asked or answered again.
      return true;
    }
    if (got->Pending) {
      pending(s, *got->Pending);
      return true;
    }
    if (auto open = opened(s, std::move(*got->Retrieval)); !open) return ended(open.error());
  }
  return false;
}

// The pointers stay valid because states is a list and no state is added or removed once run has
// begun.
std::vector<groupState*> groupDispenser::inPhase(groupPhase phase) {
  std::vector<groupState*> found;
  for (groupState& s : states) {
    if (s.phase == phase) found.push_back(&s);
  }
  return found;
}

// Waits for every pending Ask of the call at once, until each is answered yes or one is used (asked again).
step<> groupDispenser::waitForGroups() {
  std::vector<groupState*> left = inPhase(groupPhase::waiting);
  (void)app.Stderr->Write(util::Sprintf("waiting for the answer to %d %s for one command, until %s\n", left.size(),
                                        left.size() == 1 ? "credential" : "credentials",
                                        askClock(app.now(), earliestDeadline(left))));
  while (!left.empty()) {
    groupState& first = *left.front();
    // One test is enough for the whole group, since dispenseGroups gives each loop the same
    // call.ask.
    if (first.loop.ask.over(app.now())) {
      return ended(first.loop.timedOut(first.approvalID, first.loop.ask.deadline, ""));
    }
    // Sleeping before the first poll as well spares a request for Asks that were filed only a
    // moment ago.
    app.Sleep(kAskPollInterval);
    std::vector<groupState*> still;
    for (groupState* s : left) {
      // One state after another is polled in each round, and the first bad answer ends the command
      // without looking at the rest.
      auto ra = c.RetrievalApproval(ctx, s->approvalID);
      if (!ra) return ended(s->loop.unreachableResumable(ra.error(), s->approvalID, "is still open"));
      const std::string& state = ra->State;
      if (state == api::RetrievalApprovalStateDenied) {
        return ended(s->loop.denied(s->approvalID, "", ra->Reason.value_or("")));
      }
      if (state == api::RetrievalApprovalStatePending) {
        still.push_back(s);
      } else if (state == api::RetrievalApprovalStateApproved) {
        s->phase = groupPhase::approved;
        // From here on this is the expiry reported with the approval, which spendPass hands to
        // refuse if spending fails.
        s->expiresAt = ra->ExpiresAt;
      } else if (state == api::RetrievalApprovalStateConsumed) {
        if (s->loop.refiled) return ended(s->loop.consumedAgain(s->approvalID));
        s->approvalID = s->loop.refile(s->approvalID);
        s->phase = groupPhase::ask;
        // Returns in the middle of a round: states not polled yet stay waiting and those answered
        // stay approved. run then asks for this one again before it waits for the others.
        return {};
      } else if (state == api::RetrievalApprovalStateTimedOut) {
        std::optional<util::Time> expiry;
        // A zero time means no expiry was given, and it is passed on as absent so that it is not
        // shown as a real moment.
        if (!ra->ExpiresAt.IsZero()) expiry = ra->ExpiresAt;
        return ended(s->loop.timedOut(s->approvalID, expiry, ""));
      } else {
        return ended(s->loop.out.end({.reason = "unexpected",
                                      .code = "error",
                                      .message = util::Sprintf("Ask %s is in unknown state %q", s->approvalID, state),
                                      .fields = {{"ask_id", s->approvalID}}}));
      }
    }
    left = std::move(still);
  }
  return {};
}

// With two Credentials, the first handed over at once and the second pending: askPass opens one
// and files one, waitForGroups gets the yes, spendPass opens the second, and 2 of 2 ends the loop.
// Approved Asks are spent only when no state is left asking or waiting, so a denial found while
// waiting leaves them unspent.
step<std::vector<groupResult>> groupDispenser::run() {
  for (;;) {
    if (auto asked = askPass(); !asked) return ended(asked.error());
    std::vector<groupState*> filed = inPhase(groupPhase::accessFiled);
    // One missing access is enough to stop: the command cannot run without that Credential, so
    // waiting for the others would gain nothing. Results opened so far are dropped.
    if (!filed.empty()) return ended(emitPendingGroups(app, out, inPhase(groupPhase::waiting), filed));
    if (!inPhase(groupPhase::waiting).empty()) {
      if (call.noWait) return ended(emitPendingGroups(app, out, inPhase(groupPhase::waiting), {}));
      if (auto waited = waitForGroups(); !waited) return ended(waited.error());
      // Asking again goes before spending, so approvals already given are held back until the
      // replacement Ask has its answer too.
      if (!inPhase(groupPhase::ask).empty()) continue;
    }
    auto again = spendPass();
    if (!again) return ended(again.error());
    if (*again) continue;
    if (inPhase(groupPhase::opened).size() == states.size()) {
      std::vector<groupResult> results;
      // states keeps the order of call.groups, and so do the results, whatever order the answers
      // came in.
      for (groupState& s : states) results.push_back(std::move(*s.result));
      return results;
    }
  }
}

}  // namespace

step<std::vector<groupResult>> dispenseGroups(App& app, const output& out, client::Client& c, agentWriter& writer,
                                             const std::string& runGroupID, const groupCall& call) {
  // An Agent that owns its Tenant reads each Credential itself, without Asks or a run group id.
  if (writer.who.owner) {
    return ownerReadGroups(app, out, c, writer.who, call.groups, call.minValidity, call.ownerCheck);
  }
  // Holds references to the caller's objects, which is fine because it does not outlive this call.
  groupDispenser d{app, out, c, writer, runGroupID, call};
  for (const methodGroup& g : call.groups) {
    groupState& s = d.states.emplace_back();
    s.group = g;
    s.coords = coordsOf(g);
    s.loop.app = &app;
    s.loop.out = out;
    // The copy of out made just before gets its own pointer, so failures name this Credential and
    // the caller's out is unchanged. It has to point into the list node; the address of g would
    // not do, as coords is a member of the state.
    s.loop.out.method = &s.coords;
    s.loop.c = &c;
    s.loop.rejoin = true;
    // emitPendingGroups prints the filed Asks of all groups in one piece, so a single loop must
    // not print its own.
    s.loop.deferAskEmit = true;
    s.loop.noWait = call.noWait;
    s.loop.verb = call.verb;
    s.loop.ask = call.ask;
    s.loop.access = {g.target, g.identity};
  }
  return d.run();
}

// The returned call keeps references to loop and methods, so both must outlive it. The caller
// tells the outcomes apart by methods: when that is set, the error is errSeveralMethods and the
// groups in it are to be retrieved instead.
dispenseCall retrievalOrWholeLogin(approvalLoop& loop, client::RetrieveOptions options,
                                   std::optional<api::Retrieval>& result,
                                   std::optional<std::vector<methodGroup>>& methods) {
  // Copied out before options is moved into retrieveCall, since the moved-from strings could not
  // be relied on afterwards.
  std::string field = options.Field, method = options.Method;
  bool staged = options.Staged;
  dispenseCall inner = retrieveCall(loop, std::move(options), result);
  return [&loop, &methods, inner, field, method, staged](const api::Context& ctx, const std::string& approvalID)
             -> util::Result<std::optional<api::RetrievalApprovalPending>> {
    auto got = inner(ctx, approvalID);
    // Only a call without an approval id may turn into several groups. Once an Ask is being spent,
    // its error is returned unchanged.
    if (!got && approvalID.empty()) {
      if (auto groups = wholeLogin(got.error(), loop.access.target, loop.access.identity, method, field, staged)) {
        methods = std::move(groups);
        return util::Fail(errSeveralMethods);
      }
    }
    return got;
  };
}

// Two different Methods may not supply one variable, because one value would hide the other.
// "Db_Pass" from one and "DB_PASS" from another share the key db_pass and are refused with both
// spellings. Secrets of the same Method may share a name here.
step<> checkEnvNameCollision(const output& out, const std::vector<groupResult>& results) {
  struct holder {
    methodCoords coords;
    std::string name;
  };
  std::map<std::string, holder> seen;
  for (const groupResult& r : results) {
    methodCoords coords{r.retrieval.Target.Name, r.retrieval.Identity.Name, r.retrieval.AuthMethod.Type};
    for (const auto& [type, _] : r.opened) {
      const api::RetrievalSecretMeta* meta = metaOf(r.retrieval, type);
      std::string name(util::TrimSpace(meta != nullptr ? meta->EnvName.value_or("") : std::string()));
      // try_emplace leaves an existing holder in place, so later names are compared with the
      // Method that used the name first, and the message lists that one first.
      auto [it, fresh] = seen.try_emplace(util::ToLowerSimple(name), holder{coords, name});
      const holder& h = it->second;
      bool sameMethod = h.coords.target == coords.target && h.coords.identity == coords.identity &&
                        h.coords.authMethod == coords.authMethod;
      if (fresh || sameMethod) continue;
      return ended(out.diagnose(
          "env_name_collision",
          util::Sprintf("the Methods %s and %s would both put a value in %s (compared without regard to case: %s "
                        "and %s) \u2014 nothing was delivered",
                        h.coords.String(), coords.String(), util::ToUpperSimple(name), h.name, name),
          "ask the person you work for to rename one of them on the Credential's page"));
    }
  }
  return {};
}

}  // namespace brev::cli
