// brev status: who this machine is connected as (one whoami), beside what the machine itself holds: where
// the token is kept, the fingerprint of the Agent key worked out from the key here, and the vault
// fingerprint values are checked against. Doubts about this machine become warnings; only the whoami can
// fail the command. A connection made before the id pins existed gets them from the answer.
#include <nlohmann/json.hpp>

#include "cli/agent/agentclient.h"
#include "cli/agent/organizing.h"
#include "cli/agent/signingpin.h"
#include "cli/core/commands.h"
#include "cli/core/flags.h"
#include "cli/core/output.h"
#include "cli/core/tables.h"
#include "cli/vault/graphnames.h"
#include "client/records.h"
#include "e2ee/encoding.h"
#include "e2ee/wrap.h"
#include "util/format.h"
#include "util/jsonrecord.h"

namespace brev::cli {

namespace {

constexpr std::string_view kStatusUsage =
    R"(usage: brev status [--json]

Prints who this machine is connected as: the Agent's name, the Account, the server and the Agent's state.
It is also the health check of the connection: exit 4 means not connected or removed (then brev connect),
exit 5 paused.

  key:     the fingerprint of the Agent's key, worked out from the key this machine holds. The Agent's
           page in brevane shows the same string; their matching proves the server holds this machine's key.
           MISSING: this machine holds a connection but no key: connect again as a new Agent.
           UNREADABLE: read the warning above it.
           keychain (not reachable from here): run brev from the desktop login where it was connected, not
           from an ssh or cron shell.
  vault:   the vault fingerprint every value is checked against; brevane shows it under Settings →
           Advanced → Vault fingerprint. "not held": nothing is checked yet. "UNREADABLE": nothing is handed
           over until it is taken again (see pin-signing-key in brev help advanced).
  saving:  "Read only" when the person set this Agent to Read only: no save, change or delete goes through
           and no Ask is filed.
  organizing: until <time>  while this Agent may sort Credentials into Groups.

Flags:
  --json               {"agent":{…},"account":{…},"storage":"keychain|file|none|keychain_unreachable",
                        "key_fingerprint":"…"|null,"vault_fingerprint":"…"|null,"server":"…"}
                       plus "organizing_until" while the Agent may organize
  --token <source>     access token override (CI), never persisted: @<file> (mode 0600) or - (one line on
                       stdin); a literal value is refused
  --timeout <seconds>  per-request timeout in seconds (default 10); the retry budget scales with it

Examples:
  brev status
  brev status --json

Exit codes: 0 ok, 1 unexpected or integrity (the server is not the one this machine was connected to), 2
usage, 3 unreachable or busy, 4 not_connected or removed, 5 paused.)";

// Doubts go to stderr so that stdout carries only the answer, and a failed write is dropped so
// that a warning cannot change the exit code.
void warn(App& app, const std::string& text) { (void)app.Stderr->Write("warning: " + text + "\n"); }

// What this machine holds, beside the service's answer.
struct whoamiLocal {
  // Empty when the token store did not open; the fields below then keep their defaults. The read
  // methods dereference it without a test, so it has to be set before they run.
  std::optional<tokenstore::Store> store;
  std::string storage = "none";
  std::string keyFingerprint;
  // Kept whole rather than as a flag, because keyLine and warnHalfState must tell a missing key
  // from an unreachable keychain and from a failed read.
  std::optional<util::Error> keyError;
  bool tokenRead = false;
  // Set by whichever of readToken and readKey meets it first, so the keychain warning is printed
  // once.
  bool keychainUnreachable = false;
  std::string vaultLine = "not held";
  std::string vaultFingerprint;

