#include "atomicfile/atomicfile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "platform/files.h"
#include "util/io.h"
#include "util/path.h"
#include "util/secret.h"
#include "util/syserr.h"

namespace brev::atomicfile {

FaultHook testFaultHook = nullptr;

namespace {

int fault(Step s) { return testFaultHook == nullptr ? 0 : testFaultHook(s); }

// A name that exists already is tried again under a fresh one; this many names in a row taken means
// something other than chance is at work.
constexpr int kTempNameTries = 10000;

}  // namespace

namespace {

// Where the files of one write go: an open directory and its path for messages, or (fd AT_FDCWD) the
// directory named by its path.
struct Place {
  int fd = AT_FDCWD;
  std::string dir;
  // The name as the *at calls take it.
  std::string arg(std::string_view name) const {
    return fd == AT_FDCWD && !dir.empty() ? util::JoinPath(dir, name) : std::string(name);
  }
  std::string shown(std::string_view name) const { return dir.empty() ? std::string(name) : util::JoinPath(dir, name); }
};

util::Result<platform::UniqueFd> createIn(const Place& at, std::string_view name, const std::string& shown, mode_t mode,
                                          Perm perm) {
  const std::string arg = at.arg(name);
  platform::UniqueFd fd(::openat(at.fd, arg.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.fd < 0) return util::Fail(util::SysError("open", shown, errno));
  if (perm == Perm::Exact && ::fchmod(fd.fd, mode) != 0) {
    int err = errno;
    fd = platform::UniqueFd();
    ::unlinkat(at.fd, arg.c_str(), 0);
    return util::Fail(util::SysError("chmod", shown, err));
  }
  return fd;
}

// A new temporary file in the place: its name and its descriptor.
struct Temp {
  platform::UniqueFd fd;
  std::string name;
};

util::Result<Temp> createTempIn(const Place& at, std::string_view pattern, Perm perm) {
  std::string shown;
  for (int attempt = 0; attempt < kTempNameTries; ++attempt) {
    std::string name = TempName(pattern);
    shown = at.shown(name);
    auto fd = createIn(at, name, shown, 0600, perm);
    if (fd) return Temp{std::move(*fd), std::move(name)};
    if (util::ErrnoOf(fd.error()) != EEXIST) return util::Fail(fd.error());
  }
  return util::Fail(util::SysError("open", shown, EEXIST));
}

util::Status syncPlace(const Place& at) {
  if (at.fd == AT_FDCWD) return SyncDir(at.dir);
  // File systems that cannot flush a directory say so with EINVAL.
  if (::fsync(at.fd) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return util::Fail(util::SysError("sync", at.dir, errno));
  }
  return {};
}

}  // namespace

util::Result<platform::UniqueFd> CreateNew(std::string_view pathView, mode_t mode, Perm perm) {
  const std::string path(pathView);
  return createIn(Place{AT_FDCWD, ""}, path, path, mode, perm);
}

util::Result<NewFile> CreateTemp(std::string_view dir, std::string_view pattern, Perm perm) {
  Place at{AT_FDCWD, std::string(dir)};
  auto t = createTempIn(at, pattern, perm);
  if (!t) return util::Fail(t.error());
  return NewFile{std::move(t->fd), at.shown(t->name)};
}

util::Status SyncDir(std::string_view dirView) {
  const std::string dir(dirView);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return util::Fail(util::SysError("open", dir, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // File systems that cannot flush a directory say so with EINVAL.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return util::Fail(util::SysError("sync", dir, err));
  return {};
}

namespace {

// Moves tmp to name without replacing an existing entry. File systems without the no-replace rename get
// the same effect from a hard link, which also fails when the name exists.
int renameNoReplace(const Place& at, const std::string& tmp, const std::string& name) {
  const std::string from = at.arg(tmp), to = at.arg(name);
  if (::renameat2(at.fd, from.c_str(), at.fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::linkat(at.fd, from.c_str(), at.fd, to.c_str(), 0) != 0) return errno;
  ::unlinkat(at.fd, from.c_str(), 0);
  return 0;
}

util::Status write(const Place& at, std::string_view name, const std::string& path, std::string_view pattern,
                   std::string_view data, const WriteHow& how) {
  // The temporary file, created exclusively; a name that exists already is never reused.
  auto created = createTempIn(at, pattern, Perm::Exact);
  if (!created) return util::Fail(created.error());
  const std::string tmpName = std::move(created->name);
  const std::string tmp = at.shown(tmpName);
  int fd = std::exchange(created->fd.fd, -1);

  auto failed = [&](util::Error e) -> util::Status {
    ::unlinkat(at.fd, at.arg(tmpName).c_str(), 0);
    return util::Fail(std::move(e));
  };
  auto injected = [&](Step s) -> std::optional<util::Error> {
    if (int err = fault(s); err != 0) return util::SysError("write", tmp, err);
    return std::nullopt;
  };

  std::optional<util::Error> err = injected(Step::Created);
  // The content.
  if (!err) {
    if (auto st = util::WriteAllTo(fd, data, tmp); !st) err = st.error();
  }
  if (!err) err = injected(Step::Written);
  // Flushed to stable storage.
  if (!err && how.sync) {
    if (::fsync(fd) != 0) err = util::SysError("sync", tmp, errno);
    if (!err) err = injected(Step::Synced);
  }
  // Its final mode, then closed in every case.
  if (!err && ::fchmod(fd, how.mode) != 0) err = util::SysError("chmod", tmp, errno);
  if (::close(fd) != 0 && !err) err = util::SysError("close", tmp, errno);
  if (!err) err = injected(Step::Closed);
  if (err) return failed(*err);

  // In place of the target.
  if (how.replace) {
    if (::renameat(at.fd, at.arg(tmpName).c_str(), at.fd, at.arg(name).c_str()) != 0) {
      return failed(util::SysError("rename " + tmp, path, errno));
    }
  } else {
    if (int rc = renameNoReplace(at, tmpName, std::string(name)); rc != 0) {
      return failed(util::SysError("rename " + tmp, path, rc));
    }
  }
  fault(Step::Renamed);

  // The directory entry itself reaches the disk, so that the new name survives a crash.
  if (how.sync) {
    if (auto st = syncPlace(at); !st) return st;
    fault(Step::DirSynced);
  }
  return {};
}

util::Status writePath(std::string_view pathView, std::string_view pattern, std::string_view data,
                       const WriteHow& how) {
  const std::string path(pathView);
  return write(Place{AT_FDCWD, DirOf(path)}, util::BaseName(path), path, pattern, data, how);
}

}  // namespace

std::string TempName(std::string_view pattern) {
  std::uint64_t r = 0;
  util::FillRandom(std::span(reinterpret_cast<std::uint8_t*>(&r), sizeof r));
  std::string digits = std::to_string(r % 10000000000000000000ULL);
  std::string name(pattern);
  if (auto star = name.rfind('*'); star != std::string::npos) {
    name.replace(star, 1, digits);
  } else {
    name += digits;
  }
  return name;
}

std::string DirOf(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? "/" : std::string(dir);
}

util::Status Write(std::string_view path, std::string_view pattern, std::string_view data, mode_t mode) {
  return writePath(path, pattern, data, WriteHow{.mode = mode});
}

util::Status WriteUnsynced(std::string_view path, std::string_view pattern, std::string_view data, mode_t mode) {
  return writePath(path, pattern, data, WriteHow{.mode = mode, .sync = false});
}

util::Status WriteNew(std::string_view path, std::string_view pattern, std::string_view data, mode_t mode) {
  return writePath(path, pattern, data, WriteHow{.mode = mode, .replace = false});
}

util::Status WriteAt(int dirfd, std::string_view shownDir, std::string_view name, std::string_view pattern,
                     std::string_view data, const WriteHow& how) {
  Place at{dirfd, std::string(shownDir)};
  return write(at, name, at.shown(name), pattern, data, how);
}

namespace {

// WriteFresh in a place; the new file's name.
util::Result<std::string> writeFresh(const Place& at, std::string_view pattern, std::string_view tmpPattern,
                                     std::string_view data) {
  // The content reaches the disk under a temporary name first, so that no reader (nor a person looking
  // after a crash) ever finds a fresh file that is not whole.
  auto created = createTempIn(at, tmpPattern, Perm::Exact);
  if (!created) return util::Fail(created.error());
  const std::string tmpName = std::move(created->name);
  const std::string tmp = at.shown(tmpName);
  int fd = std::exchange(created->fd.fd, -1);
  auto failed = [&](util::Error e) -> util::Result<std::string> {
    ::unlinkat(at.fd, at.arg(tmpName).c_str(), 0);
    return util::Fail(std::move(e));
  };
  std::optional<util::Error> err;
  if (int e = fault(Step::Created); e != 0) err = util::SysError("write", tmp, e);
  if (!err) {
    if (auto st = util::WriteAllTo(fd, data, tmp); !st) err = st.error();
  }
  if (!err) {
    if (int e = fault(Step::Written); e != 0) err = util::SysError("write", tmp, e);
  }
  if (!err && ::fsync(fd) != 0) err = util::SysError("sync", tmp, errno);
  if (!err) {
    if (int e = fault(Step::Synced); e != 0) err = util::SysError("write", tmp, e);
  }
  if (::close(fd) != 0 && !err) err = util::SysError("close", tmp, errno);
  if (!err) {
    if (int e = fault(Step::Closed); e != 0) err = util::SysError("write", tmp, e);
  }
  if (err) return failed(*err);

  // Under a fresh name of its own: a name that exists already is never taken over.
  std::string name;
  int rc = EEXIST;
  for (int attempt = 0; attempt < kTempNameTries && rc == EEXIST; ++attempt) {
    name = TempName(pattern);
    rc = renameNoReplace(at, tmpName, name);
  }
  if (rc != 0) return failed(util::SysError("rename " + tmp, at.shown(name), rc));
  fault(Step::Renamed);
  if (auto st = syncPlace(at); !st) return util::Fail(st.error());
  fault(Step::DirSynced);
  return name;
}

}  // namespace

util::Result<std::string> WriteFresh(std::string_view dir, std::string_view pattern, std::string_view tmpPattern,
                                     std::string_view data) {
  Place at{AT_FDCWD, std::string(dir)};
  auto name = writeFresh(at, pattern, tmpPattern, data);
  if (!name) return name;
  return at.shown(*name);
}

util::Result<std::string> WriteFreshAt(int dirfd, std::string_view shownDir, std::string_view pattern,
                                       std::string_view tmpPattern, std::string_view data) {
  return writeFresh(Place{dirfd, std::string(shownDir)}, pattern, tmpPattern, data);
}

util::Status PrivateDir(std::string_view dirView) {
  std::string dir(dirView);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return util::Fail(util::SysError("mkdir", dir, ENOENT));
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return util::Fail(util::SysError("mkdir", dir, ENOTDIR));
  }
  if (auto slash = dir.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto parent = PrivateDir(dir.substr(0, slash)); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    // Another process may have made it in the meantime.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return util::Fail(util::SysError("mkdir", dir, err));
  }
  return {};
}

util::Status PrivateStateDir(std::string_view dirView) {
  const std::string dir(dirView);
  if (auto st = platform::CheckStateDir(dir, platform::StateDir::Inside); !st) return st;
  if (auto st = PrivateDir(dir); !st) return st;
  return platform::CheckStateDir(dir, platform::StateDir::Inside);
}

}  // namespace brev::atomicfile
