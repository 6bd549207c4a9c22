/*
 * Checks on stored Agent credentials: whether the keychain can be reached, whether the key that
 * loads is the registered one, and where token and key ended up.
 */
#include "cli/agent_seam.h"

#include "e2ee/wrap.h"
#include "util/format.h"
#include "util/secret.h"

namespace brev::cli::agentseam {

util::Status keychainHoldsAnEnrollment(const tokenstore::Store& store) {
  // Only an unreachable keychain is reported; a load that fails for another reason, such as a
  // missing token, still passes here.
  if (auto t = store.Load(); !t && t.error().Is(tokenstore::ErrKeychainUnreachable)) return util::Fail(t.error());
  if (auto k = store.LoadKey(); !k && k.error().Is(tokenstore::ErrKeychainUnreachable)) return util::Fail(k.error());
  return {};
}

util::Status verifyStoredKey(const tokenstore::Store& store, std::span<const std::uint8_t> expectedPublic) {
  auto key = store.LoadKey();
  if (!key) return util::Fail(util::Errorf("reading back the stored key failed: %w", key.error()));
  auto pub = e2ee::PublicKeyFor(key->Key);
  // The public key is derived again from what the store loads, so a different key left in the
  // keychain or the key file is caught. A key from which none can be derived is refused the same
  // way.
  if (!pub || !util::ConstantTimeEqual(*pub, expectedPublic)) {
    return util::Fail(util::Sprintf("the key this machine now loads (from the %s) is not the one this connection registered",
                                    key->Mode == tokenstore::ModeKeychain ? "OS keychain" : "key file"));
  }
  return {};
}

void writeStorageNotice(util::Writer& w, const tokenstore::Store&, tokenstore::Mode tokenMode,
                        tokenstore::Mode keyMode) {
  // One of the two outside the keychain is enough for the notice.
  if (tokenMode == tokenstore::ModeKeychain && keyMode == tokenstore::ModeKeychain) return;
  (void)w.Write(util::Sprintf("notice: the OS keychain is not in use · access token: %s, key: %s (%s)\n",
                              std::string(tokenMode), std::string(keyMode), "files in the config dir"));
}

}  // namespace brev::cli::agentseam
