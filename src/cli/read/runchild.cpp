#include "cli/read/runchild.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "cli/core/childenv.h"
#include "cli/core/tables.h"
#include "cli/read/deliver.h"
#include "cli/read/runpgp.h"
#include "cli/vault/masker.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "util/strings.h"
#include "util/syserr.h"

namespace brev::cli {

namespace {

// The output grace ran out with a stream still open (a grandchild holds it): not a failure of run.
constexpr util::Sentinel errOutputStillOpen{"the child's output stayed open after it ended"};

// The signals run takes over while its child runs, in the order they are asked for.
constexpr std::array<int, 5> kRunSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

std::string_view entryName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Ends run before or after its child with the failure as text on stderr, whatever --json says.
int endUnexpected(App& app, std::string_view text) {
  app.noteEnd("unexpected");
  (void)app.Stderr->Write(util::Sprintf("error: %s\nreason: unexpected\n", text));
  return 1;
}

// One of the child's output streams: read from its pipe and written through a masker.
struct relay {
  platform::UniqueFd pipe;
  std::unique_ptr<masker> mask;
  std::optional<util::Error> err;  // the first failure of this stream
  bool discarding = false;         // our stream failed: read the child's output to its end and drop it
  bool leftOpen = false;           // the relay stopped at its limit while the pipe was still open

  // Guards the pipe, the count of bytes read and the limit, which the command's thread sets when the output
  // grace runs out; reads never wait, so it is never held for long.
  std::mutex readMu;
  std::uint64_t readTotal = 0;
  std::optional<std::uint64_t> readLimit;

  // Copies until the child's end of the pipe closes, or until the limit is reached once it is set. Reads
  // first and waits only when the pipe is empty, so that a busy stream costs one system call per chunk.
  void run(int stopFd) {
    if (auto st = platform::SetNonblocking(pipe.fd); !st) return fail(st.error());
    std::vector<char> buf(kRelayRead);
    for (;;) {
      std::optional<util::Result<std::size_t>> n = readSome(buf);
      if (!n) return;
      if (!*n && util::ErrnoOf(n->error()) == EAGAIN) {
        const int fds[2] = {pipe.fd, stopFd};
        auto ready = platform::WaitReadable(fds, std::nullopt);
        if (!ready) return fail(ready.error());
        continue;
      }
      if (!*n) return fail(n->error());
      if (**n == 0) return;
      if (!discarding) pass(std::string_view(buf.data(), **n));
    }
  }

  // One read of at most what the limit leaves; nothing once the pipe is closed or the limit is reached.
  std::optional<util::Result<std::size_t>> readSome(std::span<char> buf) {
    std::lock_guard lock(readMu);
    if (pipe.fd < 0) return std::nullopt;
    if (readLimit && readTotal >= *readLimit) {
      // Anything read now came after the grace: it is dropped, and only tells that the pipe is still open.
      auto after = util::FdReader(pipe.fd).Read(buf);
      leftOpen = !after || *after > 0;
      return std::nullopt;
    }
    if (readLimit) buf = buf.first(static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), *readLimit - readTotal)));
    auto n = util::FdReader(pipe.fd).Read(buf);
    if (n) readTotal += *n;
    return n;
  }

  // Ends the relay once it has passed on what it read so far and what the pipe holds now.
  void limitToWhatIsQueued() {
    std::lock_guard lock(readMu);
    if (pipe.fd < 0) return;
    auto queued = platform::QueuedBytes(pipe.fd);
    readLimit = readTotal + (queued ? *queued : 0);
  }

  void pass(std::string_view chunk) {
    auto st = mask->Write(chunk);
    if (st) return;
    fail(st.error());
    if (util::ErrnoOf(st.error()) == EPIPE) {
      // The reader of our stream went away: so does the child's, and it meets a broken pipe in turn.
      std::lock_guard lock(readMu);
      pipe = platform::UniqueFd();
    } else {
      discarding = true;
    }
  }

  void fail(const util::Error& e) {
    if (!err) err = e;
  }
};

