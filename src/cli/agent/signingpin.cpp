/*
 * Selects the active vault signing key from a served list, loads the pin held on this machine for
 * a Tenant, and asks a person at the terminal to confirm a key. Absence and doubt are kept apart:
 * no active key or no pin gives an empty optional, while a contradictory list, an unreadable pin
 * or a pin of another Account gives an error.
 */
#include "cli/agent/signingpin.h"

#include "api/accountrecords.h"
#include "e2ee/encoding.h"
#include "util/encoding.h"
#include "util/format.h"
#include "util/strings.h"

namespace brev::cli {

util::Result<std::optional<servedSigningKey>> activeSigningKey(const std::vector<api::TenantSigningKey>& keys) {
  std::optional<servedSigningKey> taken;
  for (const api::TenantSigningKey& k : keys) {
    if (!k.Active) continue;
    // The loop runs on after a match so that a second active entry is noticed; stopping at the
    // first would let list order choose the key.
    if (taken) return util::Fail("the server named more than one active vault fingerprint");
    auto key = util::Base64Decode(k.SigningPublicKey, util::B64::Std);
    if (!key || key->size() != 32 || k.KeyVersion <= 0) {
      return util::Fail("the server's active vault fingerprint is not a 32-byte key under a vault key version");
    }
    auto fp = e2ee::Fingerprint(*key);
    if (!fp) return util::Fail(fp.error());
    taken = servedSigningKey{k.KeyVersion, std::move(*key), std::move(*fp)};
  }
  return taken;
}

util::Result<std::optional<tokenstore::SigningPin>> signingPinFor(const tokenstore::Store& store,
                                                                  std::string_view tenantID) {
  auto pin = store.PinnedSigningKey();
  if (!pin) {
    // Only the missing pin counts as "none"; other read errors go on to the refusal below, so a
    // damaged pin is not mistaken for a machine that never had one.
    if (pin.error().Is(tokenstore::ErrNoSigningPin)) return std::optional<tokenstore::SigningPin>();
    return util::Fail(util::Errorf("%w (%s) — nothing is handed over while it is; have the person you work for "
                                   "compare the fingerprint, then run `brev pin-signing-key`",
                                   pin.error(), store.SigningPinPath()));
  }
  if (pin->TenantID != tenantID) {
    return util::Fail(util::Sprintf(
        "the vault fingerprint held in %s belongs to the Account %s, but this machine is connected to %s — nothing "
        "is handed over while it is; have the person you work for compare the fingerprint, then run `brev "
        "pin-signing-key`",
        store.SigningPinPath(), pin->TenantID, tenantID));
  }
  return std::optional<tokenstore::SigningPin>(std::move(*pin));
}

bool canPrompt(const App& app) {
  // StdinIsTerminal may be unset, so it is tested before it is called.
  return app.Stdin != nullptr && app.StdinIsTerminal && app.StdinIsTerminal() && app.getenv("BREVANE_NO_INPUT").empty();
}

namespace {

// One answer line of at most `limit` bytes; a read error ends the line.
std::string readAnswer(const App& app, std::size_t limit) {
  std::string line;
  // Reading one byte at a time leaves whatever follows the newline unread in stdin, and the limit
  // ends a line that has no newline.
  while (line.size() < limit) {
    char c = 0;
    auto n = app.Stdin->Read(std::span<char>(&c, 1));
    if (!n || *n == 0 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

}  // namespace

bool confirmSigningKey(App& app, const servedSigningKey& key) {
  (void)app.Stderr->Write(util::Sprintf(
      "The server names this as the Account's vault key (vault key version %d):\n\n  %s\n\nYour browser shows the "
      "same fingerprint under Settings → Advanced → Vault fingerprint while the vault is unlocked.\nPin this key? "
      "Answer y only after comparing the two. [y/N] ",
      key.version, key.fingerprint));
  if (!app.Stdin) return false;
  // Case and surrounding blanks do not matter, so " YES " is accepted, while "yes please" and an
  // empty line, as at end of input, count as no.
  std::string answer = util::ToLowerASCII(util::TrimSpace(readAnswer(app, 64)));
  return answer == "y" || answer == "yes";
}

util::Error pinError(std::string_view kind, const util::Error& err) {
  if (err.Is(tokenstore::ErrNoTenantPin) || err.Is(tokenstore::ErrNoAgentPin)) {
    return util::Error(util::Sprintf("no %s id pinned in the config dir — run `brev status` once to record it, then retry",
                                     kind));
  }
  // The cause is wrapped with %w, so Is still finds it in the returned error.
  return util::Errorf("reading the pinned %s id: %w", kind, err);
}

}  // namespace brev::cli
