// brev get <name>: hands one Credential (every field of one login, or the one named with --field) to the
// Agent that asks. Flags and usage are checked first; then the Agent client and identity are opened, a
// repeat of a hand-over still current is refused, the Credential is asked for through the Ask machinery,
// the signing links it cites are followed, every field is opened and checked, and the fields are handed
// over on stdout or as short-lived files and recorded in the repeat guard. An Agent that owns its Tenant
// reads the Credential itself with its Tenant key and asks nobody.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/retrievalrecords.h"
#include "cli/agent/agentclient.h"
#include "cli/agent/agentwriter.h"
#include "cli/agent/approval.h"
#include "cli/agent/ownerkey.h"
#include "cli/agent/signinglinks.h"
#include "cli/agent/signingpin.h"
#include "cli/core/askoptions.h"
#include "cli/core/commands.h"
#include "cli/core/flags.h"
#include "cli/read/deliver.h"
#include "cli/read/field.h"
#include "cli/read/get.h"
#include "cli/read/ownerread.h"
#include "cli/read/repeatguard.h"
#include "cli/read/withgroup.h"
#include "cli/vault/decrypt.h"
#include "cli/vault/fieldnames.h"
#include "cli/vault/stagedretrieval.h"
#include "client/records.h"
#include "platform/files.h"
#include "util/format.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace brev::cli {

namespace {

constexpr std::string_view kGetUsage =
    R"(usage: brev get <name> [--login <login>] [--field <field>] [--reason "<why>"] [--wait <duration> | --no-wait]
                  [--again] [--out <path> | --stdout] [--ttl <duration>] [--json]
       hands one Credential over: every field of its login, or the one named with --field

What is handed over: every field of the Credential's login, or only the one named with --field (password,
totp, api-key, ssh-key, pgp-key or file). <name> may also be an address (a host such as github.com); an
address that names several Credentials is ambiguous (exit 2).

Asking: when the person has not allowed this read in advance, get files an Ask with your --reason and
waits for the answer, checking every 5 s. No ends with exit 5, and so does no answer by the end of the
wait: 15 minutes, or --wait from 1s to 1h. Running the same command again joins the open Ask; --no-wait
files it and prints its id at once (exit 0).

Always ask: a Credential the person marked "always ask" files an Ask on every read.

A missing Credential: with --reason, get asks the person to add it; without it, not_found (exit 2). At most
as many such Asks are open as the Account allows (3 by default); past that, needs_human (exit 5).

How each field is handed over: password, api-key and totp on stdout; ssh-key and pgp-key in 0600 files, a
file field in a 0400 file, and stdout then carries the path. --out <path> puts the one field in that file;
--stdout prints any field but a file field. Files are deleted after 15 minutes, or after --ttl; --ttl 0
keeps them until brev clean.

Output: the bare value (or path) for one field; "<field>\t<value>" lines for several; --json prints one
object with "fields".

One-time codes: --field totp prints the current code; --min-validity (default 5, 0-30) is how many
seconds it must still be valid.

Repeats: a get of what the last one handed over while it is still current is refused (already_delivered,
exit 2); --again fetches anyway.

Integrity: a value that will not open, or is not signed under the vault fingerprint this machine holds,
refuses everything (exit 1); nothing is handed over.

Advanced flags (brev help advanced): --staged, --ask <id>, --with <name>, --min-validity, --token, --timeout.

Examples:
  brev get github --reason "push the release tag"
  brev get github --field totp
  brev get deploy-key --field ssh-key --ttl 5m
  brev get github --json
  brev get github --ask rap_123

Exit codes: 0 ok; 1 stop and report (unexpected, integrity, conflict: the Ask was already used); 2
change the command (usage, not_found, no_access, ambiguous, already_delivered); 3 try again later
(unreachable, busy, changed); 4 connect again (not_connected, removed); 5 the person acts (denied,
no_answer, paused, needs_human).)";

struct getFlags {
  bool staged = false;
  std::string login, field;
  serviceFlags service;  // --json, --token, --timeout
  std::string outPath;
  bool toStdout = false;
  std::string ttl;
  bool noWait = false;
  std::string ask;
  bool again = false;
  std::string reason, wait;
  std::int64_t minValidity = 5;
};

