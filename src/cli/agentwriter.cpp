/*
 * Opens the writer that a write command works through, and stops at the first failure with an exit
 * code in place of the writer. The token and the identity come first, then the local pin check,
 * then the client, and last the ownership step that the kind of write calls for. A problem that
 * can be seen locally is thus reported before ownership is looked up.
 */
#include "cli/agentwriter.h"

#include "cli/agentclient.h"
#include "cli/ownerkey.h"

namespace brev::cli {

namespace {

// An owner has nobody to ask: the Ask flags are refused once the client is open, before any request.
std::string ownerFlagRefusal(std::string_view command, const writerFlags& flags) {
  std::string text(command);
  text += ": this Agent owns its Tenant, which has no approvals; drop ";
  // The test is on the pointer, not its value: --always-ask is named when the command registered
  // it, even if the user left it off.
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
  // Checked before the client is made, so a seal without a pin ends here.
  if (kind == writerKind::writeSeal && !w.who.signingPin) {
    return std::unexpected(out.diagnose("signing_pin_required", "saving needs the vault fingerprint on this machine",
                                        "Run brev pin-signing-key and compare its fingerprint with the one in the "
                                        "unlocked browser."));
  }
  if (kind != writerKind::writeSeal) w.close();  // only a sealing write uses the key
  agentClient c = newAgentClient(app, out, *token, flags.service->timeout);
  if (!c) return std::unexpected(c.code);
  w.client = std::move(c.client);
  if (ownerMarked(app, w.who.agentID) && (*flags.noWait || !flags.resume->empty() || flags.fenced())) {
    return std::unexpected(out.usageError(ownerFlagRefusal(command, flags)));
  }
  int code = 0;
  // A seal attaches the owner key to the identity and reads ownership from its presence; a delete
  // only asks whether this Agent owns the Tenant. For the remaining kind, owner stays false.
  if (kind == writerKind::writeSeal) {
    code = attachOwnerKey(app, out, *w.client, w.who);
    w.owner = w.who.owner.has_value();
  } else if (kind == writerKind::writeDelete) {
    ownership owns = ownsTenantNow(app, out, *w.client, w.who.tenantID, w.who.agentID);
    code = owns.code;
    w.owner = owns.owns;
  }
  if (code != 0) return std::unexpected(code);
  return w;
}

}  // namespace brev::cli
