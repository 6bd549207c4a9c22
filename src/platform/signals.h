// Signals: passing them to a child process, reading how a child ended, and reporting a crash.
#pragma once

#include <memory>
#include <span>

#include "util/error.h"

namespace brev::platform {

// Sends signal sig to process pid.
util::Status SendSignal(int pid, int sig);

// The exit code that reports a child's end from its wait status: its own exit code, or 128+N when signal
// N ended it.
int ExitCodeOf(int waitStatus);

// Notification of signals while a child runs: each signal given is caught and its number queued instead of
// taking its usual action (for most, ending this process). The queue holds 4; a signal raised while it is
// full is dropped. Destroying the queue restores the actions the signals had before. One queue at a time.
class SignalQueue {
 public:
  // Catches the signals. Errors: a queue is active already; the system refused the pipe or an action.
  static util::Result<std::unique_ptr<SignalQueue>> Start(std::span<const int> signals);
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Readable while a signal waits in the queue (for poll).
  int fd() const { return readFd_; }
  // Takes the next waiting signal; 0 when none waits.
  int Next();

 private:
  SignalQueue() = default;
  int readFd_ = -1;
  int writeFd_ = -1;
  struct saved;
  std::unique_ptr<saved> saved_;
};

// Makes a crash (a fault, an illegal instruction, an abort) end the process with the internal-error block
// on stderr and exit code 1, like an exception that reaches the top of the run. Not installed in a build
// with AddressSanitizer, which reports faults itself.
void InstallCrashReport();

}  // namespace brev::platform