void defineFlags(FlagSet& fs, getFlags& f) {
  fs.Bool("staged", &f.staged);
  fs.String("login", &f.login);
  fs.String("field", &f.field);
  f.service.define(fs);
  fs.String("out", &f.outPath);
  fs.Bool("stdout", &f.toStdout);
  fs.String("ttl", &f.ttl);
  fs.Bool("no-wait", &f.noWait);
  fs.String("ask", &f.ask);
  fs.Bool("again", &f.again);
  fs.String("reason", &f.reason);
  fs.String("wait", &f.wait);
  fs.Int("min-validity", &f.minValidity);
}

// An --out path the record of its file can hold: records are UTF-8 text, and a path that is not would come
// back changed, its file never removed. The path as it will be made absolute (a working directory too).
std::string outPathRefusal(const std::string& outPath) {
  if (outPath.empty()) return {};
  auto abs = platform::CleanAbsolutePath(outPath);
  if (!abs || util::ValidUTF8(*abs)) return {};
  return util::Sprintf("get: --out %q is not a path of valid UTF-8: brev records each file it hands over by its path, "
                       "as UTF-8 text, and could not remove this one at its expiry \u2014 choose a path of valid UTF-8",
                       *abs);
}

// The usage checks that need no service, in order; the refusal text, or empty.
std::string usageRefusal(const getFlags& f, const std::vector<std::string>& args) {
  if (args.size() != 1 || util::TrimSpace(args[0]).empty()) return "get: exactly one non-empty <name> argument required";
  if (auto r = checkField("get", f.field); !r.empty()) return r;
  if (auto r = f.service.timeoutRefusal("get"); !r.empty()) return r;
  if (!f.outPath.empty() && f.toStdout) return "get: --out and --stdout are mutually exclusive";
  return outPathRefusal(f.outPath);
}

// The refusals of the call's hand-over once its Credentials are known (after the totp road split off).
std::string deliveryRefusal(const getFlags& f, const std::vector<methodGroup>& groups) {
  if (groups.size() > 1 && !f.outPath.empty()) {
    return "get: --out cannot be combined with --with: each field's file goes where it would by itself";
  }
  bool fileField = std::any_of(groups.begin(), groups.end(), [](const methodGroup& g) { return g.field == "file"; });
  if (f.toStdout && fileField) {
    return "get: --stdout is refused for a file field: its content never goes on stdout; drop --stdout (the path "
           "of the file is printed) or use --out <path>";
  }
  if (f.noWait && !f.outPath.empty()) {
    return "get: --no-wait files an Ask and hands over nothing, so it cannot be combined with --out";
  }
  return {};
}

// --ttl: 15 minutes when not given.
std::string parseTTL(const getFlags& f, util::Duration& ttl) {
  ttl = std::chrono::minutes(15);
  if (f.ttl.empty()) return {};
  if (f.toStdout) return "get: --ttl applies to files only: --stdout output is not tracked";
  auto d = util::ParseDuration(f.ttl);
  if (!d) return util::Sprintf("get: --ttl %q is not a duration (use e.g. 15m, 90s, or 0)", f.ttl);
  if (d->count() < 0) return "get: --ttl must not be negative";
  ttl = *d;
  return {};
}

// What the repeat guard keeps of one login's hand-over.
std::optional<repeatHandOver> handOverOf(const deliveredMethod& m) {
  repeatHandOver h;
  for (const auto& d : m.written) {
    h.paths.push_back(d.FilePath);
    h.fileIDs.push_back(d.FileID);
  }
  h.expiresAt = m.expiresAt;
  h.codeExpiresIn = m.codeExpiresIn;
  return h;
}

// Every Credential of a --with call (or every Method of one login), each opened; the writer's identity
// opens them. The owner's Tenant key is not needed once they are opened.
step<std::vector<groupResult>> getGroups(App& app, const output& out, client::Client& c, agentWriter& writer,
                                        const getFlags& f, const askOptions& ask, std::vector<methodGroup> groups) {
  groupCall call{.groups = std::move(groups), .minValidity = 0, .noWait = f.noWait, .ownerCheck = {}, .ask = ask,
                 .verb = "get"};
  auto got = dispenseGroups(app, out, c, writer, newRunGroupID(), call);
  if (writer.who.owner) writer.who.owner->clear();
  return got;
}

