// The files of the config dir: paths, the common secret-file writer, reads and the stale-temporary sweep.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "atomicfile/atomicfile.h"
#include "platform/files.h"
#include "tokenstore/internal.h"
#include "util/format.h"
#include "util/path.h"
#include "util/syserr.h"

namespace brev::tokenstore {

std::string Store::FilePath() const { return util::JoinPath(ConfigDir, "token"); }
std::string Store::KeyFilePath() const { return util::JoinPath(ConfigDir, "agent-key"); }
std::string Store::HeldKeyPath() const { return util::JoinPath(ConfigDir, "agent-key.awaiting-sponsor"); }
std::string Store::HeldRecoveryKeyPath() const { return util::JoinPath(ConfigDir, "agent-key.awaiting-recovery"); }
std::string Store::TenantPinPath() const { return util::JoinPath(ConfigDir, "tenant"); }
std::string Store::AgentPinPath() const { return util::JoinPath(ConfigDir, "agent"); }
std::string Store::ServerPinPath() const { return util::JoinPath(ConfigDir, "server"); }
std::string Store::OwnerPinPath() const { return util::JoinPath(ConfigDir, "owner"); }
std::string Store::SigningPinPath() const { return util::JoinPath(ConfigDir, "signing-key"); }
std::string Store::ClaimStatePath() const { return util::JoinPath(ConfigDir, "claim.json"); }
std::string Store::RecoveryStatePath() const { return util::JoinPath(ConfigDir, "recovery.json"); }

bool Store::TokenOnFileRung() const { return detail::entryExists(FilePath()); }
bool Store::KeyOnFileRung() const { return detail::entryExists(KeyFilePath()); }

namespace detail {

// Every temporary prefix of a secret file, and the staged keys. A writer killed mid-write leaves such a
// file behind; after an hour nobody is still writing it.
const std::string_view kStaleTempPrefixes[13] = {
    ".token.tmp.",  ".agent-key.tmp.",   ".tenant.tmp.", ".agent.tmp.",
    ".server.tmp.", ".signing-key.tmp.", ".owner.tmp.",  "agent-key.staged",
    ".agent-key.awaiting-sponsor.tmp.",  ".agent-key.awaiting-recovery.tmp.",
    ".claim.json.tmp.", ".recovery.json.tmp.", ".agent-key.staged.tmp.",
};

util::Status writeSecretFile(std::string_view dir, std::string_view tmpPrefix, std::string_view path,
                             std::string_view label, std::string_view content, bool replace) {
  if (auto st = atomicfile::PrivateDir(dir); !st) return util::Fail(util::Errorf("creating config dir: %w", st.error()));
  std::string pattern = std::string(tmpPrefix) + "*";
  auto st = replace ? atomicfile::Write(path, pattern, content, 0600) : atomicfile::WriteNew(path, pattern, content, 0600);
  if (!st) return util::Fail(util::Errorf("writing %s: %w", label, st.error()));
  return {};
}

util::Result<util::SecretString> readFile(const std::string& path) { return platform::ReadStateFile(path); }

util::Result<util::SecretString> readFileOr(const std::string& path, const util::Sentinel& missing) {
  auto content = readFile(path);
  if (!content && util::IsNotExist(content.error())) return util::Fail(missing);
  return content;
}

bool entryExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void removeQuietly(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace detail

void pruneStaleTemps(std::string_view dirView, const util::Time& now) {
  const std::string dir(dirView);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const auto nowTp = now.ToSystem();
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    bool ours = false;
    for (std::string_view prefix : detail::kStaleTempPrefixes) ours = ours || name.starts_with(prefix);
    if (!ours) continue;
    std::string path = util::JoinPath(dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (nowTp - mtime >= std::chrono::hours(1)) ::unlink(path.c_str());
  }
  ::closedir(d);
}

}  // namespace brev::tokenstore
