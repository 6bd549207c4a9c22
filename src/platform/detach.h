// Starting a background copy of a program that outlives the command that started it: the reaper of
// handed-over files and the updater. The program runs in a session of its own, with no terminal and no
// standard streams, so that closing the terminal or ending the command touches it not at all.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace brev::platform {

// Starts the program at `path` with the arguments `argv` (argv[0] included) and exactly the environment
// `env` (NAME=value texts), detached: the caller forks a child that calls setsid and forks again; the
// child exits at once and the caller reaps it, so no zombie stays. The grandchild runs in its own session
// and process group with no controlling terminal, fds 0 to 2 on /dev/null and every other descriptor
// closed, default signal dispositions and an empty signal mask, in the directory "/", and then execs
// `path` (use an absolute path; "/proc/self/exe" names the running program).
//
// Returns once the program has been executed or has failed to be; never waits for it to end. An error
// of any step is returned as a system-call error ("exec <path>: no such file or directory"); nothing is
// left running then. Safe to call from a process with other threads.
util::Status StartDetached(const std::string& path, const std::vector<std::string>& argv,
                           const std::vector<std::string>& env);

}  // namespace brev::platform
