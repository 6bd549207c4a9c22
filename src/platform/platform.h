// What the entry point reads from the operating system to fill the App.
#pragma once

#include <string>
#include <vector>

namespace brev::platform {

// Opens each of the standard descriptors 0, 1 and 2 that is closed on /dev/null, read-only: otherwise the
// first files the program opens would take their numbers, and error text meant for stderr could land in
// a lock file or a secret. Read-only, so that a write to a closed stdout or stderr still fails and is
// reported. Runs first thing at start; ends the process when /dev/null cannot be opened.
void OpenClosedStandardDescriptors();
// Keeps this process's memory to itself: the process is made not dumpable (other processes of the same user
// can neither attach to it nor read its /proc files such as environ and mem) and its core size limit is
// set to zero, so no signal leaves a core file holding a token, a key or a value. The hard limit is kept,
// and a started program gets the start limit back (the dumpable flag is reset by exec on its own). Runs
// first thing at start, before any thread; a failure changes nothing and is not reported.
void KeepMemoryPrivate();
// Whether standard input is a terminal.
bool stdinIsTerminal();
// Whether standard output and standard error are one stream, so that what goes to either arrives in the
// order it was written: the same pipe, terminal, socket or device; or the same regular file, either through
// one open (as 2>&1 makes it) or through two that both append (as >> f 2>> f makes it). A file opened twice
// without appending keeps an offset per open and is two streams. Told by what the descriptors are, never by
// whether a lock can be taken on the file (another process may hold one).
bool stdoutIsStderr();
// The machine's host name; empty when it cannot be read.
std::string Hostname();
// The user's home directory; empty when it cannot be read.
std::string HomeDir();
// The process environment as NAME=value texts.
std::vector<std::string> Environ();
// The operating system this build is for, in the words the release names use.
inline constexpr const char kGOOS[] = "linux";
// The processor this build is for, in the same words ("amd64", "arm64").
#if defined(__x86_64__)
inline constexpr const char kGOARCH[] = "amd64";
#elif defined(__aarch64__)
inline constexpr const char kGOARCH[] = "arm64";
#elif defined(__i386__)
inline constexpr const char kGOARCH[] = "386";
#else
inline constexpr const char kGOARCH[] = "unknown";
#endif

}  // namespace brev::platform
