#include "platform/checkedopen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <vector>

#include "util/format.h"
#include "util/path.h"
#include "util/strings.h"
#include "util/syserr.h"

namespace brev::platform {

namespace {

std::string joined(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return util::JoinPath(dir, name);
}

std::string tail(std::string_view fix) { return fix.empty() ? std::string() : " \u2014 " + std::string(fix); }

// The refusal of a file that stands where the program keeps one of its own.
util::Error fileRefusal(const std::string& path, std::string_view what, int code, std::string_view fix) {
  return util::ErrnoError("open " + path + ": " + std::string(what) + tail(fix), code);
}

// The fix of an entry that only a rename where it stands is sure to clear: a directory (nobody but its owner
// may move it to another parent) or another user's file (which the person may be unable to read, and so to
// move to another file system). What the caller's fix says of brev making it again stays.
std::string asideFix(const std::string& path, std::string_view fix) {
  constexpr std::string_view kRemade = " (brev makes it again)";
  return SetAsideFix(path) + (fix.ends_with(kRemade) ? std::string(kRemade) : std::string());
}

util::Status checkFile(const struct stat& st, const std::string& path, const Expect& want) {
  if (!S_ISREG(st.st_mode)) {
    return util::Fail(fileRefusal(path, "not a regular file", EINVAL,
                                  S_ISDIR(st.st_mode) ? asideFix(path, want.fix) : std::string(want.fix)));
  }
  if (want.mine && st.st_uid != EffectiveUser()) {
    return util::Fail(fileRefusal(path, util::Sprintf("owned by another user (uid %d)", st.st_uid), EPERM,
                                  asideFix(path, want.fix)));
  }
  if (want.mine && (st.st_mode & 022) != 0) {
    return util::Fail(
        util::ErrnoError(util::Sprintf("open %s: can be written by other users, who could replace what brev "
                                       "reads \u2014 run `chmod 600 %s`",
                                       path, util::ShellWord(path)),
                         EPERM));
  }
  if (st.st_size >= 0 && static_cast<std::uint64_t>(st.st_size) > want.maxBytes) {
    return util::Fail(
        util::ErrnoError(util::Sprintf("read %s: larger than %d bytes%s", path, want.maxBytes, tail(want.fix)), EFBIG));
  }
  return {};
}

util::Status checkDir(const struct stat& st, const std::string& path) {
  if (!S_ISDIR(st.st_mode)) {
    return util::Fail(util::ErrnoError(
        util::Sprintf("directory %s is not a directory \u2014 move it out of the config dir (brev makes it again)",
                      path),
        ENOTDIR));
  }
  return CheckDirOwner(path, st.st_uid, static_cast<mode_t>(st.st_mode & 07777), StateDir::Inside);
}

util::Status check(int fd, const std::string& path, const Expect& want) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return util::Fail(util::SysError("stat", path, errno));
  return want.kind == Expect::Dir ? checkDir(st, path) : checkFile(st, path, want);
}

// Why an open without following links failed: a link stands there, or something that is not the kind
// meant; otherwise the system's error.
util::Error openFailure(int dirfd, const std::string& name, const std::string& path, const Expect& want, int err) {
  if (err == ELOOP || err == ENOTDIR || err == EMLINK || err == EISDIR || err == ENXIO || err == EACCES) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) {
        return want.kind == Expect::Dir ? LinkedDirRefusal(path)
                                        : fileRefusal(path, "is a symbolic link", ELOOP, want.fix);
      }
      if (auto refused = want.kind == Expect::Dir ? checkDir(st, path) : checkFile(st, path, want); !refused) {
        return refused.error();
      }
    }
  }
  return util::SysError("open", path, err);
}

int retryOpen(int dirfd, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// One name in dirfd, opened and checked as want says.
util::Result<UniqueFd> openOne(int dirfd, const std::string& name, const std::string& path, const Expect& want) {
  const int common = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int flags;
  if (want.kind == Expect::Dir) {
    if (want.create && ::mkdirat(dirfd, name.c_str(), 0700) != 0 && errno != EEXIST) {
      return util::Fail(util::SysError("mkdir", path, errno));
    }
    flags = O_RDONLY | O_DIRECTORY | common;
  } else {
    flags = (want.create ? O_RDWR | O_CREAT : O_RDONLY) | common;
  }
  int fd = retryOpen(dirfd, name.c_str(), flags, 0600);
  if (fd < 0) return util::Fail(openFailure(dirfd, name, path, want, errno));
  UniqueFd file(fd);
  if (auto st = check(file.fd, path, want); !st) return util::Fail(st.error());
  // Reads block as usual from here on.
  if (int fl = ::fcntl(file.fd, F_GETFL); fl >= 0) ::fcntl(file.fd, F_SETFL, fl & ~O_NONBLOCK);
  return file;
}

}  // namespace

util::Status CheckOpened(int fd, const std::string& shown, const Expect& want) { return check(fd, shown, want); }

