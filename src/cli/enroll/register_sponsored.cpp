// Sponsored registration: the code step asks for a sponsor link instead of a birth, the Agent hands the link
// to its human, and the wait collects the Tenant once the human has confirmed. What a lost answer could
// strand is on disk before the service is asked: the Kit, the held key and the pins before the mint, the
// pickup token before the link is shown, the collect mark before each collect.
#include <nlohmann/json.hpp>

#include "api/accountrecords.h"
#include "api/agentrecords.h"
#include "cli/core/reasons.h"
#include "cli/enroll/enroll.h"
#include "cli/enroll/register.h"
#include "client/errors.h"
#include "client/records.h"
#include "client/tokenprefix.h"
#include "e2ee/encoding.h"
#include "e2ee/wrap.h"
#include "util/encoding.h"
#include "util/format.h"
#include "util/json.h"
#include "util/jsonrecord.h"
#include "util/strings.h"

namespace brev::cli {


namespace {

// The normal gap between two collects, and also the floor under a server's RetryAfter in failed().
constexpr auto kCollectPause = std::chrono::seconds(15);
// Limit for each of the two counters in waitRun. Eight unanswered collects have seven pauses
// between them, so at 15 seconds each the wait sleeps at least 105 seconds before it gives up.
constexpr int kCollectTries = 8;


// Checks the answer before any of it is saved or shown. The two prefixes tell the tokens apart, so
// a swapped pair fails. The ids must equal those of the verified registration, because the
// collected answer is later compared with the same ids.
bool mintHolds(const client::SponsoredMint& m, const verifiedRegistration& v) {
  const std::string prefix(client::kServiceTokenPrefix);
  return m.SponsorToken.starts_with(prefix + "sponsor_") && m.PickupToken.starts_with(prefix + "regpickup_") &&
         m.TenantId == v.tenantID && m.PrincipalId == v.principalID;
}

// Strips every trailing slash first, so an origin ending in two slashes still gives exactly one
// before "sponsor".
std::string sponsorLink(std::string_view origin, std::string_view sponsorToken) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return std::string(origin) + "/sponsor/" + std::string(sponsorToken);
}

// Stays empty when the server sent no request id, so the output carries no blank field.
Fields requestID(const client::APIError& api) {
  Fields f;
  if (api.Problem.RequestId) f["request_id"] = *api.Problem.RequestId;
  return f;
}

// The pause before the next collect, rounded to whole seconds for the notice.
std::string seconds(util::Duration d) {
  // duration_cast truncates, so half a second is added first: 15.4 s becomes 15.9 and prints as 15
  // s, while 15.5 s becomes 16.0 and prints as 16 s.
  return util::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500)));
}

}  // namespace

