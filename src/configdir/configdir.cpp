#include "configdir/configdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "atomicfile/atomicfile.h"
#include "platform/checkedopen.h"
#include "platform/entries.h"
#include "util/path.h"
#include "util/syserr.h"

namespace brev::configdir {

namespace {

// The config dirs this process opened, by path: each is opened once and then used through its descriptor,
// checked again (one fstat) at every use. A directory removed since (its link count 0) is opened again.
struct Opened {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const platform::UniqueFd>, std::less<>> dirs;
};

Opened& opened() {
  static Opened* o = new Opened;  // never destroyed: a detached thread may still use it at exit
  return *o;
}


// The open config dir; ENOENT (unwrapped, IsNotExist) when it does not exist.
util::Result<std::shared_ptr<const platform::UniqueFd>> root(const std::string& dir) {
  Opened& o = opened();
  std::lock_guard lock(o.mu);
  if (auto it = o.dirs.find(dir); it != o.dirs.end()) {
    struct stat st {};
    if (::fstat(it->second->fd, &st) == 0 && st.st_nlink > 0) {
      // The same directory, checked again: its owner may have opened it to others since.
      auto refused = platform::CheckDirOwner(dir, st.st_uid, static_cast<mode_t>(st.st_mode & 07777),
                                             platform::StateDir::ConfigDir);
      if (!refused) return util::Fail(refused.error());
      return it->second;
    }
    o.dirs.erase(it);
  }
  auto fd = platform::OpenRoot(dir);
  if (!fd) return util::Fail(fd.error());
  auto held = std::make_shared<const platform::UniqueFd>(std::move(*fd));
  o.dirs.emplace(dir, held);
  return held;
}

// The open config dir, made (0700, with its parents) when missing.
util::Result<std::shared_ptr<const platform::UniqueFd>> madeRoot(const std::string& dir) {
  auto fd = root(dir);
  // A refusal stands; anything else (nothing there, or no directory there) is for the make to word.
  if (fd || util::ErrnoOf(fd.error()) == EPERM) return fd;
  if (auto st = atomicfile::PrivateDir(dir); !st) {
    return util::Fail(util::Errorf("creating config dir: %w", st.error()));
  }
  return root(dir);
}

platform::Expect fileOf(std::size_t limit) { return platform::Expect{.maxBytes = limit, .fix = kFix}; }

// The directory part of rel ("" for a name of the config dir itself) and its last name.
std::pair<std::string_view, std::string_view> splitRel(std::string_view rel) {
  auto slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {{}, rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// The directory holding rel, opened (and, with make, made) as a directory of the config dir; the config dir
// itself for a name of its own. The descriptor stays open while the Parent lives.
struct Parent {
  std::shared_ptr<const platform::UniqueFd> rootFd;
  platform::UniqueFd sub;
  std::string shown;
  int fd() const { return sub.fd >= 0 ? sub.fd : rootFd->fd; }
};

util::Result<Parent> parentOf(const Door& d, std::string_view rel, bool make) {
  auto r = make ? madeRoot(d.Dir) : root(d.Dir);
  if (!r) return util::Fail(r.error());
  auto [dir, name] = splitRel(rel);
  Parent p{std::move(*r), {}, d.Dir};
  if (dir.empty()) return p;
  auto sub = make ? d.MakeDir(dir) : d.OpenDir(dir);
  if (!sub) return util::Fail(sub.error());
  p.sub = std::move(*sub);
  p.shown = d.Path(dir);
  return p;
}

}  // namespace

std::string Door::Path(std::string_view rel) const { return util::JoinPath(Dir, rel); }

util::Status Door::Check() const {
  auto r = root(Dir);
  if (!r && !util::IsNotExist(r.error())) return util::Fail(r.error());
  return {};
}

util::Status Door::Make() const {
  auto r = madeRoot(Dir);
  if (!r) return util::Fail(r.error());
  return {};
}

util::Result<mode_t> Door::Mode() const {
  auto r = root(Dir);
  if (!r) return util::Fail(r.error());
  struct stat st {};
  if (::fstat((*r)->fd, &st) != 0) return util::Fail(util::SysError("stat", Dir, errno));
  return static_cast<mode_t>(st.st_mode & 07777);
}

util::Result<platform::UniqueFd> Door::Open(std::string_view rel, std::size_t limit) const {
  auto r = root(Dir);
  if (!r) return util::Fail(util::IsNotExist(r.error()) ? util::SysError("open", Path(rel), ENOENT) : r.error());
  return platform::OpenBelow((*r)->fd, Dir, rel, fileOf(limit));
}

util::Result<util::SecretString> Door::Read(std::string_view rel, std::size_t limit) const {
  auto file = Open(rel, limit);
  if (!file) return util::Fail(file.error());
  return platform::ReadOpened(*file, Path(rel), limit, kFix);
}

bool Door::Exists(std::string_view rel) const {
  auto p = parentOf(*this, rel, false);
  if (!p) return false;
  struct stat st {};
  return ::fstatat(p->fd(), std::string(splitRel(rel).second).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

util::Result<platform::UniqueFd> Door::MakeDir(std::string_view rel) const {
  auto r = madeRoot(Dir);
  if (!r) return util::Fail(r.error());
  // Each directory on the way is made in turn, so that the last one's parent exists.
  std::size_t at = 0;
  for (;;) {
    std::size_t slash = rel.find('/', at);
    std::string_view upTo = rel.substr(0, slash);
    auto dir =
        platform::OpenBelow((*r)->fd, Dir, upTo, platform::Expect{.kind = platform::Expect::Dir, .create = true});
    if (!dir || slash == std::string_view::npos) return dir;
    at = slash + 1;
  }
}

util::Result<platform::UniqueFd> Door::OpenDir(std::string_view rel) const {
  auto r = root(Dir);
  if (!r) return util::Fail(util::IsNotExist(r.error()) ? util::SysError("open", Path(rel), ENOENT) : r.error());
  if (rel.empty()) {
    // A fresh open, not a copy: a walk over the names must not move the shared descriptor's offset.
    platform::UniqueFd own(::openat((*r)->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (own.fd < 0) return util::Fail(util::SysError("open", Dir, errno));
    return own;
  }
  return platform::OpenBelow((*r)->fd, Dir, rel, platform::Expect{.kind = platform::Expect::Dir});
}

namespace {

platform::Expect lockFile(bool create) {
  return platform::Expect{.maxBytes = filelock::kMaxLockFile, .create = create,
                          .fix = "move it out of the config dir (brev makes it again)"};
}

}  // namespace

util::Status Door::CheckLock(std::string_view rel) const {
  auto p = parentOf(*this, rel, false);
  if (!p) {
    if (util::IsNotExist(p.error())) return {};
    return util::Fail(p.error());
  }
  auto file = platform::OpenBelow(p->fd(), p->shown, splitRel(rel).second, lockFile(false));
  if (!file && !util::IsNotExist(file.error())) return util::Fail(file.error());
  return {};
}

util::Result<filelock::Release> Door::Lock(std::string_view rel, util::Duration wait) const {
  auto p = parentOf(*this, rel, true);
  if (!p) return util::Fail(p.error());
  auto file = platform::OpenBelow(p->fd(), p->shown, splitRel(rel).second, lockFile(true));
  if (!file) return util::Fail(file.error());
  return filelock::AcquireOpen(std::move(*file), Path(rel), wait);
}

util::Status Door::Write(std::string_view rel, std::string_view pattern, std::string_view data, WriteHow how) const {
  auto p = parentOf(*this, rel, true);
  if (!p) return util::Fail(p.error());
  return atomicfile::WriteAt(p->fd(), p->shown, splitRel(rel).second, pattern, data, how);
}

util::Result<std::string> Door::WriteFresh(std::string_view pattern, std::string_view tmpPattern,
                                          std::string_view data) const {
  auto r = madeRoot(Dir);
  if (!r) return util::Fail(r.error());
  auto name = atomicfile::WriteFreshAt((*r)->fd, Dir, pattern, tmpPattern, data);
  if (!name) return name;
  return Path(*name);
}

util::Status Door::Remove(std::string_view rel) const {
  auto p = parentOf(*this, rel, false);
  if (!p) {
    if (util::IsNotExist(p.error())) return {};
    return util::Fail(p.error());
  }
  if (::unlinkat(p->fd(), std::string(splitRel(rel).second).c_str(), 0) != 0 && errno != ENOENT) {
    return util::Fail(util::SysError("remove", Path(rel), errno));
  }
  return {};
}

util::Result<std::string> Door::SetAside(std::string_view rel) const {
  auto p = parentOf(*this, rel, false);
  if (!p) return util::Fail(p.error());
  auto aside = platform::SetAsideDir(p->fd(), std::string(splitRel(rel).second), Path(rel));
  if (!aside) return util::Fail(aside.error());
  return util::JoinPath(p->shown, *aside);
}

util::Status Door::Rename(std::string_view from, std::string_view to) const {
  auto a = parentOf(*this, from, false);
  if (!a) return util::Fail(a.error());
  auto b = parentOf(*this, to, false);
  if (!b) return util::Fail(b.error());
  if (::renameat(a->fd(), std::string(splitRel(from).second).c_str(), b->fd(),
                 std::string(splitRel(to).second).c_str()) != 0) {
    return util::Fail(util::SysError("rename " + Path(from), Path(to), errno));
  }
  return {};
}

std::string SetAsideNote(std::string_view path, std::string_view aside) {
  return util::Sprintf("a directory brev did not make stood at %s, where brev keeps a file of its own: set aside, "
                       "unread, as %s",
                       path, aside);
}

bool Refused(const util::Error& err) {
  switch (util::ErrnoOf(err)) {
    case ELOOP:
    case EINVAL:
    case EPERM:
    case EFBIG:
    case ENOTDIR:
      return true;
    default:
      return false;
  }
}

util::Result<Door> Open(std::string_view dir) {
  Door d{std::string(dir)};
  if (auto st = d.Check(); !st) return util::Fail(st.error());
  return d;
}

void ForgetOpened() {
  Opened& o = opened();
  std::lock_guard lock(o.mu);
  o.dirs.clear();
}

}  // namespace brev::configdir