// Counts the relays that have finished, for the wait with the output grace.
struct finishLine {
  std::mutex mu;
  std::condition_variable cv;
  int finished = 0;

  void arrive() {
    std::lock_guard lock(mu);
    ++finished;
    cv.notify_all();
  }
  // Whether n arrived before the deadline on the App's clock.
  bool await(const App& app, int n, util::Time deadline) {
    std::unique_lock lock(mu);
    while (finished < n) {
      util::Duration left = deadline.Sub(app.now());
      if (left <= util::Duration::zero()) return false;
      cv.wait_for(lock, left);
    }
    return true;
  }
};

// Passes signals on and renews the files' backstop until done is raised; kills a child that outlives the
// kill grace after a terminate or hang-up was passed on.
void superviseChild(App& app, int pid, platform::SignalQueue& signals, int doneFd, const childLaunch& launch,
                    util::Writer& warnings) {
  const childTiming& t = launch.timing;
  util::Time nextRenewal = app.now().Add(t.renewEvery);
  std::optional<util::Time> killAt;
  bool killed = false;
  for (;;) {
    util::Time wake = killAt && !killed && killAt->Before(nextRenewal) ? *killAt : nextRenewal;
    const int fds[2] = {doneFd, signals.fd()};
    auto ready = platform::WaitReadable(fds, wake.Sub(app.now()));
    if (!ready || (*ready)[0]) return;
    for (int sig = signals.Next(); sig != 0; sig = signals.Next()) {
      if (forwardSignal(pid, sig) && !killAt) killAt = app.now().Add(t.killGrace);
    }
    util::Time now = app.now();
    if (killAt && !killed && !now.Before(*killAt)) {
      (void)platform::SendSignal(pid, SIGKILL);
      killed = true;
    }
    if (!now.Before(nextRenewal)) {
      if (launch.renew) launch.renew(warnings);
      nextRenewal = now.Add(t.renewEvery);
    }
  }
}

struct started {
  int pid = -1;
  std::array<relay, 2> relays;  // stdout, stderr
};

// Starts the child with its stdout and stderr on pipes of ours.
util::Status startChild(App& app, const childLaunch& launch, started& s) {
  auto out = platform::Pipe();
  if (!out) return std::unexpected(out.error());
  auto err = platform::Pipe();
  if (!err) return std::unexpected(err.error());
  platform::ChildLaunch child{.path = launch.program, .argv = launch.command, .env = childEnv(app, launch.extraEnv)};
  child.stdoutFd = out->write.fd;
  child.stderrFd = err->write.fd;
  auto pid = platform::Spawn(child);
  if (!pid) return std::unexpected(pid.error());
  s.pid = *pid;
  s.relays[0].pipe = std::move(out->read);
  s.relays[0].mask = std::make_unique<masker>(app.Stdout, launch.masks);
  s.relays[1].pipe = std::move(err->read);
  s.relays[1].mask = std::make_unique<masker>(app.Stderr, launch.masks);
  return {};
}

// The failure that decides how run ends: one of the wait, else a write failure other than a broken pipe,
// else any other; none when both streams were relayed to their end.
std::optional<util::Error> waitFailure(const std::optional<util::Error>& waitErr, const std::array<relay, 2>& relays,
                                       bool outputClosed) {
  if (waitErr) return waitErr;
  for (const relay& r : relays) {
    if (r.err && childWaitFailed(*r.err)) return r.err;
  }
  for (const relay& r : relays) {
    if (r.err) return r.err;
  }
  if (!outputClosed) return util::Error(errOutputStillOpen);
  return std::nullopt;
}

}  // namespace