  void readToken(App& app);
  void readKey(App& app);
  void readSigningPin(App& app);
  void warnHalfState(App& app) const;
  std::string keyLine() const;
  nlohmann::ordered_json json(const App& app, const client::AgentSelf& self) const;
  int print(App& app, const output& out, const client::AgentSelf& self) const;
};

util::Result<std::string> agentKeyFingerprint(const tokenstore::Store& store) {
  auto key = store.LoadKey();
  if (!key) return util::Fail(key.error());
  auto pub = e2ee::PublicKeyFor(key->Key);
  if (!pub) return util::Fail(pub.error());
  return e2ee::Fingerprint(*pub);
}

// Fills a pin that is missing and otherwise only compares. With nothing pinned and a1 served, a1
// is written; with a1 pinned and a2 served, a warning is printed and a1 stays. read and write come
// in as functions so that the Account and the Agent share these rules, and missing is the sentinel
// that the read gives for an absent pin.
void backfillPin(App& app, std::string_view label, const std::string& served,
                 const std::function<util::Result<std::string>()>& read,
                 const std::function<util::Status(std::string_view)>& write, const util::Sentinel& missing) {
  if (served.empty()) return;
  auto pinned = read();
  if (!pinned) {
    if (pinned.error().Is(missing)) {
      if (auto st = write(served); !st) warn(app, util::Sprintf("could not pin the %s id: %v", label, st.error()));
    } else {
      // An unreadable pin is not taken as a missing one, since writing here could replace an id
      // that differs from the served one.
      warn(app, util::Sprintf("could not read the pinned %s id: %v", label, pinned.error()));
    }
    return;
  }
  if (*pinned == served) return;
  warn(app, util::Sprintf("the server reports %s %s but this machine holds %s — this machine's stands; tell the "
                          "person you work for",
                          label, listText(served), *pinned));
}

// Having no token stored brings no warning: storage just stays "none", as can happen in a run on
// an override token alone.
void whoamiLocal::readToken(App& app) {
  auto loaded = store->Load();
  if (loaded) {
    storage = std::string(loaded->Mode);
    tokenRead = true;
  } else if (loaded.error().Is(tokenstore::ErrKeychainUnreachable)) {
    keychainUnreachable = true;
    warn(app, util::Sprintf("%v: this machine's connection is most likely stored there", loaded.error()));
  } else if (!loaded.error().Is(tokenstore::ErrNoToken)) {
    warn(app, util::Sprintf("could not read the stored access token: %v", loaded.error()));
  }
}

// Expects readToken to have run, since a keychain already reported there is not reported again. A
// missing key is left silent here because warnHalfState judges it together with the token.
void whoamiLocal::readKey(App& app) {
  auto fp = agentKeyFingerprint(*store);
  if (fp) {
    keyFingerprint = *fp;
    return;
  }
  keyError = fp.error();
  if (fp.error().Is(tokenstore::ErrKeychainUnreachable)) {
    if (!keychainUnreachable) {
      keychainUnreachable = true;
      warn(app, util::Sprintf("%v: this machine's connection is most likely stored there", fp.error()));
    }
  } else if (!fp.error().Is(tokenstore::ErrNoKey)) {
    warn(app, util::Sprintf("agent key: %v", fp.error()));
  }
}

// The signing pin is looked up by the pinned Account id, not the served one. No pin leaves the
// line at "not held", a failed lookup gives "UNREADABLE" with a warning, and a pin that is found
// gives its fingerprint and version.
void whoamiLocal::readSigningPin(App& app) {
  auto tenant = store->PinnedTenant();
  if (!tenant) return;
  auto pin = signingPinFor(*store, *tenant);
  if (!pin) {
    vaultLine = "UNREADABLE";
    warn(app, pin.error().Message());
    return;
  }
  if (!*pin) return;
  auto fp = e2ee::Fingerprint((*pin)->PublicKey);
  if (!fp) return;
  vaultFingerprint = *fp;
  vaultLine = util::Sprintf("%s (version %d)", *fp, (*pin)->KeyVersion);
}

void whoamiLocal::warnHalfState(App& app) const {
  // Warns only for a token without a key; with neither, there is no half-kept connection to
  // report. An error that matches both sentinels counts as an unreachable keychain, because the
  // key may well exist there.
  if (!tokenRead || !keyError || !keyError->Is(tokenstore::ErrNoKey) || keyError->Is(tokenstore::ErrKeychainUnreachable)) {
    return;
  }
  std::string advice = halfStateHint(store->TokenOnFileRung(), *store,
                                     "connect it again as a new Agent (brev connect), then have the person you work "
                                     "for remove this one");
  warn(app, "key: MISSING — this machine holds a connection but no key, so it cannot open what it is handed; " + advice);
}

std::string whoamiLocal::keyLine() const {
  if (!keyFingerprint.empty()) return keyFingerprint;
  if (keyError && keyError->Is(tokenstore::ErrKeychainUnreachable)) return "keychain (not reachable from here)";
  if (keyError && !keyError->Is(tokenstore::ErrNoKey)) return "UNREADABLE";
  return "MISSING";
}

// Gathers the local side in an order the steps depend on: the token before the key, the id pins
// before the signing pin that is looked up by the Account's, and the half-state warning last, once
// the token and key results are in.
whoamiLocal readWhoamiLocal(App& app, std::string_view flagToken, const client::AgentSelf& self) {
  whoamiLocal local;
  auto store = app.tokenStore();
  if (!store) return local;
  local.store = std::move(*store);
  local.readToken(app);
  // With an override token the answer may describe a different Agent than the stored connection,
  // so it must neither fill nor be held against this machine's pins.
  if (tokenOverride(app, flagToken).empty()) {
    const tokenstore::Store& s = *local.store;
    backfillPin(app, "Account", self.Tenant.Id, [&] { return s.PinnedTenant(); },
                [&](std::string_view id) { return s.PinTenant(id); }, tokenstore::ErrNoTenantPin);
    backfillPin(app, "agent", self.Agent.Id, [&] { return s.PinnedAgent(); },
                [&](std::string_view id) { return s.PinAgent(id); }, tokenstore::ErrNoAgentPin);
  }
  local.readKey(app);
  // Done after both reads because readKey may be the first to find the keychain unreachable; this
  // then replaces a storage mode that readToken had found.
  if (local.keychainUnreachable) local.storage = "keychain_unreachable";
  local.readSigningPin(app);
  local.warnHalfState(app);
  return local;
}

// Goes through text so that the record's own encoder decides its member names; a record that does
// not encode shows as null.
nlohmann::ordered_json recordJSON(const auto& record) {
  auto text = util::EncodeJSON(record);
  return text ? nlohmann::ordered_json::parse(*text) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json nullIfEmpty(const std::string& s) {
  return s.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s);
}

nlohmann::ordered_json whoamiLocal::json(const App& app, const client::AgentSelf& self) const {
  nlohmann::ordered_json j = {{"agent", recordJSON(self.Agent)},
                              {"account", {{"id", self.Tenant.Id}, {"display_name", self.Tenant.DisplayName}}},
                              {"storage", storage},
                              {"key_fingerprint", nullIfEmpty(keyFingerprint)},
                              {"vault_fingerprint", nullIfEmpty(vaultFingerprint)},
                              {"server", app.serverURL()}};
  // Optional members are left out when they do not apply, not set to null. The time is written in
  // UTC here, while print shows local time.
  if (auto until = organizingUntil(app, self.Agent)) j["organizing_until"] = util::FormatRFC3339Nano(until->UTC()).value_or("");
  if (self.PendingRecovery) j["pending_recovery"] = recordJSON(*self.PendingRecovery);
  return j;
}

// Emits in two parts because the read-only notice has its place in between; text is cleared after
// the first part so that nothing is printed twice. A failed write ends the output with its code.
int whoamiLocal::print(App& app, const output& out, const client::AgentSelf& self) const {
  // Names and ids are the service's text: a name that does not print is shown quoted, never bare.
  std::string text = util::Sprintf("agent:   %s (%s)\n", listText(self.Agent.DisplayName), listText(self.Agent.Id));
  text += util::Sprintf("account: %s\n", listText(self.Tenant.DisplayName));
  text += util::Sprintf("state:   %s\n", agentState(self.Agent));
  text += keychainUnreachable ? std::string("storage: keychain (not reachable from here)\n")
                              : util::Sprintf("storage: %s\n", storage);
  text += util::Sprintf("key:     %s\n", keyLine());
  text += util::Sprintf("vault:   %s\n", vaultLine);
  if (int code = out.emit(text); code != 0) return code;
  if (auto st = printReadOnly(app, self.Agent); !st) return out.dataFailed(st.error());
  text.clear();
  if (auto until = organizingUntil(app, self.Agent)) text += util::Sprintf("organizing: until %s\n", localDateTime(*until));
  text += util::Sprintf("server:  %s\n", app.serverURL());
  return out.emit(text);
}

}  // namespace

int cmdStatus(App& app, const Args& args) {
  serviceFlags f;
  FlagSet fs("status");
  f.define(fs);
  parsedArgs parsed = parseCommandFlags(app, fs, kStatusUsage, args);
  if (!parsed) return parsed.error();
  output out{&app, f.json};
  if (!parsed->empty()) return out.usageError(util::Sprintf("status: unexpected argument %q", (*parsed)[0]));
  if (auto refusal = f.timeoutRefusal("status"); !refusal.empty()) return out.usageError(refusal);

  auto agent = openAgent(app, out, f);
  if (!agent) return agent.error();
  const agentClient& c = agent->client;
  auto self = c->AgentSelf(api::Context{});
  if (!self) return out.fail(self.error());
  warnPendingRecovery(app, &*self);
  // Reached only after the whoami succeeded, since missing pins are filled from its answer.
  // agent->token is passed along so that an override is recognised.
  whoamiLocal local = readWhoamiLocal(app, agent->token, *self);
  if (f.json) return out.emitJSON(local.json(app, *self));
  return local.print(app, out, *self);
}

}  // namespace brev::cli
