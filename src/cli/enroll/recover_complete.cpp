// brev recover complete: after the delay, one call makes the fresh Agent the Tenant's owner and answers with
// its first Agent Token, which exists nowhere else. The held key becomes the Agent key, the token and the
// five pins are stored, and everything of the old owner's state in this config dir is forgotten, every
// handed-over file included. The flow lock is not held while the run sleeps until the request is due; it is
// taken before the state is trusted, let go only for a short Retry-After pause, and held from the last
// taking to the end, so the answer and the stored token are never separated by another flow step.
#include <nlohmann/json.hpp>

#include "cli/enroll/enroll.h"
#include "cli/enroll/flowlock.h"
#include "cli/enroll/recover.h"
#include "cli/enroll/registration.h"
#include "cli/vault/graphnames.h"
#include "client/errors.h"
#include "client/records.h"
#include "delivery/delivery.h"
#include "e2ee/encoding.h"
#include "e2ee/wrap.h"
#include "util/encoding.h"
#include "util/format.h"
#include "util/jsonrecord.h"
#include "util/strings.h"

namespace brev::cli {

namespace {

// The waiting loop reads the clock again after each sleep, so a changed clock or a suspended
// machine is noticed within about a minute.
constexpr auto kMaxDueSleep = std::chrono::seconds(60);
// Shared border of shortRetryAfter and refused: a 409 asking for 10 s or less is a passing
// conflict, a longer one means not due yet. The tests must agree, or one answer would be treated
// in two ways.
constexpr auto kShortRetryAfter = std::chrono::seconds(10);


// The filed request of this config dir, read without the lock.
step<tokenstore::RecoveryState> filedRecovery(const output& out, const tokenstore::Store& store,
                                              std::string_view origin) {
  auto state = store.LoadRecovery();
  // An absent state is not a store failure: it falls through to no_recovery_filed, as does a
  // recovery that was started but has no filed request.
  if (!state && !state.error().Is(tokenstore::ErrNoRecovery)) return std::unexpected(out.fail(state.error()));
  if (!state || !state->Filed) {
    return std::unexpected(out.diagnose("no_recovery_filed", "no recovery request was filed from this config dir",
                                        "brev recover start --tenant <tenant id>, then brev recover request"));
  }
  // Keeps the filed token from being sent to a server it was not filed against.
  if (state->Server != origin) {
    return std::unexpected(out.diagnose(
        "wrong_server", util::Sprintf("this recovery was filed against %s, not %s", state->Server, origin),
        "set BREVANE_SERVER back"));
  }
  return std::move(*state);
}

// The Retry-After of a 409 when it asks for a short pause (above 0, at most 10 seconds); else 0.
util::Duration shortRetryAfter(const util::Error& err) {
  // A 409 asking for 10 s returns 10 s; one asking for 11 s, or any other error, returns 0, which
  // send takes as no retry.
  const auto* api = err.As<client::APIError>();
  if (api == nullptr || api->StatusCode != 409) return {};
  if (api->RetryAfter <= util::Duration::zero() || api->RetryAfter > kShortRetryAfter) return {};
  return api->RetryAfter;
}

struct heldKeys {
  util::Bytes publicKey;
  util::Bytes signingPublicKey;
};

// The held key must be the one the request was filed with.
step<heldKeys> checkHeldRecoveryKey(const output& out, const tokenstore::Store& store, std::string_view tenantID,
                                    const tokenstore::RecoveryFiled& filed) {
  // Decoding comes first so that a damaged record is not mistaken for a wrong key. The length of
  // the signing key is checked here because storeIdentity pins it without another look.
  auto pub = util::Base64Decode(filed.PublicKey);
  auto signing = util::Base64Decode(filed.SigningPublicKey);
  if (!pub || !signing || signing->size() != 32) {
    return std::unexpected(out.fail(util::Error("the recovery state is malformed; brev recover start --restart")));
  }
  auto held = store.HeldRecoveryKey();
  if (!held) {
    return std::unexpected(out.diagnose("recovery_key_missing",
                                        "the fresh Agent key this request was filed with is gone from this config dir (" +
                                            held.error().Message() + "), so the request cannot be completed here",
                                        restartHint(tenantID)));
  }
  // Derives the public key from the private one held here. Completing with a filed key whose
  // private half is absent would give the Tenant an owner this machine cannot act as.
  auto derived = e2ee::PublicKeyFor(*held);
  if (!derived || *derived != *pub) {
    return std::unexpected(out.diagnose("recovery_key_mismatch", "the key held here is not the one the request was filed with",
                                        restartHint(tenantID)));
  }
  return heldKeys{std::move(*pub), std::move(*signing)};
}

// For failures after the server has accepted the completion: the Agent Token came in that one
// answer, so the hint restarts the recovery instead of asking again.
int recoverNotStored(const output& out, std::string_view tenantID, const util::Error& err) {
  return out.diagnoseWithFields(
      "recovery_not_stored",
      util::Sprintf("Tenant %s was recovered, but %s — this machine holds no usable token for it", tenantID, err.Message()),
      {{"tenant_id", std::string(tenantID)}},
      "the answer is gone and no copy exists: run the recovery again (brev recover start --restart --tenant " +
          std::string(tenantID) + ")");
}

struct storedModes {
  tokenstore::Mode token;
  tokenstore::Mode key;
};

// One completion run.
struct completeRun {
  // The members release, state and keys stay empty until relock and checkKey have run, so both
  // must precede anything that uses filed() or keys.
  App* app = nullptr;
  output out;
  client::Client* c = nullptr;
  tokenstore::Store store;
  std::string origin;
  std::string recoveryID;  // as first loaded
  filelock::Release release;
  tokenstore::RecoveryState state;
  heldKeys keys;

