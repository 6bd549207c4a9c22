// run's child process: started with the environment run built for it, its output relayed through one
// masker per stream, signals passed on while it runs, the backstop of its files renewed, and its exit
// code returned.
//
// How the run command uses it, once every field is handed over (files written, variables and mask strings
// collected): find the program with platform::LookPath (before anything is asked of the service), then
// call runChild with the path, the command words, the handed-over variables, the mask strings and a
// renewal that moves the backstop expiry of the run's files forward (renewBackstops over the tracked
// deliveries); withdraw the files whatever runChild returns, and return its result as the exit code.
//
// The child: argv[0] is the first command word as typed; its environment is childEnv's; it reads our
// stdin directly; its stdout and stderr are pipes that we relay (kRelayRead at a time) through the maskers to the
// App's Stdout and Stderr; it starts with default signal actions and an empty mask and stays in our
// process group, so the terminal's Ctrl-C and Ctrl-\ reach it directly.
//
// While it runs: interrupt and quit are not passed on (the terminal signalled the child already) and do
// not end us; a broken pipe is ignored; terminate and hang-up are passed on as the same signal, and the
// child is killed if it lives the kill grace longer. After its end its output is read until both streams
// close or the output grace has passed (a grandchild holding them open does not hold us up). Output written
// before the grace ran out is never dropped: the relay still passes on what it holds and all the pipe held
// at that moment, however slowly our own reader takes it, then stops; when a stream was still open, a
// warning on stderr says that what the child's descendants write from then on is not shown. The final
// flush of each masker hides a held tail that may be a value's beginning (see masker::flush).
//
// When our stdout and stderr are one stream (2>&1, or one terminal), the child gets one pipe for both and
// one relay keeps the order in which it wrote. A token brev stores while the child runs is hidden from then
// on, however soon another replaces it: each save records its token before storing it (see
// tokenstore::TokenRecord), and the relays look at that record after every read (one system call when
// nothing new came) and add what it holds.
//
// A terminate, interrupt or hang-up ends the relay of what is left once the child has ended (at once when
// it comes then, after the output grace when it came while the child ran, whatever the child did with it
// and however it ended): the relays pass on what they hold, and one still running a quarter of a second
// later (blocked writing to a stream nobody reads) is left behind; run returns the child's exit code, its
// files are withdrawn and the process ends. Nothing more is written then to a stream that may be stalled.
//
// Our own output never holds the child up: when writing to our stdout or stderr fails with a broken pipe,
// the child's pipe is closed (it meets a broken pipe itself, as in a shell pipeline) and its exit code
// still passes through; on any other write failure that stream is read and discarded to its end, and the
// run ends with exit 1 and reason `unexpected` once the child has ended.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/core/app.h"
#include "delivery/delivery.h"
#include "util/error.h"
#include "util/format.h"
#include "util/io.h"
#include "util/secret.h"

namespace brev::cli {

// How much of the child's output the relay reads at once.
inline constexpr std::size_t kRelayRead = 64 * 1024;

struct childTiming {
  util::Duration renewEvery = std::chrono::minutes(5);   // between two renewals of the files' backstop
  util::Duration killGrace = std::chrono::seconds(10);   // after terminate or hang-up is passed on
  util::Duration outputGrace = std::chrono::seconds(2);  // reading the output after the child's end
};

// The tokens brev stores while the child runs (a brev the child runs adopting a successor), each hidden
// from the moment it is stored.
struct storedTokens {
  // The tokens not told yet: at the first call those stored when the child starts, then every one stored
  // since. Called before the child starts and after every read of a relay, one call at a time, also after
  // runChild has left a relay behind (see runChild): it holds what it needs by value.
  std::function<std::vector<util::SecretString>()> fresh;
};

struct childLaunch {
  std::string program;                       // the program's path, as platform::LookPath found it
  std::vector<std::string> command;          // the command words; the first is argv[0] as typed
  std::vector<util::SecretString> extraEnv;  // the handed-over variables, NAME=value, in order
  std::vector<util::SecretString> masks;     // the strings hidden in the relayed output
  // Called at each renewal tick while the child runs (may be empty); its warnings go to `warnings`, which
  // writes on stderr in turn with the child's relayed output.
  std::function<void(util::Writer& warnings)> renew;
  childTiming timing{};
  std::optional<storedTokens> tokens;  // none: no token store
};

// Starts the child, relays and supervises it, and returns its exit code (128+N when signal N ended it),
// having set app.childExited so that the code passes through unchanged. Failures are written on stderr as
// text (also under --json) with the reason line, and return 1: "error: run: starting <word>: <why>" when
// it cannot start, "error: run: <word>: <why>" when waiting for it or relaying its output failed.
int runChild(App& app, const childLaunch& launch);

// The child's environment: childEnviron without GNUPGHOME and GPG_AGENT_INFO (any letter case) when an
// extra entry sets GNUPGHOME, followed by the extra entries; then each name kept once, with the value of
// its last entry, at that entry's place (readers of an environment take the first entry of a name, so a
// handed-over variable must not sit behind a parent's variable of the same name).
std::vector<util::SecretString> childEnv(const App& app, std::span<const util::SecretString> extra);

// Moves the backstop expiry of each delivery to 15 minutes from now and returns the ones still present: a
// delivery removed meanwhile (by the reaper or brev clean) is dropped silently; any other failure is a
// warning on `warnings` and the delivery is kept for the next tick.
std::vector<delivery::Delivery> renewBackstops(const App& app, const std::vector<delivery::Delivery>& deliveries,
                                               util::Writer& warnings);

// Whether the end of a wait is a failure of run rather than the child's own end: false for a broken pipe
// on our output and for the output grace running out; true for any other error.
bool childWaitFailed(const util::Error& err);

}  // namespace brev::cli