// Several Credentials named with --with, handed over together or not at all.
int getWithGroups(App& app, const output& out, client::Client& c, agentWriter& writer, const getFlags& f,
                  const askOptions& ask, const std::vector<methodGroup>& groups, const deliveryOpts& opts) {
  auto got = getGroups(app, out, c, writer, f, ask, groups);
  if (!got) return got.error();
  std::vector<handedGroup> handed;
  for (std::size_t i = 0; i < got->size(); ++i) {
    handed.push_back(handedGroup{&(*got)[i].retrieval, &(*got)[i].opened, groups[i].target});
  }
  return deliverGroups(app, out, handed, opts);
}

// The login holds several Methods and no field was named: every Method is fetched under one run group id
// and handed over as one login, unless two of them hold the same field.
int getWholeLogin(App& app, const output& out, client::Client& c, agentWriter& writer, const getFlags& f,
                  const askOptions& ask, std::vector<methodGroup> methods, const std::string& nameAsked,
                  const deliveryOpts& opts) {
  std::string target = methods.front().target, login = methods.front().identity;
  auto got = getGroups(app, out, c, writer, f, ask, std::move(methods));
  if (!got) return got.error();
  mergedLogin merged = mergeLogin(*got);
  if (!merged.twice.empty()) return sameFieldTwice(out, target, login, merged.twice);
  return deliverRetrieval(app, out, merged.retrieval, merged.opened, nameAsked, opts);
}

// The Ask road of one Credential: ask, follow the signing links, open, keep the field, hand over.
int askAndDeliver(App& app, const output& out, client::Client& c, agentWriter& writer, const getFlags& f,
                  const askOptions& ask, const std::string& name, const deliveryOpts& opts) {
  approvalLoop loop;
  loop.app = &app;
  loop.out = out;
  loop.c = &c;
  loop.noWait = f.noWait;
  loop.resume = std::string(util::TrimSpace(f.ask));
  loop.verb = "get";
  loop.ask = ask;
  loop.access = {name, f.login};

  std::optional<api::Retrieval> retrieval;
  std::optional<std::vector<methodGroup>> methods;
  client::RetrieveOptions o;
  o.Field = fieldTypeOf(f.field);
  o.Staged = f.staged;
  o.SecretTypes = openableSecretTypes();
  dispensed d = dispense(loop, retrievalOrWholeLogin(loop, o, retrieval, methods));
  if (methods) return getWholeLogin(app, out, c, writer, f, ask, std::move(*methods), name, opts);
  if (!d) return d.error();

  if (f.staged) {
    if (auto st = selectStagedRetrieval(*retrieval); !st) {
      return out.decryptFailed(stagedRefusal(loop.access.target, loop.access.identity, st.error()));
    }
  }
  if (auto st = followSigningLinks(app, writer, *retrieval, c.SigningKeysFunc()); !st) return out.fail(st.error());
  auto opened = openRetrieval(*retrieval, "", writer.who);
  if (!opened) return out.decryptFailed(opened.error());
  if (auto failure = keepField(*retrieval, *opened, f.field)) return out.decryptFailed(*failure);
  return deliverRetrieval(app, out, *retrieval, *opened, loop.access.target, opts);
}

// The owner's road of one Credential: read it with the Tenant key, keep the field, hand it over.
int ownerReadAndDeliver(App& app, const output& out, client::Client& c, const agentIdentity& identity,
                        const getFlags& f, const std::string& name, const deliveryOpts& opts) {
  ownerReadInputs in;
  in.staged = f.staged;
  in.who = &identity;
  in.login = f.login;
  in.field = fieldTypeOf(f.field);
  auto read = ownerRead(app, out, c, name, in);
  if (!read) return read.error();
  if (auto failure = keepField(read->retrieval, read->opened, f.field)) return out.decryptFailed(*failure);
  return deliverRetrieval(app, out, read->retrieval, read->opened, name, opts);
}

