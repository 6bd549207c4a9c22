// Entries of an open directory, made and removed through its descriptor. A path is looked up once, when its
// directory is opened; what is then made or removed is named relative to that descriptor, so a directory on
// the path that someone renames or swaps for a link afterwards cannot send the removal anywhere else. A
// removal deletes an entry only while it is, link not followed, the very file the caller made: its device
// and inode are compared just before the unlink, on the same descriptor.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "util/error.h"

namespace brev::platform {

// The identity of a file while it exists: its device and inode.
struct FileID {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileID&) const = default;
};
FileID IDOf(const struct stat& st);
// The identity of an open file or directory; a failed fstat is the system's error.
util::Result<FileID> IDOfFd(int fd, std::string_view shown);
// "<device>:<inode>" in decimal, and back; text of any other shape gives none.
std::string FormatFileID(FileID id);
std::optional<FileID> ParseFileID(std::string_view text);

// The directory that holds a path, open (links on the way followed: the caller checks what it finds), and
// the last element of the path, the name of the entry in it.
struct ParentDir {
  UniqueFd fd;
  std::string name;
};
// Opens the directory of path (which must name an entry: not empty, not ending in "/", ".", or "..") with
// O_DIRECTORY and close-on-exec. Errors of the open are the system's, naming that directory, so that a
// missing one tests as util::IsNotExist; a path without an entry name gives EINVAL.
util::Result<ParentDir> OpenParent(std::string_view path);

// Creates the entry name of the open directory exclusively and opens it for reading and writing: nothing
// that stands there is opened, a link is neither followed nor replaced. Its mode is exactly `mode`,
// whatever the umask.
// On failure nothing is left and the system's error naming `shown` comes back unwrapped (EEXIST when the
// name is taken).
util::Result<UniqueFd> CreateFileAt(int dirFd, const std::string& name, mode_t mode, std::string_view shown);

// The names in the open directory dirFd but "." and "..", in the order the system gives them, read through
// a fresh open of it: dirFd stays open and its offset untouched. Errors are the system's.
util::Result<std::vector<std::string>> EntriesOf(int dirFd);

// Renames the directory that stands at name in the open directory dirFd, where the program keeps a file or
// a directory of its own and never made this one (someone planted it), to the first free name of
// "<name>.refused", "<name>.refused-2" ... "<name>.refused-100" beside it, replacing nothing; its new name.
// Only a directory is moved (anything else stays, ENOTDIR), and only the one looked at: should another
// have taken its place meanwhile, it is put back and the result is EAGAIN. Errors are the system's,
// naming `shown`.
util::Result<std::string> SetAsideDir(int dirFd, const std::string& name, std::string_view shown);

// What RemoveEntryIfSame found at the name.
enum class EntryRemoval {
  Removed,   // the file was there and is gone now
  Missing,   // nothing stands at the name
  Replaced,  // something else stands there (another file, a link, another kind): left alone
};

// Removes the entry name of the open directory dirFd when it is, without following a link, the file id (a
// regular file) or the empty directory id, owned by the effective user: fstatat(AT_SYMLINK_NOFOLLOW) then
// unlinkat on that descriptor.
// Errors of either call but a missing name come back as the system's, naming `shown`.
util::Result<EntryRemoval> RemoveEntryIfSame(int dirFd, const std::string& name, FileID id, std::string_view shown);

}  // namespace brev::platform
