// The code step of `register`: spend the mailed code, make every key on this machine, write the Recovery
// Kit and read it back, stage the key and write the pins, and only then ask the service to create the
// Tenant, its owner Agent and its first Agent Token in one call. An answer that may have been lost is
// reported, never replayed.
#include <nlohmann/json.hpp>

#include "api/accountrecords.h"
#include "api/agentrecords.h"
#include "api/sharedrecords.h"
#include "cli/core/reasons.h"
#include "cli/enroll/enroll.h"
#include "cli/enroll/register.h"
#include "client/errors.h"
#include "client/records.h"
#include "client/tokenprefix.h"
#include "e2ee/backupcode.h"
#include "e2ee/encoding.h"
#include "e2ee/wrap.h"
#include "platform/platform.h"
#include "util/canonicalid.h"
#include "util/encoding.h"
#include "util/format.h"
#include "util/json.h"
#include "util/jsonrecord.h"
#include "util/strings.h"

namespace brev::cli {


namespace {

// Size of one read from stdin, not a limit on a line: line() keeps appending chunks until it finds
// a newline.
constexpr std::size_t kPromptBuffer = 4096;

// Reads lines from stdin through one buffer that lives as long as the prompt.
struct lineReader {
  // Borrowed. A null reader is treated as input that has already ended.
  util::Reader* in;
  // Holds what was read beyond the last line returned. The reader must therefore outlive a single
  // question, or lines already taken from stdin would be lost.
  util::SecretString buf;
  bool ended = false;
  bool failed = false;

