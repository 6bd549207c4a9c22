// The access token: its encoding, the keychain and file rungs, loading and successor tokens.
#include <charconv>
#include <chrono>

#include "tokenstore/internal.h"
#include "util/format.h"
#include "util/strings.h"
#include "util/syserr.h"

namespace brev::tokenstore {

namespace {

// Successor tokens are compared and stored under this lock; a rival holds it for one load and one save.
constexpr std::string_view kTokenLock = ".token.lock";
constexpr auto kTokenLockWait = std::chrono::seconds(5);

bool exactly(const util::Error& e, const util::Sentinel& s) { return e.Is(s) && e.Cause() == nullptr; }

bool sameToken(std::string_view a, std::string_view b) { return util::ConstantTimeEqual(util::AsBytes(a), util::AsBytes(b)); }

}  // namespace

namespace detail {

util::SecretString encodeValue(std::string_view token, std::int64_t generation) {
  util::SecretString v;
  v.reserve(token.size() + 21);
  v += token;
  v += '\n';
  v += std::to_string(generation);
  return v;
}

Decoded decodeValue(std::string_view value) {
  Decoded d;
  value = util::TrimSpace(value);
  auto nl = value.find('\n');
  if (nl == std::string_view::npos) {
    d.token = util::TrimSpace(value);
    return d;
  }
  d.token = util::TrimSpace(value.substr(0, nl));
  std::string_view gen = util::TrimSpace(value.substr(nl + 1));
  // A decimal integer, optionally signed, and nothing else.
  const char* b = gen.data();
  const char* e = gen.data() + gen.size();
  if (b != e && *b == '+') ++b;
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(b, e, n);
  if (b == e || ec != std::errc() || ptr != e || n < 0) {
    d.warning = std::string(kUnreadableGeneration);
    return d;
  }
  d.generation = n;
  return d;
}

KeychainValue keychainGet(const Store& s, std::string_view account) {
  KeychainValue out;
  if (!s.Keyring) return out;
  auto got = s.Keyring->Get(kKeychainService, account);
  if (got) {
    out.value = std::move(*got);
  } else if (!got.error().Is(platform::ErrKeychainNotFound)) {
    out.err = got.error();
  }
  return out;
}

util::Error nothingStored(const Store& s, const util::Sentinel& sentinel, const std::optional<util::Error>& kcErr) {
  if (!kcErr) return util::Error(sentinel);
  // A machine whose connection lived wholly on the keychain rung: say that the store cannot be reached
  // rather than that the machine is not connected.
  // A pin that holds something else than an id still says that a connection was made here.
  auto held = [](const util::Result<std::string>& pin) { return pin || pin.error().Is(ErrPinUnreadable); };
  bool enrolledOffFileRung =
      !s.TokenOnFileRung() && !s.KeyOnFileRung() && (held(s.PinnedTenant()) || held(s.PinnedAgent()));
  if (!enrolledOffFileRung) return util::Error(sentinel);
  // Both stay testable: the unreachable store by its identity, the store's own failure as the cause.
  return util::Error::WrapAs(ErrKeychainUnreachable,
                             util::Sprintf("%s: %v", ErrKeychainUnreachable.text, *kcErr), *kcErr);
}

}  // namespace detail

namespace {

// Removes the keychain copy of the token once the token lives in the file. Only a copy that still reads
// back after a failed deletion is a failure: it would shadow the file.
util::Status purgeKeychainToken(const Store& s) {
  if (!s.Keyring) return {};
  auto del = s.Keyring->Delete(kKeychainService, kTokenAccount);
  if (del || del.error().Is(platform::ErrKeychainNotFound)) return {};
  auto kc = detail::keychainGet(s, kTokenAccount);
  if (kc.value.empty()) return {};
  return util::Fail(util::Sprintf(
      "the OS keychain still holds an older access token and would not delete it (%v) — brev reads the keychain "
      "first, so it would keep presenting that one instead of the one written to %s",
      del.error(), s.FilePath()));
}

util::Result<Mode> saveUnlocked(const Store& s, std::string_view token, std::int64_t generation) {
  // Recorded before it is stored: whoever reads it from the store afterwards finds it recorded already.
  detail::tellRecords(s, token);
  util::SecretString value = detail::encodeValue(token, generation);
  if (s.Keyring && !s.KeyOnFileRung() && s.Keyring->Set(kKeychainService, kTokenAccount, value)) {
    detail::removeQuietly(s, detail::kTokenName);
    return ModeKeychain;
  }
  if (auto st = detail::writeSecretFile(s, ".token.tmp.", detail::kTokenName, "token file", value); !st) {
    return util::Fail(st.error());
  }
  if (auto st = purgeKeychainToken(s); !st) return util::Fail(st.error());
  pruneStaleTemps(s.ConfigDir, util::SystemNow());
  return ModeFile;
}

constexpr std::string_view kTokenLockLabel = "lock access token";

}  // namespace

namespace detail {

util::Result<filelock::Release> lockToken(const Store& s) {
  // The lock file lives in the config dir: make that first, with the error every save reports for it.
  if (auto st = door(s).Make(); !st) return util::Fail(st.error());
  auto lock = door(s).Lock(kTokenLock, kTokenLockWait);
  if (!lock) return util::Fail(util::Errorf("%s: %w", kTokenLockLabel, lock.error()));
  return lock;
}

}  // namespace detail

util::Status Store::CheckTokenLock() const {
  if (auto st = detail::door(*this).CheckLock(kTokenLock); !st) {
    return util::Fail(util::Errorf("%s: %w", kTokenLockLabel, st.error()));
  }
  return {};
}

util::Result<Mode> Store::Save(std::string_view token, std::int64_t generation) const {
  auto lock = detail::lockToken(*this);
  if (!lock) return util::Fail(lock.error());
  return saveUnlocked(*this, token, generation);
}

util::Result<Loaded> Store::Load() const {
  auto kc = detail::keychainGet(*this, kTokenAccount);
  if (!kc.value.empty()) {
    auto d = detail::decodeValue(kc.value);
    if (d.token.empty()) return util::Fail(ErrNoToken);
    Loaded l{std::move(d.token), d.generation, ModeKeychain, {}};
    if (d.warning) l.Warnings.push_back(*d.warning);
    return l;
  }
  auto content = detail::readFile(*this, detail::kTokenName);
  if (!content) {
    if (util::IsNotExist(content.error())) return util::Fail(detail::nothingStored(*this, ErrNoToken, kc.err));
    return util::Fail(content.error());
  }
  auto d = detail::decodeValue(*content);
  if (d.token.empty()) return util::Fail(detail::nothingStored(*this, ErrNoToken, kc.err));
  Loaded l{std::move(d.token), d.generation, ModeFile, {}};
  if (d.warning) l.Warnings.push_back(*d.warning);
  return l;
}

namespace {

// Load, compare and save one after another under the token lock, so that two runs rotating at once never
// leave the older token stored. `replaces` decides from what is stored; nothing stored is "not older".
template <class Replaces>
util::Result<Mode> saveSuccessor(const Store& s, std::string_view successor, std::int64_t generation,
                                 Replaces replaces) {
  auto lock = detail::lockToken(s);
  if (!lock) return util::Fail(lock.error());
  auto stored = s.Load();
  if (!stored) {
    if (exactly(stored.error(), ErrNoToken)) return util::Fail(ErrNotOlder);
    return util::Fail(stored.error());
  }
  if (!replaces(*stored)) return util::Fail(ErrNotOlder);
  return saveUnlocked(s, successor, generation);
}

}  // namespace

util::Result<Mode> Store::SaveIfNewer(std::string_view current, std::string_view successor,
                                      std::int64_t generation) const {
  // An equal or lower generation is refused; a token of unknown generation is replaced only while it is
  // still the one the caller presented.
  return saveSuccessor(*this, successor, generation, [&](const Loaded& stored) {
    return stored.Generation < generation && (stored.Generation != 0 || sameToken(stored.Token, current));
  });
}

util::Result<Mode> Store::SaveIfCurrent(std::string_view current, std::string_view successor) const {
  return saveSuccessor(*this, successor, 0, [&](const Loaded& stored) { return sameToken(stored.Token, current); });
}

util::Status Store::KeychainUnreachable() const {
  auto kc = detail::keychainGet(*this, kTokenAccount);
  if (kc.err) return util::Fail(*kc.err);
  return {};
}

}  // namespace brev::tokenstore
