// brev recover start|request|status|complete|cancel: the command frame (one flag set for every verb, a
// flag foreign to the verb refused), start and cancel, and the pieces the other verbs share.
#include "cli/enroll/recover.h"

#include <algorithm>
#include <array>
#include <map>
#include <span>
#include <vector>
#include <nlohmann/json.hpp>

#include "cli/agent/agentclient.h"
#include "cli/core/commands.h"
#include "cli/core/flags.h"
#include "cli/enroll/flowlock.h"
#include "cli/enroll/registration.h"
#include "client/errors.h"
#include "languages/languages.h"
#include "util/canonicalid.h"
#include "util/format.h"
#include "util/strings.h"

namespace brev::cli {

namespace {

// 36 × 3600 seconds: the 24-hour delay plus the 12 hours for which completing stays possible, so a
// longer sleep could only end too late.
constexpr std::int64_t kMaxRecoverWait = 129600;  // 36 hours

// Built on the first call, since the language list comes from a function and the text cannot be a
// constant. The reference stays valid for the rest of the run.
const std::string& recoverUsage() {
  static const std::string usage = [] {
    std::string u = "usage: brev recover start --tenant <tenant id> [--language " + languages::Usage() + "]\n";
    u += "       brev recover request --code <code|@file|-> (--recovery-kit <file> | --backup-code <@file|->)\n";
    u += "                            [--name <agent-name>]\n";
    u += "       brev recover request --code <code|@file|-> --without-backup-code --new-recovery-kit <path>\n";
    u += "                            [--name <agent-name>]\n";
    u += "       brev recover status | complete [--wait <seconds>] | cancel\n";
    u += R"(
Owner recovery is the way back for an agent-owned Tenant whose owner Agent lost its key, was paused,
revoked itself or deleted the Tenant. It always ends in a fresh owner Agent (a new key pair and a new
Agent Token) on a config dir of its own; an owner is never unlocked in place. The Tenant's Claimant
mailbox proves control: the registration mailbox, or on a sponsored Tenant the sponsor. A 24-hour
delay follows in which the live owner can still cancel; then one call moves the Tenant over.

start     asks the server to mail a six-digit code to the Claimant. The answer is the same whatever
          the Tenant is, so it cannot say whether a code was mailed.
request   proves the code, makes the fresh Agent's key pair here (only its public half is sent) and
          files the request. With the Backup Code (--recovery-kit or --backup-code) the Tenant key is
          opened here and handed to the fresh Agent: nothing is lost. Without it
          (--without-backup-code) a new Tenant key version and a fresh Backup Code are made, the code
          written to a new Recovery Kit before anything is filed; the old Secrets stay locked to the
          lost key until the old Backup Code turns up. The mailbox recovers control, never data. The
          Backup Code is never taken on the command line and never printed.
status    says where the request filed from this config dir stands; with none, the one pending for
          the Tenant this Agent owns.
complete  is due 24 hours after the request and stays possible 12 hours longer; --wait <seconds>
          sleeps until it is due. The old owner Agent is revoked and every handed-over file in this
          config dir removed; copies made elsewhere cannot be wiped, which is why the delay exists.
cancel    is for the live owner, with its Agent token; a paused or revoked owner cannot. Ask your
          human first.

A lost answer to the completing call can leave the Tenant recovered with no token here: there is no
copy of the token, so run the loop again. A Tenant is purged 30 days after its owner's revocation at
the earliest (revoked by itself, by a human or by the 90-day idle sweep; a paused week or a pending
recovery request pushes the purge later) unless a recovery completes first.

Flags: --json, --timeout <s>; cancel also takes --token @<file>.

Exit codes:
  0  ok
  1  unexpected, integrity, outcome_unknown
  2  usage, not_found
  3  unreachable, busy, changed
  4  removed
  5  paused)";
    return u;
  }();
  return usage;
}

// The verbs that cmdRecover lets through. Each needs an entry in belongsTo, whose lookup throws on
// an unknown verb, and a branch in runRecoverVerb, where a verb without one would run as cancel.
constexpr std::array<std::string_view, 5> kRecoverVerbs = {"start", "request", "status", "complete", "cancel"};

// One set of values for all the verbs. Fields of flags that were not given keep their defaults,
// and checkRecoverFlags sees to it that a flag of another verb ends the command before any verb
// runs.
struct recoverFlags {
  serviceFlags service;  // --json, --token (status and cancel), --timeout
  std::string tenant, language;
  bool restart = false;
  recoverRequestFlags request;
  std::int64_t wait = 0;
};

// The flags each verb takes besides --json and --timeout.
bool belongsTo(std::string_view verb, std::string_view flag) {
  static const std::map<std::string_view, std::vector<std::string_view>> allowed = {
      {"start", {"tenant", "language", "restart"}},
      {"request", {"code", "recovery-kit", "backup-code", "without-backup-code", "new-recovery-kit", "name"}},
      {"status", {"token"}},
      {"complete", {"wait"}},
      {"cancel", {"token"}},
  };
  if (flag == "json" || flag == "timeout") return true;
  // at() throws for a verb that is not in the map; cmdRecover has checked the verb before this is
  // reached.
  const auto& flags = allowed.at(verb);
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

// The names that checkRecoverFlags walks. A flag defined in defineRecoverFlags but left out here
// would be accepted with every verb and have no effect on most of them, so a new flag goes in both
// places and in belongsTo.
constexpr std::array<std::string_view, 13> kRecoverFlagNames = {
    "json", "timeout", "tenant", "language", "restart", "code", "recovery-kit", "backup-code",
    "without-backup-code", "new-recovery-kit", "name", "wait", "token"};

// Every verb gets every flag, so that a misplaced one is parsed and then refused by name with the
// verb it does not fit. The set keeps pointers into f, which must outlive the parsing.
void defineRecoverFlags(FlagSet& fs, recoverFlags& f) {
  f.service.define(fs);
  fs.String("tenant", &f.tenant);
  fs.String("language", &f.language);
  fs.Bool("restart", &f.restart);
  fs.String("code", &f.request.code);
  fs.String("recovery-kit", &f.request.kit);
  fs.String("backup-code", &f.request.backupCode);
  fs.Bool("without-backup-code", &f.request.withoutBackupCode);
  fs.String("new-recovery-kit", &f.request.newKit);
  fs.String("name", &f.request.name);
  fs.Int("wait", &f.wait);
}

// Checks the arguments first, then takes the lock, then looks at the config dir and the saved
// state, and only then asks the server for a code. A refusal before that point has caused no mail.
int recoverStart(App& app, const output& out, std::string_view tenantFlag, std::string language, bool restart,
                 std::int64_t timeout) {
  const std::string tenant(util::TrimSpace(tenantFlag));
  if (!util::CanonicalID(tenant, "tnt")) {
    return out.usageErrorHint("recover start: --tenant must be the Tenant's id (tnt_…)",
                              "it is in the Recovery Kit file and in the message a lost registration printed");
  }
  // Filled in before the check, so leaving the flag out gives English, while an unsupported value
  // is a usage error.
  if (language.empty()) language = "en";
  if (!languages::IsSupported(language)) return out.usageError("recover start: --language must be " + languages::OneOf());
  step<recoveryConn> opened = recoveryClient(app, out, timeout);
  if (!opened) return opened.error();
  recoveryConn& conn = *opened;
  // Held until the function returns, across the server call too, so that reading the state, asking
  // for the code and saving the new state are one step to other runs on this config dir.
  flowLock lock = lockFlow(out, conn.store, "recovery_busy", "this start");
  if (!lock) return lock.error();
  if (std::string why = recoveryConfigRefusal(conn.store, tenant); !why.empty()) {
    return out.diagnose("wrong_config_dir", why,
                        "use a config dir of its own: BREVANE_CONFIG_DIR=<new absolute dir> brev recover start …");
  }
  auto state = conn.store.LoadRecovery();
  // No saved recovery is the usual first start. A state that exists but cannot be read stops the
  // run, since it may belong to a filed request.
  if (!state && !state.error().Is(tokenstore::ErrNoRecovery)) return out.fail(state.error());
  // Only a filed request stands in the way. A start that was never followed by a request is simply
  // replaced: running start twice in a row asks for a second code.
  if (state && state->Filed) {
    if (!restart) {
      return out.diagnose("recovery_filed",
                          "a recovery request is already filed from this config dir (" + state->Filed->RecoveryID +
                              "); starting over would lose its token",
                          "brev recover status, then brev recover complete — or brev recover start --restart to give "
                          "it up (a new request replaces it on the server)");
    }
    // Reached only with --restart. The held key is given up before the new code is asked for; the
    // new state is saved only after the server has answered.
    conn.store.ForgetHeldRecoveryKey();
  }
  auto sent = conn.client->RequestRecoveryCode(api::Context{}, tenant, language);
  if (!sent) return recoverFailure(out, "start", sent.error());
  // Saved after the request, so a refused or failed one does not replace the state already here.
  // If the saving fails, the message says that the code request went out all the same.
  if (auto saved = conn.store.SaveRecovery(conn.origin, tenant, language, app.now(), std::nullopt); !saved) {
    return out.fail(util::Errorf("the code request went out, but saving the recovery state failed: %w", saved.error()));
  }
  if (out.json) {
    return out.emitJSON(nlohmann::json{
        {"status", "asked"}, {"tenant_id", tenant}, {"code_valid_for_seconds", sent->CodeValidForSeconds}});
  }
  // The text gives whole minutes, rounded down: 600 seconds print as 10 minutes and 90 as 1. The
  // JSON form keeps the seconds.
  return out.emit(util::Sprintf(
      "asked: if Tenant %s can be recovered, a six-digit code was mailed to its Claimant (valid %d minutes). The "
      "server answers the same either way.\nnext: brev recover request --code <code> --recovery-kit <your Recovery Kit "
      "file>\n",
      tenant, sent->CodeValidForSeconds / 60));
}

// The missing record is tested first, on its own rule. Errors that did not come from the service
// go to the general failure, and the problem codes are compared only after that; a code not listed
// here ends in fail as well.
int cancelRefused(const output& out, const util::Error& err) {
  if (isNotFound(err)) return out.diagnose("no_recovery", "no recovery is pending for this Tenant", "");
  const auto* api = err.As<client::APIError>();
  if (api == nullptr) return out.fail(err);
  if (api->Code() == "agent_revoked") {
    return out.end({.reason = "removed",
                    .code = "agent_revoked",
                    .message = "this Agent cannot cancel: " + api->Error(),
                    .hint = "a removed owner is the case recovery is for; there is nothing to cancel with"});
  }
  if (api->Code() == "wrong_principal_kind") {
    return out.diagnose("not_owner", "this Agent is not its Tenant's owner, so it has no recovery to cancel", "");
  }
  if (api->Code() == "agent_locked") {
    return out.end(
        {.reason = "paused",
         .code = "agent_locked",
         .message = "This Agent is paused, so it cannot cancel the recovery. Recovery is meant for an Agent in this "
                    "state.",
         .hint = "there is nothing to cancel with until your human resumes this Agent",
         .fields = {{"detail", serverSaid(api->Error())}}});
  }
  return out.fail(err);
}

// Opens the stored or given Agent connection where start uses a client without a token: cancelling
// is the live owner's right, and the token is what proves it.
int recoverCancel(App& app, const output& out, const serviceFlags& service) {
  auto agent = openAgent(app, out, service);
  if (!agent) return agent.error();
  if (auto cancelled = agent->client->CancelRecovery(api::Context{}); !cancelled) {
    return cancelRefused(out, cancelled.error());
  }
  if (out.json) return out.emitJSON(nlohmann::json{{"cancelled", true}});
  return out.emit("the pending recovery was cancelled; the Claimant was mailed\n");
}

// The usage checks after parsing; 0 lets the verb run.
int checkRecoverFlags(const output& out, const FlagSet& fs, std::string_view verb, const recoverFlags& f,
                      const std::vector<std::string>& rest) {
  if (!rest.empty()) return out.usageError(util::Sprintf("recover %s: unexpected argument %q", verb, rest.front()));
  // The ranges are checked whatever the verb: --wait 129600 passes and 129601 does not. The
  // default of 0 passes too, so verbs without a wait are not affected.
  if (f.service.timeout < 0 || f.wait < 0 || f.wait > kMaxRecoverWait) {
    return out.usageError("recover: --timeout must be positive, and --wait at most 36 hours");
  }
  for (std::string_view flag : kRecoverFlagNames) {
    // Given tells a flag that was typed from one left at its default. For "brev recover status
    // --wait 5" the loop stops at wait, which status does not list. With several misplaced flags,
    // the first in kRecoverFlagNames is named, not the first one typed.
    if (fs.Given(flag) && !belongsTo(verb, flag)) {
      return out.usageError(util::Sprintf("recover %s: --%s does not belong here", verb, flag));
    }
  }
  return 0;
}

int runRecoverVerb(App& app, const output& out, std::string_view verb, recoverFlags& f, bool nameGiven) {
  const std::int64_t timeout = f.service.timeout;
  if (verb == "start") return recoverStart(app, out, f.tenant, f.language, f.restart, timeout);
  if (verb == "request") {
    // The request's timeout and nameGiven are not bound to flags of their own, so they are filled
    // in here; this is why f is not const. nameGiven tells an empty --name from none at all.
    f.request.timeout = timeout;
    f.request.nameGiven = nameGiven;
    return recoverRequest(app, out, f.request);
  }
  if (verb == "status") return recoverStatus(app, out, f.service);
  if (verb == "complete") return recoverComplete(app, out, std::chrono::seconds(f.wait), timeout);
  // Only cancel is left here, because cmdRecover has refused unknown verbs.
  return recoverCancel(app, out, f.service);
}

}  // namespace

// Names --restart so that the suggested command also works where a request is already filed;
// recoverStart refuses a plain start there.
std::string restartHint(std::string_view tenantID) {
  return "brev recover start --restart --tenant " + std::string(tenantID);
}

// Opens what a verb needs when it runs without an Agent token: a client for the API base, the
// base's origin, which start saves with the recovery state, and the store. Each failure has been
// reported by the time this returns, so the caller only passes the exit code on.
step<recoveryConn> recoveryClient(App& app, const output& out, std::int64_t timeoutSeconds) {
  auto base = app.apiBase();
  if (!base) return ended(out.fail(base.error()));
  auto origin = apiOrigin(*base);
  if (!origin) return ended(out.fail(origin.error()));
  auto store = app.tokenStore();
  if (!store) return ended(out.fail(store.error()));
  auto c = tokenlessClient(app, *base, timeoutSeconds);
  if (!c) return ended(out.fail(c.error()));
  return recoveryConn{std::move(*c), std::move(*origin), std::move(*store)};
}

std::string recoveryConfigRefusal(const tokenstore::Store& store, std::string_view tenantID) {
  auto pinned = store.PinnedTenant();
  // An empty answer means go on. It is given when no Tenant pin can be read and when the pin names
  // the Tenant being recovered; a pin of any other Tenant gives the reason for refusing.
  if (!pinned || *pinned == tenantID) return "";
  return util::Sprintf("this config dir belongs to Tenant %s, not %s; recovery replaces this machine's identity",
                       *pinned, tenantID);
}

// The stage changes the reading of a 401 alone: in "verify" it means a rejected code, elsewhere it
// goes to the general failure. 410 and 409 read the same at every stage.
int recoverFailure(const output& out, std::string_view stage, const util::Error& err) {
  if (const auto* api = err.As<client::APIError>()) {
    if (stage == "verify" && api->StatusCode == 401) {
      return out.diagnose("recovery_code_rejected",
                          "the code did not verify, or this Tenant cannot be recovered with it (the server does not "
                          "say which, on purpose)",
                          "check the Tenant id and the code; brev recover start mails a new code (one a minute, eight "
                          "a day)");
    }
    if (api->StatusCode == 410) {
      return out.diagnose("recovery_gone",
                          "that proof, code or request is no longer valid: spent, replaced, cancelled or lapsed",
                          "brev recover start, then request again with a new code");
    }
    if (api->StatusCode == 409) {
      return out.diagnose("recovery_conflict", api->Error(),
                          "brev recover start, then request again: it reads the Tenant's keys afresh");
    }
  }
  // Without an inner Err, the last thing known is an HTTP status, so 429 and 503 can be explained.
  // With one, the request failed in some other way, and the general failure reports it.
  if (const auto* un = err.As<client::UnreachableError>(); un != nullptr && !un->Err) {
    if (un->LastStatus == 429) {
      return out.diagnose("recovery_throttled",
                          "the server will not take this now (HTTP 429): too many requests from here, or five filed "
                          "today",
                          "wait and run it again");
    }
    if (un->LastStatus == 503) {
      return out.diagnose("recovery_mail_unavailable", "the server cannot send mail right now, so nothing was changed",
                          "wait and run it again");
    }
  }
  return out.fail(err);
}

int cmdRecover(App& app, const Args& args) {
  // Used until the flags are parsed: whether --json was given is not known yet, so these early
  // answers are plain text.
  output plain{&app};
  if (args.empty()) return plain.usageError("recover: say what to do: start, request, status, complete or cancel");
  const std::string& verb = args.front();
  if (verb == "-h" || verb == "help" || verb == "--help") return plain.emit(recoverUsage() + "\n");
  // Must come before the flags are checked, since belongsTo and runRecoverVerb both count on a
  // listed verb.
  if (std::find(kRecoverVerbs.begin(), kRecoverVerbs.end(), verb) == kRecoverVerbs.end()) {
    return plain.usageError(util::Sprintf("recover: unknown subcommand %q", verb));
  }
  recoverFlags f;
  FlagSet fs("recover " + verb);
  defineRecoverFlags(fs, f);
  // The verb itself is skipped, so what remains in parsed are stray arguments, which
  // checkRecoverFlags refuses.
  parsedArgs parsed = parseCommandFlags(app, fs, recoverUsage(), std::span(args).subspan(1));
  if (!parsed) return parsed.error();
  output out{&app, f.service.json};
  if (int code = checkRecoverFlags(out, fs, verb, f, *parsed)) return code;
  return runRecoverVerb(app, out, verb, f, fs.Given("name"));
}

}  // namespace brev::cli
