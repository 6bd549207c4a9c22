// The pins: tenant, agent, server, owner mark and the signing pin with its compare-and-swap.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <vector>

#include "tokenstore/internal.h"
#include "util/canonicalid.h"
#include "util/encoding.h"
#include "util/format.h"
#include "util/strings.h"
#include "util/syserr.h"

namespace brev::tokenstore {

namespace {

// Taken around each write of the signing pin made in this file and around its removal by
// ClearSigningPin. The compare-and-swap calls hold it from their read through their write, so that
// no other holder can change the pin in between. PinnedSigningKey takes no lock, which lets those
// calls use it while they hold this one.
constexpr std::string_view kSigningLock = ".signing-key.lock";
constexpr auto kSigningLockWait = std::chrono::seconds(2);

// An http(s) URL as a server pin holds one (brev writes the origin; what it reads back it takes as a URL):
// the scheme in any case, "://", then printable ASCII without blanks.
bool isOrigin(std::string_view s) {
  std::string scheme = util::ToLowerASCII(s.substr(0, std::min<std::size_t>(s.size(), 8)));
  std::size_t skip = scheme.starts_with("https://") ? 8 : scheme.starts_with("http://") ? 7 : 0;
  if (skip == 0 || s.size() == skip) return false;
  std::string_view rest = s.substr(skip);
  // Bytes from 0x80 up fail whether char is signed or not: as negative values they are below the
  // blank, as positive ones above 0x7e.
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c > ' ' && c < 0x7f; });
}
bool isTenantID(std::string_view s) { return util::CanonicalID(s, "tnt"); }
bool isAgentID(std::string_view s) { return util::CanonicalID(s, "agt"); }

// A one-line pin: its file, its label in messages, and what it must hold. A file that holds anything else (a
// secret of the config dir put in its place, say) is unreadable, and what it holds is never shown, nor used.
struct PinKind {
  std::string_view name;
  std::string_view tmpPrefix;
  std::string_view label;
  // Applied to the trimmed text both before a write and after a read, so whatever writePin accepts
  // readPin accepts too.
  bool (*holds)(std::string_view);
  // Completes "that is not ..." and "it does not hold ...", hence the article in the text.
  std::string_view what;
  // Returned for a missing file and also for one that holds only blanks.
  const util::Sentinel& missing;
};

const PinKind kTenantPin{detail::kTenantName, ".tenant.tmp.", "tenant pin", isTenantID, "a Tenant id", ErrNoTenantPin};
const PinKind kAgentPin{detail::kAgentName, ".agent.tmp.", "agent pin", isAgentID, "an Agent id", ErrNoAgentPin};
const PinKind kServerPin{detail::kServerName, ".server.tmp.", "server pin", isOrigin, "an http(s) origin",
                         ErrNoServerPin};
// The owner mark's missing sentinel is never shown: any failure to read it means "not the owner".
const PinKind kOwnerMark{detail::kOwnerName, ".owner.tmp.", "owner mark", isAgentID, "an Agent id", ErrNoAgentPin};

util::Status writePin(const Store& s, const PinKind& pin, std::string_view value) {
  std::string_view trimmed = util::TrimSpace(value);
  if (trimmed.empty()) return util::Fail("refusing to pin an empty " + std::string(pin.label));
  // What would not read back as a pin is not written as one (and not repeated: it is no id of ours).
  if (!pin.holds(trimmed)) {
    return util::Fail(util::Sprintf("refusing to pin a %s that is not %s", pin.label, pin.what));
  }
  return detail::writeSecretFile(s, pin.tmpPrefix, pin.name, pin.label, trimmed);
}

util::Result<std::string> readPin(const Store& s, const PinKind& pin) {
  auto content = detail::readFileOr(s, pin.name, pin.missing);
  if (!content) return util::Fail(content.error());
  std::string_view trimmed = util::TrimSpace(*content);
  // A blank file counts as no pin at all, not as an unreadable one.
  if (trimmed.empty()) return util::Fail(pin.missing);
  if (!pin.holds(trimmed)) {
    // The message names the file and what was expected there, while ErrPinUnreadable stays the
    // error to match on.
    return util::Fail(util::Error::WithText(
        ErrPinUnreadable,
        util::Sprintf("the %s %s is unreadable: it does not hold %s", pin.label, detail::door(s).Path(pin.name),
                      pin.what)));
  }
  // Copied, because the view points into the content, which goes away on return.
  return std::string(trimmed);
}

