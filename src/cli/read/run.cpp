// brev run <name> -- <cmd> [args…]: starts a program with a Credential's fields in its environment instead
// of printing them. Everything run refuses, it refuses before the child starts: the flags and the command
// lookup first (no request before them), then the Agent client, the repeat guard, the Credential itself
// (one login, a whole login, or several Credentials with --with), the environment names and the files
// that key and file fields need. Once the child runs, its exit code is run's, and its files are withdrawn
// after it ends.
#include "cli/read/run.h"
#include "api/retrievalrecords.h"
#include "cli/vault/fieldnames.h"
#include "cli/vault/maskforms.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/agent/agentclient.h"
#include "cli/agent/agentwriter.h"
#include "cli/agent/approval.h"
#include "cli/agent/ownerkey.h"
#include "cli/agent/signinglinks.h"
#include "cli/agent/signingpin.h"
#include "cli/core/childenv.h"
#include "cli/core/commands.h"
#include "cli/core/flags.h"
#include "cli/core/tables.h"
#include "cli/read/field.h"
#include "cli/read/get.h"
#include "cli/read/ownerread.h"
#include "cli/read/reap.h"
#include "cli/read/repeatguard.h"
#include "cli/read/runchild.h"
#include "cli/read/runpgp.h"
#include "cli/read/withgroup.h"
#include "cli/vault/decrypt.h"
#include "cli/vault/stagedretrieval.h"
#include "client/records.h"
#include "delivery/delivery.h"
#include "platform/programs.h"
#include "tokenstore/store.h"
#include "util/format.h"
#include "util/strings.h"

namespace brev::cli {

namespace {

constexpr std::string_view kRunUsage =
    R"(usage: brev run <name> [--login <login>] [--field <field>]
                  [--reason "<why>"] [--wait <duration>] [--again] -- <cmd> [args…]
       runs a command with a Credential's fields in its environment

The child gets every field of the login, or the one named with --field, each in the variable named by its
environment name (shown on the Credential's page: for example GITHUB_TOKEN, or DB_PASSWORD and DB_OTP).
Its output is relayed with every value replaced by ███, stdin is passed through, and the exit code is the
child's. Everything after -- is the child's command line.

How each field arrives: password, api-key and totp as the value; ssh-key as a 0600 file whose path is in
the variable, deleted when the child exits; file as a read-only 0400 file, likewise (a write to it fails;
a new value goes in with brev save); pgp-key as a private temporary keyring, the variable holding the key's
fingerprint, which ends with the child. A pgp-key needs gpg and gpgconf on PATH, checked before anything is
handed over when the field is named with --field pgp-key.

The one-time code is taken at the start and never refreshed; the service waits out a code with less than
--min-validity seconds left.

A field without an environment name, or with one brev run refuses, is not runnable (exit 2; the child
never starts): use brev get meanwhile.

Asking works as for get: --reason is required when an Ask is filed; the wait is 15 minutes or --wait from
1s to 1h; No ends with exit 5; running the same command again joins the open Ask; a Credential marked
Always ask asks every time.

Masking is cosmetic, not a security boundary: the child holds the values and can write them anywhere. The
child does not inherit BREVANE_TOKEN. --json makes brev's own errors one JSON line on stderr (stdout is the
child's). Further flags are in brev help advanced: --with, --staged, --ask, --min-validity, --token,
--timeout.

Examples:
  brev run github --reason "list the open pull requests" -- gh pr list
  brev run db --field password -- psql -h db.internal
  brev run deploy-key --field ssh-key -- sh -c 'ssh -i "$DEPLOY_KEY" deploy@host'
  brev run github --with npm -- sh -c 'gh release create v1 && npm publish'

Exit codes: once the child has started, the child's own. Before that, as for get: 1 stop and report
(unexpected, integrity, conflict: the Ask was already used); 2 change the command (usage, not_found,
no_access, ambiguous, already_delivered when the same Credential was run three times within 60 s); 3 try
again later (unreachable, busy, changed); 4 connect again (not_connected, removed); 5 the person acts
(denied, no_answer, paused, needs_human).)";

constexpr util::Duration kRunBackstop = std::chrono::minutes(15);

// The parsed command line.
struct runFlags {
  std::string name, login, field, resume;
  bool staged = false, again = false;
  serviceFlags service;  // --json, --token, --timeout
  std::int64_t minValidity = 10;
  std::string reason, wait;
  std::vector<methodGroup> groups;  // the main Credential first, then the --with ones
  std::vector<std::string> command;
  askOptions ask;

