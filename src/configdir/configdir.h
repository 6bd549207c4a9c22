// The one door into the config dir. The config dir is opened once per process as a directory, and refused
// there, on the open directory, when another user owns it or its group or others may write it; every file
// and directory under it is then opened relative to that descriptor, never through a symbolic link in any
// name walked, never waiting on a FIFO, and checked on the open object before it is trusted: a regular file
// (or a directory where one is meant) of this user's, that neither group nor others may write, no larger
// than its kind may be. Nothing else opens a path under the config dir by name; where a message needs one,
// Door::Path gives it.
//
// A refusal names the file and the fix, in the words of platform::OpenBelow (the fix of a file: "move it
// out of the config dir"), and carries an errno (EPERM, ELOOP, EINVAL, EFBIG, ENOTDIR) for
// util::ErrnoOf; a missing file is the system's ENOENT (util::IsNotExist).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "atomicfile/atomicfile.h"
#include "filelock/filelock.h"
#include "platform/files.h"
#include "util/error.h"
#include "util/format.h"
#include "util/secret.h"

namespace brev::configdir {

// The most each kind of file may hold.
inline constexpr std::size_t kSecretBytes = platform::kMaxStateFile;  // token, keys, pins, flow state
inline constexpr std::size_t kStateBytes = 64 * 1024;                  // update state, notices, records
inline constexpr std::size_t kGuardBytes = 4 << 20;                    // the repeat guard
inline constexpr std::size_t kLeaseBytes = 4096;                       // the reaper's lease, a marker

// What a person does with a file of the config dir that is refused.
inline constexpr std::string_view kFix = "move it out of the config dir";

// How Door::Write puts a file in place (mode, sync, replace), as atomicfile::WriteAt takes it.
using WriteHow = atomicfile::WriteHow;

// The config dir at Dir. A Door is a plain value (any number of them name the same directory); the
// directory itself is opened on first use and kept open for the rest of the process, so that every use
// sees the directory that was checked. A config dir that does not exist yet reads as empty (every file
// missing) and is made (0700, with its parents) by the first write, lock or MakeDir.
//
// rel, everywhere below: a name inside the config dir, or names separated by "/" ("update/state.json");
// every directory on the way is checked as a directory of the config dir is.
struct Door {
  std::string Dir;

  // The path of rel, for messages and for programs that take a path.
  std::string Path(std::string_view rel) const;

  // Opens and checks the config dir itself; one that does not exist yet passes.
  util::Status Check() const;
  // The same, making a missing config dir (0700, with its parents) first; a failure to make it is
  // "creating config dir: <the system's error>".
  util::Status Make() const;

  // The permission bits of the config dir as opened (for saying what protects its files).
  util::Result<mode_t> Mode() const;

  // The whole file, at most limit bytes, into wiping memory.
  util::Result<util::SecretString> Read(std::string_view rel, std::size_t limit) const;
  // The file opened for reading and checked as Read checks it (for its times, say).
  util::Result<platform::UniqueFd> Open(std::string_view rel, std::size_t limit) const;
  // Whether any entry stands at rel (not followed); a directory on the way that is refused reads as none.
  bool Exists(std::string_view rel) const;

  // A directory of the config dir (deliveries, update), made 0700 when missing (with the config dir), opened
  // and checked. The descriptor is close-on-exec.
  util::Result<platform::UniqueFd> MakeDir(std::string_view rel) const;
  // An existing directory of the config dir, opened and checked; a missing one is ENOENT. "" is the config
  // dir itself (a descriptor of its own, for a walk over its names).
  util::Result<platform::UniqueFd> OpenDir(std::string_view rel) const;

  // The lock file at rel, when there is one, opened and checked as Lock checks it, and not locked: a
  // command that will need the lock after it asked something of the service checks it before, so that a
  // refused lock file costs nothing the service handed out. A missing lock file (or directory) passes.
  util::Status CheckLock(std::string_view rel) const;
  // The lock file at rel (made 0600 when missing, with its directories), checked, then locked as
  // filelock::AcquireOpen locks it: a refused lock file is never waited on.
  util::Result<filelock::Release> Lock(std::string_view rel, util::Duration wait) const;

  // Writes data to rel through a temporary file beside it, named from pattern as atomicfile names them,
  // renamed into place as how says; the directories on the way are made (0700) and checked first. A link
  // planted at rel is replaced, never followed. Errors of the system come back unwrapped.
  util::Status Write(std::string_view rel, std::string_view pattern, std::string_view data, WriteHow how = {}) const;
  // A new file of the config dir as atomicfile::WriteFresh makes one (mode 0600, synced, under a fresh name
  // from pattern, never over an existing one; the config dir made first); its path.
  util::Result<std::string> WriteFresh(std::string_view pattern, std::string_view tmpPattern,
                                       std::string_view data) const;
  // Removes the entry at rel (a file, or a link itself); a missing one is no error.
  util::Status Remove(std::string_view rel) const;
  // Sets the directory at rel aside where it stands, as platform::SetAsideDir does: for a name where brev
  // keeps a file it replaces whole (a directory there was planted, and only its owner could move it out of
  // the config dir); the path it now has.
  util::Result<std::string> SetAside(std::string_view rel) const;
  // Renames the entry at from to to, within the config dir; the system's error otherwise.
  util::Status Rename(std::string_view from, std::string_view to) const;
};

// What a person is told when Door::SetAside set the directory at path aside as aside.
std::string SetAsideNote(std::string_view path, std::string_view aside);

// Whether the error is the door refusing what stands at a name (a link, not a regular file or directory,
// another user's, writable by others, too large), rather than a missing file or a failure of the system.
bool Refused(const util::Error& err);

// The door of the config dir at dir, checked: Door::Check's refusal, or the door.
util::Result<Door> Open(std::string_view dir);

// Forgets every config dir opened so far (tests that make a config dir again at the same path).
void ForgetOpened();

}  // namespace brev::configdir