util::Error unreadable(std::string_view fault) {
  return util::Errorf("%w: %s", util::Error(ErrSigningPinUnreadable), fault);
}

// Keeps empty fields, so the count is strict: "a  b" with two blanks gives "a", "" and "b", and an
// empty text gives one empty field. A doubled blank in a pin line therefore shows up as an extra
// or empty field instead of being forgiven.
std::vector<std::string_view> splitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto sp = s.find(' ');
    out.push_back(s.substr(0, sp));
    if (sp == std::string_view::npos) return out;
    s.remove_prefix(sp + 1);
  }
}

// A key version as the pin writes it: decimal above 0, no sign, no leading zero.
std::optional<std::int64_t> canonicalPositive(std::string_view f) {
  // The first digit decides both "0" and "007".
  if (f.empty() || f.front() == '0') return std::nullopt;
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(f.data(), f.data() + f.size(), n);
  // from_chars stops at the first character that is no digit, so "12x" yields 12 with the pointer
  // short of the end and is refused here. "-3" parses and fails the sign test; a number too large
  // for 64 bits sets ec.
  if (ec != std::errc() || ptr != f.data() + f.size() || n <= 0) return std::nullopt;
  return n;
}

}  // namespace

util::Status Store::PinTenant(std::string_view id) const { return writePin(*this, kTenantPin, id); }
util::Result<std::string> Store::PinnedTenant() const { return readPin(*this, kTenantPin); }
util::Status Store::PinAgent(std::string_view id) const { return writePin(*this, kAgentPin, id); }
util::Result<std::string> Store::PinnedAgent() const { return readPin(*this, kAgentPin); }
util::Status Store::PinServer(std::string_view origin) const { return writePin(*this, kServerPin, origin); }
util::Result<std::string> Store::PinnedServer() const { return readPin(*this, kServerPin); }
util::Status Store::PinOwner(std::string_view agentID) const { return writePin(*this, kOwnerMark, agentID); }

// The given id is compared exactly, without trimming; a mark that is missing, blank or unreadable
// gives false.
bool Store::OwnsTenant(std::string_view agentID) const {
  auto owner = readPin(*this, kOwnerMark);
  return owner && *owner == agentID;
}

void Store::ForgetOwner() const { detail::removeQuietly(*this, detail::kOwnerName); }

void Store::ForgetRegistration() const {
  // Each removal ignores its outcome, so one that fails does not keep the others from going. Keys
  // and tokens are not in the list and stay.
  for (std::string_view name :
       {detail::kTenantName, detail::kAgentName, detail::kServerName, detail::kSigningKeyName, detail::kOwnerName}) {
    detail::removeQuietly(*this, name);
  }
}

util::Error lockError(const util::Error& err, const util::Sentinel& busy, std::string_view label) {
  // Contention gets its own sentinel, so callers can tell a busy lock from one that could not be
  // taken for another reason.
  if (err.Is(filelock::ErrLockHeld)) return util::Error(busy);
  return util::Errorf("%s: %w", label, err);
}

namespace detail {

util::Result<filelock::Release> lockSigningPin(const Store& s) {
  auto lock = door(s).Lock(kSigningLock, kSigningLockWait);
  if (!lock) return util::Fail(lockError(lock.error(), ErrSigningPinBusy, "lock vault fingerprint"));
  return lock;
}

// Takes no lock itself: the callers in this file already hold the signing lock. Its checks mirror
// what PinnedSigningKey demands, so that a written line reads back.
util::Status pinSigningKey(const Store& s, const SigningPin& pin) {
  std::string_view tenant = util::TrimSpace(pin.TenantID);
  // A blank inside the id would shift the fields: "a b" as tenant makes five of them, which the
  // reader refuses.
  if (tenant.empty() || tenant.find_first_of(" \t\r\n") != std::string_view::npos) {
    return util::Fail("refusing to pin a vault key without a tenant id");
  }
  if (pin.KeyVersion <= 0) {
    return util::Fail(util::Sprintf("refusing to pin a vault key under vault key version %d", pin.KeyVersion));
  }
  if (pin.PublicKey.size() != 32) {
    return util::Fail(util::Sprintf("refusing to pin a vault key of %d bytes, want %d", pin.PublicKey.size(), 32));
  }
  // Four fields with single blanks between them, such as "v1 T 7 K", where K is the 44 base64
  // characters of the 32-byte key.
  std::string line = "v1 " + std::string(tenant) + " " + std::to_string(pin.KeyVersion) + " " +
                     util::Base64Encode(pin.PublicKey, util::B64::Std);
  return writeSecretFile(s, ".signing-key.tmp.", kSigningKeyName, "vault fingerprint", line);
}

}  // namespace detail