std::vector<util::SecretString> childEnv(const App& app, std::span<const util::SecretString> extra) {
  std::vector<std::string> base = childEnviron(app);
  bool gnupgHome = std::any_of(extra.begin(), extra.end(),
                               [](const util::SecretString& e) { return std::string_view(e).starts_with("GNUPGHOME="); });
  if (gnupgHome) base = pgpEnviron(base);
  std::vector<util::SecretString> all(base.begin(), base.end());
  all.insert(all.end(), extra.begin(), extra.end());
  // Each name once, where its last entry stands.
  std::unordered_set<std::string_view> seen;
  std::vector<bool> keep(all.size());
  for (std::size_t i = all.size(); i-- > 0;) keep[i] = seen.insert(entryName(all[i])).second;
  std::vector<util::SecretString> env;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (keep[i]) env.push_back(std::move(all[i]));
  }
  return env;
}

std::vector<delivery::Delivery> renewBackstops(const App& app, const std::vector<delivery::Delivery>& deliveries,
                                               util::Writer& warnings) {
  std::vector<delivery::Delivery> kept;
  for (const delivery::Delivery& d : deliveries) {
    auto st = delivery::Renew(d.FilePath, d.MetaPath, d.CreatedAt,
                              deliveryExpiry(app.now(), std::chrono::minutes(15)));
    if (!st && util::IsNotExist(st.error())) continue;
    if (!st) {
      (void)warnings.Write(util::Sprintf("warning: renewing the key file's backstop TTL: %v\n", st.error()));
    }
    kept.push_back(d);
  }
  return kept;
}

bool childWaitFailed(const util::Error& err) {
  return !err.Is(errOutputStillOpen) && util::ErrnoOf(err) != EPIPE;
}

int runChild(App& app, const childLaunch& launch) {
  const std::string& word = launch.command.empty() ? launch.program : launch.command.front();
  auto signals = platform::SignalQueue::Start(kRunSignals);
  if (!signals) return endUnexpected(app, util::Sprintf("run: starting %s: %v", word, signals.error()));
  auto done = platform::Wakeup::Make();
  auto stop = platform::Wakeup::Make();
  if (!done || !stop) {
    return endUnexpected(app, util::Sprintf("run: starting %s: %v", word, !done ? done.error() : stop.error()));
  }
  started child;
  if (auto st = startChild(app, launch, child); !st) {
    return endUnexpected(app, util::Sprintf("run: starting %s: %v", word, st.error()));
  }

  finishLine finish;
  std::vector<std::jthread> relayThreads;
  for (relay& r : child.relays) {
    relayThreads.emplace_back([&r, &finish, stopFd = stop->fd()] {
      r.run(stopFd);
      finish.arrive();
    });
  }
  std::jthread supervision([&] { superviseChild(app, child.pid, **signals, done->fd(), launch, *child.relays[1].mask);
  });

  // The child stays unreaped until the supervision has ended, so no signal can reach a reused pid.
  std::optional<util::Error> waitErr;
  if (auto st = platform::AwaitExit(child.pid); !st) waitErr = st.error();
  done->Raise();
  supervision.join();
  auto status = platform::Reap(child.pid);
  if (!status && !waitErr) waitErr = status.error();

  // The grace bounds the wait for a descendant that holds the output open; what was written by then is
  // still relayed, however slowly our own reader takes it.
  bool outputClosed = finish.await(app, 2, app.now().Add(launch.timing.outputGrace));
  if (!outputClosed) {
    for (relay& r : child.relays) r.limitToWhatIsQueued();
    stop->Raise();
  }
  for (std::jthread& t : relayThreads) t.join();
  for (relay& r : child.relays) {
    if (auto st = r.mask->flush(); !st) r.fail(st.error());
  }
  if (std::any_of(child.relays.begin(), child.relays.end(), [](const relay& r) { return r.leftOpen; })) {
    (void)app.Stderr->Write(util::Sprintf("warning: run: %s has ended, but a process it started still holds its "
                                          "output open; what that process writes from now on is not shown\n",
                                          word));
  }

  std::optional<util::Error> failure = waitFailure(waitErr, child.relays, outputClosed);
  if (failure && childWaitFailed(*failure)) {
    return endUnexpected(app, util::Sprintf("run: %s: %v", word, *failure));
  }
  app.childExited = true;
  return status ? platform::ExitCodeOf(*status) : 1;
}

}  // namespace brev::cli