  // One line up to and including LF, or what was left at the end of input.
  util::SecretString line() {
    for (;;) {
      // Buffered text is served before any new read. If one read brings "123456\nr\n", the first
      // call returns "123456\n" and the second "r\n" without touching stdin.
      if (std::size_t nl = buf.find('\n'); nl != std::string::npos) {
        util::SecretString out(buf.substr(0, nl + 1));
        buf.erase(0, nl + 1);
        return out;
      }
      // The rest without a newline still counts as a line: "123456" followed by end of input is
      // returned whole with ended set, and the next call returns an empty string. That pair, empty
      // and ended, is how prompt() knows to stop.
      if (ended || failed || in == nullptr) {
        ended = true;
        util::SecretString out = std::move(buf);
        // A moved-from string has an unspecified value, so it is cleared to make the next call
        // return nothing.
        buf.clear();
        return out;
      }
      util::SecretArray<char, kPromptBuffer> chunk;
      auto n = in->Read(chunk);
      if (!n) {
        failed = true;
      } else if (*n == 0) {
        // A read of zero bytes is the end of input. The loop goes round once more so that the
        // branch above hands out what is left.
        ended = true;
      } else {
        buf.append(chunk.data(), *n);
      }
    }
  }
};

// Tells whether asking again at the prompt makes sense, given the server's error code. An error
// that is not an APIError, such as an unreachable server, gives false and ends the step.
bool retryableVerifyRefusal(const util::Error& err) {
  const auto* api = err.As<client::APIError>();
  if (api == nullptr) return false;
  const std::string& code = api->Code();
  return code == "not_authenticated" || code == "verification_code_expired" || code == "validation";
}

// Checks the shape of the verify answer before anything is built on it: the proof must start with
// the service prefix plus "regproof_", and both ids must be canonical with their own kind, "tnt"
// and "agt". The ids go into the sealed keys, the Kit and the pins.
bool verifyAnswerHolds(const verifiedRegistration& v) {
  const std::string proofPrefix = std::string(client::kServiceTokenPrefix) + "regproof_";
  return std::string_view(v.proof).starts_with(proofPrefix) && util::CanonicalID(v.tenantID, "tnt") &&
         util::CanonicalID(v.principalID, "agt");
}

}  // namespace

nlohmann::ordered_json registeredAgentJSON(const api::Agent& agent) {
  auto text = util::EncodeJSON(agent);
  if (!text) return nlohmann::ordered_json::object();
  // The false turns exceptions off: text that does not parse gives a discarded value instead of a
  // throw after the Tenant is already registered.
  return nlohmann::ordered_json::parse(*text, nullptr, false);
}

// Fills in the rest of a birthKeys whose ids and agent key pair are already set. The order is
// fixed: the entropy comes with the Backup Code, sealing needs the entropy, and the signing
// fingerprint needs the sealed set. A failure leaves the struct half filled, and newBirthKeys then
// drops it.
util::Status birthKeys::seal() {
  auto code = e2ee::NewBackupCode();
  if (!code) return util::Fail(code.error());
  backupCode = std::move(code->Text);
  entropy = std::move(code->Entropy);
  auto sealed = e2ee::SealFirstKeySet(agentPrivate, tenantID, agentID, entropy);
  if (!sealed) return util::Fail(sealed.error());
  set = std::move(*sealed);
  auto kf = e2ee::Fingerprint(agentPublic);
  if (!kf) return util::Fail(kf.error());
  keyFingerprint = std::move(*kf);
  auto sf = e2ee::Fingerprint(set.SigningPublicKey);
  if (!sf) return util::Fail(sf.error());
  signingFingerprint = std::move(*sf);
  return {};
}

util::Result<birthKeys> newBirthKeys(std::string_view tenantID, std::string_view agentID) {
  auto pair = e2ee::GenerateKeyPair();
  if (!pair) return util::Fail(pair.error());
  // Sets the first four fields by position; seal() fills the others.
  birthKeys keys{std::string(tenantID), std::string(agentID), std::move(pair->privateKey), std::move(pair->publicKey)};
  if (auto st = keys.seal(); !st) return util::Fail(st.error());
  return keys;
}

// The initializers are positional and most are base64 strings, so two swapped lines would still
// compile and send a key under the wrong name. Keep them in the field order of
// api::TenantKeyBirthSet. Format and version pass through unencoded.
api::TenantKeyBirthSet birthSet(const e2ee::FirstKeySet& set) {
  return api::TenantKeyBirthSet{set.BackupCodeFormat,
                                util::Base64Encode(set.BackupHkdfSalt),
                                util::Base64Encode(set.BackupWrap),
                                util::Base64Encode(set.BirthRecord),
                                set.KeyVersion,
                                util::Base64Encode(set.OwnerAttestation),
                                util::Base64Encode(set.OwnerWrap),
                                util::Base64Encode(set.PublicKey),
                                util::Base64Encode(set.SigningPublicKey)};
}

// Decides whether a failed call certainly created nothing, which is what permits deleting the keys
// and the Kit. A refusal from the API and a final status of 429 qualify. Other failures, such as a
// dropped connection or a last status of 503, give false because the Tenant may exist.
bool refusedBeforeBirth(const util::Error& err) {
  if (err.As<client::APIError>() != nullptr) return true;
  const auto* down = err.As<client::UnreachableError>();
  return down != nullptr && down->LastStatus == 429;
}

int birthRefused(const output& out, const util::Error& err) {
  const auto* api = err.As<client::APIError>();
  // After refusedBeforeBirth has said yes, an error that is not an APIError can only be the 429
  // case, hence the fixed rate_limited code.
  if (api == nullptr) {
    return out.end({.reason = "busy",
                    .code = "rate_limited",
                    .message = err.Message(),
                    .hint = "nothing was registered; wait, then brev register --resend and --code again"});
  }
  // Adds advice for the codes with a known next step. Other codes leave the sentence empty, and
  // the hint is then just the note about the Kit.
  const std::string& code = api->Code();
  std::string sentence;
  if (code == "conflict") {
    sentence = "nothing was registered; the server says why above";
  } else if (code == "validation") {
    sentence = "nothing was registered — this is a bug in brev; report it with the request id";
  } else if (code == "invite_invalid") {
    sentence =
        "the proof is dead (past its 15 minutes, replaced by a resend, or the invite was revoked): brev register "
        "--resend, then --code again; if the resend is refused too, ask your human for a new invite";
  }
  std::string hint = sentence.empty() ? "" : sentence + " ";
  // Holds only if the caller has already removed the Kit, as birthUnaccompanied does by calling
  // undo first.
  hint += "(the Recovery Kit was removed: its code opens nothing)";
  Fields fields;
  if (api->Problem.RequestId) fields["request_id"] = *api->Problem.RequestId;
  return out.end({.reason = reasonOf(code),
                  .code = code,
                  .message = "the server refused the registration: " + api->Error(),
                  .hint = hint,
                  .fields = fields});
}

// Asks until a code leads to a final result. Each return that does not go through verifyAndBirth
// releases the Kit first, so an abandoned prompt leaves no reserved file behind.
int registrationBirth::prompt() {
  lineReader reader{app->Stdin.get(), {}};
  for (;;) {
    (void)app->Stderr->Write(util::Sprintf("code mailed to %s (r: send a new one): ", reg.mailbox));
    util::SecretString line = reader.line();
    std::string_view code = util::TrimSpace(line);
    // Both conditions are needed. A blank line while input goes on does not end the prompt, and a
    // last code typed without a newline is still tried although the input has ended.
    if (code.empty() && (reader.ended || reader.failed)) {
      kit.release();
      return out.usageError("register: no code entered");
    }
    if (code == "r" || code == "R") {
      // Zero means the prompt goes on, now waiting for the new code; anything else is the exit
      // code of the whole run.
      if (int rc = resendCode(out, *c, state, reg, true); rc != 0) {
        kit.release();
        return rc;
      }
      continue;
    }
    // A value asks again. An error holds the final exit code, which is 0 after a successful birth.
    if (auto again = verifyAndBirth(code, true); !again) return again.error();
  }
}

step<> registrationBirth::verifyAndBirth(std::string_view code, bool fromPrompt) {
  auto answer = c->VerifyRegistration(api::Context{}, reg.pendingID, code);
  if (!answer) {
    // The Kit stays reserved here, since the next code typed will use the same file.
    if (fromPrompt && retryableVerifyRefusal(answer.error())) {
      (void)registrationFailure(out, state.dir, "verify", answer.error());
      return {};
    }
    kit.release();
    return ended(registrationFailure(out, state.dir, "verify", answer.error()));
  }
  verifiedRegistration v{std::move(answer->Proof), answer->TenantId, answer->PrincipalId};
  // The birth's exit code is wrapped with ended() even on success, so that the prompt does not ask
  // for another code once the proof has been used.
  return ended(birth(v));
}

// From a verified code to keys and a written Kit, then on to one of the two births. Up to the
// branch at the end nothing has been asked of the server beyond the verify, so each failure can
// simply remove the Kit.
int registrationBirth::birth(const verifiedRegistration& v) {
  if (!verifyAnswerHolds(v)) {
    kit.release();
    return out.fail(util::Error(
        "the server's verify answer is malformed (proof, tenant_id or principal_id) — nothing was generated; brev "
        "register --resend, then try again, and report this"));
  }
  auto made = newBirthKeys(v.tenantID, v.principalID);
  if (!made) {
    kit.release();
    return out.fail(made.error());
  }
  birthKeys keys = std::move(*made);
  util::SecretString text = recoveryKitText(keys.tenantID, keys.agentID, reg.mailbox, keys.backupCode, app->now());
  // The Kit must be on disk before either branch contacts the server: once a Tenant exists, its
  // Backup Code must not live in memory alone. The mailed code is spent by now, which is why the
  // message sends the user to --resend.
  if (auto st = kit.write(text, keys.entropy); !st) {
    kit.release();
    return out.fail(util::Errorf(
        "writing the Recovery Kit to %s failed: %w — nothing was registered; brev register --resend, then --code "
        "with a new --recovery-kit",
        kit.path, st.error()));
  }
  if (sponsored) return mintSponsored(v, keys);
  return birthUnaccompanied(v, keys);
}

// Call it only when the birth surely did not happen, because it deletes the Kit. Pass null when no
// key was staged. The pending registration is left alone so that --resend still works.
void registrationBirth::undo(const tokenstore::StagedKey* staged) {
  if (staged != nullptr) staged->Discard();
  store.ForgetRegistration();
  kit.release();
}

// Stops at the first pin that fails and leaves the earlier ones in place; the caller clears them
// with undo.
util::Status registrationBirth::pinRegistration(std::string_view tenantID, std::string_view agentID,
                                                std::span<const std::uint8_t> signingPublic) const {
  if (auto st = store.PinTenant(tenantID); !st) return st;
  if (auto st = store.PinAgent(agentID); !st) return st;
  if (auto st = store.PinServer(origin); !st) return st;
  // A Tenant born here starts at key version 1, the same number storeBirth reports as
  // tenant_key_version.
  tokenstore::SigningPin pin{std::string(tenantID), 1, util::Bytes(signingPublic.begin(), signingPublic.end())};
  if (auto st = store.PinSigningKey(pin); !st) return st;
  // The new Agent is itself the owner, so its id is pinned in both roles.
  return store.PinOwner(agentID);
}

api::Fingerprint registrationBirth::fingerprint() const {
  return machineFingerprint(*app);
}

// The body carries the agent's public key and the sealed set. The private key, the entropy and the
// text of the Backup Code are not put into it.
api::PostRegistrationsJSONRequestBody registrationBirth::birthBody(const verifiedRegistration& v,
                                                                   const birthKeys& keys) const {
  api::PostRegistrationsJSONRequestBody body;
  body.CodeCustodyAttestation = true;
  // Left out when empty instead of sent as an empty string, so the default applies; the language
  // below is handled the same way.
  if (!name.empty()) body.DisplayName = name;
  body.Fingerprint = fingerprint();
  if (!reg.language.empty()) body.Language = reg.language;
  body.Proof = v.proof;
  body.PublicKey = util::Base64Encode(keys.agentPublic);
  body.TenantKey = birthSet(keys.set);
  return body;
}

int registrationBirth::birthUnaccompanied(const verifiedRegistration& v, birthKeys& keys) {
  // The Agent Token of the birth is saved under the token lock: a lock file brev must refuse ends the
  // registration before the Tenant is born, not with a token that cannot be stored.
  if (auto st = store.CheckTokenLock(); !st) {
    kit.release();
    return out.fail(st.error());
  }
  // The key is written to a staged file first and promoted only after the birth, so a refusal can
  // discard it without having touched the place of the real key.
  auto staged = store.StageKey(keys.agentPrivate);
  if (!staged) {
    kit.release();
    return out.fail(staged.error());
  }
  // Pins are written before the request, so a disk that refuses them ends the run while nothing is
  // registered and undo can still take everything back.
  if (auto st = pinRegistration(keys.tenantID, keys.agentID, keys.set.SigningPublicKey); !st) {
    undo(&*staged);
    return out.fail(util::Errorf("writing the pins failed: %w — nothing was registered", st.error()));
  }
  api::PostRegistrationsJSONRequestBody body = birthBody(v, keys);
  auto answer = c->Register(api::Context{}, body);
  if (!answer) {
    // Undo only on a certain refusal. Otherwise the staged key, the pins and the Kit all stay,
    // since they may belong to a Tenant that now exists.
    if (refusedBeforeBirth(answer.error())) {
      undo(&*staged);
      return birthRefused(out, answer.error());
    }
    return outcomeUnknown(answer.error(), keys.tenantID);
  }
  // A success naming other ids, or with a blank token, is treated like a lost answer: something
  // may have been born, but the keys here were sealed for the ids of the verify answer.
  if (util::TrimSpace(answer->AgentToken).empty() || answer->Agent.Id != keys.agentID ||
      answer->Tenant.Id != keys.tenantID) {
    return outcomeUnknown(util::Error("the server's answer named other ids or no Agent Token"), keys.tenantID);
  }
  return storeBirth(*staged, keys, *answer);
}

// Runs once the Tenant exists, so no failure here undoes anything or removes the Kit. The key is
// promoted and checked against its public half before the token is saved, so a token is never
// stored beside a key that failed the check.
int registrationBirth::storeBirth(const tokenstore::StagedKey& staged, const birthKeys& keys,
                                  client::RegistrationSuccess& answer) {
  auto keyMode = staged.Promote();
  if (!keyMode) return tokenNotStored(util::Errorf("storing the agent key failed: %w", keyMode.error()), keys.tenantID);
  if (auto st = verifyStoredKey(store, keys.agentPublic); !st) return tokenNotStored(st.error(), keys.tenantID);
  auto tokenMode = store.Save(util::TrimSpace(answer.AgentToken), 0);
  if (!tokenMode) {
    return tokenNotStored(util::Errorf("storing the agent token failed: %w", tokenMode.error()), keys.tenantID);
  }
  // Forgotten only after key and token are both stored; the failures above leave the pending
  // registration in place.
  state.forget();
  // Goes to stderr so that stdout holds just the JSON object or the sentence below.
  writeStorageNotice(*app->Stderr, store, *tokenMode, *keyMode);
  if (out.json) {
    nlohmann::ordered_json obj;
    obj["agent"] = registeredAgentJSON(answer.Agent);
    obj["tenant"] = {{"id", answer.Tenant.Id}, {"display_name", answer.Tenant.DisplayName}};
    obj["storage"] = std::string(*tokenMode);
    obj["key_storage"] = std::string(*keyMode);
    obj["fingerprint"] = keys.keyFingerprint;
    obj["signing_key_fingerprint"] = keys.signingFingerprint;
    obj["tenant_key_version"] = 1;
    obj["recovery_kit"] = kit.path;
    return out.emitJSON(obj);
  }
  return out.emit(util::Sprintf(
      "registered: %q (%s) owns tenant %q (%s)\nkey fingerprint: %s\ntenant signing key pinned: %s (made on this "
      "machine)\nrecovery kit: %s — it holds the Backup Code; move it into durable storage you control\n",
      answer.Agent.DisplayName, answer.Agent.Id, answer.Tenant.DisplayName, answer.Tenant.Id, keys.keyFingerprint,
      keys.signingFingerprint, kit.path));
}

// Reports and cleans up nothing. The Tenant id is known despite the lost answer because it came
// with the verify step, so the hint can name the exact recover command. Both id and Kit path are
// repeated as fields for callers that read JSON.
int registrationBirth::outcomeUnknown(const util::Error& err, std::string_view tenantID) const {
  return out.end(
      {.reason = "outcome_unknown",
       .code = "registration_outcome_unknown",
       .message =
           util::Sprintf("the registration's answer was lost (%v) — Tenant %s may now exist, and this machine holds no "
                         "token for it",
                         err, tenantID),
       .hint =
           "do not run brev register again for this mailbox: a retry is refused and cannot recover the token. Keep the "
           "Recovery Kit at " +
           kit.path +
           " — if the Tenant exists, its Backup Code is the only way to its data. The way back is the mailbox "
           "recovery loop, which takes 24 hours and has no shortcut (there is no copy of the token to re-collect): "
           "brev recover start --tenant " +
           std::string(tenantID) + ", with the Recovery Kit.",
       .fields = {{"tenant_id", std::string(tenantID)}, {"recovery_kit", kit.path}}});
}

// Unlike outcomeUnknown, the birth is certain here and only local storage failed. The Kit is kept
// for the same reason: recovery needs it.
int registrationBirth::tokenNotStored(const util::Error& err, std::string_view tenantID) const {
  return out.end({.reason = "unexpected",
                  .code = "registration_not_stored",
                  .message = util::Sprintf(
                      "Tenant %s was registered, but %v — this machine holds no usable token for it", tenantID, err),
                  .hint = "keep the Recovery Kit at " + kit.path +
                          "; the way back is the mailbox recovery loop: brev recover start --tenant " +
                          std::string(tenantID) + ", with the Recovery Kit.",
                  .fields = {{"tenant_id", std::string(tenantID)}, {"recovery_kit", kit.path}}});
}

}  // namespace brev::cli
