// The reaper's lease: a file holding the holder's token, whose modification time is the holder's last
// refresh. It is a file rather than a byte-range lock because the command that takes it exits while the
// detached reaper it started goes on holding it by its token.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "configdir/configdir.h"
#include "delivery/internal.h"
#include "platform/checkedopen.h"
#include "platform/entries.h"
#include "platform/files.h"
#include "util/io.h"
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
// A lease holds a token and a line feed; anything larger is not brev's.
constexpr std::size_t kMaxLeaseBytes = configdir::kLeaseBytes;

std::string newLeaseToken() { return randomHex(8); }

util::Status setTimes(int fd, const std::string& path, util::Time now) {
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(now.sec);
  ts[0].tv_nsec = now.nsec;
  ts[1] = ts[0];
  if (::futimens(fd, ts) != 0) return Fail(util::SysError("chtimes", path, errno));
  return {};
}

// A new file `name` in the directory holding token and LF with its times set to now; nothing left on
// failure. A name that is taken gives an error that isExist accepts.
util::Status writeLeaseFile(const platform::UniqueFd& dir, const std::string& shownDir, const std::string& name,
                            const std::string& token, util::Time now) {
  const std::string path = util::JoinPath(shownDir, name);
  platform::UniqueFd file(::openat(dir.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.fd < 0) return Fail(util::SysError("open", path, errno));
  util::Status st = util::WriteAllTo(file.fd, token + "\n", path);
  if (st) st = setTimes(file.fd, path, now);
  if (!st) ::unlinkat(dir.fd, name.c_str(), 0);
  return st;
}

// The lease file, opened and checked as the config dir's files are: a regular file of this user's that no
// one else may write, never through a link, never waiting on a FIFO.
util::Result<platform::UniqueFd> openLease(const platform::UniqueFd& dir, const std::string& shownDir) {
  return platform::OpenBelow(dir.fd, shownDir, kLeaseName,
                             platform::Expect{.maxBytes = kMaxLeaseBytes, .fix = configdir::kFix});
}

// Whether the open lease file holds this token (white space around it ignored).
bool holds(const platform::UniqueFd& lease, const std::string& path, const std::string& token) {
  auto content = platform::ReadOpened(lease, path, kMaxLeaseBytes, {});
  return content && util::TrimSpace(*content) == token;
}

// Whether a live reaper holds the lease: a lease of brev's own, refreshed within the staleness window. A
// time further ahead than one window is no refresh on this clock (a clock set back, or a planted time) and
// counts as stale, as does a lease that is not brev's own: neither may stop the reaper for good.
util::Result<bool> liveLease(const platform::UniqueFd& dir, const std::string& shownDir, util::Time now) {
  auto lease = openLease(dir, shownDir);
  if (!lease) {
    if (util::IsNotExist(lease.error())) return Fail(lease.error());
    return false;
  }
  struct stat info {};
  if (::fstat(lease->fd, &info) != 0) {
    int err = errno;
    return Fail(util::SysError("stat", util::JoinPath(shownDir, kLeaseName), err));
  }
  util::Time refreshed{info.st_mtim.tv_sec, static_cast<std::int32_t>(info.st_mtim.tv_nsec), 0};
  util::Duration age = now.Sub(refreshed);
  return age < kStaleAfter && age > -kStaleAfter;
}

// Puts the side file in the lease's place. A directory planted there can never be renamed over (and would
// stop every reaper for good): it is set aside where it stands first, and setAside gets its new path.
int takePlace(const platform::UniqueFd& dir, const std::string& shownDir, const std::string& side,
              std::string& setAside) {
  const std::string lease(kLeaseName);
  if (::renameat(dir.fd, side.c_str(), dir.fd, lease.c_str()) == 0) return 0;
  if (errno != EISDIR) return errno;
  auto aside = platform::SetAsideDir(dir.fd, lease, util::JoinPath(shownDir, kLeaseName));
  if (!aside) return EISDIR;
  setAside = util::JoinPath(shownDir, *aside);
  return ::renameat(dir.fd, side.c_str(), dir.fd, lease.c_str()) == 0 ? 0 : errno;
}

// Takes over a stale lease: a side file with the new token renamed over the lease file, whatever stands
// there. Of two takers at once the last rename wins; the other's reaper stops at its first Hold.
util::Status steal(const platform::UniqueFd& dir, const std::string& shownDir, const std::string& token,
                   util::Time now, std::string& setAside) {
  const std::string side = std::string(kLeaseName) + "." + token;
  auto st = writeLeaseFile(dir, shownDir, side, token, now);
  if (st) {
    if (int err = takePlace(dir, shownDir, side, setAside); err != 0) {
      st = Fail(util::SysError("rename", util::JoinPath(shownDir, side), err));
    }
  }
  ::unlinkat(dir.fd, side.c_str(), 0);
  return st;
}

}  // namespace

