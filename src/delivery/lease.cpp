// The reaper's lease: a file holding the holder's token, whose modification time is the holder's last
// refresh. It is a file rather than a byte-range lock because the command that takes it exits while the
// detached reaper it started goes on holding it by its token.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "atomicfile/atomicfile.h"
#include "delivery/internal.h"
#include "platform/files.h"
#include "util/path.h"
#include "util/secret.h"
#include "util/strings.h"
#include "util/syserr.h"

namespace brev::delivery {

using util::Fail;

namespace {

constexpr std::string_view kLeaseName = "reaper-v2.lock";
// A reaper refreshes at least every 60 seconds plus one removal pass; a lease untouched this long is stale.
constexpr util::Duration kStaleAfter = std::chrono::seconds(180);

std::string newLeaseToken() { return randomHex(8); }

util::Status setTimes(const std::string& path, util::Time now) {
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(now.sec);
  ts[0].tv_nsec = now.nsec;
  ts[1] = ts[0];
  if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) return Fail(util::SysError("chtimes", path, errno));
  return {};
}

// A new file holding token and LF with its times set to now; nothing left on failure.
util::Status writeLeaseFile(const std::string& path, const std::string& token, util::Time now) {
  if (auto st = writeExclusive(path, util::AsBytes(token + "\n")); !st) return st;
  if (auto st = setTimes(path, now); !st) {
    ::unlink(path.c_str());
    return st;
  }
  return {};
}

// Whether the lease file holds this token (white space around it ignored).
bool holds(const std::string& path, const std::string& token) {
  auto content = readRecordFile(path);
  return content && util::TrimSpace(*content) == token;
}

// Takes over a stale lease: a side file with the new token renamed over the lease file. Of two takers at
// once the last rename wins; the other's reaper stops at its first Hold.
util::Status steal(const std::string& lockPath, const std::string& token, util::Time now) {
  std::string side = lockPath + "." + token;
  auto st = writeLeaseFile(side, token, now);
  if (st && ::rename(side.c_str(), lockPath.c_str()) != 0) st = Fail(util::SysError("rename", side, errno));
  ::unlink(side.c_str());
  return st;
}

}  // namespace

std::string Lease::path() const { return util::JoinPath(Dir, kLeaseName); }

util::Result<std::optional<Lease>> ArmReaper(std::string_view dirView, util::Time now) {
  const std::string dir(dirView);
  if (auto st = atomicfile::PrivateStateDir(dir); !st) return Fail(st.error());
  const std::string lockPath = util::JoinPath(dir, kLeaseName);
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string token = newLeaseToken();
    auto st = writeLeaseFile(lockPath, token, now);
    if (st) return Lease{dir, token};
    if (!isExist(st.error())) return Fail(st.error());
    struct stat info {};
    if (::stat(lockPath.c_str(), &info) != 0) {
      if (errno == ENOENT) continue;  // released meanwhile: try again
      return Fail(util::SysError("stat", lockPath, errno));
    }
    util::Time refreshed{info.st_mtim.tv_sec, static_cast<std::int32_t>(info.st_mtim.tv_nsec), 0};
    if (now.Sub(refreshed) < kStaleAfter) return std::optional<Lease>();  // a live reaper holds it
    if (auto s = steal(lockPath, token, now); !s) return Fail(s.error());
    return Lease{dir, token};
  }
  return std::optional<Lease>();
}

bool Lease::Hold(util::Time now) const {
  const std::string p = path();
  return platform::CheckStateDir(Dir, platform::StateDir::Inside) && holds(p, Token) && setTimes(p, now).has_value();
}

util::Status Lease::Release() const {
  const std::string p = path();
  if (!platform::CheckStateDir(Dir, platform::StateDir::Inside) || !holds(p, Token)) return {};
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Fail(util::SysError("remove", p, errno));
  return {};
}

util::Result<std::optional<Lease>> Lease::HandOff(util::Time now) const {
  if (auto st = Release(); !st) return Fail(st.error());
  auto next = ReapDue(Dir, now);
  if (!next || *next) return ArmReaper(Dir, now);
  return std::optional<Lease>();
}

util::Result<std::optional<util::Time>> ReapDue(std::string_view dirView, util::Time now) {
  const std::string dir(dirView);
  if (auto st = platform::CheckStateDir(dir, platform::StateDir::Inside); !st) return Fail(st.error());
  auto names = listFiles(dir);
  if (!names) {
    if (util::IsNotExist(names.error())) return std::optional<util::Time>();
    return Fail(names.error());
  }
  std::optional<util::Time> earliest;
  for (const std::string& name : *names) {
    if (!hasSuffix(name, kRecordSuffix)) continue;
    std::string recordPath = util::JoinPath(dir, name);
    auto rec = ReadRecord(recordPath);
    // The command sweeps report what does not read; the reaper has nobody to tell.
    if (!rec || !rec->ExpiresAt) continue;
    if (!rec->ExpiresAt->After(now)) {
      (void)reapRecord(recordPath, *rec, "");
      continue;
    }
    if (!earliest || rec->ExpiresAt->Before(*earliest)) earliest = *rec->ExpiresAt;
  }
  return earliest;
}

}  // namespace brev::delivery