  // Valid once relock has returned 0, since that is where Filed is tested.
  const tokenstore::RecoveryFiled& filed() const { return *state.Filed; }

  // Loads the state again under the lock, because another run may have changed it during a sleep.
  // If this run waited for request A and B was filed meanwhile, the RecoveryID test stops it
  // instead of completing B unasked.
  int relock() {
    flowLock lock = lockFlow(out, store, "recovery_busy", "this completion");
    if (!lock) return lock.error();
    release = std::move(lock->release);
    auto now = store.LoadRecovery();
    if (!now && !now.error().Is(tokenstore::ErrNoRecovery)) return out.fail(now.error());
    if (!now || !now->Filed || now->Filed->RecoveryID != recoveryID) {
      return out.diagnose("no_recovery_filed",
                          "the recovery request is no longer filed from this config dir: another run completed, "
                          "replaced or forgot it while this one waited",
                          "brev status shows who this config dir is; brev recover start --tenant <tenant id> begins "
                          "again");
    }
    state = std::move(*now);
    return 0;
  }

  int checkKey() {
    auto held = checkHeldRecoveryKey(out, store, state.TenantID, filed());
    if (!held) return held.error();
    keys = std::move(*held);
    return 0;
  }

  int liveWithKey() {
    // The moment ExpiresAt itself already counts as lapsed. Token and key are of no use then, so
    // both are removed and nothing is sent.
    if (!app->now().Before(filed().ExpiresAt)) {
      store.ForgetRecovery();
      store.ForgetHeldRecoveryKey();
      return out.diagnose("recovery_expired", "the request lapsed before it was completed (it lives 12 hours past the delay)",
                          "brev recover start --tenant " + state.TenantID);
    }
    return checkKey();
  }

  util::Result<client::RecoveryCompleted> complete() {
    return c->CompleteRecovery(api::Context{}, filed().Token, filed().PublicKey);
  }

  // Whatever was read under the lock may be stale once it is released, so state and key are both
  // checked again before the caller sends a second time. A nonzero code has already been reported.
  int sleepUnlocked(util::Duration d) {
    release();
    app->Sleep(d);
    if (int code = relock()) return code;
    return checkKey();
  }

  // Retries once at most, and only when the caller agreed to wait. With a wait of 3600 s and a 409
  // asking for 5 s it sleeps 5 s and sends again; a second 409 goes to failure. With a wait of 0
  // the first one does.
  int send(util::Duration wait) {
    auto answer = complete();
    if (!answer && wait > util::Duration::zero()) {
      if (util::Duration pause = shortRetryAfter(answer.error()); pause > util::Duration::zero()) {
        if (int code = sleepUnlocked(pause)) return code;
        answer = complete();
      }
    }
    if (!answer) return failure(answer.error());
    return adopt(*answer);
  }

  // A 409 or 410 is taken as a verdict on the request, and refused may then remove the local
  // state. With no answer the completion may have happened, so token and key are left in place, as
  // for other errors.
  int failure(const util::Error& err) {
    if (const auto* api = err.As<client::APIError>(); api != nullptr && (api->StatusCode == 409 || api->StatusCode == 410)) {
      return refused(*api);
    }
    if (err.As<client::UnreachableError>() != nullptr) {
      return out.diagnose("recovery_outcome_unknown",
                          "the server did not answer the completion: the Tenant may or may not be this machine's now",
                          "brev recover status says whether the request completed; if it did, the token's answer was "
                          "lost with this call, and the loop has to be run again");
    }
    return out.fail(err);
  }

