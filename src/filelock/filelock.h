// Mutual exclusion between processes that share a directory: an exclusive lock on the first byte of a
// lock file. The lock belongs to the open file: it excludes every other open of the file, in other
// processes and in this one, it is not re-entrant, and it ends with the holding process, so a crashed
// holder leaves no stale lock. The lock file is never written and never removed; one that anyone else could
// have made or can change (a link, a FIFO, another user's file, a file others may write) is refused, never
// waited on.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/files.h"
#include "util/error.h"
#include "util/format.h"

namespace brev::filelock {

inline constexpr util::Sentinel ErrLockHeld{"lock held by another process"};

// A held lock. Calling it drops the lock and closes the lock file; later calls do nothing. A lock that
// was not released by a call is released when the object goes away, so every way out of the guarded work
// releases it.
class Release {
 public:
  Release() = default;
  explicit Release(int fd) : fd_(fd) {}
  Release(Release&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Release& operator=(Release&& o) noexcept;
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  ~Release() { (*this)(); }

  void operator()();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The most a lock file may hold: it is never written, so anything larger was not made by this program.
inline constexpr std::size_t kMaxLockFile = 4096;

// One try: creates the lock file's directory (0700) and the lock file (0600) when missing, opens it as
// platform::OpenChecked opens a file (no link followed, no FIFO waited on; another user's file, one its group
// or others may write, or a larger one refused in its words), then takes the lock without waiting.
// ErrLockHeld when another open of the file holds it; the refusal or the system's error otherwise.
util::Result<Release> TryAcquire(std::string_view path);

// Tries every 10 milliseconds until the lock is taken or `wait` is over (a wait of 0 makes one try). Only
// ErrLockHeld is waited on; any other error ends it at once.
util::Result<Release> Acquire(std::string_view path, util::Duration wait);

// Acquire on a lock file opened and checked by the caller (shown names it in errors); the Release owns it.
util::Result<Release> AcquireOpen(platform::UniqueFd file, std::string_view shown, util::Duration wait);

}  // namespace brev::filelock
