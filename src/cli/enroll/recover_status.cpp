// brev recover status: where an owner recovery stands. On the fresh machine the local view reads back the
// request this config dir asked for or filed (with the recovery token); on the live owner's machine the owner
// view reads the recovery pending against the Tenant this Agent owns (with its Agent token); an owner machine
// that also carries recovery state shows both, the owner view first. When the service says a filed request
// is over, the local state goes, so the next start begins clean.
#include <nlohmann/json.hpp>

#include "cli/agent/agentclient.h"
#include "cli/enroll/flowlock.h"
#include "cli/enroll/recover.h"
#include "cli/vault/graphnames.h"
#include "client/errors.h"
#include "client/records.h"
#include "util/format.h"
#include "util/io.h"

namespace brev::cli {

namespace {

// A time that cannot be formatted becomes an empty string, so the JSON field is still there and
// still a string. The text lines use util::LocalRFC3339 instead.
std::string servedTimeText(const util::Time& t) { return util::FormatRFC3339Nano(t).value_or(""); }

// Both renderings of one answer, built together because recoverLocalView may delete the state the
// answer came from; the caller then picks one.
struct localView {
  nlohmann::json json;
  std::vector<std::string> text;
};

// Builds the local view and, when the service reports the request over, also removes the stored
// recovery state and the held key, so calling it is not read-only. An error is an exit code whose
// message has already gone through `out` or the client opening; callers pass the code on and print
// nothing more.
step<localView> recoverLocalView(App& app, const output& out, const tokenstore::Store& store, std::int64_t timeout,
                                 const tokenstore::RecoveryState& state) {
  // An unfiled request has no token to ask with, so this answer comes from the stored state alone,
  // before any client is opened.
  if (!state.Filed) {
    return localView{{{"status", "asked"}, {"tenant_id", state.TenantID}},
                     {util::Sprintf("asked for a code for Tenant %s; the request is not filed yet: brev recover request "
                                    "--code <code> …",
                                    state.TenantID)}};
  }
  step<recoveryConn> opened = recoveryClient(app, out, timeout);
  if (!opened) return ended(opened.error());
  recoveryConn& conn = *opened;
  // Must come before the status call: the token belongs to the server the request was filed with,
  // and a 410 from another server would wipe state that is still good.
  if (state.Server != conn.origin) {
    return std::unexpected(out.diagnose(
        "wrong_server", util::Sprintf("this recovery was filed against %s, not %s", state.Server, conn.origin),
        "set BREVANE_SERVER back"));
  }
  auto st = conn.client->RecoveryStatus(api::Context{}, state.Filed->Token);
  if (!st) {
    // Only a 410 counts as proof that the request is gone. Any other failure, such as a lost
    // connection, keeps the local state so that a later run can ask again.
    if (const auto* api = st.error().As<client::APIError>(); api != nullptr && api->StatusCode == 410) {
      store.ForgetRecovery();
      store.ForgetHeldRecoveryKey();
      return std::unexpected(out.diagnose("recovery_gone",
                                          "the server does not know this recovery request any more; the local state "
                                          "was removed",
                                          "brev recover start --tenant " + state.TenantID));
    }
    return std::unexpected(out.fail(st.error()));
  }
  localView v{{{"recovery_id", st->RecoveryId},
               {"tenant_id", st->TenantId},
               {"status", st->Status},
               {"completable_at", servedTimeText(st->CompletableAt)},
               {"expires_at", servedTimeText(st->ExpiresAt)},
               {"agent_id", st->AgentId},
               {"key_mode", st->KeyMode}},
              {util::Sprintf("recovery %s for Tenant %s: %s (can complete from %s until %s)", st->RecoveryId,
                             st->TenantId, st->Status, util::LocalRFC3339(st->CompletableAt),
                             util::LocalRFC3339(st->ExpiresAt))}};
  const std::string& s = st->Status;
  // A status in neither branch leaves the state in place and adds no line. `state` is the caller's
  // loaded copy, so its TenantID can still be named after the store has forgotten it. In JSON the
  // removal shows only through "status".
  if (s == "expired" || s == "replaced" || s == "cancelled" || s == "superseded") {
    store.ForgetRecovery();
    store.ForgetHeldRecoveryKey();
    v.text.push_back(util::Sprintf("it is over (%s): the local state was removed. brev recover start --tenant %s begins "
                                   "again.",
                                   s, state.TenantID));
  } else if (s == "completed") {
    store.ForgetRecovery();
    store.ForgetHeldRecoveryKey();
    v.text.push_back(
        "it completed, but this machine never stored the fresh Agent's token (its answer was lost, and no copy "
        "exists): run the recovery again.");
  }
  return v;
}

// Joins the lines, each ended by LF, into a single emit; an empty entry prints as a blank line.
int printLines(const output& out, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return out.emit(text);
}

int localStatus(App& app, const output& out, const tokenstore::Store& store, std::int64_t timeout,
                const tokenstore::RecoveryState& state) {
  auto v = recoverLocalView(app, out, store, timeout, state);
  if (!v) return v.error();
  if (out.json) return out.emitJSON(v->json);
  return printLines(out, v->text);
}

// Used as the whole document by ownerStatus and nested under "pending_recovery" by
// ownerAndLocalStatus, so a changed key changes both outputs.
nlohmann::json pendingJSON(const client::RecoveryPending& p) {
  return {{"recovery_id", p.Id},
          {"status", p.Status},
          {"requested_at", servedTimeText(p.RequestedAt)},
          {"completable_at", servedTimeText(p.CompletableAt)},
          {"expires_at", servedTimeText(p.ExpiresAt)},
          {"key_mode", p.KeyMode},
          {"new_agent",
           {{"id", p.NewAgent.Id}, {"display_name", p.NewAgent.DisplayName}, {"key_fingerprint", p.NewAgent.KeyFingerprint}}}};
}

std::vector<std::string> pendingLines(const client::RecoveryPending& p) {
  return {util::Sprintf("a recovery is pending for this Tenant (%s, %s): filed %s, can complete from %s until %s",
                        listText(p.Id), listText(p.Status), util::LocalRFC3339(p.RequestedAt),
                        util::LocalRFC3339(p.CompletableAt), util::LocalRFC3339(p.ExpiresAt)),
          util::Sprintf("new owner: %q (%s), key fingerprint %s, key mode %s", p.NewAgent.DisplayName,
                        listText(p.NewAgent.Id), listText(p.NewAgent.KeyFingerprint), listText(p.KeyMode)),
          "if neither you nor your human started it, ask your human first, then cancel it: brev recover cancel"};
}

// Runs only when this config dir holds no recovery state, which is what lets the not-found message
// say that none was filed from here. Nothing pending is a diagnosed failure here, while the
// combined view reports it as an ordinary answer.
int ownerStatus(App& app, const output& out, const serviceFlags& service) {
  auto agent = openAgent(app, out, service);
  if (!agent) return agent.error();
  auto pending = agent->client->PendingRecovery(api::Context{});
  if (!pending) {
    if (isNotFound(pending.error())) {
      return out.diagnose("no_recovery", "no recovery is pending for this Tenant, and none was filed from this config dir",
                          "brev recover start --tenant <tenant id>");
    }
    return out.fail(pending.error());
  }
  if (out.json) return out.emitJSON(pendingJSON(*pending));
  return printLines(out, pendingLines(*pending));
}

// The owner-view error text from a failure another part of this run wrote on stderr.
std::string noTokenNote(std::string_view captured) {
  heldFailure held = heldDiagnostic(captured);
  std::string text = "the server's view could not be read: " + held.message;
  std::string_view hint = held.hint;
  // Cuts the hint at its fallback advice: "do X. Otherwise: brev connect" is shown as "(hint: do
  // X)". A hint that is just "brev connect" is dropped whole by the next test. The view points
  // into `held`, which must outlive it.
  if (auto at = hint.find(". Otherwise: brev connect"); at != std::string_view::npos) hint = hint.substr(0, at);
  if (!hint.empty() && hint != "brev connect") text += " (hint: " + std::string(hint) + ")";
  return text;
}

// Has three states: `pending` set, `error` set, or both empty, which means the service answered
// that nothing is pending.
struct ownerView {
  std::optional<client::RecoveryPending> pending;
  std::string error;  // why the service's view could not be read; empty when it was
};

step<ownerView> ownerViewBesideLocal(App& app, const output& out, const serviceFlags& service) {
  // Works on a copy of the App with buffers for its streams, so that a failed open can become one
  // line of the combined view instead of reaching the user's stderr at once.
  App quiet = app;
  auto captured = std::make_shared<util::StringWriter>();
  quiet.Stdout = std::make_shared<util::StringWriter>();
  quiet.Stderr = captured;
  // Cleared so that the reason handed back to `app` below can only come from this attempt.
  quiet.endReason.clear();
  output quietOut{&quiet, out.json};
  auto agent = openAgent(quiet, quietOut, service);
  if (!agent) {
    // Of the failures to open the Agent, only code 4 lets the local view go ahead, with the
    // captured message as a note. Any other code replays the captured stderr and ends the command.
    if (agent.error() == 4) return ownerView{std::nullopt, noTokenNote(captured->data)};
    (void)app.Stderr->Write(captured->data);
    app.noteEnd(quiet.endReason);
    return ended(agent.error());
  }
  auto pending = agent->client->PendingRecovery(api::Context{});
  if (pending) return ownerView{std::move(*pending), ""};
  // Not found is an answer, not an error: the default ownerView, with both members empty.
  if (isNotFound(pending.error())) return {};
  return ownerView{std::nullopt, "the server's view could not be read: " + pending.error().Message()};
}

// The owner view is fetched first, and if it ends the run the local view is never built, so no
// local state is removed. A local failure does not hide the owner view: that is still printed, and
// the local code is returned after it.
int ownerAndLocalStatus(App& app, const output& out, const tokenstore::Store& store, const serviceFlags& service,
                        const tokenstore::RecoveryState& state) {
  auto view = ownerViewBesideLocal(app, out, service);
  if (!view) return view.error();
  const ownerView& owner = *view;
  auto local = recoverLocalView(app, out, store, service.timeout, state);
  if (out.json) {
    // "pending_recovery" is null both when nothing is pending and when the view could not be read;
    // "owner_view_error" tells the two apart.
    nlohmann::json doc{{"pending_recovery", owner.pending ? pendingJSON(*owner.pending) : nlohmann::json()},
                       {"local", local ? local->json : nlohmann::json()}};
    if (!owner.error.empty()) doc["owner_view_error"] = owner.error;
    // A failed write decides the exit code ahead of a local failure.
    if (int code = out.emitJSON(doc)) return code;
    return local ? 0 : local.error();
  }
  std::vector<std::string> lines{"owner view (the server):"};
  // The error is tested first, because an unread view also has no `pending` and would otherwise be
  // printed as "no recovery is pending".
  if (!owner.error.empty()) {
    lines.push_back(owner.error);
  } else if (owner.pending) {
    for (std::string& l : pendingLines(*owner.pending)) lines.push_back(std::move(l));
  } else {
    lines.push_back("no recovery is pending for this Tenant");
  }
  if (!local) {
    if (int code = printLines(out, lines)) return code;
    return local.error();
  }
  lines.push_back("");
  lines.push_back("local state in this config dir (what this directory itself asked for, not the server's view):");
  for (std::string& l : local->text) lines.push_back(std::move(l));
  return printLines(out, lines);
}

// False too when the pinned Agent cannot be read, in which case recoverStatus shows the local view
// alone.
bool ownerDir(const tokenstore::Store& store) {
  auto agent = store.PinnedAgent();
  return agent && store.OwnsTenant(*agent);
}

}  // namespace

int recoverStatus(App& app, const output& out, const serviceFlags& service) {
  auto store = app.tokenStore();
  if (!store) return out.fail(store.error());
  // Taken before the state is loaded and kept until the function returns, because the views may
  // delete that state and must not do so under another flow working on it.
  flowLock lock = lockFlow(out, *store, "recovery_busy", "this status");
  if (!lock) return lock.error();
  auto state = store->LoadRecovery();
  if (!state) {
    // Only ErrNoRecovery leads to the owner view alone; state that exists but fails to load is
    // reported, not treated as absent.
    if (state.error().Is(tokenstore::ErrNoRecovery)) return ownerStatus(app, out, service);
    return out.fail(state.error());
  }
  if (ownerDir(*store)) return ownerAndLocalStatus(app, out, *store, service, *state);
  return localStatus(app, out, *store, service.timeout, *state);
}

}  // namespace brev::cli