  std::string shapeRefusal(const std::vector<std::string>& positionals) const;
  std::string valueRefusal() const;
};

void defineFlags(FlagSet& fs, runFlags& f) {
  fs.Bool("staged", &f.staged);
  fs.String("login", &f.login);
  fs.String("field", &f.field);
  fs.Int("min-validity", &f.minValidity);
  f.service.define(fs);
  fs.String("ask", &f.resume);
  fs.Bool("again", &f.again);
  fs.String("reason", &f.reason);
  fs.String("wait", &f.wait);
}

std::string runFlags::shapeRefusal(const std::vector<std::string>& positionals) const {
  if (positionals.size() != 1 || util::TrimSpace(positionals[0]).empty()) {
    return "run: exactly one non-empty <name> argument required before the --";
  }
  if (command.empty()) return "run: no command \u2014 write it after --, e.g. brev run github -- gh repo list";
  return {};
}

std::string runFlags::valueRefusal() const {
  if (auto r = checkField("run", field); !r.empty()) return r;
  if (auto r = minValidityRefusal("run", minValidity); !r.empty()) return r;
  if (auto r = service.timeoutRefusal("run"); !r.empty()) return r;
  if (util::TrimSpace(service.token) == "-") {
    return "run: --token - is refused \u2014 the child inherits stdin; use --token @<file> (mode 0600) or "
           "BREVANE_TOKEN";
  }
  return {};
}

struct parsedRun {
  output out{};
  runFlags f;
};

// The command line: brev's arguments before the first "--", the child's after it.
step<parsedRun> parseRunFlags(App& app, const Args& args) {
  parsedRun p;
  p.out = output{&app, false};
  auto dashes = std::find(args.begin(), args.end(), "--");
  Args before(args.begin(), dashes);
  if (dashes != args.end()) p.f.command.assign(dashes + 1, args.end());
  std::vector<methodGroup> withGroups;
  if (hasWithFlag(before)) {
    splitArgs split = splitGroups(before);
    if (!split.refusal.empty()) return ended(p.out.usageError("run: " + split.refusal));
    before = std::move(split.plain);
    withGroups = std::move(split.groups);
  }
  runFlags& f = p.f;
  FlagSet fs("run");
  defineFlags(fs, f);
  parsedArgs parsed = parseCommandFlags(app, fs, kRunUsage, before);
  if (!parsed) return ended(parsed.error());
  p.out.json = f.service.json;
  parsedAsk ask = parseAskOptions(app, "run", f.reason, f.wait, fs.Given("wait"), false);
  if (!ask.refusal.empty()) return ended(p.out.usageError(ask.refusal));
  f.ask = ask.options;
  std::string refusal = f.shapeRefusal(*parsed);
  if (refusal.empty()) refusal = f.valueRefusal();
  if (!refusal.empty()) return ended(p.out.usageError(refusal));
  f.name = (*parsed)[0];
  boundGroups bound = bindGroups("run", std::move(withGroups), f.resume, f.name, f.login, f.field, f.staged);
  if (!bound.refusal.empty()) return ended(p.out.usageError(bound.refusal));
  f.groups = std::move(bound.groups);
  return p;
}

struct runTools {
  std::string program;
  std::optional<gpgTools> gpg;
};

// The child's program on PATH (a name with "/" as it is), and gpg and gpgconf when a group names the
// pgp-key field. No request is made before this.
step<runTools> findRunTools(App& app, const output& out, const runFlags& f) {
  runTools t;
  const std::string& word = f.command.front();
  auto program = platform::LookPath(word, app.getenv("PATH"));
  if (!program) return ended(out.usageError(util::Sprintf("run: command %q not found: %v", word, program.error())));
  t.program = *program;
  for (const methodGroup& g : f.groups) {
    if (g.field != "pgp-key" || t.gpg) continue;
    auto tools = findGPG(app);
    if (!tools) return ended(out.usageError(tools.error().Message()));
    t.gpg = *tools;
  }
  return t;
}

// The child never runs when a field has no environment name or one run refuses.
step<> checkRunEnvNames(const output& out, const api::Retrieval& retrieval, const std::vector<std::string>& types) {
  for (const std::string& type : types) {
    std::string name = envNameOf(retrieval, type);
    if (name.empty()) {
      return ended(out.usageErrorHint(
          util::Sprintf("run: the %s field of %s has no environment name, so it has no variable to go in; nothing "
                        "was handed over",
                        type, retrieval.Target.Name),
          "the person you work for gives it one on the Credential's page; use brev get meanwhile"));
    }
    if (std::string why = refusedEnvName(name); !why.empty()) {
      return ended(out.diagnose(
          "env_name_refused",
          util::Sprintf("run: the %s field (%s) of %s would go in %q, which brev run refuses: %s; nothing was handed "
                        "over",
                        type, retrieval.AuthMethod.Type, retrieval.Target.Name, name, why),
          "ask the person you work for to rename it on the Credential's page (use brev get meanwhile), and to check "
          "Activity if nobody chose that name"));
    }
  }
  return {};
}

std::vector<std::string> typesOf(const openedTable& opened) {
  std::vector<std::string> types;
  for (const auto& [type, _] : opened) types.push_back(type);  // the table keeps them sorted
  return types;
}

// Several Credentials (or the Methods of one login) under one run group id.
step<std::vector<groupResult>> dispenseRunGroups(App& app, const output& out, client::Client& c, agentWriter& writer,
                                                const runFlags& f, std::vector<methodGroup> groups) {
  groupCall call{.groups = std::move(groups), .minValidity = f.minValidity, .noWait = false,
                 .ownerCheck = [&out](const api::Retrieval& r, const std::vector<std::string>& types) {
                   return checkRunEnvNames(out, r, types);
                 },
                 .ask = f.ask, .verb = "run"};
  return dispenseGroups(app, out, c, writer, newRunGroupID(), call);
}

// One Credential through the Ask loop; a login of several Methods turns into one group per Method.
step<std::vector<groupResult>> dispenseOne(App& app, const output& out, client::Client& c, agentWriter& writer,
                                          const runFlags& f) {
  approvalLoop loop;
  loop.app = &app;
  loop.out = out;
  loop.c = &c;
  loop.resume = std::string(util::TrimSpace(f.resume));
  loop.resumeWhere = "before the --";
  loop.verb = "run";
  loop.ask = f.ask;
  loop.access = {f.name, f.login};
  client::RetrieveOptions o;
  o.Field = fieldTypeOf(f.field);
  o.MinValidity = f.minValidity;
  o.Staged = f.staged;
  o.SecretTypes = openableSecretTypes();
  std::optional<api::Retrieval> retrieval;
  std::optional<std::vector<methodGroup>> methods;
  dispensed d = dispense(loop, retrievalOrWholeLogin(loop, o, retrieval, methods));
  if (methods) return dispenseRunGroups(app, out, c, writer, f, std::move(*methods));
  if (!d) return ended(d.error());
  if (f.staged) {
    if (auto st = selectStagedRetrieval(*retrieval); !st) {
      return ended(out.decryptFailed(stagedRefusal(loop.access.target, loop.access.identity, st.error())));
    }
  }
  if (auto st = followSigningLinks(app, writer, *retrieval, c.SigningKeysFunc()); !st) {
    return ended(out.fail(st.error()));
  }
  auto opened = openRetrieval(*retrieval, "", writer.who);
  if (!opened) return ended(out.decryptFailed(opened.error()));
  if (auto failure = keepField(*retrieval, *opened, f.field)) return ended(out.decryptFailed(*failure));
  std::vector<groupResult> results;
  results.push_back(groupResult{f.groups.front(), std::move(*retrieval), std::move(*opened)});
  return results;
}

// The one Credential of an Agent that owns its Tenant, read with the Tenant key: nothing of it is revealed
// before its fields are known to be runnable.
step<std::vector<groupResult>> ownerReadOne(App& app, const output& out, client::Client& c, agentWriter& writer,
                                           const runFlags& f) {
  ownerReadInputs in;
  in.staged = f.staged;
  in.who = &writer.who;
  in.login = f.login;
  in.field = fieldTypeOf(f.field);
  in.minValidity = f.minValidity;
  in.check = [&out](const api::Retrieval& r, const std::vector<std::string>& types) {
    return checkRunEnvNames(out, r, types);
  };
  auto read = ownerRead(app, out, c, f.name, in);
  if (!read) return ended(read.error());
  if (auto failure = keepField(read->retrieval, read->opened, f.field)) return ended(out.decryptFailed(*failure));
  std::vector<groupResult> results;
  results.push_back(groupResult{f.groups.front(), std::move(read->retrieval), std::move(read->opened)});
  return results;
}

// Every Credential of the call, opened: several under one run group id, one through the Ask loop, or read
// by an Agent that owns its Tenant with its Tenant key.
step<std::vector<groupResult>> dispenseRun(App& app, const output& out, client::Client& c, agentWriter& writer,
                                          const runFlags& f) {
  if (f.groups.size() > 1) return dispenseRunGroups(app, out, c, writer, f, f.groups);
  if (writer.who.owner) return ownerReadOne(app, out, c, writer, f);
  return dispenseOne(app, out, c, writer, f);
}

// What run hands its child, built field by field; the files made so far are withdrawn on every way out.
struct handOut {
  App& app;
  std::vector<util::SecretString> env;
  std::vector<util::SecretString> masks;
  std::vector<delivery::Delivery> tracked;

