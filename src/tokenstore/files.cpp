// The files of the config dir: paths, the common secret-file writer, reads and the stale-temporary sweep.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/entries.h"
#include "platform/files.h"
#include "tokenstore/internal.h"
#include "util/format.h"
#include "util/path.h"
#include "util/syserr.h"

namespace brev::tokenstore {

// Gives the store's files their paths and holds the reading, writing and removing that its other
// code builds on. The store's methods and helpers reach an entry by name through a door made from
// the store, so they never join paths themselves. A secret is written under a temporary name that
// starts with a prefix of its own. A writer that dies leaves that temporary behind, and the sweep
// at the end finds it by prefix and age, so a new kind of secret file needs its prefix in the list
// too.
std::string Store::FilePath() const { return detail::door(*this).Path(detail::kTokenName); }
std::string Store::KeyFilePath() const { return detail::door(*this).Path(detail::kKeyName); }
std::string Store::HeldKeyPath() const { return detail::door(*this).Path(detail::kHeldKeyName); }
std::string Store::HeldRecoveryKeyPath() const { return detail::door(*this).Path(detail::kHeldRecoveryKeyName); }
std::string Store::TenantPinPath() const { return detail::door(*this).Path(detail::kTenantName); }
std::string Store::AgentPinPath() const { return detail::door(*this).Path(detail::kAgentName); }
std::string Store::ServerPinPath() const { return detail::door(*this).Path(detail::kServerName); }
std::string Store::OwnerPinPath() const { return detail::door(*this).Path(detail::kOwnerName); }
std::string Store::SigningPinPath() const { return detail::door(*this).Path(detail::kSigningKeyName); }
std::string Store::ClaimStatePath() const { return detail::door(*this).Path(detail::kClaimName); }
std::string Store::RecoveryStatePath() const { return detail::door(*this).Path(detail::kRecoveryName); }

bool Store::TokenOnFileRung() const { return detail::entryExists(*this, detail::kTokenName); }
bool Store::KeyOnFileRung() const { return detail::entryExists(*this, detail::kKeyName); }

namespace detail {

// Every temporary prefix of a secret file, and the staged keys. A writer killed mid-write leaves such a
// file behind; after an hour nobody is still writing it.
const std::string_view kStaleTempPrefixes[13] = {
    ".token.tmp.",  ".agent-key.tmp.",   ".tenant.tmp.", ".agent.tmp.",
    ".server.tmp.", ".signing-key.tmp.", ".owner.tmp.",  "agent-key.staged",
    ".agent-key.awaiting-sponsor.tmp.",  ".agent-key.awaiting-recovery.tmp.",
    ".claim.json.tmp.", ".recovery.json.tmp.", ".agent-key.staged.tmp.",
};

// A failure to make the directory comes back as it is, while a failed write is wrapped with the
// label and keeps its cause. The prefix becomes a pattern, so ".claim.json.tmp." is passed on as
// ".claim.json.tmp.*".
util::Status writeSecretFile(const Store& s, std::string_view tmpPrefix, std::string_view name, std::string_view label,
                             std::string_view content, bool replace) {
  const configdir::Door d = door(s);
  if (auto st = d.Make(); !st) return st;
  std::string pattern = std::string(tmpPrefix) + "*";
  auto st = d.Write(name, pattern, content, configdir::WriteHow{.mode = 0600, .replace = replace});
  if (!st) return util::Fail(util::Errorf("writing %s: %w", label, st.error()));
  return {};
}

util::Result<util::SecretString> readFile(const Store& s, std::string_view name) {
  return door(s).Read(name, configdir::kSecretBytes);
}

// Only a file that does not exist turns into the caller's sentinel; any other read error passes
// through, so an unreadable file is not taken for an absent one.
util::Result<util::SecretString> readFileOr(const Store& s, std::string_view name, const util::Sentinel& missing) {
  auto content = readFile(s, name);
  if (!content && util::IsNotExist(content.error())) return util::Fail(missing);
  return content;
}

bool entryExists(const Store& s, std::string_view name) { return door(s).Exists(name); }

void removeQuietly(const Store& s, std::string_view name) { (void)door(s).Remove(name); }

}  // namespace detail

// Best effort: a directory that cannot be opened or listed ends the sweep silently, and a failed
// removal is ignored.
void pruneStaleTemps(std::string_view dirView, const util::Time& now) {
  auto opened = configdir::Door{std::string(dirView)}.OpenDir("");
  if (!opened) return;
  auto names = platform::EntriesOf(opened->fd);
  if (!names) return;
  const auto nowTp = now.ToSystem();
  for (const std::string& name : *names) {
    bool ours = false;
    for (std::string_view prefix : detail::kStaleTempPrefixes) ours = ours || name.starts_with(prefix);
    if (!ours) continue;
    struct stat st {};
    // Looking up names through the open descriptor keeps the check and the removal in one
    // directory even if its path is renamed. A symbolic link is judged by its own age, not its
    // target's.
    if (::fstatat(opened->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // The hour is inclusive: at 13:00:00 a file last changed at 12:00:00 goes and one from
    // 12:00:01 stays. A time in the future gives a negative age, so that file stays.
    if (nowTp - mtime >= std::chrono::hours(1)) ::unlinkat(opened->fd, name.c_str(), 0);
  }
}

}  // namespace brev::tokenstore
