/*
 * Turns a --token flag, an environment variable or the token store into a client that can call the
 * service, or into an ending already reported to the user. Flag text goes through
 * resolveTokenFlag, which reads stdin or a file and never passes a literal token on. agentClientAt
 * then decides: an override is sent as given, while a stored token is loaded, normally checked
 * against the pinned origin and a usable lock, and given a callback that saves its successors.
 * Those checks must come before the first request, since a renewal that cannot be saved leaves a
 * stale token behind. The client's callbacks hold a pointer to the App, so the App must outlive
 * the client.
 */
#include "cli/agent/agentclient.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "client/records.h"
#include "platform/files.h"
#include "util/format.h"
#include "util/strings.h"
#include "util/syserr.h"
#include "util/timeutil.h"

namespace brev::cli {

namespace {

// One byte more than a token may have, so that input which is too long can be told from input that
// just fits without reading the rest of it.
constexpr std::size_t kTokenReadLimit = kMaxTokenBytes + 1;

util::SecretString trimmed(std::string_view s) {
  std::string_view t = util::TrimSpace(s);
  return util::SecretString(t.data(), t.size());
}

// The result of the write is dropped on purpose: a warning that cannot be shown does not change
// how the command ends.
void writeStderr(const App& app, std::string_view line) { (void)app.Stderr->Write(line); }

}  // namespace

util::Result<util::SecretString> readTokenStdin(const App& app) {
  // An App without the StdinIsTerminal hook counts as having no terminal, and the read goes ahead.
  if (app.StdinIsTerminal && app.StdinIsTerminal()) {
    return util::Fail(
        "--token -: stdin is a terminal, which would echo the token as you type it — pipe it in (printf '%s\\n' "
        "\"$TOKEN\" | brev … --token -) or use --token @<file>");
  }
  if (!app.Stdin) return util::Fail("--token -: no stdin to read the token from");
  // One byte at a time, so that nothing after the line is taken from stdin.
  util::SecretString line;
  // The full capacity is taken at once, so the loop never moves a half-read token to a larger
  // buffer.
  line.reserve(kTokenReadLimit);
  while (line.size() < kTokenReadLimit) {
    char c = 0;
    auto n = app.Stdin->Read(std::span<char>(&c, 1));
    if (!n) return util::Fail(util::Errorf("--token -: reading stdin: %w", n.error()));
    // End of input closes the line too, so a token piped in without a newline is accepted.
    if (*n == 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  std::size_t end = line.size();
  while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r')) --end;
  // The limit is tested after the line ending is cut. With kMaxTokenBytes characters and "\n", the
  // loop reads kTokenReadLimit bytes, end drops by one and the line passes; one more character in
  // place of the "\n" leaves end at the limit and is refused.
  if (end >= kTokenReadLimit) {
    return util::Fail(util::Sprintf("--token -: the line on stdin is longer than %d bytes — not a token", kMaxTokenBytes));
  }
  util::SecretString token = trimmed(std::string_view(line).substr(0, end));
  if (token.empty()) return util::Fail("--token -: stdin is empty — pipe the token in as one line");
  return token;
}

// Reads the whole file up to the limit, unlike readTokenStdin, which stops at the first newline.
// Text after the first line is therefore seen, and refused instead of ignored.
util::Result<util::SecretString> readTokenFile(const std::string& name) {
  if (name.empty()) return util::Fail("--token @<file>: no file named after the @");
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Fail(util::Errorf("--token @<file>: %w", util::SysError("open", name, errno)));
  // Owns the descriptor from here on, so each return below closes it.
  platform::UniqueFd file(fd);
  util::SecretString content(kTokenReadLimit, '\0');
  std::size_t got = 0;
  while (got < kTokenReadLimit) {
    ssize_t n = ::read(file.fd, content.data() + got, kTokenReadLimit - got);
    if (n < 0) {
      // A signal that interrupts the read is no failure; the same read is tried again.
      if (errno == EINTR) continue;
      return util::Fail(util::Errorf("--token @<file>: %w", util::SysError("read", name, errno)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Here the raw size counts, line ending included: a token of kMaxTokenBytes characters followed
  // by a newline is refused in a file, though readTokenStdin takes it.
  if (got >= kTokenReadLimit) {
    return util::Fail(
        util::Sprintf("--token @<file>: %s is larger than %d bytes — not a token", name, kMaxTokenBytes));
  }
  util::SecretString token = trimmed(std::string_view(content).substr(0, got));
  if (token.empty()) return util::Fail(util::Sprintf("--token @<file>: %s is empty", name));
  // Looked for after trimming, so only a line break inside the text counts: "abc\n" passes,
  // "abc\ndef" does not.
  if (token.find_first_of("\r\n") != util::SecretString::npos) {
    return util::Fail(util::Sprintf(
        "--token @<file>: %s holds more than one line — it must hold the token alone, on one line", name));
  }
  return token;
}

// An absent or blank flag gives an empty token, which later means "use the environment or the
// store". "-" reads stdin and "@name" reads that file.
util::Result<resolvedToken> resolveTokenFlag(const App& app, std::string_view flagValue) {
  std::string_view v = util::TrimSpace(flagValue);
  if (v.empty()) return resolvedToken{};
  if (v == "-") {
    auto token = readTokenStdin(app);
    if (!token) return util::Fail(token.error());
    return resolvedToken{std::move(*token), false};
  }
  if (v.starts_with('@')) {
    auto token = readTokenFile(std::string(v.substr(1)));
    if (!token) return util::Fail(token.error());
    return resolvedToken{std::move(*token), false};
  }
  // The literal's text is left out of the result; the flag alone tells the caller to refuse it.
  return resolvedToken{{}, true};
}

// Both a failed read and a literal token end as usage errors; the caller supplies the wording for
// the literal, because the advice depends on the command.
tokenFlag agentTokenRefusing(App& app, const output& out, std::string_view flagValue, std::string_view refusal) {
  auto resolved = resolveTokenFlag(app, flagValue);
  if (!resolved) return ended(out.usageError(resolved.error().Message()));
  if (resolved->literal) return ended(out.usageError(refusal));
  return std::move(resolved->token);
}

// The flag wins over BREVANE_TOKEN, and a value of blanks only counts as unset in both. An empty
// result means there is no override.
util::SecretString tokenOverride(const App& app, std::string_view flagToken) {
  util::SecretString flag = trimmed(flagToken);
  if (!flag.empty()) return flag;
  std::string env = app.getenv("BREVANE_TOKEN");
  util::SecretString fromEnv = trimmed(env);
  // The environment value arrives in an ordinary string, so it is wiped once trimmed has made its
  // own copy.
  util::Wipe(env);
  return fromEnv;
}

step<openedAgent> openAgent(App& app, const output& out, const serviceFlags& flags, std::string_view refusal) {
  tokenFlag token = agentTokenRefusing(app, out, flags.token, refusal);
  if (!token) return ended(token.error());
  step<agentClient> c = newAgentClient(app, out, *token, flags.timeout);
  if (!c) return ended(c.error());
  // The token is moved only now, because newAgentClient was given a view of it above.
  return openedAgent{std::move(*token), std::move(*c)};
}

step<agentClient> newAgentClient(App& app, const output& out, std::string_view token, std::int64_t timeoutSeconds) {
  auto base = app.apiBase();
  if (!base) return ended(out.fail(base.error()));
  return agentClientAt(app, out, *base, token, timeoutSeconds, false);
}

namespace {

// The settings every Agent client shares: retries, the App's pause, the retry lines on stderr, the
// per-request time-out and the pending-recovery warning.
client::Options baseOptions(App& app, const std::string& baseURL, std::int64_t timeoutSeconds) {
  client::Options opts;
  opts.Retry = true;
  opts.BaseURL = baseURL;
  opts.Sleep = app.Sleep;
  opts.Getenv = app.Getenv;
  // Zero or a negative number leaves the client's own default time-out in place.
  if (timeoutSeconds > 0) opts.PerRequestTimeout = std::chrono::seconds(timeoutSeconds);
  App* a = &app;
  opts.Logf = [a](const std::string& line) { writeStderr(*a, line + "\n"); };
  opts.OnPendingRecovery = [a](const std::string& when) { warnPendingRecoveryAt(*a, when); };
  return opts;
}

step<agentClient> made(const output& out, client::Options opts) {
  auto c = client::Client::New(std::move(opts));
  if (!c) return ended(out.fail(c.error()));
  return std::move(*c);
}

// The stored token, or the ending of a machine without one (exit 4) or whose store cannot be read.
step<tokenstore::Loaded> loadStoredToken(const output& out, const tokenstore::Store& store) {
  auto loaded = store.Load();
  if (loaded) return std::move(*loaded);
  const util::Error& err = loaded.error();
  // An error can carry both marks. When the keychain could not be reached, a token may still be in
  // it, so "not connected" would be a false claim and the error is reported as it is.
  if (err.Is(tokenstore::ErrNoToken) && !err.Is(tokenstore::ErrKeychainUnreachable)) {
    return ended(out.diagnose("not_authenticated", "not connected: no access token stored",
                              halfStateHint(store.KeyOnFileRung(), store, "brev connect")));
  }
  return ended(out.fail(err));
}

}  // namespace

step<agentClient> agentClientAt(App& app, const output& out, const std::string& baseURL, std::string_view token,
                                std::int64_t timeoutSeconds, bool noRotate) {
  client::Options opts = baseOptions(app, baseURL, timeoutSeconds);
  // An override goes out as it is: no store, no pin, no renewal.
  if (util::SecretString override = tokenOverride(app, token); !override.empty()) {
    // Copied into the options, since the override ends with this block.
    opts.Token.assign(override.data(), override.size());
    opts.SuppressRotation = true;
    return made(out, std::move(opts));
  }
  auto store = app.tokenStore();
  if (!store) return ended(out.fail(store.error()));
  step<tokenstore::Loaded> loaded = loadStoredToken(out, *store);
  if (!loaded) return ended(loaded.error());
  for (const std::string& w : loaded->Warnings) writeStderr(app, "warning: " + w + "\n");
  // noRotate skips the pin check as well as the lock check, and the client made below gets no
  // callback for successors.
  if (!noRotate) {
    if (int pinCode = checkServerPin(app, out, *store, baseURL); pinCode != 0) return ended(pinCode);
    // Refuse a lock file that a renewal could not be saved under before any request: once the service
    // has handed out a successor, the stored token would be stale.
    if (auto st = store->CheckTokenLock(); !st) return ended(out.fail(st.error()));
  }
  opts.Token.assign(loaded->Token.data(), loaded->Token.size());
  opts.Generation = loaded->Generation;
  if (noRotate) {
    opts.SuppressRotation = true;
  } else {
    App* a = &app;
    // The store and the loaded record are captured by value, because both locals are gone by the
    // time a request brings a successor.
    opts.OnSuccessor = [a, st = *store, ld = *loaded](std::string_view previous, std::string_view successor,
                                                      std::int64_t generation) {
      saveRenewedToken(*a, st, ld, previous, successor, generation);
    };
  }
  return made(out, std::move(opts));
}

// Returns 0 when the stored token may go to baseURL; any other value is the exit code of an ending
// already reported, so the caller must stop without printing again.
int checkServerPin(App& app, const output& out, const tokenstore::Store& store, const std::string& baseURL) {
  auto origin = apiOrigin(baseURL);
  if (!origin) return out.fail(origin.error());
  auto pinned = store.PinnedServer();
  if (!pinned && pinned.error().Is(tokenstore::ErrNoServerPin)) {
    // With no pin yet, an origin from the environment is refused instead of recorded; otherwise
    // the first use pins the origin in hand.
    if (std::string env = app.getenv("BREVANE_SERVER"); !env.empty()) {
      return out.diagnoseWithFields(
          "server_mismatch",
          util::Sprintf("refusing to send this machine's stored access token to %s: this connection predates the "
                        "recorded server, and brev will not take the origin to trust from BREVANE_SERVER",
                        *origin),
          {{"server", *origin}},
          util::Sprintf("if this Agent really is connected to %s, run brev server set %s once; otherwise unset "
                        "BREVANE_SERVER",
                        *origin, shellWord(env)));
    }
    // A pin that cannot be written only warns, and the command goes on.
    if (auto st = store.PinServer(*origin); !st) {
      writeStderr(app, util::Sprintf("warning: could not pin the API origin %s: %v\n", *origin, st.error()));
    }
    return 0;
  }
  // What the file holds is not shown when it is no origin: it may be any file of the config dir.
  auto pinnedOrigin = pinned ? apiOrigin(*pinned) : util::Result<std::string>(util::Fail(pinned.error()));
  // Other read failures are shown with their cause. An unreadable pin falls through to the next
  // check, which also catches content that apiOrigin rejects.
  if (!pinned && !pinned.error().Is(tokenstore::ErrPinUnreadable)) {
    return out.fail(util::Errorf("reading the pinned API origin %s: %w", store.ServerPinPath(), pinned.error()));
  }
  if (!pinnedOrigin) {
    return out.diagnose(
        "server_mismatch",
        util::Sprintf("the pinned API origin in %s is unreadable: it does not hold an http(s) origin",
                      store.ServerPinPath()),
        "run brev server set <url> with this Agent's API URL to pin it again");
  }
  if (*origin == *pinnedOrigin) return 0;
  // Chooses the advice: unsetting the variable helps only if the default server is the pinned one.
  // A default that does not parse leads to the other wording.
  auto defaultOrigin = apiOrigin(app.defaultServer());
  std::string first = defaultOrigin && *defaultOrigin == *pinnedOrigin
                          ? util::Sprintf("unset BREVANE_SERVER (the default is %s)", *pinnedOrigin)
                          : util::Sprintf("set BREVANE_SERVER to this Agent's API URL on %s", *pinnedOrigin);
  return out.diagnoseWithFields(
      "server_mismatch",
      util::Sprintf("refusing to send this machine's stored access token to %s: it was connected to %s", *origin,
                    *pinnedOrigin),
      {{"server", *origin}, {"pinned_server", *pinnedOrigin}},
      first + " — or, if this Agent has really moved, run brev server set <url> once");
}

void saveRenewedToken(App& app, const tokenstore::Store& store, const tokenstore::Loaded& loaded,
                      std::string_view previous, std::string_view successor, std::int64_t generation) {
  // A positive generation lets the store order the two tokens; without one it can only check that
  // the previous token is still the stored one.
  auto saved = generation > 0 ? store.SaveIfNewer(previous, successor, generation)
                              : store.SaveIfCurrent(previous, successor);
  if (!saved) {
    // Ends silently, as this outcome calls for nothing from the user.
    if (saved.error().Is(tokenstore::ErrNotOlder)) return;
    writeStderr(app, util::Sprintf("warning: could not save the renewed access token to %s: %v; if this keeps "
                                   "failing, brevane pauses this Agent when the old token is used again\n",
                                   store.FilePath(), saved.error()));
    return;
  }
  // Told only when the token moves from the keychain to a file; one that was loaded from a file
  // and saved there again gives no notice.
  if (*saved == tokenstore::ModeFile && loaded.Mode == tokenstore::ModeKeychain) {
    std::string cause = store.KeyOnFileRung() ? "kept beside the agent key file " + store.KeyFilePath()
                                              : std::string("keychain write failed");
    writeStderr(app, util::Sprintf("notice: the access token is now stored in file %s (0600): %s\n",
                                   store.FilePath(), cause));
  }
}

void warnPendingRecoveryAt(App& app, std::string_view when) {
  // Shown once per App, however many responses report the recovery and whichever of the two
  // functions gets here first.
  if (app.pendingRecoveryWarned) return;
  app.pendingRecoveryWarned = true;
  std::string shown(when);
  if (auto t = util::ParseRFC3339(when)) {
    // The offset is taken for the completion time itself, not for now, so a change of clocks in
    // between does not shift it. Text that does not parse is shown as it came.
    if (auto local = util::FormatRFC3339(t->In(util::LocalOffset(*t)))) shown = *local;
  }
  writeStderr(app, util::Sprintf("warning: a recovery of this Account was requested; it can complete from %s. If "
                                 "neither you nor the person you work for started it, ask the person you work for "
                                 "first, then cancel it: brev recover cancel. Details: brev recover status\n",
                                 shown));
}

void warnPendingRecovery(App& app, const client::AgentSelf* self) {
  if (self == nullptr || !self->PendingRecovery) return;
  auto when = util::FormatRFC3339(self->PendingRecovery->CompletableAt.In(
      util::LocalOffset(self->PendingRecovery->CompletableAt)));
  warnPendingRecoveryAt(app, when.value_or(""));
}


std::string halfStateHint(bool otherOnFileRung, const std::function<util::Status()>& keychainUnreachable,
                          std::string_view hint) {
  // A Status tests false when it holds an error, so the longer hint needs the probe to return one.
  // The probe runs only when the first flag is set, and an empty function skips it.
  if (otherOnFileRung && keychainUnreachable && !keychainUnreachable()) {
    return "if this machine was connected from a desktop login, run brev there once; it heals a split. Otherwise: " +
           std::string(hint);
  }
  return std::string(hint);
}

std::string halfStateHint(bool otherOnFileRung, const tokenstore::Store& store, std::string_view hint) {
  // Capturing by reference is enough, as the probe is called before this returns.
  return halfStateHint(otherOnFileRung, [&store] { return store.KeychainUnreachable(); }, hint);
}

}  // namespace brev::cli