// An owner has nobody to ask: the Ask flags are refused; then its Tenant key is opened (when the mark names
// this Agent) and the Credentials read with it. Several Credentials go together, one by the Ask road.
int deliverAll(App& app, const output& out, client::Client& c, agentWriter& writer, const getFlags& f,
               const askOptions& ask, const std::vector<methodGroup>& groups, const deliveryOpts& opts) {
  if (ownerMarked(app, writer.who.agentID) && (f.noWait || !util::TrimSpace(f.ask).empty())) {
    return out.usageError("get: this Agent owns its Account and asks nobody; drop --no-wait and --ask");
  }
  if (int code = attachOwnerReadKey(app, out, c, writer.who)) return code;
  const std::string& name = groups.front().target;
  if (groups.size() > 1) return getWithGroups(app, out, c, writer, f, ask, groups, opts);
  if (writer.who.owner) return ownerReadAndDeliver(app, out, c, writer.who, f, name, opts);
  return askAndDeliver(app, out, c, writer, f, ask, name, opts);
}

}  // namespace

int cmdGet(App& app, const Args& args) {
  if (auto retired = refuseRetiredFlags(app, "get", args); !retired) return retired.error();
  Args plain = args;
  std::vector<methodGroup> withGroups;
  if (hasWithFlag(args)) {
    splitArgs split = splitGroups(args);
    if (!split.refusal.empty()) return output{&app, false}.usageError("get: " + split.refusal);
    plain = std::move(split.plain);
    withGroups = std::move(split.groups);
  }
  getFlags f;
  FlagSet fs("get");
  defineFlags(fs, f);
  parsedArgs parsed = parseCommandFlags(app, fs, kGetUsage, plain);
  if (!parsed) return parsed.error();
  output out{&app, f.service.json};

  parsedAsk ask = parseAskOptions(app, "get", f.reason, f.wait, fs.Given("wait"), f.noWait);
  if (!ask.refusal.empty()) return out.usageError(ask.refusal);
  if (auto r = usageRefusal(f, *parsed); !r.empty()) return out.usageError(r);
  const std::string& name = (*parsed)[0];
  boundGroups bound = bindGroups("get", std::move(withGroups), f.ask, name, f.login, f.field, f.staged);
  if (!bound.refusal.empty()) return out.usageError(bound.refusal);
  const std::vector<methodGroup>& groups = bound.groups;

  if (groups.size() == 1 && f.field == "totp") {
    if (f.staged || !f.outPath.empty() || f.toStdout || !f.ttl.empty()) {
      return out.usageError("get: --field totp prints the current code: --staged, --out, --stdout and --ttl do not apply");
    }
    return getCode(app, out,
                   codeRequest{name, f.login, f.minValidity, f.service.timeout, f.service.token, f.noWait,
                               std::string(util::TrimSpace(f.ask)), f.again, ask.options});
  }
  if (auto r = deliveryRefusal(f, groups); !r.empty()) return out.usageError(r);
  util::Duration ttl{};
  if (auto r = parseTTL(f, ttl); !r.empty()) return out.usageError(r);

  auto agent = openAgent(app, out, f.service);
  if (!agent) return agent.error();
  agentClient& c = agent->client;
  auto identity = agentIdentityFor(app, out);
  if (!identity) return identity.error();

  repeatGuard guard = loadRepeatGuard(app, identity->configDir, identity->agentID);
  // A hand-over whose entry could not be saved is refused before the service is asked for it.
  if (auto st = guard.checkLock(); !st) return out.fail(st.error());
  if (!f.again && util::TrimSpace(f.ask).empty()) {
    if (auto refusal = guard.checkGet(groups)) return refusal->refuse(app, out);
  }

  deliveryOpts opts;
  opts.outPath = f.outPath;
  opts.toStdout = f.toStdout;
  opts.ttl = ttl;
  opts.ttlGiven = !f.ttl.empty();
  opts.configDir = identity->configDir;
  opts.recorder = [&guard, &groups](const std::vector<deliveredMethod>& logins) {
    std::vector<std::optional<repeatHandOver>> handed;
    for (const auto& m : logins) handed.push_back(handOverOf(m));
    guard.recordGet(groups, handed);
  };
  agentWriter writer;
  writer.who = std::move(*identity);
  return deliverAll(app, out, *c, writer, f, ask.options, groups, opts);
}

}  // namespace brev::cli
