/*
 * Builds what a write command works with, in a fixed order: the --token value, the Agent's
 * identity from the token store, the service client, then the owner checks. Each stage reports its
 * own failure and passes an exit code back, and an early return destroys the half-built writer,
 * which zeroes its keys. The identity has to be loaded before the owner checks, since they look
 * the Agent up by the ids it holds.
 */
#include "cli/agent/agentwriter.h"

#include "cli/agent/agentclient.h"
#include "cli/agent/ownerkey.h"
#include "cli/agent/signingpin.h"

namespace brev::cli {

namespace {

// An owner has nobody to ask: the Ask flags are refused once the client is open, before any request.
std::string ownerFlagRefusal(std::string_view command, const writerFlags& flags) {
  std::string text(command);
  text += ": this Agent owns its Tenant, which has no approvals; drop ";
  text += flags.fence ? "--no-wait, --ask and --always-ask" : "--no-wait and --ask";
  return text;
}

}  // namespace

step<agentWriter> openAgentWriter(App& app, const output& out, std::string_view command, writerKind kind,
                                  const writerFlags& flags) {
  tokenFlag token = agentTokenRefusing(app, out, flags.service->token, kLiteralTokenRefusal);
  if (!token) return std::unexpected(token.error());
  auto who = agentIdentityFor(app, out);
  if (!who) return std::unexpected(who.error());
  agentWriter w;
  w.who = std::move(*who);
  // Checked before the client is opened, so a machine without the pin stops here on local state
  // alone.
  if (kind == writerKind::writeSeal && !w.who.signingPin) {
    return std::unexpected(out.diagnose("signing_pin_required", "saving needs the vault fingerprint on this machine",
                                        "Run brev pin-signing-key and compare its fingerprint with the one in the "
                                        "unlocked browser."));
  }
  if (kind != writerKind::writeSeal) w.close();  // only a sealing write uses the key
  step<agentClient> c = newAgentClient(app, out, *token, flags.service->timeout);
  if (!c) return ended(c.error());
  w.client = std::move(*c);
  // Any one of the three flags is enough for the refusal. This test reads the owner mark without
  // using the client; the calls below that take the client settle `owner`.
  if (ownerMarked(app, w.who.agentID) && (*flags.noWait || !flags.resume->empty() || flags.fenced())) {
    return std::unexpected(out.usageError(ownerFlagRefusal(command, flags)));
  }
  // A sealing write is an owner's when attachOwnerKey left an owner key in the identity. A delete
  // has its key wiped already, so it only asks yes or no. Other kinds keep owner false.
  if (kind == writerKind::writeSeal) {
    if (int code = attachOwnerKey(app, out, *w.client, w.who); code != 0) return ended(code);
    w.owner = w.who.owner.has_value();
  } else if (kind == writerKind::writeDelete) {
    step<bool> owns = ownsTenantNow(app, out, *w.client, w.who.tenantID, w.who.agentID);
    if (!owns) return ended(owns.error());
    w.owner = *owns;
  }
  return w;
}

step<agentIdentity> agentIdentityFor(App& app, const output& out) {
  auto store = app.tokenStore();
  if (!store) return std::unexpected(out.fail(store.error()));
  auto key = store->LoadKey();
  if (!key) {
    // Only a key that is truly absent gets the advice to connect a new Agent; other store errors
    // are reported as they are.
    if (!key.error().Is(tokenstore::ErrNoKey)) return std::unexpected(out.fail(key.error()));
    return std::unexpected(out.diagnose(
        "not_authenticated", "no Agent key stored: this machine cannot open what it is handed",
        halfStateHint(store->TokenOnFileRung(), *store,
                      "brev connect — this connects a NEW Agent; then the person you work for removes this one and "
                      "answers the new one's Asks")));
  }
  auto tenant = store->PinnedTenant();
  if (!tenant) return std::unexpected(out.fail(pinError("tenant", tenant.error())));
  auto agent = store->PinnedAgent();
  if (!agent) return std::unexpected(out.fail(pinError("agent", agent.error())));
  // The signing pin is looked up by Tenant, so the Tenant pin must be read first.
  auto pin = signingPinFor(*store, *tenant);
  if (!pin) return std::unexpected(out.fail(pin.error()));
  agentIdentity who;
  who.tenantID = std::move(*tenant);
  who.agentID = std::move(*agent);
  who.privateKey = std::move(key->Key);
  who.signingPin = std::move(*pin);
  who.configDir = store->ConfigDir;
  return who;
}

}  // namespace brev::cli
