// Opening the files and directories of a private tree (the config dir and what the program keeps beside
// it) so that nothing planted there can redirect, hang, flood or feed a read: no symbolic link is followed
// in any name walked, a FIFO or device never blocks the open, no descriptor reaches a child, and what was
// opened is then checked on the open object itself (fstat), so that no rename between a look and the open
// can change what is trusted: its kind, its owner (the effective user), that neither its group nor others
// may write it, and for a file its size.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "util/error.h"
#include "util/secret.h"

namespace brev::platform {

// What is meant to stand at a name.
struct Expect {
  enum Kind { File, Dir };
  Kind kind = File;
  // File: the most it may hold (a larger one is refused, as is any read past it).
  std::size_t maxBytes = kMaxStateFile;
  // File: made (0600) when missing, and opened for reading and writing (a lock file). Dir: made (0700) when
  // missing. Every directory walked on the way must exist.
  bool create = false;
  // File: owned by the effective user, and writable by neither its group nor others. Off for a file the
  // program only compares and rewrites whole, where a link, a FIFO or a flood is all there is to fear.
  bool mine = true;
  // What a person does with a refused file, after " \u2014 " in the refusal (say "move it out of the config
  // dir"). A directory standing at the name, another user's file there, and a refused directory of the tree
  // that another user owns are told to be set aside where they stand (platform::SetAsideFix): the person may
  // be unable to move them elsewhere.
  std::string_view fix = "move it out of the way";
};

// Opens rel below the open directory dirfd: names separated by "/", each an existing directory but the
// last, none of them "", "." or "..". Every directory on the way is opened without following a link and
// checked as Expect::Dir is. shownDir is dirfd's path, for messages ("<shownDir>/<rel>").
//
// Refusals, each with errno for util::ErrnoOf and the fix:
//   a symbolic link     "open <path>: is a symbolic link — <fix>"                        ELOOP
//   not a regular file  "open <path>: not a regular file — <fix>" (a directory:
//                        SetAsideFix)                                                    EINVAL
// (SetAsideFix followed by " (brev makes it again)" when the fix ends so).
//   another user's      "open <path>: owned by another user (uid N) — <SetAsideFix>"     EPERM
//   writable by others  "open <path>: can be written by other users, who could replace what brev reads —
//                        run `chmod 600 <path>`"                                         EPERM
//   too large           "read <path>: larger than N bytes — <fix>"                       EFBIG
// and for a directory the words of CheckStateDir for a directory inside the config dir (EPERM), or
// "directory <path> is not a directory — move it out of the config dir (brev makes it again)" (ENOTDIR).
// Nothing there is the system's ENOENT ("open <path>: no such file or directory"), util::IsNotExist.
// The descriptor returned is close-on-exec, blocks as usual, and reads from the start.
util::Result<UniqueFd> OpenBelow(int dirfd, std::string_view shownDir, std::string_view rel, const Expect& want);

// The same open and checks for one path, as given: the directories leading to it are followed as the
// system follows them (they are the caller's choice, a home directory say); only its last name is never
// a link.
util::Result<UniqueFd> OpenChecked(const std::string& path, const Expect& want);

// Checks an object opened another way as OpenBelow checks what it opens.
util::Status CheckOpened(int fd, const std::string& shown, const Expect& want);

// The root of a private tree, the config dir: opened as a directory (a link to it is followed: a person
// may keep it elsewhere), then refused, on the open directory, in the words of CheckStateDir for the
// config dir (another user's, or one its group or others may write; EPERM) or when not a directory
// ("config dir <path> is not a directory — set BREVANE_CONFIG_DIR to a directory of your own", ENOTDIR).
// Nothing there is the system's ENOENT.
// The config dir's path is first walked as the system resolves it (CheckRootWay).
util::Result<UniqueFd> OpenRoot(const std::string& path);

// Refuses a way to the config dir at path (absolute) that someone else could turn elsewhere: a symbolic
// link on it that another user (not root) owns, or a directory on it that another user (not root) owns or
// that its group or others may write without the sticky bit ("config dir <path>: ... — set
// BREVANE_CONFIG_DIR to a directory of your own ...", or for such a directory of this user's, "run `chmod
// go-w <dir>`"; errno EPERM). Links are followed as the system follows them, each target walked in turn.
// The config dir itself is left to the checks on the open directory; the part of the path still missing
// (brev makes it, 0700) passes, as does whatever cannot be looked at (the open reports it).
util::Status CheckRootWay(const std::string& path);

// What is left of a file opened here, read into wiping memory; more than limit bytes is refused as
// OpenBelow refuses a large file, whatever size the file claims.
util::Result<util::SecretString> ReadOpened(const UniqueFd& file, const std::string& shown, std::size_t limit,
                                            std::string_view fix);

}  // namespace brev::platform
