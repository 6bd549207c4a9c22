// brev connect: a fresh key staged on disk, the device flow the person answers through a link, the check
// that the vault signing key the service names is the one the person's browser vouched for, and only then
// the key, the pins and the access token stored.
#include "cli/enroll/connect.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/agentrecords.h"
#include "api/sharedrecords.h"
#include "atomicfile/atomicfile.h"
#include "cli/agent/agentclient.h"
#include "cli/agent/signingpin.h"
#include "cli/core/commands.h"
#include "cli/core/flags.h"
#include "cli/enroll/enroll.h"
#include "cli/install/skill.h"
#include "cli/vault/graphnames.h"
#include "client/records.h"
#include "e2ee/connect.h"
#include "platform/platform.h"
#include "selfupdate/skillfile.h"
#include "util/encoding.h"
#include "util/format.h"
#include "util/json.h"
#include "util/strings.h"
#include "util/syserr.h"

namespace brev::cli {

namespace {

// Connecting ties two keys together through one secret made on this machine. cmdConnect stops
// early if a stored token still works; otherwise connectEnrollment stages a key, connectFlow puts
// the secret into the link's fragment and polls through awaitDeviceFlow, and checkedSigningKey
// uses the same secret to check the vault signing key. Until storeConnection runs, each failure
// discards the staged key; from there the token is saved last. A failed step carries an exit code
// and means the command has ended, which can also be a success. Offering the skill file comes
// afterwards and does not affect the result.
constexpr std::string_view kUsage =
    R"(usage: brev connect [--json]

Connects this machine as an Agent of the Account of the person you work for. brev prints a link and a
short code, then waits: the person opens the link on any phone or computer, checks that the page shows the
same code, names the Agent and presses Connect. Nothing needs comparing: the link carries what lets the
page and this machine recognise each other's keys.

Afterwards, on a terminal, brev offers to write its skill file for Claude Code
(~/.claude/skills/brevane/SKILL.md) or Codex (~/.codex/skills/brevane/SKILL.md) when it finds either;
without a terminal it neither asks nor writes.

A machine that is already connected is reported and left unchanged; an Agent that was removed connects anew.

Flags:
  --json   {"connected":true,"already":false,"agent":{…},"account":"…"}; while it waits, the link and the
           code go to stderr as one JSON line

Exit codes: 0 connected or already connected, 1 not connected (the link's check did not hold: integrity, or
unexpected), 2 usage, 3 unreachable or busy, 5 denied (No was pressed), no_answer (the link ran out) or
paused (this machine's Agent is connected and paused).)";

constexpr std::string_view kCommand = "brev connect";

// Uses the App's own Sleep when one is set and otherwise blocks the current thread.
void pause(App& app, util::Duration d) {
  if (app.Sleep) {
    app.Sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// Goes through the API's encoder and parses the text again, so the Agent appears as the encoder
// writes it with its member order kept; if encoding fails the member is null.
nlohmann::ordered_json agentJSON(const api::Agent& agent) {
  auto text = util::EncodeJSON(agent);
  return text ? nlohmann::ordered_json::parse(*text) : nlohmann::ordered_json(nullptr);
}

// Whether this machine is already connected: a stored (or override) token the service still accepts. A
// connected machine is reported and the command has ended; otherwise the connection goes on.
step<> alreadyConnected(App& app, const output& out) {
  // With an override token the store is not consulted here, and the client below is tried at once.
  if (tokenOverride(app, "").empty()) {
    auto store = app.tokenStore();
    if (!store) return ended(out.fail(store.error()));
    auto loaded = store->Load();
    // An error can match both kinds. A missing token means nothing is connected, but if the
    // keychain could not be reached a token may exist unread, so that case goes on to
    // newAgentClient instead of starting a new connection.
    if (!loaded && loaded.error().Is(tokenstore::ErrNoToken) && !loaded.error().Is(tokenstore::ErrKeychainUnreachable)) {
      return {};
    }
  }
  step<agentClient> c = newAgentClient(app, out, "", 0);
  if (!c) return ended(c.error());
  auto self = (*c)->AgentSelf(api::Context{});
  if (!self) {
    const client::APIError* refusal = self.error().As<client::APIError>();
    // Just these two refusals show that the stored connection is finished. Others, such as an
    // unreachable service, end the command, because the existing connection may still be good.
    if (refusal != nullptr && (refusal->Code() == "not_authenticated" || refusal->Code() == "agent_revoked")) {
      (void)app.Stderr->Write(
          "notice: the connection stored on this machine no longer works (its Agent was removed) — connecting anew\n");
      return {};
    }
    return ended(out.fail(self.error()));
  }
  const api::Agent& agent = self->Agent;
  if (out.json) {
    nlohmann::ordered_json j = {{"connected", true}, {"already", true}, {"agent", agentJSON(agent)}};
    return ended(out.emitJSON(j));
  }
  std::string text = util::Sprintf("This machine is already connected as %q (%s). Nothing was changed.\n",
                                   agent.DisplayName, listText(agent.Id));
  if (agent.Status == api::AgentStatusLocked) {
    text += "It is paused: the person you work for resumes it on its page under Agents.\n";
  }
  return ended(out.emit(text));
}

// Shows the link and the code: on stdout as text, or as one JSON waiting line on stderr.
void showLink(App& app, const output& out, const client::DeviceFlowStart& start, const std::string& link) {
  // The waiting line goes to stderr so that stdout carries just the final JSON object. Its
  // expires_in is the service's number unchanged.
  if (out.json) {
    nlohmann::ordered_json j = {
        {"status", "waiting"}, {"link", link}, {"code", start.UserCode}, {"expires_in", start.ExpiresIn}};
    (void)app.Stderr->Write(util::JSONCompact(j) + "\n");
    return;
  }
  (void)app.Stdout->Write(util::Sprintf(
      "To connect this Agent, ask the person you work for to open\n\n  %s\n\ncheck that it shows the code %s, and "
      "press Connect.\n",
      link, start.UserCode));
  (void)app.Stdout->Flush();
  // Limited to the same 0 to 1800 seconds that awaitDeviceFlow uses, so an announced 3600 is shown
  // as half an hour.
  std::int64_t expires = std::clamp<std::int64_t>(start.ExpiresIn, 0, 1800);
  (void)app.Stderr->Write(util::Sprintf("waiting for the person you work for… (the link expires in %s)\n",
                                        util::FormatDuration(std::chrono::seconds(expires))));
}

// Starts the device flow and waits for its answer. On success the caller may rely on a non-blank
// token and a non-empty Account id; nothing has been written to the stores by then.
step<api::EnrollmentSuccess> connectFlow(enrollment& e, const stagedEnrollmentKey& key,
                                         const util::SecretBytes& secret) {
  App& app = *e.app;
  api::Fingerprint fp = machineFingerprint(app);
  // Ties this machine's public key to the secret. The service receives the key and the proof,
  // while the secret is not among the arguments of the request.
  util::Bytes proof = e2ee::ConnectAgentKeyProof(secret, key.publicKey);
  auto start = e.c->StartConnectFlow(api::Context{}, fp, "agent@" + app.Hostname, key.publicKeyText,
                                     std::vector<std::uint8_t>(proof.begin(), proof.end()));
  if (!start) return ended(e.out.fail(start.error()));
  // The secret travels behind the #, a part of a URL that browsers do not send to the server, so
  // the page can read it without it being in the page request.
  showLink(app, e.out, *start, start->VerificationUriComplete + "#" + e2ee::ConnectFragment(secret));
  step<api::EnrollmentSuccess> got = awaitDeviceFlow(app, e.out, *e.c, *start, key.publicKeyText, kCommand);
  if (!got) return got;
  // A token of nothing but spaces counts as missing, since saving it would leave a connection that
  // cannot work.
  if (util::TrimSpace(got->AgentToken).empty()) {
    return ended(e.out.fail(util::Error("the server accepted the connection but returned no access token; nothing "
                                        "was stored; retry, and report this if it persists")));
  }
  // checkedSigningKey and storeConnection dereference the id without a test, so its presence has
  // to be settled here.
  if (!got->Tenant.Id || got->Tenant.Id->empty()) {
    return ended(e.out.fail(util::Error("the server's answer named no Account id — nothing was stored; retry, and "
                                        "report this if it persists")));
  }
  return got;
}

// The vault signing key the service serves, checked against the proof the person's browser made with the
// connect secret; every doubt ends the connection before anything is stored.
step<servedSigningKey> checkedSigningKey(enrollment& e, const api::EnrollmentSuccess& success,
                                        const util::SecretBytes& secret, const util::Bytes& publicKey) {
  // The person has already approved by now, so an Agent exists on the service although this
  // machine keeps nothing. That is why the hint asks for its removal before another try.
  auto refuse = [&](std::string_view finding) {
    return ended(e.out.diagnose("connect_check_failed",
                                "the connection was approved, but " + std::string(finding) +
                                    " — nothing was stored on this machine",
                                util::Sprintf("ask the person you work for to remove the Agent %q on the Agents page, "
                                              "then run brev connect again",
                                              success.Agent.DisplayName)));
  };
  // Both values are optional in the answer and are dereferenced below; an answer without either
  // one is refused, not accepted unchecked.
  if (!success.SigningKeyProof || !success.SigningKeyVersion) {
    return refuse("the answer carried no check of the vault fingerprint");
  }
  auto proof = util::Base64Decode(*success.SigningKeyProof, util::B64::Std);
  if (!proof) return refuse("the answer's check of the vault fingerprint is malformed");
  client::Options opts;
  opts.BaseURL = e.baseURL;
  // The token is taken from the answer because it is not stored yet. storeConnection later saves
  // this same string, so a rotation during this read would leave an outdated token on disk.
  opts.Token = success.AgentToken;
  opts.SuppressRotation = true;
  opts.Retry = true;
  opts.Sleep = e.app->Sleep;
  opts.Getenv = e.app->Getenv;
  auto c = client::Client::New(std::move(opts));
  if (!c) return ended(e.out.fail(c.error()));
  auto keys = (*c)->SigningKeys(api::Context{});
  // A failed read says nothing about the key, so it is reported as an ordinary error and not as a
  // failed check.
  if (!keys) {
    return ended(e.out.fail(util::Errorf(
        "connected, but reading the vault fingerprint failed (%w); nothing was stored; run brev connect again",
        keys.error())));
  }
  // There are three outcomes: an error when the served keys make no sense, an empty result when
  // none is active, and the active key. The first two are both refused.
  auto active = activeSigningKey(*keys);
  if (!active) return refuse(active.error().Message());
  // If the browser's proof is for version 2 and version 3 is active by now, the connection ends
  // here with a message about the change, before the proof itself is tested.
  if (!*active || (*active)->version != *success.SigningKeyVersion) {
    return refuse("the vault fingerprint changed since Connect was pressed");
  }
  // The proof covers the Account, the signing key with its version, the Agent and this machine's
  // own public key, so one made for another Agent or another machine's key does not match.
  if (!e2ee::VerifyConnectSigningKeyProof(secret, *proof, *success.Tenant.Id, (*active)->version,
                                          (*active)->publicKey, success.Agent.Id, publicKey)) {
    return refuse("the vault fingerprint the server serves is not the one the browser vouched for");
  }
  return std::move(**active);
}

// Everything after the person approved and the key checked out: the key, the pins and the token, in this
// order, then the report.
int storeConnection(enrollment& e, const stagedEnrollmentKey& key, const api::EnrollmentSuccess& success,
                    const servedSigningKey& served) {
  // From here on the staged key is no longer discarded by connectEnrollment, and failures of the
  // later pin and token writes are reported as a half-finished enrollment.
  step<tokenstore::Mode> keyMode = e.promote(key);
  if (!keyMode) return keyMode.error();
  if (int code = e.pinIdentity(success); code != 0) return code;
  // A pin left from an earlier connection may belong to another Account, so it is removed before
  // the new one is written.
  if (auto st = e.store.ClearSigningPin(); !st) return e.halfEnrolled("signing pin", st.error());
  // Pins the very key that passed checkedSigningKey, without asking the service again.
  tokenstore::SigningPin pin{*success.Tenant.Id, served.version, served.publicKey};
  if (auto st = e.store.PinSigningKey(pin); !st) return e.halfEnrolled("signing pin", st.error());
  // Last on purpose of order: alreadyConnected goes by the token, so saving it before the key and
  // pins could make a half-stored machine look connected.
  auto tokenMode = e.store.Save(success.AgentToken, 0);
  if (!tokenMode) return e.halfEnrolled("agent token", tokenMode.error());
  writeStorageNotice(*e.app->Stderr, e.store, *tokenMode, *keyMode);
  if (e.out.json) {
    nlohmann::ordered_json j = {{"connected", true},
                                {"already", false},
                                {"agent", agentJSON(success.Agent)},
                                {"account", success.Tenant.DisplayName}};
    return e.out.emitJSON(j);
  }
  return e.out.emit(util::Sprintf("Connected as %q (%s) to the Account %q.\n", success.Agent.DisplayName,
                                  listText(success.Agent.Id), success.Tenant.DisplayName));
}

int connectEnrollment(enrollment& e) {
  // The token the service hands out at the end is saved under the token lock: refuse a lock file brev
  // could not take before the service is asked, not after the token exists.
  if (auto st = e.store.CheckTokenLock(); !st) return e.out.fail(st.error());
  // The new key waits in a staged file. Each return below that comes before storeConnection has to
  // discard it, or an unused private key would stay on disk.
  auto key = stageEnrollmentKey(e.store);
  if (!key) return e.out.fail(key.error());
  auto secret = e2ee::NewConnectSecret();
  if (!secret) {
    key->staged.Discard();
    return e.out.fail(secret.error());
  }
  // The same secret serves both directions: connectFlow proves this machine's key to the browser
  // with it, and checkedSigningKey tests the browser's proof with it.
  step<api::EnrollmentSuccess> got = connectFlow(e, *key, *secret);
  if (!got) {
    key->staged.Discard();
    return got.error();
  }
  step<servedSigningKey> served = checkedSigningKey(e, *got, *secret, key->publicKey);
  if (!served) {
    key->staged.Discard();
    return served.error();
  }
  return storeConnection(e, *key, *got, *served);
}

}  // namespace

// Polls until the person has answered, the time is over or an error ends it. Successful polls
// return the answer; other exits have already been reported and carry the exit code. The command
// text appears in the hints, so other commands can share this loop.
step<api::EnrollmentSuccess> awaitDeviceFlow(App& app, const output& out, client::Client& c,
                                             const client::DeviceFlowStart& start, std::string_view publicKeyText,
                                             std::string_view command) {
  using std::chrono::seconds;
  // The service's interval is kept between 5 and 120 seconds: 0 becomes 5, so polling does not
  // spin, and 600 becomes 120.
  std::int64_t interval = std::clamp<std::int64_t>(start.Interval, 5, 120);
  // One minute is added to the announced lifetime, so the service normally gets to report the
  // expiry first: 600 seconds give a deadline of 660, and the limit is 1860.
  util::Time deadline = app.now().Add(seconds(std::clamp<std::int64_t>(start.ExpiresIn, 0, 1800) + 60));
  // Counts polls in a row that failed without an answer from the service. Besides ending the loop
  // at three, it tells the later code that an answer may have been lost.
  int failures = 0;
  const std::string key(publicKeyText);
  for (;;) {
    if (app.now().After(deadline)) {
      return ended(out.end({.reason = "no_answer",
                            .code = "enrollment_expired",
                            .message = "The request to connect this Agent ran out before it was answered.",
                            .hint = util::Sprintf("run %s again for a new code", command)}));
    }
    // Pausing comes before the poll, the first one included, and every continue leads back here,
    // so no path polls twice without a wait.
    pause(app, seconds(interval));
    auto polled = c.PollDeviceFlow(api::Context{}, start.DeviceCode, key);
    if (polled) return std::move(*polled);
    const client::APIError* refusal = polled.error().As<client::APIError>();
    if (refusal == nullptr) {
      // The third failure in a row ends the wait. The sequence failed, failed, pending, failed
      // counts 1, 2, 0, 1 and goes on.
      if (++failures == 3) return ended(out.fail(polled.error()));
      (void)app.Stderr->Write(util::Sprintf("warning: poll failed (%v) — retrying\n", polled.error()));
      continue;
    }
    if (refusal->Code() == "slow_down") {
      // Each request to slow down adds 5 seconds for the rest of the wait: 5 becomes 10, then 15,
      // and 118 stops at 120.
      interval = std::clamp<std::int64_t>(interval + 5, 5, 120);
      failures = 0;
      continue;
    }
    if (refusal->Code() == "authorization_pending") {
      failures = 0;
      continue;
    }
    // A pending or slow_down answer resets the counter, so a count above 0 means the poll just
    // before this one failed. It may have collected the token with its answer lost on the way;
    // with a count of 0 the refusal is reported as it stands.
    if (refusal->Code() == "enrollment_token_invalid" && failures > 0) {
      return ended(lostCollection(app, out, *refusal, command));
    }
    return ended(out.fail(polled.error()));
  }
}

// Reports the outcome as unknown instead of failed, because an approved Agent may exist whose
// token did not arrive here.
int lostCollection(App&, const output& out, const client::APIError& problem, std::string_view command) {
  Fields fields;
  if (problem.Problem.RequestId && !problem.Problem.RequestId->empty()) fields["request_id"] = *problem.Problem.RequestId;
  // The detail is preferred as the more specific text; the title stands in when the detail is
  // absent or empty.
  std::string text = problem.Problem.Detail && !problem.Problem.Detail->empty() ? *problem.Problem.Detail
                                                                                : problem.Problem.Title;
  return out.end(
      {.reason = "outcome_unknown",
       .code = problem.Code(),
       .message = text + " — an earlier poll failed in transit, so the connection may have been approved and its Agent "
                         "Token lost on the way",
       .hint = util::Sprintf("an Agent may now exist that this machine holds no token for — ask the person you work "
                             "for to remove it on the Agents page, then run %s again",
                             command),
       .fields = fields});
}

int cmdConnect(App& app, const Args& args) {
  bool json = false;
  FlagSet fs("connect");
  fs.Bool("json", &json);
  parsedArgs parsed = parseCommandFlags(app, fs, kUsage, args);
  if (!parsed) return parsed.error();
  output out{&app, json};
  if (!parsed->empty()) return out.usageError(util::Sprintf("connect: unexpected argument %q", (*parsed)[0]));
  // A false step here means the command is finished, not that it failed: for a connected machine
  // the error holds the exit code of the report that was just printed.
  if (step<> already = alreadyConnected(app, out); !already) return already.error();
  step<std::unique_ptr<enrollment>> e = newEnrollment(app, out);
  if (!e) return e.error();
  if (int code = connectEnrollment(**e); code != 0) return code;
  // Left out with --json. The connection is already stored at this point, and whatever happens to
  // the offer, the command returns 0.
  if (!json) offerSkill(app);
  return 0;
}

// ---- The skill-file offer.

namespace {

// dir is the folder under the home directory whose presence shows the tool is in use; path
// computes the full name of the skill file from the home directory.
struct skillTarget {
  std::string_view tool;
  std::string_view dir;
  std::string (*path)(std::string_view home);
};

constexpr skillTarget kSkillTargets[] = {
    {"Claude Code", ".claude", selfupdate::SkillPath},
    {"Codex", ".codex", selfupdate::CodexSkillPath},
};

// Answers read from stdin through one budget of 1024 bytes for the whole offer.
struct limitedLines {
  const App& app;
  // Shared by all questions and not renewed: an answer of 1000 characters and its newline leave 23
  // bytes for the next. Once it is spent, next returns none, which ends the offer.
  std::size_t left = 1024;
  // One line without its line end; none when the input ended (or failed) before any text.
  std::optional<std::string> next() {
    std::string line;
    bool any = false;
    while (left > 0) {
      char c = 0;
      // One byte per read, so that this call asks for nothing beyond the newline and the next
      // answer stays for the next call.
      auto n = app.Stdin->Read(std::span<char>(&c, 1));
      if (!n || *n == 0) break;
      --left;
      any = true;
      // A bare newline gives an empty line, which is different from none: offerSkill takes the
      // first as yes and the second as the end of input.
      if (c == '\n') return line;
      line.push_back(c);
    }
    if (!any) return std::nullopt;
    return line;
  }
};

// Creates a directory and its missing parents, from the top down. The recursion stops at the first
// path that exists, at the root or at an empty path, as left when "/x" loses its last part.
util::Status makeDirs(const std::string& dir) {
  if (dir.empty() || dir == "/") return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return {};
  // Without a slash in the path, find_last_of finds nothing and substr returns the whole string;
  // the comparison then prevents an endless recursion.
  if (auto parent = dir.substr(0, dir.find_last_of('/')); parent != dir) {
    if (auto s = makeDirs(parent); !s) return s;
  }
  // Another process may create the directory between stat and mkdir, so EEXIST counts as success.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return util::Fail(util::SysError("mkdir", dir, errno));
  return {};
}

util::Status writeSkillFile(const std::string& path) {
  if (auto st = makeDirs(atomicfile::DirOf(path)); !st) return st;
  // Never over a file that appeared since the offer.
  return atomicfile::WriteNew(path, ".SKILL.md.tmp.*", skillText(), 0644);
}

}  // namespace

// Asks about each tool separately and writes only after a yes. It reports problems as warnings and
// returns nothing, so a caller cannot tell whether a file was written.
void offerSkill(App& app) {
  if (app.HomeDir.empty() || !canPrompt(app)) return;
  limitedLines answers{app};
  for (const skillTarget& t : kSkillTargets) {
    struct stat st {};
    std::string dir = app.HomeDir + "/" + std::string(t.dir);
    // A tool without its folder is skipped silently, which means makeDirs later creates just the
    // levels below that folder.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::string path = t.path(app.HomeDir);
    if (::stat(path.c_str(), &st) == 0) continue;
    (void)app.Stderr->Write(util::Sprintf("Write the brev skill for %s to %s? [Y/n] ", t.tool, path));
    std::optional<std::string> answer = answers.next();
    // With no more input the remaining tools are not offered; silence is not taken as consent,
    // although an empty line is.
    if (!answer) {
      (void)app.Stderr->Write("\n");
      return;
    }
    std::string word = util::ToLowerASCII(util::TrimSpace(*answer));
    // Enter alone means yes, as the capital Y in the prompt shows. Anything besides y or yes, in
    // either case, declines this tool and moves on to the next.
    if (!word.empty() && word != "y" && word != "yes") continue;
    // A failed write affects this tool alone: the person is told how to create the file by hand,
    // and the next tool is still offered.
    if (auto written = writeSkillFile(path); !written) {
      (void)app.Stderr->Write(util::Sprintf("warning: could not write %s: %v (brev skill > %s writes it by hand)\n",
                                            path, written.error(), path));
      continue;
    }
    (void)app.Stdout->Write(util::Sprintf("wrote %s\n", path));
    (void)app.Stdout->Flush();
  }
}

}  // namespace brev::cli
