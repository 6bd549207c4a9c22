// brev recover request: proves the mailed code, makes the fresh owner Agent's key pair, decides how the
// Tenant's data comes across and files the recovery. With the Backup Code the Tenant key of the active
// version is opened here and wrapped to the fresh Agent; without it a new Tenant key version is made and its
// fresh Backup Code written to a new Recovery Kit, read back, before anything is filed. The fresh private
// key waits in the config dir before the request is filed, so a crash never loses what the service holds.
#include <nlohmann/json.hpp>

#include "api/accountrecords.h"
#include "cli/enroll/enroll.h"
#include "cli/enroll/flowlock.h"
#include "cli/enroll/recover.h"
#include "cli/enroll/recoverykit.h"
#include "cli/enroll/register.h"
#include "cli/enroll/registration.h"
#include "client/errors.h"
#include "client/records.h"
#include "client/tokenprefix.h"
#include "e2ee/backupcode.h"
#include "e2ee/encoding.h"
#include "e2ee/errors.h"
#include "e2ee/keyset.h"
#include "e2ee/wrap.h"
#include "platform/files.h"
#include "util/canonicalid.h"
#include "util/encoding.h"
#include "util/format.h"
#include "util/strings.h"

namespace brev::cli {

namespace {

constexpr std::size_t kKitReadLimit = 64 * 1024;
constexpr std::string_view kKitMailboxLine = "the Claimant of this Tenant (recovery goes through it)";

struct flagUsage {
  std::string msg;
  std::string hint;
};

// An empty value counts as not given, which is why --name, where a blank must be refused, has its
// own nameGiven.
bool given(const std::string& s) { return !s.empty(); }

std::optional<flagUsage> firstBroken(const recoverRequestFlags& f) {
  // Exactly one way of bringing the data across must be chosen: --recovery-kit together with
  // --without-backup-code counts 2 and is refused, and so is a count of 0.
  const int carriers = int(given(f.kit)) + int(given(f.backupCode)) + int(f.withoutBackupCode);
  const std::string_view backup = util::TrimSpace(f.backupCode);
  // The order decides which message appears when several rules are broken. The last rule lets "-"
  // and values beginning with "@" through, so a code typed straight into the flag is refused
  // before anything is read or sent.
  const std::pair<bool, flagUsage> rules[] = {
      {!given(f.code), {"recover request: --code is required (the six digits mailed to the Claimant)", ""}},
      {carriers != 1,
       {"recover request: say how the data comes across: --recovery-kit <file>, --backup-code @<file>, or "
        "--without-backup-code",
        "with the Backup Code nothing is lost; without it the old Secrets stay locked to a lost key"}},
      {f.withoutBackupCode && !given(f.newKit),
       {"recover request: --without-backup-code needs --new-recovery-kit <path>: the fresh Backup Code must land in a "
        "file before the new key version exists",
        "name a new file in durable storage you control"}},
      {!f.withoutBackupCode && given(f.newKit), {"recover request: --new-recovery-kit belongs to --without-backup-code", ""}},
      {f.nameGiven && util::TrimSpace(f.name).empty(), {"recover request: --name must not be blank", ""}},
      {given(f.backupCode) && backup != "-" && !backup.starts_with("@"),
       {"recover request: --backup-code takes @<file> or - (one line on stdin), never the code itself: a command line "
        "is a transcript",
        ""}},
  };
  for (const auto& [broken, usage] : rules) {
    if (broken) return usage;
  }
  return std::nullopt;
}

// What is being filed, as far as it is known.
struct filing {
  // Filled in stages: verify sets the proof, the Agent id and the key pair, seal the key mode and
  // Tenant key material, send the recovery id, token and times. The body goes to the server; filed
  // is what the config dir keeps for recover complete.
  api::PostRecoveriesRequestJSONRequestBody body;
  tokenstore::RecoveryFiled filed;
  client::RecoveryTenantKey active;
  util::SecretBytes privateKey;
  util::Bytes publicKey;
};

// The Backup Code in a Kit's text: the first line that begins "Backup Code: ", else the whole text.
util::Result<util::SecretBytes> backupCodeIn(std::string_view text) {
  std::string_view code = util::TrimSpace(text);
  std::size_t at = 0;
  while (at <= text.size()) {
    // A last line without a newline is still tested: end is npos, the rest of the text is taken,
    // and the loop stops after it.
    std::size_t end = text.find('\n', at);
    std::string_view line = util::TrimSpace(text.substr(at, end == std::string_view::npos ? text.npos : end - at));
    if (line.starts_with("Backup Code: ")) {
      // 13 is the length of "Backup Code: " with its final space. A label with nothing after it
      // loses that space in the trimming above, does not match, and the search goes on.
      code = util::TrimSpace(line.substr(13));
      break;
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  auto entropy = e2ee::ParseBackupCode(code);
  if (!entropy) {
    return util::Fail(util::Sprintf("that is not a Backup Code (%s): check it against the Recovery Kit",
                                    entropy.error().Message()));
  }
  return entropy;
}

util::Result<util::SecretBytes> backupCodeFrom(App& app, const std::string& kitPath, std::string_view backupValue) {
  util::SecretString text;
  if (!kitPath.empty()) {
    auto read = platform::ReadRegularFile(kitPath, kKitReadLimit);
    if (!read) return util::Fail(util::Errorf("--recovery-kit: %w", read.error()));
    text = std::move(*read);
  } else {
    auto line = readRegistrationValue(app, "--backup-code", backupValue);
    if (!line) return util::Fail(line.error());
    text = std::move(*line);
  }
  return backupCodeIn(text);
}

// One request run; `done` (the destructor) wipes the secrets and removes a reserved Kit that must not stand.
struct requestRun {
  App* app = nullptr;
  output out;
  client::Client* c = nullptr;
  tokenstore::Store store;
  tokenstore::RecoveryState state;
  util::SecretString code;
  std::string name;
  bool fresh = false;
  util::SecretBytes entropy;  // the Backup Code's (withBackup) or the fresh one's
  std::optional<recoveryKit> kit;
  // Stays false until send can no longer rule out that the request was filed. While it is false,
  // each early return lets the destructor remove the reserved Kit.
  bool kitStands = false;

  ~requestRun() {
    if (kit && !kitStands) kit->release();
  }

  int prepare(const recoverRequestFlags& f);
  step<filing> verify();
  int seal(filing& fl);
  int sealWithBackup(filing& fl);
  int sealFresh(filing& fl);
  int send(filing& fl);
  int render(const filing& fl);
  std::string kitSentence() const;
};

// Must run before verify, which spends the mailed code: an unusable Kit path or a mistyped Backup
// Code is found while that code is still good. In fresh mode the file is just reserved here;
// sealFresh writes its text.
int requestRun::prepare(const recoverRequestFlags& f) {
  if (fresh) {
    auto reserved = reserveRecoveryKit(f.newKit, kitUse::RecoverRequest);
    if (!reserved) return out.usageErrorHint(reserved.error().Message(), kKitReserveHint);
    kit = std::move(*reserved);
    return 0;
  }
  auto got = backupCodeFrom(*app, f.kit, f.backupCode);
  if (!got) return out.usageError("recover request: " + got.error().Message());
  entropy = std::move(*got);
  return 0;
}

// Returns the first key marked active, or null if there is none. The pointer leads into v and must
// not outlive it.
const client::RecoveryTenantKey* activeKey(const client::RecoveryVerified& v) {
  for (const auto& k : v.TenantKeys) {
    if (k.Active) return &k;
  }
  return nullptr;
}

step<filing> requestRun::verify() {
  auto v = c->VerifyRecovery(api::Context{}, state.TenantID, std::string(code));
  if (!v) return std::unexpected(recoverFailure(out, "verify", v.error()));
  const std::string proofPrefix = std::string(client::kServiceTokenPrefix) + "recproof_";
  const client::RecoveryTenantKey* active = activeKey(*v);
  // The whole answer is checked before a key pair is made. The version must be positive because it
  // is filed as it is with a Backup Code, and sealFresh counts up from it without one.
  if (!v->Proof.starts_with(proofPrefix) || v->TenantId != state.TenantID || !util::CanonicalID(v->AgentId, "agt") ||
      active == nullptr || active->KeyVersion <= 0) {
    return std::unexpected(out.fail(util::Error(
        "the server's verify answer is malformed (proof, ids or Tenant keys) — nothing was generated; start again and "
        "report this")));
  }
  auto pair = e2ee::GenerateKeyPair();
  if (!pair) return std::unexpected(out.fail(pair.error()));
  filing fl;
  fl.privateKey = std::move(pair->privateKey);
  fl.publicKey = std::move(pair->publicKey);
  // Copied because active points into v, which ends with this function.
  fl.active = *active;
  fl.body.Proof = v->Proof;
  fl.body.PublicKey = util::Base64Encode(fl.publicKey);
  fl.body.Fingerprint = machineFingerprint(*app);
  if (!name.empty()) fl.body.DisplayName = name;
  fl.filed.AgentID = v->AgentId;
  // The same text goes to the server and into the state, so recover complete can test the held key
  // against exactly what was filed.
  fl.filed.PublicKey = fl.body.PublicKey;
  fl.filed.DisplayName = name;
  return fl;
}

int requestRun::seal(filing& fl) { return fresh ? sealFresh(fl) : sealWithBackup(fl); }

struct servedKey {
  e2ee::ServedTenantKey key;
  util::Bytes wrap, salt;
};

util::Result<servedKey> decodeServedTenantKey(const client::RecoveryTenantKey& k, std::string_view tenantID) {
  auto pub = util::Base64Decode(k.PublicKey);
  auto wrap = util::Base64Decode(k.BackupWrap);
  auto salt = util::Base64Decode(k.BackupHkdfSalt);
  // A wrap in another Backup Code format is refused by its name here; trying to open it would end
  // in the misleading report that the code is wrong.
  if (k.BackupCodeFormat != e2ee::kBackupCodeFormat || !pub || !wrap || !salt) {
    return util::Fail(std::string(
        "the server's Tenant key material is malformed or in a Backup Code format this brev does not know — nothing "
        "was generated"));
  }
  // The two empty members are the signing key and the birth record, which the server may omit.
  // Omitted ones stay empty for OpenTenantKeyWithBackupCode to judge; ones that are present but
  // cannot be decoded stop the request.
  servedKey s{{std::string(tenantID), k.KeyVersion, std::move(*pub), {}, {}}, std::move(*wrap), std::move(*salt)};
  if (k.SigningPublicKey) {
    auto signing = util::Base64Decode(*k.SigningPublicKey);
    if (!signing) return util::Fail(std::string("the server's signing key is malformed — nothing was generated"));
    s.key.SigningPublicKey = std::move(*signing);
  }
  if (k.BirthRecord) {
    auto record = util::Base64Decode(*k.BirthRecord);
    if (!record) return util::Fail(std::string("the server's birth record is malformed — nothing was generated"));
    s.key.BirthRecord = std::move(*record);
  }
  return s;
}

int backupOpenRefusal(const output& out, const util::Error& err) {
  // Kept apart from a wrong code because typing the code again would not cure it. Other errors are
  // reported as backup_code_wrong. In both cases nothing was filed, yet verify has already used up
  // the mailed code.
  if (err.Is(e2ee::ErrKeyPlaneDisagrees)) {
    return out.diagnose("recovery_key_mismatch", err.Message() + "; nothing was sent",
                        "never retry automatically: tell your human — the Tenant's key plane may have been tampered "
                        "with");
  }
  return out.diagnose("backup_code_wrong",
                      err.Message() + "; nothing was sent (the mailed code is spent: brev recover start asks for a new one)",
                      "check the Backup Code against the Recovery Kit of this Tenant");
}

// The Tenant keeps its key version: the Backup Code's entropy opens the Tenant's private key,
// which is then sealed for the fresh Agent, so existing Secrets stay within reach. The body
// carries the wrap and its attestation and leaves TenantKey unset.
int requestRun::sealWithBackup(filing& fl) {
  fl.filed.KeyMode = tokenstore::KeyMode{std::string(tokenstore::KeyModeBackupCode)};
  fl.filed.TenantKeyVersion = fl.active.KeyVersion;
  auto served = decodeServedTenantKey(fl.active, state.TenantID);
  if (!served) return out.fail(served.error());
  auto opened = e2ee::OpenTenantKeyWithBackupCode(entropy, served->salt, served->wrap, served->key);
  if (!opened) return backupOpenRefusal(out, opened.error());
  auto rewrap = e2ee::SealOwnerRewrap(fl.privateKey, opened->PrivateKey, state.TenantID, fl.active.KeyVersion,
                                      fl.filed.AgentID);
  if (!rewrap) return out.fail(rewrap.error());
  // Taken from the opened key and not from the served text, since recover complete later pins this
  // value.
  fl.filed.SigningPublicKey = util::Base64Encode(opened->SigningPublicKey);
  fl.body.TenantKeyVersion = fl.active.KeyVersion;
  fl.body.OwnerWrap = util::Base64Encode(rewrap->OwnerWrap);
  fl.body.OwnerAttestation = util::Base64Encode(rewrap->OwnerAttestation);
  return 0;
}

int requestRun::sealFresh(filing& fl) {
  // The new version follows the active one: active version 3 gives 4. The same number must go into
  // the sealed key set and the filed state, as the signing key is later pinned under it.
  const std::int64_t version = fl.active.KeyVersion + 1;
  fl.filed.KeyMode = tokenstore::KeyMode{std::string(tokenstore::KeyModeFreshKey)};
  fl.filed.TenantKeyVersion = version;
  auto backup = e2ee::NewBackupCode();
  if (!backup) return out.fail(backup.error());
  entropy = std::move(backup->Entropy);
  auto set = e2ee::SealResetKeySet(fl.privateKey, state.TenantID, fl.filed.AgentID, version, entropy);
  if (!set) return out.fail(set.error());
  util::SecretString text =
      recoveryKitText(state.TenantID, fl.filed.AgentID, kKitMailboxLine, backup->Text, app->now());
  // Until this write succeeds the new Backup Code exists in this process alone. A failure must
  // therefore stop the run before send, or a key version could be filed whose code nobody has.
  if (auto written = kit->write(text, entropy); !written) {
    return out.fail(util::Errorf(
        "writing the Recovery Kit to %s failed: %w — nothing was filed; the proof is spent, so start again for a new "
        "code",
        kit->path, written.error()));
  }
  fl.filed.RecoveryKit = kit->path;
  fl.filed.SigningPublicKey = util::Base64Encode(set->SigningPublicKey);
  fl.body.TenantKey = birthSet(*set);
  fl.body.CodeCustodyAttestation = true;
  return 0;
}

std::string requestRun::kitSentence() const {
  if (!fresh || !kit) return "";
  // Begins with a full stop because it is appended to a finished hint. It is empty in Backup Code
  // mode, where no Kit was written.
  return ". Keep the Recovery Kit at " + kit->path + ": it holds the Backup Code of the version a filed request would mint";
}

// True when the failure counts as proof that nothing was filed: an error answer from the service,
// or an UnreachableError with no underlying error whose last status was 429 or 503. After any
// other failure the request may exist, and send must then keep the key and the Kit.
bool refusedFiling(const util::Error& err) {
  if (err.As<client::APIError>() != nullptr) return true;
  const auto* un = err.As<client::UnreachableError>();
  return un != nullptr && !un->Err && (un->LastStatus == 429 || un->LastStatus == 503);
}

int requestRun::send(filing& fl) {
  // Clears a key left by an earlier attempt. This is allowed because unfiledRecovery found no
  // filed request here that could depend on it. The new key is in place before the call goes out.
  store.ForgetHeldRecoveryKey();
  if (auto held = store.HoldKeyForRecovery(fl.privateKey); !held) {
    return out.fail(util::Errorf("holding the fresh Agent key failed: %w — nothing was filed", held.error()));
  }
  auto answer = c->FileRecovery(api::Context{}, fl.body);
  if (!answer && refusedFiling(answer.error())) {
    // A refused request has no use for its key. With kitStands still false, the destructor removes
    // the Kit as well.
    store.ForgetHeldRecoveryKey();
    return recoverFailure(out, "request", answer.error());
  }
  // From here a filed request may exist whose Backup Code is in that Kit alone, so the file must
  // survive the failures below too.
  kitStands = true;
  if (!answer) {
    return out.diagnoseWithFields(
        "recovery_outcome_unknown",
        util::Sprintf("the server did not answer the request (%s): it may have been filed, and its token is lost with "
                      "the answer",
                      answer.error().Message()),
        {{"tenant_id", state.TenantID}},
        "a new request replaces it: brev recover start, then request again with a new code" + kitSentence());
  }
  if (answer->TenantId != state.TenantID || util::TrimSpace(answer->RecoveryToken).empty()) {
    return out.diagnose("recovery_answer_malformed", "the server's answer named another Tenant or no recovery token",
                        "brev recover start, then request again, and report this");
  }
  fl.filed.RecoveryID = answer->RecoveryId;
  fl.filed.Token = answer->RecoveryToken;
  fl.filed.CompletableAt = answer->CompletableAt;
  fl.filed.ExpiresAt = answer->ExpiresAt;
  // Saves the asked part as it was loaded together with the completed filed part, which is what
  // filedRecovery later looks for. The token has no other copy, so after a failed save the way on
  // is a new request that replaces this one.
  if (auto saved = store.SaveRecovery(state.Server, state.TenantID, state.Language, state.AskedAt, fl.filed); !saved) {
    return out.diagnose("recovery_state_not_saved",
                        util::Sprintf("the request was filed but its token could not be stored (%s): it cannot be "
                                      "completed from here",
                                      saved.error().Message()),
                        "brev recover start, then request again with a new code (a new request replaces this one)" +
                            kitSentence());
  }
  return render(fl);
}

int requestRun::render(const filing& fl) {
  const tokenstore::RecoveryFiled& f = fl.filed;
  auto fingerprint = e2ee::Fingerprint(fl.publicKey);
  if (out.json) {
    return out.emitJSON(nlohmann::json{{"status", "filed"},
                                       {"recovery_id", f.RecoveryID},
                                       {"tenant_id", state.TenantID},
                                       {"agent_id", f.AgentID},
                                       {"key_mode", f.KeyMode.text},
                                       {"tenant_key_version", f.TenantKeyVersion},
                                       {"completable_at", util::FormatRFC3339Nano(f.CompletableAt).value_or("")},
                                       {"expires_at", util::FormatRFC3339Nano(f.ExpiresAt).value_or("")},
                                       {"recovery_kit", f.RecoveryKit},
                                       {"key_fingerprint", fingerprint.value_or("")}});
  }
  // 129600 s is 36 hours: the 24-hour delay plus the 12 hours the request lives after it. The wait
  // ends as soon as the request is due, so the large value does not delay the completion.
  std::string text = util::Sprintf(
      "filed: recovery %s for Tenant %s. The Claimant was mailed. The owner Agent, if it lives, can cancel it.\n"
      "it can be completed from %s until %s: brev recover complete --wait %d\nnew owner key fingerprint: %s\n",
      f.RecoveryID, state.TenantID, util::LocalRFC3339(f.CompletableAt), util::LocalRFC3339(f.ExpiresAt), 129600,
      fingerprint.value_or(""));
  if (!f.RecoveryKit.empty()) {
    text += "recovery kit: " + f.RecoveryKit +
            " — it holds the fresh Backup Code; move it into durable storage you control. The old Secrets stay locked "
            "until the OLD Backup Code turns up.\n";
  }
  return out.emit(text);
}

// The asked state of this config dir, which the request files against this origin.
step<tokenstore::RecoveryState> unfiledRecovery(const output& out, const tokenstore::Store& store,
                                                std::string_view origin) {
  auto state = store.LoadRecovery();
  if (!state) {
    if (state.error().Is(tokenstore::ErrNoRecovery)) {
      return std::unexpected(out.diagnose("no_recovery_state", "no recovery was started from this config dir",
                                          "brev recover start --tenant <tenant id>"));
    }
    return std::unexpected(out.fail(state.error()));
  }
  if (state->Server != origin) {
    return std::unexpected(out.diagnose(
        "wrong_server", util::Sprintf("this recovery was started against %s, not %s", state->Server, origin),
        "set BREVANE_SERVER back, or brev recover start --restart against this server"));
  }
  // A second request must not start here: send would forget the held key of the first one, which
  // could then not be completed from this config dir.
  if (state->Filed) {
    return std::unexpected(out.diagnose(
        "recovery_filed", "a recovery request is already filed from this config dir (" + state->Filed->RecoveryID + ")",
        "brev recover status; brev recover complete after it is due"));
  }
  if (std::string why = recoveryConfigRefusal(store, state->TenantID); !why.empty()) {
    return std::unexpected(out.diagnose("wrong_config_dir", why, "use the config dir recovery was started in"));
  }
  return std::move(*state);
}

}  // namespace

int recoverRequest(App& app, const output& out, const recoverRequestFlags& f) {
  if (auto broken = firstBroken(f)) return out.usageErrorHint(broken->msg, broken->hint);
  step<recoveryConn> opened = recoveryClient(app, out, f.timeout);
  if (!opened) return opened.error();
  recoveryConn& conn = *opened;
  // The lock stays in scope to the end, across both server calls, so the state checked here, the
  // held key and the saved filing belong to the same run.
  flowLock lock = lockFlow(out, conn.store, "recovery_busy", "this request");
  if (!lock) return lock.error();
  auto state = unfiledRecovery(out, conn.store, conn.origin);
  if (!state) return state.error();
  // Read after the state checks, so a run that cannot go on ends without having taken the code.
  auto code = readRegistrationValue(app, "--code", f.code);
  if (!code) return out.usageError(code.error().Message());
  // Without --name the trimmed name is empty, and verify then leaves DisplayName out of the body.
  requestRun run{&app, out, conn.client.get(), conn.store, std::move(*state), std::move(*code),
                 std::string(util::TrimSpace(f.name)), f.withoutBackupCode};
  // The order matters: prepare tests local input, verify spends the mailed code, seal makes the
  // key material, and send files it. A failure in one of the first three means that nothing was
  // filed.
  if (int failed = run.prepare(f)) return failed;
  auto fl = run.verify();
  if (!fl) return fl.error();
  if (int failed = run.seal(*fl)) return failed;
  return run.send(*fl);
}

}  // namespace brev::cli
