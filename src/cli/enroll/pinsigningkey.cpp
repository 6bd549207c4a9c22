// brev pin-signing-key: takes the vault signing key the service names as active, only after a person has
// compared its fingerprint with the one their browser shows, and never an older key than the one held.
#include <nlohmann/json.hpp>

#include "cli/agent/agentclient.h"
#include "cli/agent/signingpin.h"
#include "cli/core/commands.h"
#include "cli/core/flags.h"
#include "cli/core/output.h"
#include "e2ee/encoding.h"
#include "util/format.h"
#include "util/strings.h"

namespace brev::cli {

namespace {

constexpr std::string_view kPinUsage =
    R"(usage: brev pin-signing-key [--fingerprint <expected>]

Pins this Account's vault signing key on this machine. Every Secret version the person's browser writes is
signed with it; from the moment a key is pinned, get and run refuse a version that is unsigned or not signed
with it (integrity, exit 1), so a compromised server cannot hand this Agent a secret it wrote itself.

connect pins the key by itself, and get and run follow a change of the vault key by themselves. This command
is for a machine connected before vault keys existed, one where no key was published yet when it connected,
or one where get reports that the pinned key does not vouch for a newer one (integrity, exit 1), for
instance after a password reset without a Backup Code.

It fetches the key the server names and pins it only when a person confirms the fingerprint, which brevane
shows in the browser under Settings → Advanced → Vault fingerprint while the vault is unlocked:

