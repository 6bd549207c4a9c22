// Finding and running the machine's own programs (GnuPG's gpg and gpgconf): a search of PATH that only
// ever returns an absolute executable file, and a run that ends at a time limit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/format.h"

namespace brev::platform {

// No executable file of that name in any directory of PATH.
inline constexpr util::Sentinel ErrNotFoundOnPath{"executable file not found in $PATH"};

// The absolute path of the program `name` as the shell would find it through `pathEnv` (the value of
// PATH): the first directory holding an executable regular file of that name (links followed). Empty and
// relative entries of PATH are skipped, so that a program is never taken from wherever the caller
// happens to stand. A name with a "/" is checked as it is and made absolute. Not found:
// `exec: "<name>": executable file not found in $PATH`, which is ErrNotFoundOnPath.
util::Result<std::string> LookPath(std::string_view name, std::string_view pathEnv);

// One program to run until it ends or its time is up.
struct LimitedRun {
  std::string path;               // the program, absolute
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // NAME=value texts: exactly the program's environment
  std::string_view input;         // what it reads on stdin (then end-of-file); empty: /dev/null
  util::Duration limit{};         // killed with SIGKILL when it runs longer
  // When set, the program's standard output is collected here (up to outputCap bytes; the rest is read
  // and dropped) instead of being discarded.
  std::string* output = nullptr;
  std::size_t outputCap = 1 << 20;
  // Runs the program in a process group of its own; at the limit the whole group is killed.
  bool ownGroup = false;
  // When set, the program is the file open as this descriptor and is run through it, whatever stands at
  // path by then (path names it in messages). The program keeps it as its fd 4: a script's interpreter
  // reads the script there.
  int programFd = -1;
};

// The exit code of a program that ended with one other than 0 (found with As<ExitStatus>()).
struct ExitStatus {
  int code = 0;
};

// Runs the program with default signal dispositions, an empty signal mask, its output (unless collected)
// and errors discarded and no descriptor of this process but the three standard streams (and programFd).
// Succeeds when it exits 0.
// Errors: it could not be started (the system's error, "exec <path>: ..."); "exit status N" (an
// ExitStatus); "signal: <name>" when a signal ended it; "did not end within <limit>: killed" when the
// limit ran out, after which it has been killed and waited for. Never leaves a zombie.
util::Status RunWithLimit(const LimitedRun& run);

}  // namespace brev::platform