// Holds the key, writes the pins, mints, checks the answer and saves the wait, in that order. Each
// failure exit removes what was put on disk so far. Once state.save has succeeded nothing here
// undoes anything, because handOver() and any later --wait run depend on the held key, the pins
// and the Kit.
int registrationBirth::mintSponsored(const verifiedRegistration& v, birthKeys& keys) {
  // At this point only the Kit has to go: no pins exist yet, so the failure path does not need
  // undoAll.
  if (auto st = store.HoldKeyForSponsor(keys.agentPrivate); !st) {
    kit.release();
    return out.fail(
        util::Errorf("holding the agent key for the sponsor's wait failed: %w — nothing was registered", st.error()));
  }
  // The undo for each failure after the key is held. It leaves the registration file alone, so a
  // pending registration from the code step is still there for --resend or another --code attempt.
  auto undoAll = [&] {
    store.ForgetHeldKey();
    store.ForgetRegistration();
    kit.release();
  };
  if (auto st = pinRegistration(keys.tenantID, keys.agentID, keys.set.SigningPublicKey); !st) {
    undoAll();
    return out.fail(util::Errorf("writing the pins failed: %w — nothing was registered", st.error()));
  }
  api::PostRegistrationsSponsoredJSONRequestBody body;
  body.CodeCustodyAttestation = true;
  // An empty name leaves the optional field unset instead of sending an empty display name.
  if (!name.empty()) body.DisplayName = name;
  body.Fingerprint = fingerprint();
  body.Proof = v.proof;
  body.PublicKey = util::Base64Encode(keys.agentPublic);
  body.TenantKey = birthSet(keys.set);
  auto minted = c->MintSponsoredRegistration(api::Context{}, body);
  // Whatever the error, the local key, pins and Kit can go: no pickup token arrived, so this
  // machine could never collect with them. The error kind only decides what the user is told.
  if (!minted) {
    undoAll();
    if (refusedBeforeBirth(minted.error())) return birthRefused(out, minted.error());
    // Not a clear refusal, so the request may or may not have reached the server. The outcome is
    // reported as unknown and the hint covers both cases.
    return out.end(
        {.reason = "outcome_unknown",
         .code = "sponsor_link_lost",
         .message =
             util::Sprintf("the sponsor link's answer was lost (%v) — nothing was registered, and nothing can be from "
                           "that attempt",
                           minted.error()),
         .hint =
             "if the request reached the server, its proof is spent and the mailbox is held for 7 days by a record "
             "nothing can complete: ask the Owner who invited you to revoke that invite (which stops the record and "
             "frees the mailbox) and mint a new one, or register another mailbox, or wait 7 days. If it never arrived, "
             "brev register --resend, then --code … --sponsored again, still works (a refused resend means the first "
             "case)"});
  }
  if (!mintHolds(*minted, v)) {
    undoAll();
    return out.fail(util::Error(
        "the server's sponsor-link answer is malformed or names other ids — nothing was registered; ask your human "
        "for a new invite, and report this"));
  }
  // The fields are filled by position: pickup token, link, expiry, Tenant id, Agent id, Kit path.
  // Several neighbours are plain strings, so a swapped pair could still compile. The principal id
  // takes the Agent id's place, and collected() compares it with Agent.Id.
  reg.sponsored = sponsoredWait{minted->PickupToken, sponsorLink(origin, minted->SponsorToken),
                                minted->ExpiresAt, v.tenantID, v.principalID, kit.path};
  // Until this save succeeds the pickup token exists only in memory. It has to come before
  // handOver(), since a link passed on without a saved token would leave a later run nothing to
  // collect with.
  if (auto st = state.save(reg); !st) {
    undoAll();
    return out.fail(util::Errorf(
        "the sponsor link was made, but saving its pickup token failed (%w) — do not hand the link on: nothing can "
        "be born from it, and it lapses in 7 days. Fix the config dir and start again with a new invite",
        st.error()));
  }
  return handOver(*minted, v.tenantID);
}

int registrationBirth::handOver(const client::SponsoredMint& mint, std::string_view tenantID) {
  const sponsoredWait& s = *reg.sponsored;
  const std::string announcement = util::Sprintf(
      "sponsor link (hand it to your human by your own channel; brevane mails it nowhere):\n  %s\nit lapses %s if "
      "not confirmed. Your human enters and confirms their own address there; you will not learn it.\n",
      s.link, util::LocalRFC3339(s.expiresAt));
  // Ending here loses nothing: the registration file already holds the pickup token, ids and Kit
  // path that brev register --wait resumes with.
  if (noWait) {
    if (out.json) {
      nlohmann::ordered_json obj;
      obj["status"] = "awaiting_sponsor";
      obj["sponsor_link"] = s.link;
      // A time that cannot be formatted becomes an empty string rather than failing the command,
      // because the link still has to reach the user.
      obj["expires_at"] = util::FormatRFC3339Nano(mint.ExpiresAt).value_or("");
      obj["tenant_id"] = std::string(tenantID);
      obj["recovery_kit"] = kit.path;
      return out.emitJSON(obj);
    }
    return out.emit(announcement + "next: brev register --wait\n");
  }
  // In JSON mode the announcement goes to stderr, which keeps it apart from the JSON object the
  // end of the wait emits.
  if (out.json) {
    (void)app->Stderr->Write(announcement);
  } else if (int rc = out.emit(announcement); rc != 0) {
    // If the link could not be printed there is no point in waiting for its confirmation. The
    // saved registration stays in place.
    return rc;
  }
  sponsorWaiter w{app, out, c, store, state, reg};
  return w.wait();
}

namespace {

// One wait for a sponsor: the counts, and the endings of a collect.
struct waitRun {
  // Both references are borrowed. s points into the waiter's reg.sponsored, so that optional must
  // not be reset or replaced while a run is going.
  sponsorWaiter& w;
  const sponsoredWait& s;
  bool announced = false;
  // Unanswered and throttled collects are counted apart, and a still-waiting answer sets both back
  // to zero. Seven of one kind and seven of the other therefore do not end the wait; the eighth of
  // either kind does.
  int failures = 0;
  int throttles = 0;

