// The flow state: the claim and recovery records and the flow and registration locks.
#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tokenstore/internal.h"
#include "util/encoding.h"
#include "util/format.h"
#include "util/json.h"
#include "util/syserr.h"

namespace brev::tokenstore {

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view kFlowLock = ".flow.lock";
constexpr std::string_view kRegistrationLock = ".registration.lock";
constexpr auto kFlowLockWait = std::chrono::seconds(10);

// --- Reading records: a member name matches exactly or else without regard to ASCII letter case, the
// last matching member wins, members the record does not have are ignored, and null leaves a member as
// it was.

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const ojson* member(const ojson& obj, std::string_view name) {
  const ojson* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFoldASCII(it.key(), name)) found = &it.value();
  }
  return found;
}

std::string kindOf(const ojson& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "null";
}

util::Error typeError(const ojson& v, std::string_view name, std::string_view type) {
  return util::Error(util::Sprintf("json: cannot unmarshal %s into field %s of type %s", kindOf(v), name, type));
}

util::Status readString(const ojson& obj, std::string_view name, std::string& out) {
  const ojson* v = member(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return util::Fail(typeError(*v, name, "string"));
  out = v->get<std::string>();
  return {};
}

util::Status readInt64(const ojson& obj, std::string_view name, std::int64_t& out) {
  const ojson* v = member(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<std::int64_t>();
    return {};
  }
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
    return {};
  }
  return util::Fail(typeError(*v, name, "int64"));
}

