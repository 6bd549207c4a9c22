// The Agent key: saving and loading it on its rungs, staged keys and the keys held for a sponsor or a
// recovery.
#include <sys/stat.h>

#include <cerrno>

#include "tokenstore/internal.h"
#include "util/encoding.h"
#include "util/format.h"
#include "util/path.h"
#include "util/strings.h"
#include "util/syserr.h"

namespace brev::tokenstore {

namespace {

constexpr std::size_t kKeySize = 32;

util::Error wrongKeySize(std::size_t n) {
  return util::Error(util::Sprintf("agent private key is %d bytes, want %d", n, kKeySize));
}

bool isStdBase64Symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The offset that the standard base64 decoder names in its "illegal base64 data at input byte %d" error for
// text it refuses. It walks the text in groups of four symbols as the decoder does: line feeds and carriage
// returns are skipped; text that ends inside a group is faulted at the group's start; a symbol outside the
// alphabet, padding early in a group or a wrong second padding at that symbol; a missing second padding at
// the end of the text; anything after the padding where it begins.
std::size_t base64ErrorOffset(std::string_view src) {
  const std::size_t n = src.size();
  auto skipNewlines = [&](std::size_t i) {
    while (i < n && (src[i] == '\n' || src[i] == '\r')) ++i;
    return i;
  };
  std::size_t si = 0;
  for (;;) {
    for (std::size_t j = 0; j < 4; ++j) {
      if (si == n) {
        if (j == 0) return n;  // accepted as base64; only its length is wrong
        return si - j;
      }
      const char in = src[si++];
      if (isStdBase64Symbol(in)) continue;
      if (in == '\n' || in == '\r') {
        --j;
        continue;
      }
      if (in != '=' || j < 2) return si - 1;
      if (j == 2) {
        si = skipNewlines(si);
        if (si == n) return n;
        if (src[si] != '=') return si - 1;
        ++si;
      }
      si = skipNewlines(si);
      return si < n ? si : n;
    }
  }
}

// The two kinds of held key differ only in these values.
struct HeldKind {
  std::string (Store::*path)() const;
  std::string_view name;
  std::string_view tmpPrefix;
  std::string_view label;
  util::FormatString<std::string> alreadyHeld;  // the refusal, given the held file's path
  const util::Sentinel& nothingHeld;
};

const HeldKind kSponsor{&Store::HeldKeyPath, detail::kHeldKeyName, ".agent-key.awaiting-sponsor.tmp.",
                        "held agent key file", "an agent key already waits for a sponsor in %s", ErrNoHeldKey};
const HeldKind kRecovery{&Store::HeldRecoveryKeyPath, detail::kHeldRecoveryKeyName,
                         ".agent-key.awaiting-recovery.tmp.", "held recovery key file",
                         "an agent key already waits for a recovery in %s", ErrNoHeldRecoveryKey};

util::Status hold(const Store& s, const HeldKind& kind, std::span<const std::uint8_t> key) {
  if (key.size() != kKeySize) return util::Fail(wrongKeySize(key.size()));
  const std::string path = (s.*kind.path)();
  if (detail::entryExists(s, kind.name)) return util::Fail(util::Sprintf(kind.alreadyHeld, path));
  util::SecretString text = detail::keyText(key);
  // Created without replacing, so that two holds racing each other cannot overwrite a held key.
  auto st2 = detail::writeSecretFile(s, kind.tmpPrefix, kind.name, kind.label, text, /*replace=*/false);
  if (!st2 && util::ErrnoOf(st2.error()) == EEXIST) return util::Fail(util::Sprintf(kind.alreadyHeld, path));
  return st2;
}

util::Result<util::SecretBytes> held(const Store& s, const HeldKind& kind) {
  const std::string path = (s.*kind.path)();
  auto content = detail::readFileOr(s, kind.name, kind.nothingHeld);
  if (!content) return util::Fail(content.error());
  return detail::decodeKey(util::TrimSpace(*content), path);
}

util::Result<Mode> promoteHeld(const Store& s, const HeldKind& kind) {
  auto key = held(s, kind);
  if (!key) return util::Fail(key.error());
  auto mode = detail::saveKey(s, *key);
  if (!mode) return util::Fail(mode.error());
  const std::string path = (s.*kind.path)();
  auto back = s.LoadKey();
  if (!back || !util::ConstantTimeEqual(back->Key, *key)) {
    return util::Fail("the promoted agent key does not read back; the held copy is kept at " + path);
  }
  detail::removeQuietly(s, kind.name);
  return mode;
}

}  // namespace

namespace detail {

util::SecretString keyText(std::span<const std::uint8_t> key) {
  return util::Base64Encode<util::SecretString>(key, util::B64::Std);
}

util::Result<util::SecretBytes> decodeKey(std::string_view text, std::string_view where) {
  auto raw = util::Base64Decode<util::SecretBytes>(text, util::B64::Std);
  if (!raw) {
    util::Error decoder(util::Sprintf("illegal base64 data at input byte %d", base64ErrorOffset(text)));
    return util::Fail(util::Errorf("agent key in %s is not valid base64: %w", where, decoder));
  }
  util::SecretBytes key = std::move(*raw);
  if (key.size() != kKeySize) {
    return util::Fail(util::Sprintf("agent key in %s is %d bytes, want %d", where, key.size(), kKeySize));
  }
  return key;
}

util::Result<Mode> saveKey(const Store& s, std::span<const std::uint8_t> key) {
  util::SecretString text = keyText(key);
  if (s.Keyring && s.Keyring->Set(kKeychainService, kKeyAccount, text)) {
    removeQuietly(s, kKeyName);
    return ModeKeychain;
  }
  if (auto st = writeSecretFile(s, ".agent-key.tmp.", kKeyName, "agent key file", text); !st) {
    return util::Fail(st.error());
  }
  if (s.Keyring) (void)s.Keyring->Delete(kKeychainService, kKeyAccount);
  return ModeFile;
}

}  // namespace detail

util::Result<StagedKey> Store::StageKey(std::span<const std::uint8_t> key) const {
  if (key.size() != kKeySize) return util::Fail(wrongKeySize(key.size()));
  const configdir::Door door = detail::door(*this);
  if (auto st = door.Make(); !st) return util::Fail(st.error());
  pruneStaleTemps(ConfigDir, util::SystemNow());

  // Synced, file and directory: the staged file must outlive a crash once the service may have learnt its
  // public half.
  util::SecretString text = detail::keyText(key);
  auto path = door.WriteFresh("agent-key.staged*", ".agent-key.staged.tmp.*", text);
  if (!path) return util::Fail(util::Errorf("staging the agent key: %w", path.error()));
  return StagedKey(*this, util::ToSecret(key), std::move(*path));
}

util::Result<Mode> StagedKey::Promote() const {
  auto mode = detail::saveKey(store_, key_);
  if (!mode) return mode;
  Discard();
  return mode;
}

void StagedKey::Discard() const { detail::removeQuietly(store_, util::BaseName(path_)); }

util::Result<LoadedKey> Store::LoadKey() const {
  auto kc = detail::keychainGet(*this, kKeyAccount);
  if (!kc.value.empty()) {
    auto key = detail::decodeKey(kc.value, "keychain entry brevane/agent-key");
    if (!key) return util::Fail(key.error());
    return LoadedKey{std::move(*key), ModeKeychain};
  }
  const std::string path = KeyFilePath();
  auto content = detail::readFile(*this, detail::kKeyName);
  if (!content) {
    if (util::IsNotExist(content.error())) return util::Fail(detail::nothingStored(*this, ErrNoKey, kc.err));
    return util::Fail(content.error());
  }
  std::string_view trimmed = util::TrimSpace(*content);
  if (trimmed.empty()) return util::Fail(detail::nothingStored(*this, ErrNoKey, kc.err));
  auto key = detail::decodeKey(trimmed, path);
  if (!key) return util::Fail(key.error());
  return LoadedKey{std::move(*key), ModeFile};
}

util::Status Store::HoldKeyForSponsor(std::span<const std::uint8_t> key) const { return hold(*this, kSponsor, key); }
util::Result<util::SecretBytes> Store::HeldKey() const { return held(*this, kSponsor); }
util::Result<Mode> Store::PromoteHeldKey() const { return promoteHeld(*this, kSponsor); }
void Store::ForgetHeldKey() const { detail::removeQuietly(*this, detail::kHeldKeyName); }

util::Status Store::HoldKeyForRecovery(std::span<const std::uint8_t> key) const { return hold(*this, kRecovery, key); }
util::Result<util::SecretBytes> Store::HeldRecoveryKey() const { return held(*this, kRecovery); }
util::Result<Mode> Store::PromoteHeldRecoveryKey() const { return promoteHeld(*this, kRecovery); }
void Store::ForgetHeldRecoveryKey() const { detail::removeQuietly(*this, detail::kHeldRecoveryKeyName); }

}  // namespace brev::tokenstore