util::Result<UniqueFd> OpenBelow(int dirfd, std::string_view shownDir, std::string_view rel, const Expect& want) {
  std::vector<std::string> names;
  for (std::size_t start = 0;;) {
    std::size_t slash = rel.find('/', start);
    names.emplace_back(rel.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (const auto& n : names) {
    if (n.empty() || n == "." || n == "..") {
      return util::Fail(util::ErrnoError(util::Sprintf("open %s: not a name inside %s", rel, shownDir), EINVAL));
    }
  }
  UniqueFd held;
  int at = dirfd;
  std::string shown(shownDir);
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    shown = joined(shown, names[i]);
    auto dir = openOne(at, names[i], shown, Expect{.kind = Expect::Dir});
    if (!dir) return dir;
    held = std::move(*dir);
    at = held.fd;
  }
  return openOne(at, names.back(), joined(shown, names.back()), want);
}

util::Result<UniqueFd> OpenChecked(const std::string& path, const Expect& want) {
  return openOne(AT_FDCWD, path, path, want);
}

namespace {

// The names of an absolute path, in order ("" and "." dropped; ".." kept, to be taken as the walk goes).
std::vector<std::string> namesOf(std::string_view path) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view name = path.substr(at, slash - at);
    if (!name.empty() && name != ".") out.emplace_back(name);
    at = slash + 1;
  }
  return out;
}

// Whether a user other than this one, or root, can change what the directory holds.
bool othersMayReplaceIn(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != EffectiveUser()) return true;
  return (st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0;
}

util::Error pathRefusal(const std::string& root, const std::string& at, const std::string& why) {
  return util::ErrnoError(util::Sprintf("config dir %s: %s %s \u2014 set BREVANE_CONFIG_DIR to a directory of your own "
                                        "reached only through directories and links of yours or root's",
                                        root, at, why),
                          EPERM);
}

// The refusal of what stands on the way to the config dir at `at` (lstat'ed as st), or none.
std::optional<util::Error> wayRefusal(const std::string& root, const std::string& at, const struct stat& st) {
  if (S_ISLNK(st.st_mode) && st.st_uid != 0 && st.st_uid != EffectiveUser()) {
    return pathRefusal(root, at,
                       util::Sprintf("is a symbolic link of another user (uid %d), who could point it anywhere",
                                     st.st_uid));
  }
  if (!S_ISDIR(st.st_mode) || !othersMayReplaceIn(st)) return std::nullopt;
  if (st.st_uid != 0 && st.st_uid != EffectiveUser()) {
    return pathRefusal(root, "the directory " + at,
                       util::Sprintf("on its way belongs to another user (uid %d), who could replace what lies "
                                     "below it",
                                     st.st_uid));
  }
  std::string why = "on its way can be written by other users, who could replace what lies below it";
  if (st.st_uid != EffectiveUser()) return pathRefusal(root, "the directory " + at, why);
  return util::ErrnoError(util::Sprintf("config dir %s: the directory %s %s \u2014 run `chmod go-w %s`", root, at,
                                        why, util::ShellWord(at)),
                          EPERM);
}

}  // namespace

util::Status CheckRootWay(const std::string& path) {
  constexpr int kMaxLinks = 40;
  std::vector<std::string> rest = namesOf(path);
  std::reverse(rest.begin(), rest.end());  // the next name at the back
  std::string at = "/";
  for (int links = 0; !rest.empty();) {
    std::string name = std::move(rest.back());
    rest.pop_back();
    if (name == "..") {
      at = util::CleanAbsolute(at + "/..");
      continue;
    }
    std::string next = util::JoinPath(at, name);
    struct stat st {};
    // What is missing is made by brev, 0700, below a directory checked here; what cannot be looked at is
    // for the open to report.
    if (::lstat(next.c_str(), &st) != 0) return {};
    // The config dir itself is checked on the open directory, in words of its own.
    if (rest.empty() && S_ISDIR(st.st_mode)) return {};
    if (auto refused = wayRefusal(path, next, st)) return util::Fail(*refused);
    if (!S_ISLNK(st.st_mode)) {
      if (!S_ISDIR(st.st_mode)) return {};
      at = std::move(next);
      continue;
    }
    if (++links > kMaxLinks) return {};
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return {};
    target.resize(static_cast<std::size_t>(n));
    if (target.starts_with('/')) at = "/";
    auto more = namesOf(target);
    rest.insert(rest.end(), more.rbegin(), more.rend());
  }
  return {};
}

util::Result<UniqueFd> OpenRoot(const std::string& path) {
  if (auto st = CheckRootWay(path); !st) return util::Fail(st.error());
  int fd = retryOpen(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0);
  if (fd < 0) {
    const int err = errno;
    struct stat there {};
    // Only what stands at the path itself is named; a file further up is the system's error.
    if (err == ENOTDIR && ::stat(path.c_str(), &there) == 0) {
      return util::Fail(
          util::ErrnoError(util::Sprintf("config dir %s is not a directory \u2014 set BREVANE_CONFIG_DIR to a "
                                         "directory of your own",
                                         path),
                           ENOTDIR));
    }
    return util::Fail(util::Errorf("config dir: %w", util::SysError("open", path, err)));
  }
  UniqueFd dir(fd);
  struct stat st {};
  if (::fstat(dir.fd, &st) != 0) return util::Fail(util::Errorf("config dir: %w", util::SysError("stat", path, errno)));
  if (auto refused = CheckDirOwner(path, st.st_uid, static_cast<mode_t>(st.st_mode & 07777), StateDir::ConfigDir);
      !refused) {
    return util::Fail(refused.error());
  }
  return dir;
}

}  // namespace brev::platform
