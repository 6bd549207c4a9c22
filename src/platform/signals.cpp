/*
 * Sends signals, reads wait statuses, queues caught signals for ordinary code and turns fatal ones
 * into a fixed message. SignalQueue::Start claims a process-wide slot and points the signals at
 * onQueuedSignal, which writes each number as one byte into a pipe; Next takes it out again. The
 * slot and the counter are globals because a handler is given no object to work on. Handlers can
 * interrupt any code, so they keep to atomics and plain system calls.
 */
#include "platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "util/syserr.h"

namespace brev::platform {

util::Status SendSignal(int pid, int sig) {
  if (::kill(pid, sig) != 0) return util::Fail(std::string("kill: ") + std::strerror(errno));
  return {};
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // For example, SIGINT (2) gives 130 and SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

namespace {

constexpr int kQueueCapacity = 4;
// The write end of the active queue's pipe (-1: none) and how many signals wait in it; both are read by
// the handler, so they are lock-free atomics.
std::atomic<int> gQueueFd{-1};
std::atomic<int> gQueued{0};
static_assert(std::atomic<int>::is_always_lock_free);

void onQueuedSignal(int sig) {
  // The interrupted code may be about to read errno, which the write below can change.
  int savedErrno = errno;
  int fd = gQueueFd.load();
  int n = gQueued.load();
  // Reserves a place before writing. A failed exchange reloads n, so the loop ends either with a
  // place taken and n below 4, or with n at 4 and the signal dropped.
  while (n < kQueueCapacity && !gQueued.compare_exchange_weak(n, n + 1)) {
  }
  if (fd >= 0 && n < kQueueCapacity) {
    unsigned char b = static_cast<unsigned char>(sig);
    // A write that fails gives its place back, or the queue would shrink for good.
    if (::write(fd, &b, 1) != 1) gQueued.fetch_sub(1);
  }
  errno = savedErrno;
}

}  // namespace

struct SignalQueue::saved {
  std::vector<std::pair<int, struct sigaction>> actions;
};

util::Result<std::unique_ptr<SignalQueue>> SignalQueue::Start(std::span<const int> signals) {
  int fds[2];
  // Non-blocking on both ends: the handler can never stall on a write, and Next can report an
  // empty queue.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return util::Fail(util::SysError("pipe", "", errno));
  std::unique_ptr<SignalQueue> q(new SignalQueue());
  q->readFd_ = fds[0];
  q->writeFd_ = fds[1];
  q->saved_ = std::make_unique<saved>();
  int none = -1;
  // Succeeds only while the slot holds -1, which is what limits the process to one queue. On
  // failure q's destructor closes the read end.
  if (!gQueueFd.compare_exchange_strong(none, q->writeFd_)) {
    q->writeFd_ = -1;  // not ours to release from the handler's slot
    ::close(fds[1]);
    return util::Fail(std::string("a signal queue is active already"));
  }
  gQueued.store(0);
  struct sigaction sa {};
  sa.sa_handler = onQueuedSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : signals) {
    struct sigaction old {};
    // If this fails partway, destroying q restores the actions recorded so far.
    if (::sigaction(sig, &sa, &old) != 0) return util::Fail(util::SysError("sigaction", "", errno));
    q->saved_->actions.emplace_back(sig, old);
  }
  return q;
}

// Restores the old actions before clearing the slot and closing the pipe, so that a later signal
// no longer goes to a handler whose pipe is gone.
SignalQueue::~SignalQueue() {
  if (saved_) {
    for (auto& [sig, old] : saved_->actions) ::sigaction(sig, &old, nullptr);
  }
  if (writeFd_ >= 0) {
    gQueueFd.store(-1);
    ::close(writeFd_);
  }
  if (readFd_ >= 0) ::close(readFd_);
}

int SignalQueue::Next() {
  unsigned char b = 0;
  for (;;) {
    ssize_t n = ::read(readFd_, &b, 1);
    if (n == 1) {
      // Lowered only after the byte is out, while the handler raises it before writing, so the
      // count is never below the number of bytes in the pipe.
      gQueued.fetch_sub(1);
      return b;
    }
    if (n < 0 && errno == EINTR) continue;
    // No signal has the number 0, so it can stand for an empty queue.
    return 0;
  }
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
  // The kernel keeps using this address after the function returns, hence the static buffer.
  ss.ss_sp = altStack;
  ss.ss_size = sizeof altStack;
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = onCrash;
  // SA_RESETHAND restores the default action on entry, so the same signal raised again ends the
  // process instead of re-entering onCrash.
  sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (const CrashText& c : kCrashTexts) ::sigaction(c.sig, &sa, nullptr);
#endif
}

}  // namespace brev::platform