  on a terminal                      prints the fingerprint and asks; answer y only after comparing the two
  no terminal, --json or             --fingerprint is required; pins only on exactly that fingerprint and
  BREVANE_NO_INPUT                   does not print the server's when they differ

An agent never supplies --fingerprint from brev's own output: the value comes from the person's browser.
A pin never moves back to an older key. The command pins for the stored connection only, so --token is not
accepted and BREVANE_TOKEN must be unset.

Flags:
  --fingerprint <expected>  the vault key fingerprint the person you work for read in the browser
  --json                    {"pinned":true,"signing_key_fingerprint":"…","tenant_key_version":N,
                             "previous":{"signing_key_fingerprint":"…","tenant_key_version":N}|null}
  --timeout <seconds>       per-request timeout (default 10)

Examples:
  brev pin-signing-key
  brev pin-signing-key --fingerprint 7KQ2-M4XD-9TZB-H3PA-W6NC-E8RV-5G

Exit codes: 0 pinned or already pinned to this key, 1 integrity (no key published, the fingerprint did not
match, or the pin may not move there), 2 usage (including no terminal and no --fingerprint), 3 unreachable
or busy, 4 not_connected or removed, 5 denied (declined at the prompt) or paused.)";

// A blank fingerprint means that the person is asked at the prompt; checkUsage refuses that where
// no prompt is possible.
struct pinFlags {
  std::string fingerprint;
  serviceFlags service;  // --json, --timeout: the stored connection's pin, so no --token
};

// The pin held now, as the step before the question saw it.
struct heldPin {
  // Set only after readHeldPin has passed both refusals. It later serves as the expected old value
  // of the conditional write.
  std::optional<tokenstore::SigningPin> sameAccount;  // a readable pin of the pinned Tenant
  nlohmann::ordered_json previous = nullptr;
};

// Reads the current pin: warns about one that is unreadable or of another Account (both are replaced), and
// refuses to move a pin of this Account backwards or to another key for the same version.
step<heldPin> readHeldPin(App& app, const output& out, const tokenstore::Store& store, const std::string& tenantID,
                          const servedSigningKey& served) {
  heldPin held;
  auto pin = store.PinnedSigningKey();
  if (!pin) {
    // Having no pin yet is the ordinary first run and stays silent. Other read errors only warn,
    // on stderr, so that the result on stdout stays clear of them.
    if (!pin.error().Is(tokenstore::ErrNoSigningPin)) {
      (void)app.Stderr->Write(util::Sprintf("warning: %v — it is replaced if you confirm\n", pin.error()));
    }
    return held;
  }
  // Key versions of two Accounts cannot be compared, so a foreign pin skips the version checks
  // below. held stays empty, and the report then gives no previous key.
  if (pin->TenantID != tenantID) {
    (void)app.Stderr->Write(util::Sprintf(
        "warning: the vault fingerprint held here belongs to another Account (%s) — it is replaced if you confirm\n",
        pin->TenantID));
    return held;
  }
  // Needed for the JSON report alone: if the fingerprint cannot be computed, previous stays null
  // and the run goes on.
  if (auto fp = e2ee::Fingerprint(pin->PublicKey)) {
    held.previous = {{"signing_key_fingerprint", *fp}, {"tenant_key_version", pin->KeyVersion}};
  }
  // With version 4 pinned, a served version 3 is refused here, 5 passes both checks, and 4 passes
  // only with the same key.
  if (served.version < pin->KeyVersion) {
    return ended(
        out.diagnose("signing_pin_refused",
                     util::Sprintf("the server names the vault key of vault key version %d as active, but this "
                                   "machine has version %d pinned — a pin never moves back to an older key; nothing "
                                   "was changed",
                                   served.version, pin->KeyVersion),
                     "never retry: tell the person you work for — a server that offers an older key than one it "
                     "offered before may be compromised"));
  }
  // cmdPinSigningKey relies on this check: it decides by the version alone whether the key is
  // already held.
  if (served.version == pin->KeyVersion && served.publicKey != pin->PublicKey) {
    return ended(out.diagnose(
        "signing_pin_refused",
        util::Sprintf("the server names a different vault key for vault key version %d than the one pinned here — a "
                      "version's vault key never changes; nothing was changed",
                      served.version),
        "never retry: tell the person you work for — one of the two keys did not come from their browser. If the key "
        "pinned here was never compared, they compare the browser's fingerprint and enroll this machine again (brev "
        "connect)"));
  }
  // Moved last, because the checks and messages above still read the pin.
  held.sameAccount = std::move(*pin);
  return held;
}

// The person's confirmation: the fingerprint they gave, or their answer at the prompt.
int confirm(App& app, const output& out, const pinFlags& f, const servedSigningKey& served) {
  // A given fingerprint settles the matter without a question, even on a terminal. Blank text
  // counts as not given, by the same test as in checkUsage, so the two agree on when a prompt is
  // needed.
  if (!util::TrimSpace(f.fingerprint).empty()) {
    if (e2ee::SameFingerprint(f.fingerprint, served.fingerprint)) return 0;
    // The message leaves out the server's fingerprint; printed here, it could simply be copied
    // into the next call without anyone looking at the browser.
    return out.diagnose("signing_key_mismatch",
                        "the vault key the server names does not have the fingerprint given — nothing was pinned",
                        "never retry with another value: tell the person you work for — the fingerprint to give is "
                        "the one their browser shows under Settings → Advanced → Vault fingerprint with the vault "
                        "unlocked; if that is the one given, the server may be compromised");
  }
  // Reached only without a fingerprint, and checkUsage has by then made sure that a prompt is
  // possible.
  if (confirmSigningKey(app, served)) return 0;
  return out.end({.reason = "denied",
                  .code = "not_confirmed",
                  .message = "The fingerprint was not confirmed, so nothing was pinned."});
}

// Usage checks before anything is opened; 0 when the command may go on.
int checkUsage(App& app, const output& out, const pinFlags& f, const std::vector<std::string>& args) {
  if (!args.empty()) return out.usageError(util::Sprintf("pin-signing-key: unexpected argument %q", args[0]));
  if (auto refusal = f.service.timeoutRefusal("pin-signing-key"); !refusal.empty()) return out.usageError(refusal);
  // The empty argument takes the place of --token, which this command does not define, so only the
  // environment can supply a token. The pin is filed under the stored connection's Tenant, and a
  // token from elsewhere could belong to another one.
  if (!tokenOverride(app, "").empty()) {
    return out.usageError(
        "pin-signing-key: BREVANE_TOKEN is set — this command pins for the stored enrollment, so unset it first");
  }
  // --json rules out the prompt even on a terminal: "brev pin-signing-key --json" is a usage
  // error, and the same call with --fingerprint goes on.
  if (util::TrimSpace(f.fingerprint).empty() && (f.service.json || !canPrompt(app))) {
    return out.usageError(
        "pin-signing-key: no terminal to confirm on (or --json or BREVANE_NO_INPUT is set) — pass --fingerprint <the "
        "Signing Key fingerprint the person you work for reads in the web UI under Settings → Advanced → Vault "
        "fingerprint>");
  }
  return 0;
}

// Only the text form says outright whether the key was taken or already held. In JSON, pinned is
// true both times; a reader compares previous with the new values, which are equal when the key
// was already held.
int report(const output& out, const servedSigningKey& served, const heldPin& held, bool alreadyHeld) {
  if (out.json) {
    nlohmann::ordered_json j = {{"pinned", true},
                                {"signing_key_fingerprint", served.fingerprint},
                                {"tenant_key_version", served.version},
                                {"previous", held.previous}};
    return out.emitJSON(j);
  }
  return out.emit(util::Sprintf("vault fingerprint %s: %s (vault key version %d)\n",
                                alreadyHeld ? "already held" : "taken", served.fingerprint, served.version));
}

}  // namespace