  // The ending for a Tenant that may or may not exist. It removes nothing: the held key, the Kit,
  // the mark and the registration file all stay, because the Kit could be the only way to the
  // Tenant's data.
  int outcomeUnknown(std::string_view reason) const {
    return w.out.end(
        {.reason = "outcome_unknown",
         .code = "registration_outcome_unknown",
         .message = util::Sprintf(
             "the collect's answer was lost (%s) — Tenant %s may now exist, and this machine holds no token "
             "for it",
             reason, s.tenantID),
         .hint =
             "do not start over for this mailbox. Keep the Recovery Kit at " + s.recoveryKit +
             " — if the Tenant exists, its Backup Code is the only way to its data. The way back is the mailbox "
             "recovery loop, which only your sponsor's address can start and which has no shortcut (there is no copy "
             "of the token to re-collect): brev recover start --tenant " +
             s.tenantID + ", and ask your human for the code mailed to them.",
         .fields = {{"tenant_id", s.tenantID}, {"recovery_kit", s.recoveryKit}}});
  }

  // The ending for a Tenant that surely exists, used once the answer's ids have matched but local
  // storage failed. The collect mark is left standing, so a later "invite_invalid" is still read
  // as an unknown outcome and does not delete the Kit.
  int tokenNotStored(const util::Error& err) const {
    return w.out.end(
        {.reason = "unexpected",
         .code = "registration_not_stored",
         .message = util::Sprintf("Tenant %s was registered, but %v — this machine holds no usable token for it",
                                  s.tenantID, err),
         .hint = "keep the Recovery Kit at " + s.recoveryKit +
                 "; the way back is the mailbox recovery loop, which only your sponsor's address can start: "
                 "brev recover start --tenant " +
                 s.tenantID + ", and ask your human for the code mailed to them.",
         .fields = {{"tenant_id", s.tenantID}, {"recovery_kit", s.recoveryKit}}});
  }

  util::Result<util::Bytes> heldPublicKey() const {
    auto held = w.store.HeldKey();
    if (!held) return util::Fail(util::Errorf("reading the held agent key failed: %w", held.error()));
    return e2ee::PublicKeyFor(*held);
  }

  // Stores the key, verifies it, and saves the token last. The order matters because wait() takes
  // a stored token of this Agent as proof that an earlier run finished, and then deletes the held
  // key. Saving the token first would let a crash in between lose the key.
  int collected(client::RegistrationSuccess& answer) {
    if (util::TrimSpace(answer.AgentToken).empty() || answer.Agent.Id != s.agentID || answer.Tenant.Id != s.tenantID) {
      return outcomeUnknown("the server's answer named other ids or no Agent Token");
    }
    // Derived from the held key before promotion, so verifyStoredKey() has a value to compare with
    // that does not come from the stored copy.
    auto pub = heldPublicKey();
    if (!pub) return tokenNotStored(pub.error());
    auto keyMode = w.store.PromoteHeldKey();
    if (!keyMode) return tokenNotStored(util::Errorf("storing the agent key failed: %w", keyMode.error()));
    if (auto st = verifyStoredKey(w.store, *pub); !st) return tokenNotStored(st.error());
    auto tokenMode = w.store.Save(util::TrimSpace(answer.AgentToken), 0);
    if (!tokenMode) return tokenNotStored(util::Errorf("storing the agent token failed: %w", tokenMode.error()));
    // A crash before this cleanup leaves a token plus leftovers, which the next wait() clears. The
    // mark goes before the registration file because it names no registration: left behind alone,
    // it would be taken for a mark of the next one.
    w.state.clearCollecting();
    w.state.forget();
    writeStorageNotice(*w.app->Stderr, w.store, *tokenMode, *keyMode);
    std::string signing;
    // The token is stored by now, so a missing pin or failed fingerprint just leaves the text
    // empty and does not turn a finished registration into an error.
    if (auto pin = w.store.PinnedSigningKey()) signing = e2ee::Fingerprint(pin->PublicKey).value_or("");
    std::string fingerprint = e2ee::Fingerprint(*pub).value_or("");
    if (w.out.json) {
      nlohmann::ordered_json obj;
      obj["agent"] = registeredAgentJSON(answer.Agent);
      obj["tenant"] = {{"id", answer.Tenant.Id}, {"display_name", answer.Tenant.DisplayName}};
      obj["sponsored"] = true;
      obj["storage"] = std::string(*tokenMode);
      obj["key_storage"] = std::string(*keyMode);
      obj["fingerprint"] = fingerprint;
      obj["signing_key_fingerprint"] = signing;
      obj["tenant_key_version"] = 1;
      obj["recovery_kit"] = s.recoveryKit;
      return w.out.emitJSON(obj);
    }
    return w.out.emit(util::Sprintf(
        "registered: %q (%s) owns tenant %q (%s); your sponsor is its Claimant\nkey fingerprint: %s\ntenant signing "
        "key pinned: %s (made on this machine)\nrecovery kit: %s — it holds the Backup Code; move it into durable "
        "storage you control\n",
        answer.Agent.DisplayName, answer.Agent.Id, answer.Tenant.DisplayName, answer.Tenant.Id, fingerprint, signing,
        s.recoveryKit));
  }

