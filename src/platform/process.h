// A child process that runs beside us (run's child): started with chosen standard streams and
// environment, waited for without losing the right to signal it, and the descriptor waits that relaying
// its output needs. Programs are found with LookPath (platform/programs.h).
//
// A child starts clean: every signal at its default action, an empty signal mask, and no descriptor of
// ours but the three standard ones, whatever this process had set up for itself. It stays in our
// process group, so the terminal's signals reach it as they reach us.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "util/error.h"
#include "util/format.h"
#include "util/secret.h"

namespace brev::platform {

struct ChildLaunch {
  std::string path;                        // the program to start
  std::vector<std::string> argv;           // its arguments, argv[0] included
  std::vector<util::SecretString> env;     // NAME=value entries, passed as they are
  int stdinFd = -1;                        // -1: the child inherits ours
  int stdoutFd = -1;
  int stderrFd = -1;
};

// Starts the child and returns its pid once the program has been executed. An argument or environment
// entry holding a NUL byte is refused (it would be cut short). Errors: the system's error of the step that
// failed ("exec <path>: no such file or directory"); nothing is left running then. Safe to call from a
// process with other threads.
util::Result<int> Spawn(const ChildLaunch& child);

// Waits until the child has ended but leaves it unreaped, so that its pid cannot be reused while a
// signal may still be sent to it; Reap collects it afterwards.
util::Status AwaitExit(int pid);
// Collects an ended (or ending) child and returns its wait status (platform::ExitCodeOf reads it).
util::Result<int> Reap(int pid);

// A pipe whose two ends are closed on exec and numbered above the standard streams.
struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};
util::Result<PipeEnds> Pipe();

// Makes reads of the descriptor return at once when there is nothing to read (EAGAIN).
util::Status SetNonblocking(int fd);

// How many bytes a pipe holds that have not been read yet.
util::Result<std::size_t> QueuedBytes(int fd);

// Waits until one of the descriptors is readable (data, its end, or an error waiting to be read) or the
// timeout has passed (none: no limit). Returns, per descriptor, whether it is ready; all false on time-out.
util::Result<std::vector<bool>> WaitReadable(std::span<const int> fds, std::optional<util::Duration> timeout);

// A wake-up that one thread raises and others wait for with WaitReadable: it stays readable once raised.
class Wakeup {
 public:
  static util::Result<Wakeup> Make();
  void Raise();
  int fd() const { return ends_.read.fd; }

 private:
  explicit Wakeup(PipeEnds ends) : ends_(std::move(ends)) {}
  PipeEnds ends_;
};

}  // namespace brev::platform
