// What a forked child does before it executes another program, shared by the ways this package starts
// programs. Everything here is async-signal-safe, so it may run between fork and exec in a process
// with other threads.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace brev::platform::childsetup {

// The steps a child can fail at; reported back through a pipe that closes on exec.
enum Step : int { kSetsid = 1, kFork, kDescriptors, kChdir, kExec };

struct Report {
  int step = 0;
  int err = 0;
};

// Writes the failed step and its errno to fd and ends the child (exit 127).
[[noreturn]] void failStep(int fd, Step step, int err);

// Every signal back to its default disposition.
void defaultSignals();

// Keeps the core size limit the process started with; called once at start, before the limit is lowered.
void keepStartCoreLimit();
// Puts back the core size limit kept at start: a limit, unlike the process's dumpable flag, survives exec,
// and the program a child becomes keeps the limits it was given. Does nothing when none was kept.
void restoreStartCoreLimit();

// Puts in, out and err on fds 0 to 2 and the report pipe on fd 3 (closed by the exec), and closes every
// other descriptor. Returns 3, or -1 with errno set.
int arrangeDescriptors(int in, int out, int err, int reportFd);

// The descriptor arrangeDescriptors leaves open as kProgramFd when it is given the program's own file.
inline constexpr int kProgramFd = 4;
// arrangeDescriptors that also keeps program open across the exec, as fd kProgramFd, for a program run
// through its descriptor: when that program is a script, its interpreter reads it there ("/dev/fd/4").
int arrangeDescriptors(int in, int out, int err, int reportFd, int program);

// The texts as the NULL-terminated array that exec takes; the strings must outlive it.
std::vector<char*> cStrings(const std::vector<std::string>& v);

// Reads a child's report until end-of-file; false when none came (the program was executed).
bool readReport(int fd, Report& r);

// The error a report stands for.
util::Error stepError(const Report& r, const std::string& path);

}  // namespace brev::platform::childsetup