  // Whether another run took the registration over: anything but "no token here, and the file still waits
  // with this run's pickup token".
  bool anotherRunHolds() const {
    auto token = w.store.Load();
    // Only ErrNoToken proves that no token is stored. Any other load error counts as "held", which
    // keeps collectGone() from deleting files.
    if (token || !token.error().Is(tokenstore::ErrNoToken)) return true;
    auto now = w.state.peek();
    // A missing or unreadable file counts as taken over too. So does one with another pickup
    // token, as when a second run has since started its own sponsored registration in this config
    // dir.
    return !now || !now->sponsored || now->sponsored->pickupToken != s.pickupToken;
  }

  // Deletes local state only after two checks. A mark from before this collect means an earlier
  // one may have created the Tenant, so everything is kept. A sign of another run means the files
  // may be that run's. Only when neither holds is the registration treated as lapsed.
  int collectGone(bool markedBefore) {
    if (markedBefore) return outcomeUnknown("an earlier collect's answer never arrived, and the registration is now over");
    if (anotherRunHolds()) {
      return w.out.end({.reason = "conflict",
                        .code = "registration_elsewhere",
                        .message =
                            "the sponsored registration is no longer this run's: another brev run on this config dir "
                            "collected it or holds it",
                        .hint = "nothing was removed; brev status shows whether this config dir now holds the Agent"});
    }
    // Over: nothing can be collected any more, so nothing of it may stay.
    w.store.ForgetHeldKey();
    w.store.ForgetRegistration();
    // The run that made the Kit may have ended long ago, so a handle is rebuilt from the saved
    // path just to release it. An empty path has nothing to release.
    if (!s.recoveryKit.empty()) recoveryKit{s.recoveryKit, {}}.release();
    w.state.clearCollecting();
    w.state.forget();
    return w.out.end(
        {.reason = "needs_human",
         .code = "sponsored_registration_over",
         .message =
             "The account was not set up: the invitation ran out or was withdrawn before it was confirmed. A new "
             "invitation is needed.",
         .hint = "nothing was registered; the Recovery Kit and the held key were removed. Your agent needs a new "
                 "registration "
                 "invite from whoever invited it",
         .fields = {
             {"detail",
              "lapsed (7 days unconfirmed, or confirmed and not collected in time) or the invite was revoked"}}});
  }

