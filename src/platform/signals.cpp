#include "platform/signals.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace brev::platform {

util::Status SendSignal(int pid, int sig) {
  if (::kill(pid, sig) != 0) return util::Fail(std::string("kill: ") + std::strerror(errno));
  return {};
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

#if !defined(__SANITIZE_ADDRESS__)
namespace {

struct CrashText {
  int sig;
  const char* text;
};

// Written with one write(2) from the handler, so each block is complete in advance.
constexpr CrashText kCrashTexts[] = {
    {SIGSEGV, "error: internal error: signal SIGSEGV: segmentation violation \u2014 please report this\n"
              "reason: unexpected\n"},
    {SIGBUS, "error: internal error: signal SIGBUS: bus error \u2014 please report this\nreason: unexpected\n"},
    {SIGILL, "error: internal error: signal SIGILL: illegal instruction \u2014 please report this\n"
             "reason: unexpected\n"},
    {SIGFPE, "error: internal error: signal SIGFPE: floating-point exception \u2014 please report this\n"
             "reason: unexpected\n"},
    {SIGABRT, "error: internal error: signal SIGABRT: abort \u2014 please report this\nreason: unexpected\n"},
};

void onCrash(int sig) {
  for (const CrashText& c : kCrashTexts) {
    if (c.sig != sig) continue;
    ssize_t n = ::write(STDERR_FILENO, c.text, std::strlen(c.text));
    (void)n;
  }
  ::_exit(1);
}

}  // namespace
#endif

void InstallCrashReport() {
#if !defined(__SANITIZE_ADDRESS__)
  // The handler runs on its own stack, so that a stack overflow is reported too.
  static char altStack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = sizeof altStack;
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = onCrash;
  sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (const CrashText& c : kCrashTexts) ::sigaction(c.sig, &sa, nullptr);
#endif
}

}  // namespace brev::platform
