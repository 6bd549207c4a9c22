/*
 * Opens and reads regular files within a size limit, and checks who owns and can write the
 * directories that hold the program's state. Reads go from OpenRegularFile, which vets the
 * descriptor, to readBounded, which caps the bytes. Directory checks go from InspectDir, which
 * gathers the facts, through CheckStateDir to CheckDirOwner, which words the refusal. Refusals
 * carry an errno, so callers can test the kind of failure without parsing the message.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/checkedopen.h"
#include "util/format.h"
#include "util/path.h"
#include "util/strings.h"
#include "util/syserr.h"

namespace brev::platform {

// Closes the descriptor held so far, then empties the source. Without the exchange both
// destructors would close the same number, which might by then belong to another open file.
// Assigning an empty UniqueFd is thus a way to close early.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(o.fd, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd >= 0) ::close(fd);
}

util::Result<UniqueFd> OpenRegularFile(const std::string& path) {
  int fd;
  do {
    // O_NONBLOCK keeps a FIFO without a writer from hanging the open, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. Both matter because the file's kind is known
    // only after the open.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP) return util::Fail(util::ErrnoError("open " + path + ": is a symbolic link", ELOOP));
    return util::Fail(util::SysError("open", path, errno));
  }
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return util::Fail(util::SysError("open", path, errno));
  // The kind is read from the descriptor, so swapping the path after the open cannot change the
  // answer.
  if (!S_ISREG(st.st_mode)) return util::Fail(util::ErrnoError("open " + path + ": not a regular file", EINVAL));
  // Reads block as usual from here on.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

namespace {

// Reads what is left of an open file into wiping memory, refusing more than limit bytes ("read <path>:
// larger than N bytes") whatever size the file claims: one byte past the limit is read to tell a file at
// the limit from a larger one. The buffer grows by doubling; the allocator wipes each one left behind.
util::Result<util::SecretString> readBounded(const UniqueFd& file, const std::string& path, std::size_t limit) {
  constexpr std::size_t kFirstChunk = 4096;
  util::SecretString out;
  // With a limit of 65536 the buffer goes 4096, 8192 and so on to 65536, then 65537. With a limit
  // of 0 it is one byte, enough to tell an empty file from any other.
  out.resize(std::min(limit + 1, kFirstChunk));
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      // A full buffer larger than the limit holds limit + 1 bytes, so the file is already known to
      // be too large and reading stops.
      if (out.size() > limit) break;
      out.resize(std::min(limit + 1, out.size() * 2));
    }
    ssize_t n = ::read(file.fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(util::SysError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) {
    return util::Fail(util::ErrnoError(util::Sprintf("read %s: larger than %d bytes", path, limit), EFBIG));
  }
  out.resize(got);
  out.shrink_to_fit();
  return out;
}

}  // namespace

util::Result<util::SecretString> ReadOpened(const UniqueFd& file, const std::string& shown, std::size_t limit,
                                            std::string_view fix) {
  auto content = readBounded(file, shown, limit);
  // The fix is added only to the size refusal; read errors pass through unchanged, since the
  // advice would not fit them.
  if (!content && util::ErrnoOf(content.error()) == EFBIG && !fix.empty()) {
    return util::Fail(util::Error::Wrap(content.error().Message() + " \u2014 " + std::string(fix), content.error()));
  }
  return content;
}

util::Result<util::SecretString> ReadRegularFile(const std::string& path, std::size_t limit) {
  auto file = OpenRegularFile(path);
  if (!file) return util::Fail(file.error());
  return readBounded(*file, path, limit);
}

util::Result<DirOwner> InspectDir(const std::string& path, bool followLink) {
  struct stat st {};
  if ((followLink ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    // When links are followed, a link whose target is missing also ends here and counts as nothing
    // there.
    if (errno == ENOENT) return DirOwner{};
    return util::Fail(util::SysError(followLink ? "stat" : "lstat", path, errno));
  }
  return DirOwner{true, st.st_uid, static_cast<mode_t>(st.st_mode & 07777), S_ISDIR(st.st_mode),
                  S_ISLNK(st.st_mode)};
}

uid_t EffectiveUser() { return ::geteuid(); }

util::Status CheckDirOwner(const std::string& path, uid_t uid, mode_t mode, StateDir which) {
  const bool inside = which == StateDir::Inside;
  // Ownership is tested before the mode, because the chmod advised below would fail for someone
  // who doesn't own the directory.
  if (uid != EffectiveUser()) {
    if (!inside) {
      return util::Fail(util::ErrnoError(
          util::Sprintf(
              "config dir %s belongs to another user (uid %d) \u2014 set BREVANE_CONFIG_DIR to a directory of your own",
              path, uid),
          EPERM));
    }
    return util::Fail(util::ErrnoError(
        util::Sprintf("directory %s belongs to another user (uid %d) \u2014 %s (brev makes it again)", path, uid,
                      SetAsideFix(path)),
        EPERM));
  }
  // 022 picks the write bits of group and others: 0755 passes, 0775 leaves 020 and is refused.
  // Read access for others is not considered.
  if ((mode & 022) != 0) {
    return util::Fail(util::ErrnoError(
        util::Sprintf("%s %s can be written by other users, who could replace %s \u2014 run `chmod 700 %s`",
                      inside ? "directory" : "config dir", path,
                      inside ? "the files brev acts on" : "its token and keys", util::ShellWord(path)),
        EPERM));
  }
  return {};
}

util::Error LinkedDirRefusal(const std::string& path) {
  return util::ErrnoError(
      util::Sprintf("directory %s is a symbolic link, which could lead brev's files elsewhere \u2014 "
                    "remove the link (brev makes the directory again)",
                    path),
      ELOOP);
}

std::string SetAsideFix(const std::string& path) {
  std::string aside = path + ".refused";
  struct stat st {};
  // Only looks for a name to suggest; nothing is renamed. With ".refused" and ".refused-2" taken,
  // the loop stops at ".refused-3". lstat makes a dangling link count as taken too.
  for (int n = 2; ::lstat(aside.c_str(), &st) == 0 && n <= 100; ++n) aside = path + ".refused-" + std::to_string(n);
  return util::Sprintf("set it aside where it stands: run `mv %s %s`", util::ShellWord(path), util::ShellWord(aside));
}

util::Status CheckStateDir(const std::string& given, StateDir which) {
  const bool inside = which == StateDir::Inside;
  // A trailing slash would make the look follow a final link.
  std::string path = given;
  while (inside && path.size() > 1 && path.back() == '/') path.pop_back();
  auto at = InspectDir(path, !inside);
  if (!at) return util::Fail(inside ? at.error() : util::Errorf("config dir: %w", at.error()));
  // This must come before the next test: an lstat of a link reports something that is not a
  // directory, which that test lets pass.
  if (inside && at->isLink) return util::Fail(LinkedDirRefusal(path));
  if (!at->exists || !at->isDir) return {};
  return CheckDirOwner(path, at->uid, at->mode, which);
}

// With a null buffer getcwd allocates the text itself with malloc, hence std::free as the deleter.
util::Result<std::string> AbsolutePath(std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  // Allocated to the working directory's length, however long.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (cwd == nullptr) return util::Fail(util::SysError("getcwd", "", errno));
  return util::JoinPath(cwd.get(), path);
}

util::Result<std::string> CleanAbsolutePath(std::string_view path) {
  auto abs = AbsolutePath(path);
  if (!abs) return abs;
  // The path is made absolute first, so that a leading ".." is resolved against the working
  // directory's own elements.
  return util::CleanAbsolute(*abs);
}

}  // namespace brev::platform