std::string Lease::path() const { return util::JoinPath(Dir, kLeaseName); }

namespace {

// Takes the lease of the held directory: a new lease, or none when a live reaper holds it.
util::Result<std::optional<Lease>> arm(const Held& held, util::Time now) {
  const std::string& dir = held.path;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string token = newLeaseToken();
    auto st = writeLeaseFile(held.fd, dir, std::string(kLeaseName), token, now);
    if (st) return Lease{dir, token};
    if (!isExist(st.error())) return Fail(st.error());
    auto live = liveLease(held.fd, dir, now);
    if (!live) {
      if (util::IsNotExist(live.error())) continue;  // released meanwhile: try again
      return Fail(live.error());
    }
    if (*live) return std::optional<Lease>();  // a live reaper holds it
    std::string setAside;
    if (auto s = steal(held.fd, dir, token, now, setAside); !s) return Fail(s.error());
    return Lease{dir, token, setAside};
  }
  return std::optional<Lease>();
}

}  // namespace

util::Result<std::optional<Lease>> ArmReaper(std::string_view dir, util::Time now) {
  auto held = holdDir(dir, Reach::Make);
  if (!held) return Fail(held.error());
  return arm(*held, now);
}

bool Lease::Hold(util::Time now) const {
  auto dir = holdDir(Dir, Reach::Reaper);
  if (!dir) return false;
  auto lease = openLease(dir->fd, Dir);
  return lease && holds(*lease, path(), Token) && setTimes(lease->fd, path(), now).has_value();
}

util::Status Lease::Release() const {
  auto dir = holdDir(Dir, Reach::Reaper);
  if (!dir) return {};
  auto lease = openLease(dir->fd, Dir);
  if (!lease || !holds(*lease, path(), Token)) return {};
  // Removed only while it is still the file just checked: a reaper that took the lease over meanwhile
  // (renaming its own into place) keeps it.
  auto id = platform::IDOfFd(lease->fd, path());
  if (!id) return Fail(id.error());
  auto removed = platform::RemoveEntryIfSame(dir->fd.fd, std::string(kLeaseName), *id, path());
  if (!removed) return Fail(removed.error());
  return {};
}

util::Result<std::optional<Lease>> Lease::HandOff(util::Time now) const {
  if (auto st = Release(); !st) return Fail(st.error());
  auto next = ReapDue(Dir, now);
  if (!next || *next) {
    // The reaper knows the deliveries directory alone: it takes the lease again where it found work.
    auto held = holdDir(Dir, Reach::Reaper);
    if (!held) return Fail(held.error());
    return arm(*held, now);
  }
  return std::optional<Lease>();
}

util::Result<std::optional<util::Time>> ReapDue(std::string_view dirView, util::Time now) {
  auto dir = holdDir(dirView, Reach::Reaper);
  if (!dir) {
    if (util::IsNotExist(dir.error())) return std::optional<util::Time>();
    return Fail(dir.error());
  }
  auto names = listFiles(*dir);
  if (!names) return Fail(names.error());
  std::optional<util::Time> earliest;
  for (const std::string& name : *names) {
    if (!hasSuffix(name, kRecordSuffix)) continue;
    auto rec = readRecordIn(*dir, name);
    // The command sweeps report what does not read; the reaper has nobody to tell.
    if (!rec || !rec->ExpiresAt) continue;
    if (!rec->ExpiresAt->After(now)) {
      (void)reapRecord(*dir, name, *rec, "");
      continue;
    }
    if (!earliest || rec->ExpiresAt->Before(*earliest)) earliest = *rec->ExpiresAt;
  }
  return earliest;
}

}  // namespace brev::delivery
