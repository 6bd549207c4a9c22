// The flow state: the claim and recovery records and the flow and registration locks.
#include <chrono>

#include "tokenstore/internal.h"
#include "util/encoding.h"
#include "util/format.h"
#include "util/jsonread.h"
#include "util/jsonrecord.h"
#include "util/syserr.h"

namespace brev::tokenstore {

namespace {

// Keeps the claim and recovery records on disk as JSON and hands out the two locks. Saving checks
// the required values, copies them into a plain file shape, encodes that and passes the text to
// the common secret writer; loading runs the same path backwards and checks again, since the file
// may have changed in between. The plain copies of the claim secret and the recovery token are
// wiped once they have been converted. Saving and loading take no lock themselves, so a caller
// that needs several steps to hold together must take one first.
constexpr std::string_view kFlowLock = ".flow.lock";
constexpr std::string_view kRegistrationLock = ".registration.lock";
constexpr auto kFlowLockWait = std::chrono::seconds(10);

// The files' own shapes: the claim secret as unpadded base64url text, and the members that are left out
// when empty as optional ones.
struct ClaimFile {
  std::string TicketID;
  util::Time ExpiresAt;
  std::string Origin;
  std::string Secret;
  static const util::JSONRecordDesc& JSONFields();
};
// These names are the file format: renaming a required one would make the records already on disk
// fail to load. The descriptor is a function-local static, built on the first call and shared
// afterwards.
const util::JSONRecordDesc& ClaimFile::JSONFields() {
  static const util::JSONRecordDesc d{"claimStateFileShape",
                                      {util::JSONReq<&ClaimFile::TicketID>("ticket_id"),
                                       util::JSONReq<&ClaimFile::ExpiresAt>("expires_at"),
                                       util::JSONReq<&ClaimFile::Origin>("origin"),
                                       util::JSONReq<&ClaimFile::Secret>("secret")}};
  return d;
}

struct FiledFile {
  std::string RecoveryID, Token, AgentID, PublicKey;
  std::optional<std::string> DisplayName;
  // The type is qualified because the member has the same name and hides it inside this struct.
  tokenstore::KeyMode KeyMode;
  std::int64_t TenantKeyVersion = 0;
  std::string SigningPublicKey;
  util::Time CompletableAt, ExpiresAt;
  std::optional<std::string> RecoveryKit;
  static const util::JSONRecordDesc& JSONFields();
};
const util::JSONRecordDesc& FiledFile::JSONFields() {
  static const util::JSONRecordDesc d{"RecoveryFiled",
                                      {util::JSONReq<&FiledFile::RecoveryID>("recovery_id"),
                                       util::JSONReq<&FiledFile::Token>("recovery_token"),
                                       util::JSONReq<&FiledFile::AgentID>("agent_id"),
                                       util::JSONReq<&FiledFile::PublicKey>("public_key"),
                                       util::JSONOpt<&FiledFile::DisplayName>("display_name"),
                                       util::JSONReq<&FiledFile::KeyMode>("key_mode"),
                                       util::JSONReq<&FiledFile::TenantKeyVersion>("tenant_key_version"),
                                       util::JSONReq<&FiledFile::SigningPublicKey>("signing_public_key"),
                                       util::JSONReq<&FiledFile::CompletableAt>("completable_at"),
                                       util::JSONReq<&FiledFile::ExpiresAt>("expires_at"),
                                       util::JSONOpt<&FiledFile::RecoveryKit>("recovery_kit")}};
  return d;
}

struct RecoveryFile {
  std::string Server, TenantID;
  std::optional<std::string> Language;
  util::Time AskedAt;
  // Absent until a recovery has been filed; the record can be saved and loaded without it.
  std::optional<FiledFile> Filed;
  static const util::JSONRecordDesc& JSONFields();
};
const util::JSONRecordDesc& RecoveryFile::JSONFields() {
  static const util::JSONRecordDesc d{"RecoveryState",
                                      {util::JSONReq<&RecoveryFile::Server>("server"),
                                       util::JSONReq<&RecoveryFile::TenantID>("tenant_id"),
                                       util::JSONOpt<&RecoveryFile::Language>("language"),
                                       util::JSONReq<&RecoveryFile::AskedAt>("asked_at"),
                                       util::JSONOpt<&RecoveryFile::Filed>("filed")}};
  return d;
}

// Together with value_or("") on loading, this makes an absent member and an empty string the same
// thing: an empty language is left out of the file and comes back empty.
std::optional<std::string> unlessEmpty(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

// Reads the first JSON value of a file into T; what follows that value is not looked at.
template <class T>
util::Result<T> decodeFirst(std::string_view data) {
  // Text that is valid as a whole skips the search for a first value and is decoded directly.
  auto whole = util::ValidJSON(data);
  if (!whole) {
    util::JSONReader r(data);
    std::string_view first = r.Skip();
    // The prefix runs from the start of the data to the end of the first value, leading white
    // space included. For a space, {"a":1} and then xyz, the value starts at offset 1 and is 7
    // bytes long, so 8 bytes are kept.
    std::string_view prefix = data.substr(0, static_cast<std::size_t>(first.data() - data.data()) + first.size());
    // The cut text must be valid by itself; if it is not, the error reported is the one for the
    // whole input.
    if (first.empty() || !util::ValidJSON(prefix)) return util::Fail(whole.error());
    data = prefix;
  }
  return util::DecodeJSON<T>(data);
}

// Shared by both locks, which differ in entry name, waiting time, busy sentinel and label.
util::Result<filelock::Release> lockWith(const Store& s, std::string_view name, util::Duration wait,
                                         const util::Sentinel& busy, std::string_view label) {
  auto lock = detail::door(s).Lock(name, wait);
  if (!lock) return util::Fail(lockError(lock.error(), busy, label));
  return lock;
}

}  // namespace

// The text is written as it stands; the check against the two known words is made on reading.
util::Result<std::string> KeyMode::MarshalJSON() const { return util::EncodeJSON(text); }

util::Status KeyMode::UnmarshalJSON(std::string_view data) {
  // null reads as the empty text, which is neither word.
  std::string mode;
  if (data != "null") {
    auto s = util::DecodeJSON<std::string>(data);
    if (!s) return util::Fail(util::Errorf("key_mode: %w", s.error()));
    mode = std::move(*s);
  }
  // What the member holds otherwise is not repeated: the file may be any file of the config dir.
  if (mode != KeyModeBackupCode && mode != KeyModeFreshKey) {
    return util::Fail(util::Sprintf("key_mode is neither %s nor %s", KeyModeBackupCode, KeyModeFreshKey));
  }
  // Assigned only after the check, so input that is refused leaves the earlier value in place.
  text = std::move(mode);
  return {};
}

util::Status Store::SaveClaim(std::string_view ticketID, std::span<const std::uint8_t> secret,
                              const util::Time& expiresAt, std::string_view origin) const {
  // LoadClaim makes the same two checks, so a record refused there is not written here. The expiry
  // and the origin are stored unchecked.
  if (secret.size() != 32 || ticketID.empty()) {
    return util::Fail("a Claim state needs its ticket id and a 32-byte claim secret");
  }
  // Unpadded base64url turns the 32 bytes into 43 characters.
  ClaimFile f{std::string(ticketID), expiresAt, std::string(origin), util::Base64Encode(secret, util::B64::RawURL)};
  auto text = util::EncodeSecretJSON(f);
  // Wiped before the result is looked at, so the plain copy is cleared when encoding fails as
  // well.
  util::Wipe(f.Secret);
  if (!text) return util::Fail(text.error());
  return detail::writeSecretFile(*this, ".claim.json.tmp.", detail::kClaimName, "claim state file", *text);
}

util::Result<ClaimState> Store::LoadClaim() const {
  const std::string path = ClaimStatePath();
  auto content = detail::readFileOr(*this, detail::kClaimName, ErrNoClaim);
  if (!content) return util::Fail(content.error());
  auto f = decodeFirst<ClaimFile>(*content);
  if (!f) return util::Fail(util::Errorf("reading %s: %w", path, f.error()));
  // A decoding error is not returned here: the secret then stays empty and the length check below
  // reports the file as malformed.
  auto secret = util::Base64Decode<util::SecretBytes>(f->Secret, util::B64::RawURL);
  util::Wipe(f->Secret);
  // The initializer is positional; the empty braces hold the place of the secret, which is filled
  // in only if it decoded.
  ClaimState c{std::move(f->TicketID), {}, f->ExpiresAt, std::move(f->Origin)};
  if (secret) c.Secret = std::move(*secret);
  if (c.Secret.size() != 32 || c.TicketID.empty()) return util::Fail(util::Sprintf("%s is malformed", path));
  return c;
}

// The caller is not told whether the removal worked, so forgetting a claim that is not there is no
// error.
void Store::ForgetClaim() const { detail::removeQuietly(*this, detail::kClaimName); }

util::Status Store::SaveRecovery(std::string_view server, std::string_view tenantID, std::string_view language,
                                 const util::Time& askedAt, const std::optional<RecoveryFiled>& filed) const {
  if (tenantID.empty() || server.empty()) return util::Fail("a recovery state needs its server and its tenant id");
  RecoveryFile r{std::string(server), std::string(tenantID), unlessEmpty(std::string(language)), askedAt, std::nullopt};
  if (filed) {
    // Values are matched to members by position, and several neighbours are strings, so a swapped
    // pair would still compile and end up under the wrong JSON name. Keep this order in step with
    // the struct.
    r.Filed = FiledFile{filed->RecoveryID,       std::string(filed->Token), filed->AgentID,
                        filed->PublicKey,        unlessEmpty(filed->DisplayName),
                        filed->KeyMode,          filed->TenantKeyVersion, filed->SigningPublicKey,
                        filed->CompletableAt,    filed->ExpiresAt,        unlessEmpty(filed->RecoveryKit)};
  }
  auto text = util::EncodeSecretJSON(r);
  if (r.Filed) util::Wipe(r.Filed->Token);
  if (!text) return util::Fail(text.error());
  return detail::writeSecretFile(*this, ".recovery.json.tmp.", detail::kRecoveryName, "recovery state file",
                                 *text);
}

util::Result<RecoveryState> Store::LoadRecovery() const {
  const std::string path = RecoveryStatePath();
  auto content = detail::readFileOr(*this, detail::kRecoveryName, ErrNoRecovery);
  if (!content) return util::Fail(content.error());
  auto f = decodeFirst<RecoveryFile>(*content);
  if (!f) return util::Fail(util::Errorf("%s is malformed: %w", path, f.error()));
  // Decoding proves only that the members are present, so empty ones are caught here, by the rule
  // that SaveRecovery applies.
  if (f->TenantID.empty() || f->Server.empty()) return util::Fail(util::Sprintf("%s is malformed", path));
  RecoveryState r{std::move(f->Server), std::move(f->TenantID), f->Language.value_or(""), f->AskedAt, std::nullopt};
  if (f->Filed) {
    FiledFile& x = *f->Filed;
    r.Filed = RecoveryFiled{std::move(x.RecoveryID), util::SecretString(x.Token), std::move(x.AgentID),
                            std::move(x.PublicKey),  x.DisplayName.value_or(""), std::move(x.KeyMode),
                            x.TenantKeyVersion,      std::move(x.SigningPublicKey), x.CompletableAt,
                            x.ExpiresAt,             x.RecoveryKit.value_or("")};
    // This must come after the SecretString has been built from the token, or the wiped text would
    // be loaded instead.
    util::Wipe(x.Token);
  }
  return r;
}

void Store::ForgetRecovery() const { detail::removeQuietly(*this, detail::kRecoveryName); }

// Allows up to ten seconds for another holder to finish before giving up.
util::Result<filelock::Release> Store::LockFlow() const {
  return lockWith(*this, kFlowLock, kFlowLockWait, ErrFlowBusy, "lock owner flow");
}

// The wait is zero, so a registration already under way is reported at once instead of being
// waited for.
util::Result<filelock::Release> Store::LockRegistration() const {
  return lockWith(*this, kRegistrationLock, util::Duration(0), ErrRegistrationBusy, "lock registration");
}

}  // namespace brev::tokenstore