util::Status readTime(const ojson& obj, std::string_view name, util::Time& out) {
  const ojson* v = member(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return util::Fail(typeError(*v, name, "time"));
  auto t = util::ParseRFC3339(v->get<std::string>());
  if (!t) return util::Fail(util::Sprintf("parsing time %q as RFC 3339: not a valid time", v->get<std::string>()));
  out = *t;
  return {};
}

util::Status readKeyMode(const ojson& obj, KeyMode& out) {
  const ojson* v = member(obj, "key_mode");
  if (v == nullptr) return {};
  std::string mode;
  if (!v->is_null()) {
    if (!v->is_string()) {
      return util::Fail(util::Errorf("key_mode: %w", util::Error(util::Sprintf(
                                                          "json: cannot unmarshal %s into a string", kindOf(*v)))));
    }
    mode = v->get<std::string>();
  }
  if (mode != KeyModeBackupCode && mode != KeyModeFreshKey) {
    return util::Fail(util::Sprintf("key_mode %q is neither %s nor %s", mode, KeyModeBackupCode, KeyModeFreshKey));
  }
  out = mode;
  return {};
}

// The first JSON value of a text; what follows it is not looked at.
util::Result<ojson> firstValue(std::string_view text) {
  std::istringstream in{std::string(text)};
  ojson v;
  try {
    in >> v;
  } catch (const ojson::exception& e) {
    std::string what = e.what();
    if (auto close = what.find("] "); what.rfind("[json.exception", 0) == 0 && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    return util::Fail(what);
  }
  return v;
}

util::Status checkObject(const ojson& v, std::string_view record) {
  if (v.is_object() || v.is_null()) return {};
  return util::Fail(util::Sprintf("json: cannot unmarshal %s into a %s", kindOf(v), record));
}

// --- Writing records.

util::Result<std::string> timeText(const util::Time& t) {
  auto s = util::FormatRFC3339Nano(t);
  if (!s) return util::Fail("Time.MarshalJSON: year outside of range [0,9999]");
  return *s;
}

util::Result<ojson> filedJSON(const RecoveryFiled& f) {
  auto completable = timeText(f.CompletableAt);
  if (!completable) return util::Fail(completable.error());
  auto expires = timeText(f.ExpiresAt);
  if (!expires) return util::Fail(expires.error());
  ojson j = ojson::object();
  j["recovery_id"] = f.RecoveryID;
  j["recovery_token"] = f.Token;
  j["agent_id"] = f.AgentID;
  j["public_key"] = f.PublicKey;
  if (!f.DisplayName.empty()) j["display_name"] = f.DisplayName;
  j["key_mode"] = f.KeyMode;
  j["tenant_key_version"] = f.TenantKeyVersion;
  j["signing_public_key"] = f.SigningPublicKey;
  j["completable_at"] = *completable;
  j["expires_at"] = *expires;
  if (!f.RecoveryKit.empty()) j["recovery_kit"] = f.RecoveryKit;
  return j;
}

util::Result<RecoveryFiled> filedFrom(const ojson& j) {
  RecoveryFiled f;
  if (auto st = checkObject(j, "recovery filing"); !st) return util::Fail(st.error());
  if (j.is_null()) return f;
  for (auto st : {readString(j, "recovery_id", f.RecoveryID), readString(j, "recovery_token", f.Token),
                  readString(j, "agent_id", f.AgentID), readString(j, "public_key", f.PublicKey),
                  readString(j, "display_name", f.DisplayName), readKeyMode(j, f.KeyMode),
                  readInt64(j, "tenant_key_version", f.TenantKeyVersion),
                  readString(j, "signing_public_key", f.SigningPublicKey),
                  readTime(j, "completable_at", f.CompletableAt), readTime(j, "expires_at", f.ExpiresAt),
                  readString(j, "recovery_kit", f.RecoveryKit)}) {
    if (!st) return util::Fail(st.error());
  }
  return f;
}

util::Result<filelock::Release> lockWith(const Store& s, std::string_view name, util::Duration wait,
                                         const util::Sentinel& busy, std::string_view label) {
  std::string path = s.ConfigDir + "/" + std::string(name);
  auto lock = wait.count() > 0 ? filelock::Acquire(path, wait) : filelock::TryAcquire(path);
  if (!lock) return util::Fail(lockError(lock.error(), busy, label));
  return lock;
}

}  // namespace

util::Status Store::SaveClaim(std::string_view ticketID, std::span<const std::uint8_t> secret,
                              const util::Time& expiresAt, std::string_view origin) const {
  if (secret.size() != 32 || ticketID.empty()) {
    return util::Fail("a Claim state needs its ticket id and a 32-byte claim secret");
  }
  auto expires = timeText(expiresAt);
  if (!expires) return util::Fail(expires.error());
  ojson j = ojson::object();
  j["ticket_id"] = std::string(ticketID);
  j["expires_at"] = *expires;
  j["origin"] = std::string(origin);
  std::string secretText = util::Base64Encode(secret, util::B64::RawURL);
  j["secret"] = secretText;
  util::Wipe(secretText);
  std::string text = util::JSONCompact(j);
  util::Wipe(j["secret"].get_ref<std::string&>());
  auto st = detail::writeSecretFile(ConfigDir, ".claim.json.tmp.", ClaimStatePath(), "claim state file", text);
  util::Wipe(text);
  return st;
}

util::Result<ClaimState> Store::LoadClaim() const {
  const std::string path = ClaimStatePath();
  auto content = detail::readFile(path);
  if (!content) {
    if (util::IsNotExist(content.error())) return util::Fail(ErrNoClaim);
    return util::Fail(content.error());
  }
  auto decoded = [&]() -> util::Result<std::pair<ClaimState, std::string>> {
    util::Result<ojson> j = firstValue(*content);
    if (!j) return util::Fail(j.error());
    if (auto st = checkObject(*j, "claim state"); !st) return util::Fail(st.error());
    ClaimState c;
    std::string secret;
    if (j->is_null()) return std::pair{std::move(c), std::move(secret)};
    for (auto st : {readString(*j, "ticket_id", c.TicketID), readTime(*j, "expires_at", c.ExpiresAt),
                    readString(*j, "origin", c.Origin), readString(*j, "secret", secret)}) {
      if (!st) return util::Fail(st.error());
    }
    // The parsed document held the secret too.
    for (auto it = j->begin(); it != j->end(); ++it) {
      if (equalFoldASCII(it.key(), "secret") && it.value().is_string()) util::Wipe(it.value().get_ref<std::string&>());
    }
    return std::pair{std::move(c), std::move(secret)};
  }();
  if (!decoded) return util::Fail(util::Errorf("reading %s: %w", path, decoded.error()));
  auto& [claim, secretText] = *decoded;
  auto secret = util::Base64Decode(secretText, util::B64::RawURL);
  util::Wipe(secretText);
  if (!secret || secret->size() != 32 || claim.TicketID.empty()) {
    if (secret) util::Wipe(*secret);
    return util::Fail(util::Sprintf("%s is malformed", path));
  }
  claim.Secret = util::ToSecret(*secret);
  util::Wipe(*secret);
  return std::move(claim);
}

void Store::ForgetClaim() const { detail::removeQuietly(ClaimStatePath()); }

util::Status Store::SaveRecovery(std::string_view server, std::string_view tenantID, std::string_view language,
                                 const util::Time& askedAt, const std::optional<RecoveryFiled>& filed) const {
  if (tenantID.empty() || server.empty()) return util::Fail("a recovery state needs its server and its tenant id");
  auto asked = timeText(askedAt);
  if (!asked) return util::Fail(asked.error());
  ojson j = ojson::object();
  j["server"] = std::string(server);
  j["tenant_id"] = std::string(tenantID);
  if (!language.empty()) j["language"] = std::string(language);
  j["asked_at"] = *asked;
  if (filed) {
    auto f = filedJSON(*filed);
    if (!f) return util::Fail(f.error());
    j["filed"] = std::move(*f);
  }
  std::string text = util::JSONCompact(j);
  auto st = detail::writeSecretFile(ConfigDir, ".recovery.json.tmp.", RecoveryStatePath(), "recovery state file", text);
  util::Wipe(text);
  return st;
}

util::Result<RecoveryState> Store::LoadRecovery() const {
  const std::string path = RecoveryStatePath();
  auto content = detail::readFile(path);
  if (!content) {
    if (util::IsNotExist(content.error())) return util::Fail(ErrNoRecovery);
    return util::Fail(content.error());
  }
  auto decoded = [&]() -> util::Result<RecoveryState> {
    auto j = firstValue(*content);
    if (!j) return util::Fail(j.error());
    if (auto st = checkObject(*j, "recovery state"); !st) return util::Fail(st.error());
    RecoveryState r;
    if (j->is_null()) return r;
    for (auto st : {readString(*j, "server", r.Server), readString(*j, "tenant_id", r.TenantID),
                    readString(*j, "language", r.Language), readTime(*j, "asked_at", r.AskedAt)}) {
      if (!st) return util::Fail(st.error());
    }
    if (const ojson* f = member(*j, "filed"); f != nullptr && !f->is_null()) {
      auto filed = filedFrom(*f);
      if (!filed) return util::Fail(filed.error());
      r.Filed = std::move(*filed);
    }
    return r;
  }();
  if (!decoded) return util::Fail(util::Errorf("%s is malformed: %w", path, decoded.error()));
  if (decoded->TenantID.empty() || decoded->Server.empty()) return util::Fail(util::Sprintf("%s is malformed", path));
  return decoded;
}

void Store::ForgetRecovery() const { detail::removeQuietly(RecoveryStatePath()); }

util::Result<filelock::Release> Store::LockFlow() const {
  return lockWith(*this, kFlowLock, kFlowLockWait, ErrFlowBusy, "lock owner flow");
}

util::Result<filelock::Release> Store::LockRegistration() const {
  return lockWith(*this, kRegistrationLock, util::Duration(0), ErrRegistrationBusy, "lock registration");
}

}  // namespace brev::tokenstore
