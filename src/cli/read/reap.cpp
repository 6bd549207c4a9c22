// __reap: the detached reaper. It needs no environment, no config dir and no service: the deliveries
// directory and its lease token come as arguments, the clock and the pauses from the App.
#include "cli/read/reap.h"

#include <unistd.h>

#include <climits>

#include "cli/core/commands.h"
#include "configdir/configdir.h"
#include "delivery/delivery.h"
#include "platform/detach.h"
#include "platform/files.h"
#include "util/syserr.h"

namespace brev::cli {

namespace {

constexpr util::Duration kLongestPause = std::chrono::seconds(60);

// The program's own path, for the reaper's argv[0]; the exec itself goes through /proc/self/exe.
std::string ownName() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("brev");
}

}  // namespace

util::Status startReaper(const App& app, const std::string& deliveriesDir, const std::string& token) {
  if (app.StartReaper) return app.StartReaper(deliveriesDir, token);
  auto dir = platform::AbsolutePath(deliveriesDir);
  if (!dir) return util::Fail(dir.error());
  return platform::StartDetached("/proc/self/exe", {ownName(), "__reap", *dir, token}, {});
}

util::Status armReaper(const App& app, const std::string& deliveriesDir) {
  auto lease = delivery::ArmReaper(deliveriesDir, app.now());
  if (!lease) return util::Fail(lease.error());
  if (!*lease) return {};  // a live reaper holds it
  if (!(*lease)->SetAside.empty() && app.Stderr) {
    (void)app.Stderr->Write("warning: " + configdir::SetAsideNote((*lease)->path(), (*lease)->SetAside) + "\n");
  }
  if (auto st = startReaper(app, (*lease)->Dir, (*lease)->Token); !st) {
    (void)(*lease)->Release();
    return st;
  }
  return {};
}

util::Duration reaperPause(const std::optional<util::Time>& next, util::Time now) {
  if (!next) return kLongestPause;
  util::Duration left = next->Sub(now);
  if (left <= util::Duration::zero()) return util::Duration::zero();
  return left < kLongestPause ? left : kLongestPause;
}

// __reap <deliveries dir> <lease token>: passes of removal and sleep while the lease is held; ends when
// nothing with an expiry is left or the lease is lost. Prints nothing: it has no streams.
int cmdReap(App& app, const Args& args) {
  if (args.size() != 2) return 2;
  delivery::Lease lease{args[0], args[1]};
  while (true) {
    auto next = delivery::ReapDue(lease.Dir, app.now());
    if (!next || *next) {
      if (!lease.Hold(app.now())) break;
      util::Duration pause = reaperPause(next ? *next : std::nullopt, app.now());
      if (pause > util::Duration::zero()) app.Sleep(pause);
      continue;
    }
    auto again = lease.HandOff(app.now());
    if (!again || !*again) return 0;
    lease = **again;
  }
  (void)lease.Release();
  return 0;
}

}  // namespace brev::cli