// Everything that can refuse without the person comes first: usage, the connection, the Tenant
// pin, the served key and the pin held now. Then comes the confirmation, and the one write is the
// last step before the report.
int cmdPinSigningKey(App& app, const Args& args) {
  pinFlags f;
  FlagSet fs("pin-signing-key");
  fs.String("fingerprint", &f.fingerprint);
  f.service.defineWithoutToken(fs);
  parsedArgs parsed = parseCommandFlags(app, fs, kPinUsage, args);
  if (!parsed) return parsed.error();
  output out{&app, f.service.json};
  if (int code = checkUsage(app, out, f, *parsed); code != 0) return code;

  auto agent = openAgent(app, out, f.service);
  if (!agent) return agent.error();
  const agentClient& c = agent->client;
  auto store = app.tokenStore();
  if (!store) return out.fail(store.error());
  // The pinned Tenant decides whether a held signing pin belongs to this Account, and it is stored
  // inside the new pin, so the command cannot go on without it.
  auto tenantID = store->PinnedTenant();
  if (!tenantID) return out.fail(pinError("tenant", tenantID.error()));

  auto keys = c->SigningKeys(api::Context{});
  if (!keys) return out.fail(keys.error());
  auto active = activeSigningKey(*keys);
  if (!active) return out.fail(active.error());
  // Two layers: the outer result carries an error, handled above, while an empty inner value means
  // that no key is active yet, which gets its own advice.
  if (!*active) {
    return out.diagnose("signing_key_unpublished", "this Account has not published a vault key yet — nothing was pinned",
                        "the owner signs in to brevane in a browser with their password once, which publishes the key "
                        "and signs the existing secret versions; then run brev pin-signing-key again");
  }
  // Refers into active, which must stay alive until the report has been written.
  const servedSigningKey& served = **active;

  // Runs before the question, so that nobody is asked to compare a key that would be refused
  // afterwards.
  auto held = readHeldPin(app, out, *store, *tenantID, served);
  if (!held) return held.error();
  if (int refused = confirm(app, out, f, served); refused != 0) return refused;

  // The key is the same whenever the versions are equal: the step before refused another key.
  bool alreadyHeld = held->sameAccount && held->sameAccount->KeyVersion == served.version;
  // The confirmation was asked for even when the key is already held; only the write is skipped.
  if (!alreadyHeld) {
    // Written only while the file still reads as before the question: a walk that moved the pin meanwhile
    // is never overwritten with an older key.
    tokenstore::SigningPin pin{*tenantID, served.version, served.publicKey};
    // Suppose version 3 was held and 4 is served. If another run moves the pin to 5 while the
    // person is still comparing, this write fails and 4 does not replace 5. sameAccount is empty
    // when no readable pin of this Account was found.
    if (auto st = store->PinSigningKeyIfUnchanged(held->sameAccount, pin); !st) {
      return out.fail(util::Errorf("storing the vault fingerprint: %w", st.error()));
    }
  }
  return report(out, served, *held, alreadyHeld);
}

}  // namespace brev::cli
