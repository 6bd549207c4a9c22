// Signals: passing them to a child process, reading how a child ended, and reporting a crash.
#pragma once

#include "util/error.h"

namespace brev::platform {

// Sends signal sig to process pid.
util::Status SendSignal(int pid, int sig);

// The exit code that reports a child's end from its wait status: its own exit code, or 128+N when signal
// N ended it.
int ExitCodeOf(int waitStatus);

// Makes a crash (a fault, an illegal instruction, an abort) end the process with the internal-error block
// on stderr and exit code 1, like an exception that reaches the top of the run. Not installed in a build
// with AddressSanitizer, which reports faults itself.
void InstallCrashReport();

}  // namespace brev::platform
