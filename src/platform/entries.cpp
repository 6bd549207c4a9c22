/*
 * Identifies files by device and inode and uses that identity to guard changes to directory
 * entries, which are named relative to an open directory descriptor. OpenParent turns a path into
 * such a descriptor plus a final name, and the create, list, rename and remove functions work from
 * a descriptor. An identity taken from an open file can be kept as text and later given to
 * RemoveEntryIfSame, which leaves a different file at that name alone. The shown argument goes
 * into error messages, not into the lookups.
 */
#include "platform/entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "util/syserr.h"

namespace brev::platform {

FileID IDOf(const struct stat& st) { return FileID{st.st_dev, st.st_ino}; }

util::Result<FileID> IDOfFd(int fd, std::string_view shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return util::Fail(util::SysError("stat", shown, errno));
  return IDOf(st);
}

// Both halves are widened to unsigned long long so the text doesn't depend on the widths of dev_t
// and ino_t: device 2049 and inode 131 give "2049:131".
std::string FormatFileID(FileID id) {
  return std::to_string(static_cast<unsigned long long>(id.dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(id.ino));
}

namespace {

// A decimal number making up the whole of text.
template <typename T>
std::optional<T> wholeNumber(std::string_view text) {
  unsigned long long v = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars succeeds on a leading number, so "12x" is caught by where it stopped. A value too
  // large for T changes in the cast to T and back, and is refused instead of being cut to another
  // file's number.
  if (ec != std::errc() || end != text.data() + text.size() || static_cast<unsigned long long>(static_cast<T>(v)) != v) {
    return std::nullopt;
  }
  return static_cast<T>(v);
}

}  // namespace

std::optional<FileID> ParseFileID(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto dev = wholeNumber<dev_t>(text.substr(0, colon));
  // The split is at the first colon, so "8:1:2" leaves "1:2" here, which wholeNumber refuses.
  auto ino = wholeNumber<ino_t>(text.substr(colon + 1));
  if (!dev || !ino) return std::nullopt;
  return FileID{*dev, *ino};
}

util::Result<ParentDir> OpenParent(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return util::Fail(util::SysError("open", path, EINVAL));
  // "x" gives ".", and "a/b//c" gives "a/b/", trimmed below to "a/b". "/x" leaves an empty text,
  // which stands for the root.
  std::string dir = slash == std::string_view::npos ? "." : std::string(path.substr(0, slash));
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) dir = "/";
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0) return util::Fail(util::SysError("open", dir, errno));
  return ParentDir{std::move(fd), std::string(name)};
}

util::Result<UniqueFd> CreateFileAt(int dirFd, const std::string& name, mode_t mode, std::string_view shown) {
  UniqueFd fd(::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.fd < 0) return util::Fail(util::SysError("open", shown, errno));
  // Exactly the mode asked, whatever the umask; a file that cannot get it is taken back.
  if (::fchmod(fd.fd, mode) != 0) {
    int err = errno;
    // The identity comes from the descriptor, so the cleanup compares the name against the file
    // just created. err was saved first because these calls may change errno.
    if (auto id = IDOfFd(fd.fd, shown)) (void)RemoveEntryIfSame(dirFd, name, *id, shown);
    return util::Fail(util::SysError("chmod", shown, err));
  }
  return fd;
}

util::Result<std::vector<std::string>> EntriesOf(int dirFd) {
  // A fresh open of the same directory, not a copy of the descriptor: a copy would share (and move) its offset.
  int own = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return util::Fail(util::SysError("open", "", errno));
  // On success the stream owns the descriptor and closedir closes it; on failure it is still ours
  // to close.
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    int err = errno;
    ::close(own);
    return util::Fail(util::SysError("opendir", "", err));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir leaves errno alone at the end of the directory, so a value left from an earlier call
    // would look like a failure.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int err = errno;  // readdir's end and its failure differ only here
  ::closedir(d);
  if (err != 0) return util::Fail(util::SysError("readdir", "", err));
  return names;
}

util::Result<std::string> SetAsideDir(int dirFd, const std::string& name, std::string_view shown) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return util::Fail(util::SysError("lstat", shown, errno));
  }
  if (!S_ISDIR(st.st_mode)) return util::Fail(util::SysError("rename", shown, ENOTDIR));
  for (int n = 1; n <= 100; ++n) {
    std::string aside = name + ".refused" + (n == 1 ? std::string() : "-" + std::to_string(n));
    // RENAME_NOREPLACE makes the test for a free name and the rename one step. A taken name moves
    // on to the next suffix; any other error ends the search.
    if (::renameat2(dirFd, name.c_str(), dirFd, aside.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) continue;
      return util::Fail(util::SysError("rename", shown, errno));
    }
    struct stat moved {};
    // The name could have changed hands between the first look and the rename, so the identity is
    // compared again after the move.
    if (::fstatat(dirFd, aside.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 && IDOf(moved) == IDOf(st)) return aside;
    // Not the directory looked at: another run of the program put something of its own there meanwhile.
    (void)::renameat2(dirFd, aside.c_str(), dirFd, name.c_str(), RENAME_NOREPLACE);
    return util::Fail(util::SysError("rename", shown, EAGAIN));
  }
  return util::Fail(util::SysError("rename", shown, EEXIST));
}

util::Result<EntryRemoval> RemoveEntryIfSame(int dirFd, const std::string& name, FileID id, std::string_view shown) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return EntryRemoval::Missing;
    return util::Fail(util::SysError("lstat", shown, errno));
  }
  // Another user's file is never the one this user made, even when its inode number was freed and reused.
  if (IDOf(st) != id || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) || st.st_uid != ::geteuid()) {
    return EntryRemoval::Replaced;
  }
  // AT_REMOVEDIR makes unlinkat act as rmdir, so a directory that still has entries comes back as
  // an error with its contents untouched.
  if (::unlinkat(dirFd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0) return EntryRemoval::Removed;
  if (errno == ENOENT) return EntryRemoval::Missing;
  return util::Fail(util::SysError("remove", shown, errno));
}

}  // namespace brev::platform
