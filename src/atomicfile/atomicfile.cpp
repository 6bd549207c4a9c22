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

util::Result<platform::UniqueFd> CreateNew(std::string_view pathView, mode_t mode, Perm perm) {
  const std::string path(pathView);
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.fd < 0) return util::Fail(util::SysError("open", path, errno));
  if (perm == Perm::Exact && ::fchmod(fd.fd, mode) != 0) {
    int err = errno;
    fd = platform::UniqueFd();
    ::unlink(path.c_str());
    return util::Fail(util::SysError("chmod", path, err));
  }
  return fd;
}

util::Result<NewFile> CreateTemp(std::string_view dir, std::string_view pattern, Perm perm) {
  std::string path;
  for (int attempt = 0; attempt < kTempNameTries; ++attempt) {
    path = util::JoinPath(dir, TempName(pattern));
    auto fd = CreateNew(path, 0600, perm);
    if (fd) return NewFile{std::move(*fd), std::move(path)};
    if (util::ErrnoOf(fd.error()) != EEXIST) return util::Fail(fd.error());
  }
  return util::Fail(util::SysError("open", path, EEXIST));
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

// Moves tmp to path without replacing an existing path. File systems without the no-replace rename get
// the same effect from a hard link, which also fails when the name exists.
int renameNoReplace(const std::string& tmp, const std::string& path) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(tmp.c_str(), path.c_str()) != 0) return errno;
  ::unlink(tmp.c_str());
  return 0;
}

enum class Target { Replace, New };

util::Status write(std::string_view pathView, std::string_view pattern, std::string_view data, mode_t mode, bool sync,
                   Target target) {
  const std::string path(pathView);
  const std::string dir = DirOf(path);

  // The temporary file, created exclusively; a name that exists already is never reused.
  auto created = CreateTemp(dir, pattern);
  if (!created) return util::Fail(created.error());
  const std::string tmp = std::move(created->path);
  int fd = std::exchange(created->fd.fd, -1);

  auto failed = [&](util::Error e) -> util::Status {
    ::unlink(tmp.c_str());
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
  if (!err && sync) {
    if (::fsync(fd) != 0) err = util::SysError("sync", tmp, errno);
    if (!err) err = injected(Step::Synced);
  }
  // Its final mode, then closed in every case.
  if (!err && ::fchmod(fd, mode) != 0) err = util::SysError("chmod", tmp, errno);
  if (::close(fd) != 0 && !err) err = util::SysError("close", tmp, errno);
  if (!err) err = injected(Step::Closed);
  if (err) return failed(*err);

  // In place of the target.
  if (target == Target::Replace) {
    if (::rename(tmp.c_str(), path.c_str()) != 0) return failed(util::SysError("rename " + tmp, path, errno));
  } else {
    if (int rc = renameNoReplace(tmp, path); rc != 0) return failed(util::SysError("rename " + tmp, path, rc));
  }
  fault(Step::Renamed);

  // The directory entry itself reaches the disk, so that the new name survives a crash.
  if (sync) {
    if (auto st = SyncDir(dir); !st) return st;
    fault(Step::DirSynced);
  }
  return {};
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
  return write(path, pattern, data, mode, true, Target::Replace);
}

util::Status WriteUnsynced(std::string_view path, std::string_view pattern, std::string_view data, mode_t mode) {
  return write(path, pattern, data, mode, false, Target::Replace);
}

util::Status WriteNew(std::string_view path, std::string_view pattern, std::string_view data, mode_t mode) {
  return write(path, pattern, data, mode, true, Target::New);
}

util::Result<std::string> WriteFresh(std::string_view dir, std::string_view pattern, std::string_view tmpPattern,
                                     std::string_view data) {
  // The content reaches the disk under a temporary name first, so that no reader (nor a person looking
  // after a crash) ever finds a fresh file that is not whole.
  auto created = CreateTemp(dir, tmpPattern);
  if (!created) return util::Fail(created.error());
  const std::string tmp = std::move(created->path);
  int fd = std::exchange(created->fd.fd, -1);
  auto failed = [&](util::Error e) -> util::Result<std::string> {
    ::unlink(tmp.c_str());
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
  std::string path;
  int rc = EEXIST;
  for (int attempt = 0; attempt < 10000 && rc == EEXIST; ++attempt) {
    path = util::JoinPath(dir, TempName(pattern));
    rc = renameNoReplace(tmp, path);
  }
  if (rc != 0) return failed(util::SysError("rename " + tmp, path, rc));
  fault(Step::Renamed);
  if (auto st = SyncDir(dir); !st) return util::Fail(st.error());
  fault(Step::DirSynced);
  return path;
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
