#include "cli/read/runchild.h"

#include <algorithm>
#include <array>
#include <atomic>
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

// The tokens stored while the child runs, shared by the relays: each asks after every read, before it
// passes on what it read, so a token stored before the child printed it is hidden.
struct storedSoFar {
  std::mutex mu;
  std::function<std::vector<util::SecretString>()> fresh;
  std::vector<util::SecretString> tokens;  // every token told, once each, in the order told

  // The tokens told from the `seen`-th on, with those stored since the last look. The lock makes a relay
  // that asks while another is looking wait for what it finds.
  std::vector<util::SecretString> since(std::size_t seen) {
    std::lock_guard lock(mu);
    for (util::SecretString& t : fresh()) {
      if (std::find(tokens.begin(), tokens.end(), t) == tokens.end()) tokens.push_back(std::move(t));
    }
    if (seen >= tokens.size()) return {};
    return {tokens.begin() + static_cast<std::ptrdiff_t>(seen), tokens.end()};
  }
};

// A writer that remembers whether what went through it last ended a line: run's own warning after the
// child's output starts on a line of its own.
struct lineTracker final : util::Writer {
  explicit lineTracker(std::shared_ptr<util::Writer> w) : w(std::move(w)) {}
  util::Status Write(std::string_view data) override {
    if (!data.empty()) midLine = data.back() != '\n';
    return w->Write(data);
  }
  std::shared_ptr<util::Writer> w;
  std::atomic<bool> midLine = false;
};

// One of the child's output streams: read from its pipe and written through a masker.
struct relay {
  platform::UniqueFd pipe;
  std::unique_ptr<masker> mask;
  storedSoFar* tokens = nullptr;   // none: no token store
  std::size_t tokensSeen = 0;      // how many of its tokens the masker hides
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
    if (tokens) {
      if (std::vector<util::SecretString> fresh = tokens->since(tokensSeen); !fresh.empty()) {
        mask->add(fresh);
        tokensSeen += fresh.size();
      }
    }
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

// What the relay threads share with the command's thread. Each thread holds it too, so that a relay left
// blocked writing to a stalled stream when a signal ends run still has everything it uses.
struct relays {
  std::array<relay, 2> each;  // stdout (or both streams, when they are one) and stderr
  std::size_t count = 2;
  std::array<std::optional<platform::Wakeup>, 2> finished;  // raised by each relay when it ends
  std::optional<platform::Wakeup> stop;                    // the output grace ran out, or run gives up
  storedSoFar tokens;
  std::shared_ptr<lineTracker> lastStderr;  // what went last to the stream of our stderr

