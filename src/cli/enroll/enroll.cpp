/*
 * Prepares the local side of a connection and settles it once the service has accepted the key.
 * The key moves from staged to promoted to read back, and the pins follow; pinIdentity belongs
 * after promote, because its failures are worded for a machine whose old key is already replaced.
 * The free functions hand errors back to their caller, while newEnrollment and the enrollment
 * members report them through out and give back an exit code.
 */
#include "cli/enroll/enroll.h"

#include <cstdio>

#include "api/agentrecords.h"
#include "api/sharedrecords.h"
#include "configdir/configdir.h"
#include "platform/platform.h"

#include "e2ee/wrap.h"
#include "util/encoding.h"
#include "util/format.h"

namespace brev::cli {

step<std::unique_ptr<enrollment>> newEnrollment(App& app, const output& out) {
  auto base = app.apiBase();
  if (!base) return ended(out.fail(base.error()));
  auto store = app.tokenStore();
  if (!store) return ended(out.fail(store.error()));
  // An unreachable keychain is not the same as an empty one, so the run stops here, before a
  // client exists or a key is staged.
  if (auto hidden = keychainHoldsAnEnrollment(*store); !hidden) {
    return ended(out.diagnose("keychain_unreachable",
                              hidden.error().Message() +
                                  " — this machine is already connected, most likely in that keychain, and connecting "
                                  "from here would leave two Agents sharing one set of pins",
                              "run brev connect from a login that can reach the OS keychain (the one it was connected "
                              "from), or unlock the keychain first"));
  }
  client::Options opts;
  opts.BaseURL = *base;
  opts.Sleep = app.Sleep;
  opts.Getenv = app.Getenv;
  auto c = client::Client::New(std::move(opts));
  if (!c) return ended(out.fail(c.error()));
  // app is borrowed and must outlive the enrollment; the store and the client are moved in, so the
  // locals are spent after this.
  auto e = std::make_unique<enrollment>();
  e->app = &app;
  e->out = out;
  e->baseURL = *base;
  e->store = std::move(*store);
  e->c = std::move(*c);
  return e;
}

// The token and the key are looked up separately because each can be kept in a different place.
// Any other load error, a missing token for instance, counts as nothing hidden and lets the run go
// on.
util::Status keychainHoldsAnEnrollment(const tokenstore::Store& store) {
  if (auto loaded = store.Load(); !loaded && loaded.error().Is(tokenstore::ErrKeychainUnreachable)) {
    return util::Fail(loaded.error());
  }
  if (auto key = store.LoadKey(); !key && key.error().Is(tokenstore::ErrKeychainUnreachable)) {
    return util::Fail(key.error());
  }
  return {};
}

util::Result<stagedEnrollmentKey> stageEnrollmentKey(const tokenstore::Store& store) {
  auto pair = e2ee::GenerateKeyPair();
  if (!pair) return util::Fail(pair.error());
  auto staged = store.StageKey(pair->privateKey);
  if (!staged) return util::Fail(staged.error());
  // Encoded before the next line moves the public key out of the pair.
  std::string text = util::Base64Encode(pair->publicKey, util::B64::Std);
  return stagedEnrollmentKey{std::move(pair->publicKey), std::move(text), std::move(*staged)};
}

util::Status verifyStoredKey(const tokenstore::Store& store, std::span<const std::uint8_t> expected) {
  auto key = store.LoadKey();
  if (!key) return util::Fail(util::Errorf("reading back the stored key failed: %w", key.error()));
  auto pub = e2ee::PublicKeyFor(key->Key);
  if (!pub) return util::Fail(util::Errorf("reading back the stored key failed: %w", pub.error()));
  // The four-iterator form compares lengths too, so an empty or shorter expected key is a mismatch
  // and not a match on a prefix.
  if (!std::equal(pub->begin(), pub->end(), expected.begin(), expected.end())) {
    std::string mode(key->Mode);
    return util::Fail(util::Error::Typed(
        storedKeyMismatch{mode},
        util::Sprintf("the key this machine now loads (from the %s) is not the one this connection registered", mode)));
  }
  return {};
}

// A successful Promote does not prove that LoadKey finds the same key. Say the new key went to a
// file while the keychain still holds an older entry: Promote returns ModeFile, the read-back
// loads the keychain entry, and storedKeyRefused ends the run.
step<tokenstore::Mode> enrollment::promote(const stagedEnrollmentKey& key) {
  auto promoted = key.staged.Promote();
  if (!promoted) return ended(out.fail(util::Errorf("connected, but storing the key failed: %w", promoted.error())));
  if (auto st = verifyStoredKey(store, key.publicKey); !st) return ended(storedKeyRefused(st.error(), *promoted));
  return *promoted;
}

int enrollment::storedKeyRefused(const util::Error& err, tokenstore::Mode promoted) const {
  const storedKeyMismatch* mismatch = err.As<storedKeyMismatch>();
  if (mismatch != nullptr && mismatch->mode == tokenstore::ModeKeychain) {
    std::string message = "connected, but " + err.Message() +
                          " — the OS keychain kept an older key and brev could not replace it; no access token was "
                          "stored, and connecting again will fail the same way";
    // The promotion went to the keychain and yet another key was read from it, so a second run may
    // have written there in between; the message allows for that case.
    if (promoted == tokenstore::ModeKeychain) {
      message += " (unless another brev connect finished in the same instant — then that connection holds this "
                 "machine and nothing is to be done)";
    }
    return out.diagnose("error", message, staleKeychainKeyHint());
  }
  // Reached by a mismatch read from a file, a key that would not load and one whose public half
  // could not be derived.
  return out.fail(util::Errorf("connected, but %w\nno access token was stored — run `brev connect` again", err));
}

// The names appear twice: quoted for reading, then bare inside the command to paste.
std::string staleKeychainKeyHint() {
  return util::Sprintf("delete the keychain entry with service %q, account %q by hand (secret-tool clear service %s "
                       "account %s), then run `brev connect`",
                       tokenstore::kKeychainService, tokenstore::kKeyAccount, tokenstore::kKeychainService,
                       tokenstore::kKeyAccount);
}

int enrollment::halfEnrolled(std::string_view what, const util::Error& err) const {
  return out.fail(util::Errorf(
      "connected, but storing the %s failed: %w\nthe new key is already in place, so this machine's previous "
      "connection no longer works — run `brev connect` again",
      what, err));
}

// Stops at the first failure and leaves the pins already written in place; halfEnrolled then names
// the one that failed.
int enrollment::pinIdentity(const api::EnrollmentSuccess& success) const {
  if (auto st = store.PinTenant(success.Tenant.Id.value_or("")); !st) return halfEnrolled("tenant pin", st.error());
  if (auto st = store.PinAgent(success.Agent.Id); !st) return halfEnrolled("agent pin", st.error());
  auto origin = apiOrigin(baseURL);
  if (!origin) return halfEnrolled("server pin", origin.error());
  if (auto st = store.PinServer(*origin); !st) return halfEnrolled("server pin", st.error());
  return 0;
}

void writeStorageNotice(util::Writer& w, const tokenstore::Store& store, tokenstore::Mode tokenMode,
                        tokenstore::Mode keyMode) {
  bool tokenOnFile = tokenMode == tokenstore::ModeFile;
  bool keyOnFile = keyMode == tokenstore::ModeFile;
  if (!tokenOnFile && !keyOnFile) return;
  // The order matters: each test relies on the ones before it. With a keychain present, a token on
  // file and the key in the keychain give the second cause, both on file the third, and the key
  // alone on file the last.
  std::string cause = store.Keyring == nullptr ? "no OS keychain available"
                      : !keyOnFile             ? "the OS keychain refused the access token"
                      : tokenOnFile            ? "the OS keychain refused the key, and the access token is kept beside it"
                                               : "the OS keychain refused the agent key";
  std::string tokenPlace = tokenMode == tokenstore::ModeKeychain ? "OS keychain" : store.FilePath();
  std::string keyPlace = keyMode == tokenstore::ModeKeychain ? "OS keychain" : store.KeyFilePath();
  // The config dir is made 0700, but one that existed already keeps its mode: the notice says the one it has.
  auto mode = configdir::Door{store.ConfigDir}.Mode();
  char dirMode[8] = "0700";
  // The mask leaves three octal digits, so a directory of mode 0755 prints as "0755" and fits the
  // buffer; if the mode cannot be read, "0700" stays.
  if (mode) std::snprintf(dirMode, sizeof dirMode, "0%03o", static_cast<unsigned>(*mode & 0777));
  std::string tail =
      std::string(tokenOnFile && keyOnFile ? "files are 0600 in a " : "the file is 0600 in a ") + dirMode + " dir";
  (void)w.Write(util::Sprintf("notice: %s \u00b7 access token: %s, key: %s (%s)\n", cause, tokenPlace, keyPlace, tail));
}

api::Fingerprint machineFingerprint(const App& app) {
  return api::Fingerprint{app.currentVersion(), app.Hostname, app.currentGOOS() + "/" + std::string(platform::kGOARCH)};
}

}  // namespace brev::cli