util::Status Store::PinSigningKey(const SigningPin& pin) const {
  auto lock = detail::lockSigningPin(*this);
  if (!lock) return util::Fail(lock.error());
  return detail::pinSigningKey(*this, pin);
}

// An empty `expected` means the caller saw no pin for the tenant of `pin`. ErrSigningPinMoved
// means that the stored pin is no longer what the caller saw, and nothing was written.
util::Status Store::PinSigningKeyIfUnchanged(const std::optional<SigningPin>& expected, const SigningPin& pin) const {
  auto lock = detail::lockSigningPin(*this);
  if (!lock) return util::Fail(lock.error());
  // Read under the lock; a value read before it could be stale by the time of the write.
  auto stored = PinnedSigningKey();
  bool unchanged = false;
  if (expected) {
    unchanged = stored && stored->TenantID == expected->TenantID && stored->KeyVersion == expected->KeyVersion &&
                stored->PublicKey == expected->PublicKey;
  } else if (stored) {
    // A pin of another tenant may be replaced. One of the same tenant appeared since the caller
    // looked, and counts as moved even if it equals `pin`.
    unchanged = stored->TenantID != pin.TenantID;
  } else {
    // No file, or one that does not read: still no pin of this Account.
    unchanged = true;
  }
  if (!unchanged) return util::Fail(ErrSigningPinMoved);
  return detail::pinSigningKey(*this, pin);
}

util::Result<SigningPin> Store::PinnedSigningKey() const {
  auto content = detail::readFile(*this, detail::kSigningKeyName);
  if (!content) {
    // Only a missing file means "no pin"; any other failure to read is reported as unreadable, so
    // the two are not confused.
    if (util::IsNotExist(content.error())) return util::Fail(ErrNoSigningPin);
    return util::Fail(util::Errorf("%w: %v", util::Error(ErrSigningPinUnreadable), content.error()));
  }
  auto fields = splitSpaces(util::TrimSpace(*content));
  // The tenant needs its own test: "v1  7 K" still has four fields, the second one empty.
  if (fields.size() != 4 || fields[0] != "v1" || fields[1].empty()) {
    return util::Fail(unreadable("not a v1 vault fingerprint"));
  }
  auto version = canonicalPositive(fields[2]);
  if (!version) return util::Fail(unreadable("its vault key version is not a positive number"));
  auto key = util::Base64Decode(fields[3], util::B64::Std);
  if (!key || key->size() != 32) return util::Fail(unreadable("its key is not 32 bytes of base64"));
  return SigningPin{std::string(fields[1]), *version, std::move(*key)};
}

util::Result<SigningPin> Store::AdvanceSigningPin(const SigningPin& from, const SigningPin& to) const {
  // The version must rise within one tenant: from 3 to 3 is refused like 3 to 2.
  if (from.TenantID != to.TenantID || from.KeyVersion >= to.KeyVersion) {
    return util::Fail(util::Sprintf("refusing to move the vault fingerprint from vault key version %d to %d",
                                    from.KeyVersion, to.KeyVersion));
  }
  auto lock = detail::lockSigningPin(*this);
  if (!lock) return util::Fail(lock.error());
  auto stored = PinnedSigningKey();
  // With no readable pin there is nothing to advance, and none is created here.
  if (!stored) return util::Fail(stored.error());
  // Checked before the versions, since numbers of different tenants say nothing about each other.
  if (stored->TenantID != from.TenantID) return util::Fail(ErrSigningPinMoved);
  // Another run advanced it as far already.
  if (stored->KeyVersion >= to.KeyVersion) return stored;
  // Moving from 3 to 5, a stored 5 or 6 has already been returned as it stands, so callers must go
  // by the returned pin and not by `to`. A stored 4, or a 3 with another key, is a conflict.
  if (stored->KeyVersion != from.KeyVersion || stored->PublicKey != from.PublicKey) {
    return util::Fail(ErrSigningPinMoved);
  }
  if (auto st = detail::pinSigningKey(*this, to); !st) return util::Fail(st.error());
  return to;
}

util::Status Store::ClearSigningPin() const {
  auto lock = detail::lockSigningPin(*this);
  if (!lock) return util::Fail(lock.error());
  // Unlike ForgetRegistration, a failed removal is reported to the caller.
  if (auto st = detail::door(*this).Remove(detail::kSigningKeyName); !st) return st;
  return {};
}

}  // namespace brev::tokenstore