  int refused(const client::APIError& api) {
    const std::string said = api.Error();
    const util::Duration after = api.RetryAfter;
    if (api.StatusCode == 409 && after > util::Duration::zero() && after <= kShortRetryAfter) {
      // Rounds up so that the advice is not too early: 1.2 s is printed as 2 s.
      const auto seconds = std::chrono::ceil<std::chrono::seconds>(after).count();
      return out.diagnose("recovery_conflict",
                          util::Sprintf("%s (the request is still live and the token and key are kept; ask again in %d s)",
                                        said, seconds),
                          "brev recover complete asks again; brev recover status says where it stands");
    }
    if (api.StatusCode == 409 && after > kShortRetryAfter) {
      return out.diagnose("recovery_not_due",
                          said + " (the request is still live; the server accepts a completion 24 hours after it was filed)",
                          "brev recover complete --wait <seconds> sleeps until then; brev recover status says where it "
                          "stands");
    }
    // Left are a 410 and a 409 without a positive Retry-After. Both are taken as the end of the
    // request, so state and key go together.
    store.ForgetRecovery();
    store.ForgetHeldRecoveryKey();
    return out.diagnose("recovery_over", said + " — the request is over; the local state was removed",
                        "brev recover start --tenant " + state.TenantID + " begins again");
  }

  // The key is stored and checked against the filed public key before the token is saved, so a
  // mismatch stops the run while the new token is still unwritten.
  util::Result<storedModes> storeIdentity(std::string_view token) {
    auto keyMode = store.PromoteHeldRecoveryKey();
    if (!keyMode) return util::Fail(util::Errorf("storing the agent key failed: %w", keyMode.error()));
    if (auto st = verifyStoredKey(store, keys.publicKey); !st) return util::Fail(st.error());
    auto tokenMode = store.Save(token, 0);
    if (!tokenMode) return util::Fail(util::Errorf("storing the agent token failed: %w", tokenMode.error()));
    const tokenstore::RecoveryFiled& f = filed();
    // All five pins are attempted while the array is built, before the first result is looked at,
    // so one failure does not skip the rest; the loop then returns the first error. Agent and
    // owner get the same id because this Agent now owns the Tenant.
    util::Status pins[] = {
        store.PinTenant(state.TenantID),
        store.PinAgent(f.AgentID),
        store.PinServer(origin),
        store.PinSigningKey(tokenstore::SigningPin{state.TenantID, f.TenantKeyVersion, keys.signingPublicKey}),
        store.PinOwner(f.AgentID),
    };
    for (const util::Status& pin : pins) {
      if (!pin) return util::Fail(util::Errorf("writing the pins failed: %w", pin.error()));
    }
    return storedModes{*tokenMode, *keyMode};
  }

  // Called once storeIdentity has succeeded. The copy of the state in memory stays usable, and the
  // result of the cleaning is returned so that adopt can warn instead of failing.
  delivery::Removal forgetOldOwner() {
    store.ForgetClaim();
    store.ForgetRecovery();
    store.ForgetHeldKey();
    registrationState reg{store.ConfigDir};
    reg.forget();
    reg.clearCollecting();
    return delivery::Clean(delivery::Dir(store.ConfigDir), app->now(), app->getenv("PATH"));
  }

  int adopt(client::RecoveryCompleted& answer) {
    const util::SecretString& token = answer.AgentToken;
    // The server has already completed, so both failures in this method end in recoverNotStored.
    // The ids must match what was filed, or another Agent's identity would be written into this
    // config dir.
    if (util::TrimSpace(token).empty() || answer.Agent.Id != filed().AgentID || answer.Tenant.Id != state.TenantID) {
      return recoverNotStored(out, state.TenantID, util::Error("the server's answer named other ids or no Agent Token"));
    }
    auto modes = storeIdentity(token);
    if (!modes) return recoverNotStored(out, state.TenantID, modes.error());
    const std::string kit = filed().RecoveryKit;
    delivery::Removal removed = forgetOldOwner();
    writeStorageNotice(*app->Stderr, store, modes->token, modes->key);
    if (removed.error) {
      (void)app->Stderr->Write(util::Sprintf("warning: removing the old deliveries failed (%s); brev clean retries\n",
                                             removed.error->Message()));
    }
    return render(answer, *modes, removed.removed.size(), kit);
  }