  std::span<relay> active() { return std::span(each).first(count); }
};

// Whether a signal ends run once its child has ended: terminate, hang-up and interrupt.
bool endsRun(int sig) { return sig == SIGTERM || sig == SIGHUP || sig == SIGINT; }

// Passes signals on and renews the files' backstop until done is raised; kills a child that outlives the
// kill grace after a terminate or hang-up was passed on. Returns whether a signal that ends run came.
bool superviseChild(App& app, int pid, platform::SignalQueue& signals, int doneFd, const childLaunch& launch,
                    util::Writer& warnings) {
  const childTiming& t = launch.timing;
  util::Time nextRenewal = app.now().Add(t.renewEvery);
  std::optional<util::Time> killAt;
  bool killed = false;
  bool ending = false;
  for (;;) {
    util::Time wake = killAt && !killed && killAt->Before(nextRenewal) ? *killAt : nextRenewal;
    const int fds[2] = {doneFd, signals.fd()};
    auto ready = platform::WaitReadable(fds, wake.Sub(app.now()));
    if (!ready || (*ready)[0]) return ending;
    for (int sig = signals.Next(); sig != 0; sig = signals.Next()) {
      ending = ending || endsRun(sig);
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
  std::shared_ptr<relays> out = std::make_shared<relays>();
};

// The tokens stored when the child starts.
std::vector<util::SecretString> tokensAtStart(const childLaunch& launch, storedSoFar& w) {
  if (!launch.tokens) return {};
  w.fresh = launch.tokens->fresh;
  return w.since(0);
}

// Starts the child with its stdout and stderr on pipes of ours: one pipe for both when ours are one stream.
util::Status startChild(App& app, const childLaunch& launch, started& s) {
  relays& rs = *s.out;
  rs.count = app.stdoutIsStderr() ? 1 : 2;
  std::array<platform::PipeEnds, 2> pipes;
  for (std::size_t i = 0; i < rs.count; ++i) {
    auto p = platform::Pipe();
    if (!p) return std::unexpected(p.error());
    pipes[i] = std::move(*p);
    auto finished = platform::Wakeup::Make();
    if (!finished) return std::unexpected(finished.error());
    rs.finished[i].emplace(std::move(*finished));
  }
  auto stop = platform::Wakeup::Make();
  if (!stop) return std::unexpected(stop.error());
  rs.stop.emplace(std::move(*stop));
  std::vector<util::SecretString> masks = launch.masks;
  std::vector<util::SecretString> stored = tokensAtStart(launch, rs.tokens);
  masks.insert(masks.end(), stored.begin(), stored.end());

  platform::ChildLaunch child{.path = launch.program, .argv = launch.command, .env = childEnv(app, launch.extraEnv)};
  child.stdoutFd = pipes[0].write.fd;
  child.stderrFd = pipes[rs.count - 1].write.fd;
  auto pid = platform::Spawn(child);
  if (!pid) return std::unexpected(pid.error());
  s.pid = *pid;
  rs.lastStderr = std::make_shared<lineTracker>(rs.count == 1 ? app.Stdout : app.Stderr);
  for (std::size_t i = 0; i < rs.count; ++i) {
    relay& r = rs.each[i];
    r.pipe = std::move(pipes[i].read);
    r.mask = std::make_unique<masker>(i == 0 && rs.count == 2 ? app.Stdout : rs.lastStderr, masks);
    r.tokens = launch.tokens ? &rs.tokens : nullptr;
    r.tokensSeen = stored.size();
  }
  return {};
}

// How the wait for the relays after the child's end went.
struct drained {
  std::array<bool, 2> finished{};  // per relay: it ended (and its thread may be joined)
  bool outputClosed = true;        // every stream closed before the output grace ran out
  bool abandoned = false;          // a signal ended the wait with a relay still running
};

// How long the relays get to pass on what they hold once a signal has ended run: enough for any that is
// not blocked writing to a stream nobody reads.
constexpr util::Duration kSettle = std::chrono::milliseconds(250);

// Waits for the relays after the child's end. The output grace running out limits them to what their pipes
// hold then. A signal that ends run does the same at once when it comes now, and at the end of the grace
// when it came while the child ran; the relays still running a moment later are left behind.
drained awaitRelays(App& app, relays& rs, platform::SignalQueue& signals, util::Duration grace, bool signalled) {
  drained d;
  util::Time graceEnd = app.now().Add(grace);
  bool graceOver = false;
  bool endNow = false;  // a signal that ends run came after the child's end
  std::optional<util::Time> giveUpAt;
  for (;;) {
    std::vector<int> fds = {signals.fd()};
    std::vector<std::size_t> waiting;
    for (std::size_t i = 0; i < rs.count; ++i) {
      if (d.finished[i]) continue;
      fds.push_back(rs.finished[i]->fd());
      waiting.push_back(i);
    }
    if (waiting.empty()) return d;
    util::Time now = app.now();
    if (!graceOver && (!now.Before(graceEnd) || endNow)) {
      d.outputClosed = false;
      for (relay& r : rs.active()) r.limitToWhatIsQueued();
      rs.stop->Raise();
      graceOver = true;
    }
    if (graceOver && (signalled || endNow) && !giveUpAt) giveUpAt = now.Add(kSettle);
    if (giveUpAt && !now.Before(*giveUpAt)) {
      d.abandoned = true;
      return d;
    }
    std::optional<util::Duration> wait;
    if (giveUpAt) {
      wait = giveUpAt->Sub(now);
    } else if (!graceOver) {
      wait = graceEnd.Sub(now);
    }
    auto ready = platform::WaitReadable(fds, wait);
    if (!ready) {
      endNow = true;  // the wait itself fails: end as a signal would
      continue;
    }
    for (std::size_t k = 0; k < waiting.size(); ++k) d.finished[waiting[k]] = (*ready)[k + 1];
    for (int sig = signals.Next(); sig != 0; sig = signals.Next()) endNow = endNow || endsRun(sig);
  }
}

// The failure that decides how run ends: one of the wait, else a write failure other than a broken pipe,
// else any other; none when every stream was relayed to its end. Only relays that ended are looked at.
std::optional<util::Error> waitFailure(const std::optional<util::Error>& waitErr, relays& rs, const drained& d) {
  if (waitErr) return waitErr;
  for (std::size_t i = 0; i < rs.count; ++i) {
    if (d.finished[i] && rs.each[i].err && childWaitFailed(*rs.each[i].err)) return rs.each[i].err;
  }
  for (std::size_t i = 0; i < rs.count; ++i) {
    if (d.finished[i] && rs.each[i].err) return rs.each[i].err;
  }
  if (!d.outputClosed || d.abandoned) return util::Error(errOutputStillOpen);
  return std::nullopt;
}

// After the relays (each flushed its masker as it ended): the warning when a descendant of the child still
// holds a stream open (on a line of its own). Nothing is written after a signal ended the wait: the stream
// left behind may be stalled.
void finishRelays(App& app, relays& rs, const drained& d, std::string_view word) {
  if (d.abandoned) return;
  if (std::any_of(rs.active().begin(), rs.active().end(), [](const relay& r) { return r.leftOpen; })) {
    (void)app.Stderr->Write(util::Sprintf("%swarning: run: %s has ended, but a process it started still holds its "
                                          "output open; what that process writes from now on is not shown\n",
                                          rs.lastStderr->midLine ? "\n" : "", word));
  }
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
  if (!done) return endUnexpected(app, util::Sprintf("run: starting %s: %v", word, done.error()));
  started child;
  if (auto st = startChild(app, launch, child); !st) {
    return endUnexpected(app, util::Sprintf("run: starting %s: %v", word, st.error()));
  }

  std::shared_ptr<relays> rs = child.out;
  std::vector<std::jthread> relayThreads;
  for (std::size_t i = 0; i < rs->count; ++i) {
    relayThreads.emplace_back([rs, i] {
      relay& r = rs->each[i];
      r.run(rs->stop->fd());
      // The held tail is written here, where a stalled stream leaves this thread behind, never the command's.
      if (auto st = r.mask->flush(); !st) r.fail(st.error());
      rs->finished[i]->Raise();
    });
  }
  bool signalled = false;
  std::jthread supervision([&] {
    signalled = superviseChild(app, child.pid, **signals, done->fd(), launch, *rs->each[rs->count - 1].mask);
  });

  // The child stays unreaped until the supervision has ended, so no signal can reach a reused pid.
  std::optional<util::Error> waitErr;
  if (auto st = platform::AwaitExit(child.pid); !st) waitErr = st.error();
  done->Raise();
  supervision.join();
  auto status = platform::Reap(child.pid);
  if (!status && !waitErr) waitErr = status.error();

  // The grace bounds the wait for a descendant that holds the output open; what was written by then is
  // still relayed, however slowly our own reader takes it, unless a signal ends run.
  drained d = awaitRelays(app, *rs, **signals, launch.timing.outputGrace, signalled);
  for (std::size_t i = 0; i < relayThreads.size(); ++i) {
    if (d.finished[i]) {
      relayThreads[i].join();
    } else {
      relayThreads[i].detach();  // blocked writing to a stream nobody reads; it ends with the process
    }
  }
  finishRelays(app, *rs, d, word);

  std::optional<util::Error> failure = waitFailure(waitErr, *rs, d);
  if (failure && childWaitFailed(*failure)) {
    return endUnexpected(app, util::Sprintf("run: %s: %v", word, *failure));
  }
  app.childExited = true;
  return status ? platform::ExitCodeOf(*status) : 1;
}

}  // namespace brev::cli