  // One refused or unanswered collect: the exit code when it ends the wait, else the pause before the next.
  std::variant<int, util::Duration> failed(const util::Error& err, bool markedBefore) {
    if (const auto* api = err.As<client::APIError>()) {
      // Checked before the mark is touched, because collectGone() decides by the mark's earlier
      // state whether the key and Kit may go.
      if (api->Code() == "invite_invalid") return collectGone(markedBefore);
      // The server answered with a refusal, so this collect handed nothing out and its own mark
      // can go. A mark that stood before belongs to a collect whose answer was lost; this refusal
      // does not settle that one, so it stays.
      if (!markedBefore) w.state.clearCollecting();
      const std::string message = "the collect was refused: " + api->Error();
      if (api->Code() == "conflict") {
        return w.out.end({.reason = "busy",
                          .code = "conflict",
                          .message = message,
                          .hint = "nothing was spent; brev register --wait tries again",
                          .fields = requestID(*api)});
      }
      return w.out.end({.reason = reasonOf(api->Code()),
                        .code = api->Code(),
                        .message = message,
                        .hint = "brev register --wait tries again",
                        .fields = requestID(*api)});
    }
    const auto* down = err.As<client::UnreachableError>();
    if (down != nullptr && down->LastStatus == 429) {
      // A throttled request is also a definite "not done", so the same rule for the mark applies.
      if (!markedBefore) w.state.clearCollecting();
      ++throttles;
      if (throttles >= kCollectTries) {
        return w.out.end({.reason = "busy",
                          .code = "rate_limited",
                          .message = util::Sprintf("the server throttled %d collects in a row", throttles),
                          .hint = "nothing is lost: wait, then brev register --wait resumes"});
      }
      // Takes the longer of the two: a RetryAfter of 40 s gives 40 s, while 5 s or none gives 15
      // s.
      util::Duration pause = std::max<util::Duration>(down->RetryAfter, kCollectPause);
      (void)w.app->Stderr->Write(util::Sprintf(
          "notice: the server throttled the collect (HTTP 429, %d in a row); retrying in %s\n", throttles, seconds(pause)));
      return pause;
    }
    // No usable answer, so the server may have carried out the collect. The mark stays on purpose:
    // the next collectOnce() then sees markedBefore as true, and an "invite_invalid" after it ends
    // as outcome unknown instead of as a lapse.
    ++failures;
    if (failures >= kCollectTries) {
      return w.out.end({.reason = "unreachable",
                        .code = "unreachable",
                        .message = util::Sprintf("the server did not answer %d collects in a row (%v)", failures, err),
                        .hint = "nothing is lost: brev register --wait resumes"});
    }
    return util::Duration(kCollectPause);
  }

  // One collect: the exit code when it ends the wait, else the pause before the next.
  std::variant<int, util::Duration> collectOnce() {
    // Must be read before markCollecting(), or this run's own mark would make it true every time
    // and no lapse would ever be cleaned up.
    const bool markedBefore = w.state.collectingMarked();
    // Without a mark on disk a lost answer could not be recognised later, so nothing is asked when
    // the write fails.
    if (auto st = w.state.markCollecting(); !st) {
      return w.out.fail(util::Errorf("writing the collect mark failed: %w — nothing was asked; brev register --wait retries",
                                     st.error()));
    }
    auto answer = w.c->CollectSponsoredRegistration(api::Context{}, s.pickupToken);
    if (!answer) return failed(answer.error(), markedBefore);
    if (answer->Success) return collected(*answer->Success);
    // A still-waiting answer shows that the Tenant has not been collected, so the mark goes even
    // if an earlier run left it.
    w.state.clearCollecting();
    failures = throttles = 0;
    if (!announced) {
      announced = true;
      // Prefers the expiry the server just gave and falls back to the one saved at the mint.
      util::Time lapses = answer->Waiting ? answer->Waiting->ExpiresAt : s.expiresAt;
      (void)w.app->Stderr->Write(
          util::Sprintf("waiting for your sponsor to confirm (the link lapses %s)…\n", util::LocalRFC3339(lapses)));
    }
    return util::Duration(kCollectPause);
  }
};

}  // namespace

// Collects until collectOnce() yields an exit code instead of a pause. reg.sponsored must be set.
// Each ending is decided in waitRun, so the loop has no limit of its own.
int sponsorWaiter::wait() {
  const sponsoredWait& s = *reg.sponsored;
  // An earlier run collected and stopped before cleaning up.
  if (store.Load() && store.OwnsTenant(s.agentID)) {
    // Both conditions are needed: a token that belongs to another Agent must not count as this
    // registration's result. The cleanup repeats what collected() does after storing the token,
    // and no further collect is sent.
    store.ForgetHeldKey();
    state.clearCollecting();
    state.forget();
    (void)app->Stderr->Write(util::Sprintf(
        "this config dir already holds the Agent Token of Tenant %s: a previous run collected it; its leftovers are "
        "cleaned up\n",
        s.tenantID));
    return 0;
  }
  // The collected Agent Token is saved under the token lock: refuse a lock file brev must refuse before
  // collecting, not with a collected token that cannot be stored.
  if (auto st = store.CheckTokenLock(); !st) return out.fail(st.error());
  waitRun run{*this, s};
  for (;;) {
    auto next = run.collectOnce();
    // The variant's type is the signal: an int ends the command, even when it is 0, and a Duration
    // means sleep and ask again.
    if (const int* code = std::get_if<int>(&next)) return *code;
    app->Sleep(std::get<util::Duration>(next));
  }
}

}  // namespace brev::cli