  int render(const client::RecoveryCompleted& a, const storedModes& modes, std::size_t removed, const std::string& kit);
};

int completeRun::render(const client::RecoveryCompleted& a, const storedModes& modes, std::size_t removed,
                        const std::string& kit) {
  // The takeover stands by now, so a fingerprint that cannot be computed is left empty instead of
  // failing the command.
  const std::string fingerprint = e2ee::Fingerprint(keys.publicKey).value_or("");
  if (out.json) {
    auto served = util::EncodeJSON(a.Agent);
    // Exceptions are turned off for the parse and a failed encoding gives null, so neither can end
    // the command after the Tenant has changed hands.
    nlohmann::json agent = served ? nlohmann::json::parse(*served, nullptr, false) : nlohmann::json();
    return out.emitJSON(nlohmann::json{{"status", "recovered"},
                                       {"agent", agent},
                                       {"tenant", {{"id", a.Tenant.Id}, {"display_name", a.Tenant.DisplayName}}},
                                       {"key_mode", a.KeyMode},
                                       {"tenant_key_version", a.TenantKeyVersion},
                                       {"restored_from_deletion", a.RestoredFromDeletion},
                                       {"storage", modes.token},
                                       {"key_storage", modes.key},
                                       {"deliveries_removed", removed},
                                       {"recovery_kit", kit},
                                       {"fingerprint", fingerprint}});
  }
  std::string text = util::Sprintf("recovered: %q (%s) owns tenant %q (%s) now; the previous owner was revoked.\n",
                                   a.Agent.DisplayName, listText(a.Agent.Id), a.Tenant.DisplayName,
                                   listText(a.Tenant.Id));
  if (a.RestoredFromDeletion) text += "the Tenant's deletion (after its owner was revoked or deleted it) is undone\n";
  text += util::Sprintf("key fingerprint: %s; tenant key version %d (%s)\n", fingerprint, a.TenantKeyVersion, a.KeyMode);
  if (a.KeyMode == "fresh_key") {
    text += "no Backup Code was used: the existing Secrets are locked to a lost key until the old Backup Code turns "
            "up. recovery kit: " +
            kit + "\n";
  }
  text += util::Sprintf("removed %d old delivery file(s) from this config directory; copies made elsewhere cannot be "
                        "wiped\n",
                        removed);
  return out.emit(text);
}

}  // namespace

// With 150 s to go and a wait of 200 s it sleeps 60, 60 and 30 s and returns 0. The loop condition
// is tested before the deadline, so a request that has become due returns 0 even if the wait is
// over as well.
int waitUntilCompletable(App& app, const output& out, const util::Time& completableAt, util::Duration wait) {
  if (wait <= util::Duration::zero()) return 0;
  const util::Time deadline = app.now().Add(wait);
  while (app.now().Before(completableAt)) {
    if (!app.now().Before(deadline)) {
      return out.diagnose("recovery_not_due",
                          util::Sprintf("the request can be completed from %s (the server accepts it 24 hours after it "
                                        "was filed); the live owner can still cancel it until then",
                                        util::LocalRFC3339(completableAt)),
                          "brev recover complete --wait <seconds> sleeps until then");
    }
    app.Sleep(std::min<util::Duration>(completableAt.Sub(app.now()), kMaxDueSleep));
  }
  return 0;
}

int recoverComplete(App& app, const output& out, util::Duration wait, std::int64_t timeoutSeconds) {
  step<recoveryConn> opened = recoveryClient(app, out, timeoutSeconds);
  if (!opened) return opened.error();
  recoveryConn& conn = *opened;
  auto first = filedRecovery(out, conn.store, conn.origin);
  if (!first) return first.error();
  // The new Agent Token is saved under the token lock: a lock file brev must refuse ends the command
  // before the recovery completes, not with a token that cannot be stored.
  if (auto st = conn.store.CheckTokenLock(); !st) return out.fail(st.error());
  if (int code = waitUntilCompletable(app, out, first->Filed->CompletableAt, wait)) return code;
  // Of the early read without the lock, just the RecoveryID is carried over, for relock to compare
  // with. Expiry is judged after the wait, not before it, because the sleep can outlast the
  // request.
  completeRun run{&app, out, conn.client.get(), conn.store, conn.origin, first->Filed->RecoveryID};
  if (int code = run.relock()) return code;
  if (int code = run.liveWithKey()) return code;
  return run.send(wait);
}

}  // namespace brev::cli