  ~handOut() { withdraw(); }
  void withdraw() {
    for (const delivery::Delivery& d : tracked) {
      if (auto st = delivery::Withdraw(d.FilePath, d.MetaPath, d.CreatedAt, app.getenv("PATH")); !st) {
        (void)app.Stderr->Write(util::Sprintf(
            "warning: run: removing the key file %s: %v \u2014 it stays tracked: brev clean removes it, and its TTL "
            "is the backstop\n",
            d.FilePath, st.error()));
      }
    }
    tracked.clear();
  }
  void addEnv(std::string_view name, std::string_view value) {
    util::SecretString entry(name);
    entry += "=";
    entry += value;
    env.push_back(std::move(entry));
  }
  void addMasks(std::vector<util::SecretString> more) {
    for (auto& m : more) masks.push_back(std::move(m));
  }
};

// A key or file field: a private file (0400 for a file field) or, for a PGP key, a temporary GnuPG home.
step<> handFile(handOut& h, const output& out, const runDelivery& run, const groupResult& r, const std::string& type,
                const openedSecret& field, util::Time expiry) {
  const std::string dir = delivery::Dir(run.configDir);
  const std::string name = envNameOf(r.retrieval, type);
  if (type == "pgp-key") {
    preparedPGP pgp = preparePGP(h.app, dir, field.value, *run.gpg, expiry, childEnviron(h.app));
    if (pgp.home) h.tracked.push_back(*pgp.home);
    if (pgp.error) {
      h.withdraw();
      return ended(out.diagnose("delivery_failed", pgp.error->Message(), ""));
    }
    h.addEnv("GNUPGHOME", pgp.home->FilePath);
    h.addEnv(name, pgp.fingerprint);
    return {};
  }
  deliveredMethod m;
  m.retrieval = &r.retrieval;
  m.nameAsked = r.group.target;
  auto d = delivery::DeliverWithMode(dir, deliveryBaseName(m, type), util::AsBytes(field.value), expiry,
                                     deliveryFileMode(type));
  if (!d) {
    h.withdraw();
    return ended(out.diagnose("delivery_failed",
                              fileWriteFailure("run", type, d.error()), ""));
  }
  h.tracked.push_back(*d);
  h.addEnv(name, d->FilePath);
  return {};
}

// The checks of what was opened before anything is handed over: one pgp-key at most (with gpg found),
// every field runnable, no two Methods for one variable.
step<> checkRunnable(App& app, const output& out, runDelivery& run) {
  std::size_t pgp = 0;
  for (const groupResult& r : *run.results) pgp += r.opened.contains("pgp-key") ? 1 : 0;
  if (pgp > 1) {
    return ended(out.usageError(
        "run: two pgp-key fields in one call are not supported: the temporary keyring holds one key; nest a second "
        "brev run for the other. Nothing was handed over"));
  }
  if (pgp == 1 && !run.gpg) {
    auto tools = findGPG(app);
    if (!tools) return ended(out.usageError(tools.error().Message()));
    run.gpg = *tools;
  }
  for (const groupResult& r : *run.results) {
    if (auto runnable = checkRunEnvNames(out, r.retrieval, typesOf(r.opened)); !runnable) return runnable;
  }
  return checkEnvNameCollision(out, *run.results);
}

// The token store of the config dir while the child runs: the token stored at the start is hidden whether
// or not it is the one in use (an override may be), and so is every token stored while the child runs (a
// brev the child runs adopting a successor), however soon the next replaces it.
struct recordedTokens {
  std::optional<storedTokens> tokens;
  std::shared_ptr<tokenstore::TokenRecord> record;  // closed once the child has ended
};

// When no record can be kept, a warning says so before the child starts, and the token stored now is hidden.
recordedTokens recordStoredTokens(const App& app, std::string_view word) {
  recordedTokens r;
  auto store = app.tokenStore();
  if (!store) return r;
  auto record = store->RecordTokens();
  if (record) {
    r.record = std::make_shared<tokenstore::TokenRecord>(std::move(*record));
    r.tokens = storedTokens{.fresh = [record = r.record] { return record->Fresh(); }};
    return r;
  }
  (void)app.Stderr->Write(util::Sprintf("warning: run: a token stored while %s runs is not masked in its output: "
                                        "recording the tokens stored failed: %v\n",
                                        word, record.error()));
  std::vector<util::SecretString> now;
  if (auto loaded = store->Load()) now.push_back(std::move(loaded->Token));
  r.tokens = storedTokens{.fresh = [now = std::move(now)]() mutable { return std::exchange(now, {}); }};
  return r;
}

// The timing of the child's supervision; test builds on the fast clock shorten the renewal period and the
// kill and output graces so that their tests need not wait minutes.
childTiming runTiming(const App& app) {
  childTiming t;
#ifdef BREV_TEST_HOOKS
  if (!app.getenv("BREV_TEST_FAST_CLOCK").empty()) {
    t.renewEvery = std::chrono::seconds(1);
    t.killGrace = std::chrono::seconds(1);
    t.outputGrace = std::chrono::milliseconds(300);
  }
#else
  (void)app;
#endif
  return t;
}

}  // namespace

std::string envNameOf(const api::Retrieval& retrieval, std::string_view fieldType) {
  const api::RetrievalSecretMeta* meta = metaOf(retrieval, fieldType);
  if (meta == nullptr || !meta->EnvName) return {};
  return std::string(util::TrimSpace(*meta->EnvName));
}

int runDeliver(App& app, const output& out, runDelivery run) {
  if (auto runnable = checkRunnable(app, out, run); !runnable) return runnable.error();
  util::Time expiry = deliveryExpiry(app.now(), kRunBackstop);
  handOut h{app, {}, {}, {}};
  h.masks.push_back(run.startToken);
  h.masks.push_back(run.currentToken);
  h.addMasks(std::move(run.heldTokens));
  for (const groupResult& r : *run.results) {
    for (const auto& [type, field] : r.opened) {
      h.addMasks(maskForms(field.value));
      for (const util::SecretString& extra : field.maskExtras) h.masks.push_back(extra);
      if (stdoutFields().contains(type)) {
        h.addEnv(envNameOf(r.retrieval, type), field.value);
        continue;
      }
      h.addMasks(maskKeyValueForms(field.value));
      if (auto handed = handFile(h, out, run, r, type, field, expiry); !handed) return handed.error();
    }
  }
  if (!h.tracked.empty()) {
    if (auto st = armReaper(app, delivery::Dir(run.configDir)); !st) {
      (void)app.Stderr->Write(util::Sprintf("warning: could not start the delivery reaper: %v \u2014 any later brev run "
                                            "(or brev clean) still removes the key file\n",
                                            st.error()));
    }
  }
  recordedTokens stored = recordStoredTokens(app, run.command.front());
  childLaunch launch{.program = run.program, .command = run.command, .extraEnv = std::move(h.env),
                     .masks = std::move(h.masks), .renew = {}, .timing = runTiming(app), .tokens = stored.tokens};
  launch.renew = [&app, deliveries = h.tracked](util::Writer& warnings) mutable {
    deliveries = renewBackstops(app, deliveries, warnings);
  };
  int code = runChild(app, launch);
  // Closed here, not when the last holder lets go: a relay left behind may hold it until the process ends.
  if (stored.record) stored.record->Close();
  return code;
}

int cmdRun(App& app, const Args& args) {
  if (auto retired = refuseRetiredFlags(app, "run", args); !retired) return retired.error();
  auto p = parseRunFlags(app, args);
  if (!p) return p.error();
  const output& out = p->out;
  const runFlags& f = p->f;
  auto tools = findRunTools(app, out, f);
  if (!tools) return tools.error();

  auto agent = openAgent(app, out, f.service, kLiteralTokenRefusalRun);
  if (!agent) return agent.error();
  agentClient& c = agent->client;
  // The service may hold its answer until a one-time code with enough validity begins.
  if (f.minValidity > 0) c->AllowServerHold(std::chrono::seconds(f.minValidity));
  util::SecretString startToken = c->Token();
  // Every token brev holds for the run is hidden in the child's output, the one in use or not.
  std::vector<util::SecretString> heldTokens;
  if (util::SecretString env = tokenOverride(app, ""); !env.empty()) heldTokens.push_back(std::move(env));
  auto identity = agentIdentityFor(app, out);
  if (!identity) return identity.error();

  repeatGuard guard = loadRepeatGuard(app, identity->configDir, identity->agentID);
  // A hand-over whose entry could not be saved is refused before the service is asked for it.
  if (auto st = guard.checkLock(); !st) return out.fail(st.error());
  bool resuming = !util::TrimSpace(f.resume).empty();
  if (!f.again && !resuming) {
    if (auto refusal = guard.checkRun(f.groups)) return refusal->refuse(app, out);
  }
  if (resuming && ownerMarked(app, identity->agentID)) {
    return out.usageError("run: this Agent owns its Account and asks nobody; drop --ask");
  }

  agentWriter writer;
  writer.who = std::move(*identity);
  if (int code = attachOwnerReadKey(app, out, *c, writer.who)) return code;
  auto got = dispenseRun(app, out, *c, writer, f);
  // The child never runs with the Agent's (or the Tenant's) private key in memory.
  writer.close();
  if (!got) return got.error();
  guard.recordRun(f.groups);
  return runDeliver(app, out,
                    runDelivery{.startToken = std::move(startToken),
                                .currentToken = c->Token(),
                                .heldTokens = std::move(heldTokens),
                                .configDir = writer.who.configDir,
                                .gpg = tools->gpg,
                                .results = &*got,
                                .program = tools->program,
                                .command = f.command});
}

}  // namespace brev::cli
