// Replacing a file's content in one step: the new content goes to a temporary file beside the target,
// which then takes the target's place by a rename. A reader sees the old file or the whole new one; a
// crash leaves at most a stray temporary file beside the target.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/files.h"
#include "util/error.h"

namespace brev::atomicfile {

// Writes data to path through a temporary file in path's directory, named from pattern (its last "*"
// replaced by random decimal digits; without "*" the digits are appended), created exclusively with mode
// 0600, flushed to stable storage, given `mode` and renamed over path; the directory is then flushed so
// that the new name survives a crash. The directory must exist. On failure the target is untouched, no
// temporary file is left, and the system's error is returned unwrapped.
util::Status Write(std::string_view path, std::string_view pattern, std::string_view data, mode_t mode);

// Write without the flushes, for files whose loss in a crash costs nothing.
util::Status WriteUnsynced(std::string_view path, std::string_view pattern, std::string_view data, mode_t mode);

// Write that never replaces: when path exists already it fails with an error carrying EEXIST (the
// existing file is left as it was). Synced like Write.
util::Status WriteNew(std::string_view path, std::string_view pattern, std::string_view data, mode_t mode);

// How WriteAt puts a file in place.
struct WriteHow {
  mode_t mode = 0600;
  bool sync = true;     // flushed, file and directory, as Write does; off as WriteUnsynced
  bool replace = true;  // off: never replaces, as WriteNew
};

// Write into the open directory dirfd: the file `name` there (one name, no "/"), its temporary beside it;
// shownDir is the directory's path for messages. Every name is taken relative to dirfd, so a directory
// renamed or replaced meanwhile does not move the write elsewhere.
util::Status WriteAt(int dirfd, std::string_view shownDir, std::string_view name, std::string_view pattern,
                     std::string_view data, const WriteHow& how = {});

// Creates a new file in dir, named from pattern as for Write (a name that exists already is never reused),
// with mode 0600: data is written and flushed under a temporary name from tmpPattern, which then moves to
// the new name without replacing anything; the directory is flushed. A reader finds no file or the whole
// file. Returns the file's path. On failure no file is left (but for a crash, which can leave the
// temporary one) and the system's error is returned unwrapped.
util::Result<std::string> WriteFresh(std::string_view dir, std::string_view pattern, std::string_view tmpPattern,
                                     std::string_view data);

// WriteFresh in the open directory dirfd (shownDir is its path for messages); returns the new file's name.
util::Result<std::string> WriteFreshAt(int dirfd, std::string_view shownDir, std::string_view pattern,
                                       std::string_view tmpPattern, std::string_view data);

// How a new file gets its permission bits.
enum class Perm {
  // Exactly the mode asked, whatever the umask: set again once the file exists. A file system that
  // refuses a mode change (FAT) fails the create.
  Exact,
  // The mode less the umask's bits, as the create leaves them, and nothing changed after: for a file that a
  // person may place on a file system that refuses mode changes (a FAT stick).
  LessUmask,
};

// Creates the file at path and opens it for writing only. The create is exclusive: nothing that stands at
// path already is opened, and a symbolic link there is neither followed nor replaced. Its mode is `mode`
// as perm says. On failure nothing is left and the system's error is returned unwrapped (EEXIST when the
// name is taken, a link included).
util::Result<platform::UniqueFd> CreateNew(std::string_view path, mode_t mode = 0600, Perm perm = Perm::Exact);

// A file just made, open for writing, and its path.
struct NewFile {
  platform::UniqueFd fd;
  std::string path;
};

// Creates a new file in dir as CreateNew does, with mode 0600 as perm says, under a name from pattern as
// TempName makes it: a name that exists already is never reused, a fresh one is tried instead. On failure
// the system's error is returned unwrapped and names the path tried last.
util::Result<NewFile> CreateTemp(std::string_view dir, std::string_view pattern, Perm perm = Perm::Exact);

// Flushes a directory so that names created or renamed in it survive a crash. File systems that cannot
// flush a directory are no failure.
util::Status SyncDir(std::string_view dir);

// Creates dir and every missing parent with mode 0700; an existing directory is left as it is.
util::Status PrivateDir(std::string_view dir);

// A directory the program keeps inside the config dir (deliveries, update): made as PrivateDir makes it
// when missing, and refused, before and after, when platform::CheckStateDir refuses it (a symbolic link,
// another user's, or one its group or others may write); the refusal comes back as that check words it,
// and nothing is made through a refused path.
util::Status PrivateStateDir(std::string_view dir);

// The name of a new temporary file for pattern (random decimal digits in place of the last "*", or
// appended), without the directory.
std::string TempName(std::string_view pattern);

// The directory part of a path: "." for a bare name, "/" for a name in the root.
std::string DirOf(std::string_view path);

// Fault injection for tests of crash safety. When set, the hook runs after each step of a write and may
// end the process there; before the rename, a non-zero result also fails the write at that step with that
// errno value.
enum class Step { Created, Written, Synced, Closed, Renamed, DirSynced };
using FaultHook = int (*)(Step);
extern FaultHook testFaultHook;

}  // namespace brev::atomicfile
