// Opening and reading files that the user names or that the program keeps its state in, so that a link,
// a FIFO, a device or a huge file planted in their place cannot redirect, hang or flood a read.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"
#include "util/secret.h"

namespace brev::platform {

// An open file descriptor, closed when it goes.
struct UniqueFd {
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int fd = -1;
};

// Opens a regular file for reading: a final symbolic link is not followed, a FIFO or device does not
// block the open, and anything but a regular file is refused ("open <path>: not a regular file"). A failed
// open carries the system's errno (util::ErrnoOf; ELOOP for a symbolic link), so a missing file tests as
// util::IsNotExist.
util::Result<UniqueFd> OpenRegularFile(const std::string& path);
// The whole content of a regular file opened as OpenRegularFile opens it, read into wiping memory; a file
// holding more than `limit` bytes is refused ("read <path>: larger than N bytes", errno EFBIG) without its
// content being kept, whatever size it claims. Errors of the open come back as OpenRegularFile gives them.
util::Result<util::SecretString> ReadRegularFile(const std::string& path, std::size_t limit);

// The most that a file of the config dir holding a secret or a pin may hold.
inline constexpr std::size_t kMaxStateFile = 64 * 1024;

// What stands at a directory path, for the refusal of directories that others can change.
struct DirOwner {
  bool exists = false;  // false: nothing there (the directory is still to be made)
  uid_t uid = 0;        // the owner
  mode_t mode = 0;      // permission bits
  bool isDir = false;
  bool isLink = false;  // a symbolic link stands there (only when the link is not followed)
};
// The directory at path (a final symbolic link is followed when followLink is set, as the directory is
// then used through it); nothing there is exists=false; other failures are the system's error.
util::Result<DirOwner> InspectDir(const std::string& path, bool followLink = true);

// path against the working directory: an absolute path as it is, a relative one behind the working
// directory. Nothing is tidied nor resolved. An unreadable working directory fails with the system's error
// ("getcwd: …").
util::Result<std::string> AbsolutePath(std::string_view path);

// AbsolutePath in its shortest lexical form (util::CleanAbsolute: "a/./b/../c" gives "<working dir>/a/c",
// no final slash). Lexical: a ".." after a symbolic link drops the link's name, not its target's.
util::Result<std::string> CleanAbsolutePath(std::string_view path);

// The effective user id of this process.
uid_t EffectiveUser();

// Which directory of the program's own state is checked: the config dir itself, which a person may keep
// elsewhere behind a symbolic link, or a directory the program makes inside it (deliveries, update),
// which is never reached through a link.
enum class StateDir { ConfigDir, Inside };

// Refuses a directory of the program's state that someone else could change: whoever can write there can
// plant the files the program reads and acts on (a token, keys, delivery records). Refused: a directory
// another user owns, one its group or others may write, and for StateDir::Inside a symbolic link. The
// message names the directory and the fix; modes are never changed here. Nothing there passes (the
// directory is still to be made, mode 0700), and so does something that is not a directory (using it as
// one fails). Errors of the look itself are the system's (after "config dir: " for the config dir).
util::Status CheckStateDir(const std::string& path, StateDir which);
// The refusal CheckStateDir gives for a directory at path with that owner and those permission bits (errno
// EPERM), or none when it passes.
util::Status CheckDirOwner(const std::string& path, uid_t uid, mode_t mode, StateDir which);
// The refusal CheckStateDir gives for a symbolic link in place of a directory inside the config dir (errno
// ELOOP).
util::Error LinkedDirRefusal(const std::string& path);

// The fix of a directory that stands where the program keeps a file or a directory of its own: "set it
// aside where it stands: run `mv <path> <path>.refused`" (".refused-2" ... when that name is taken). A
// directory of another user's can only be renamed within the directory that holds it (moving it elsewhere
// needs its owner), and the person owns that one.
std::string SetAsideFix(const std::string& path);

}  // namespace brev::platform
