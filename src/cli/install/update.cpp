// Keeping the program current: the daily automatic check before ordinary commands, which claims the check
// and starts a detached `__update` run that installs a newer signed release for the next run and leaves
// a one-time notice; and the `update` command (alias `upgrade`) that does the same in the foreground,
// reports, and turns the automatic update off and on. The automatic path never changes the outcome,
// output or exit code of the command it rides on.
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "cli/core/childenv.h"
#include "cli/core/commands.h"
#include "cli/core/flags.h"
#include "cli/core/output.h"
#include "configdir/configdir.h"
#include "platform/detach.h"
#include "platform/fileinfo.h"
#include "platform/programs.h"
#include "selfupdate/release.h"
#include "selfupdate/skillfile.h"
#include "selfupdate/state.h"
#include "selfupdate/updater.h"
#include "util/build_settings.h"
#include "util/strings.h"

namespace brev::cli {

namespace {

namespace su = selfupdate;
using namespace std::chrono_literals;

constexpr util::Duration kCheckInterval = 24h;
constexpr util::Duration kRunBudget = 600s;
constexpr util::Duration kSkillRunLimit = 30s;
constexpr util::Duration kStallNoticeAfter = 5s;
// The architecture word of this build.
constexpr std::string_view kGOARCH = "amd64";

std::string installScript() { return util::kBuildInstallScriptURL; }

// ---- when the automatic update looks

bool isHelpWord(std::string_view a) { return a == "-h" || a == "--h" || a == "-help" || a == "--help"; }

bool autoUpdateTriggers(const Args& args) {
  if (args.empty()) return false;
  static constexpr std::string_view quiet[] = {"-h", "help", "--help", "skill", "version", "update", "upgrade", "__update", "__reap"};
  for (std::string_view w : quiet) {
    if (args[0] == w) return false;
  }
  for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    if (isHelpWord(args[i])) return false;
  }
  return true;
}

// Whether the command's arguments ask for JSON: the first "-json"/"--json" (any number of dashes) before
// "--" that is not set to false or 0.
bool autoUpdateWantsJSON(std::span<const std::string> args) {
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (!arg.starts_with("-")) continue;
    std::string_view a(arg);
    while (a.starts_with("-")) a.remove_prefix(1);
    std::size_t eq = a.find('=');
    if (a.substr(0, eq) != "json") continue;
    if (eq == std::string_view::npos) return true;
    std::string_view v = a.substr(eq + 1);
    if (v != "false" && v != "0") return true;
  }
  return false;
}

std::vector<std::string> autoUpdateOff(const App& app, const std::string& configDir) {
  std::vector<std::string> reasons;
  if (su::EnvDisables(app.getenv("BREVANE_NO_AUTO_UPDATE"))) reasons.emplace_back("BREVANE_NO_AUTO_UPDATE");
  if (su::Disabled(configDir)) reasons.emplace_back("brev update --disable");
  return reasons;
}

// ---- the executable and the settings of a run

// The path of the running program and its file.
struct runningFile {
  std::string path;
  platform::FileInfo file;
};

// The path brev is installed at: where the kernel says the running program was started from, as long as
// that path still holds the running file. A file replaced or removed after brev started (another update,
// the install script, an uninstall) is reported with " (deleted)" after its path, and whatever stands at
// the path now is not this program: installing there could put an older release over a newer brev that
// someone else installed, or bring back an uninstalled one, and installing at the reported text would
// write a second executable beside it. The update is left to the brev installed there now; an update
// replaces the file at the path only while the path still holds it.
util::Result<runningFile> runningExe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return util::Fail(util::Errorf("finding the running executable: %w", util::Error(std::strerror(errno))));
  std::string path(buf, static_cast<std::size_t>(n));
  struct stat running {}, atPath {};
  if (::stat("/proc/self/exe", &running) != 0) {
    return util::Fail(util::Errorf("finding the running executable: %w", util::Error(std::strerror(errno))));
  }
  // A path that still names the running file is the one, even when its name happens to end in the mark.
  if (::lstat(path.c_str(), &atPath) == 0 && atPath.st_dev == running.st_dev && atPath.st_ino == running.st_ino) {
    return runningFile{path, platform::FileInfo{.regular = true, .device = running.st_dev, .inode = running.st_ino}};
  }
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return util::Fail(su::ExeChanged(path));
}

util::Result<std::string> exePath(const App& app) {
  if (app.Updater && !app.Updater->Exe.empty()) return app.Updater->Exe;
  auto running = runningExe();
  if (!running) return util::Fail(running.error());
  return running->path;
}

// The settings of a run; stalled tells of downloads that keep it waiting (nobody hears when empty).
util::Result<su::Updater> updater(const App& app, su::StallNotice stalled) {
  if (app.Updater) return *app.Updater;
  auto exe = runningExe();
  if (!exe) return util::Fail(exe.error());
  su::Updater u{.Current = app.currentVersion(),
                .GOOS = app.currentGOOS(),
                .GOARCH = std::string(kGOARCH),
                .Exe = exe->path,
                .HTTP = stalled.tell ? su::NewCurlClient(std::move(stalled)) : nullptr,
                .ExeFile = exe->file};
#ifdef BREV_TEST_HOOKS
  // Test builds only: the download base and the release key of a test endpoint.
  u.BaseURL = app.getenv("BREV_TEST_UPDATE_BASE");
  u.SigningKey = app.getenv("BREV_TEST_RELEASE_KEY");
#endif
  return u;
}

#ifdef BREV_TEST_HOOKS
// Test builds only: BREV_TEST_INSTALL_PAUSE=<step>:<file> makes the install, once it has done that step
// ("written", "synced", "checked", "moved-aside", "swapped", "dir-synced"), create the file and wait (up to
// 30 seconds) until the test removes it, so that a test can act on the install directory at that point.
void pauseAtInstallStep(su::InstallStep s) {
  const char* value = std::getenv("BREV_TEST_INSTALL_PAUSE");
  std::string_view pause = value != nullptr ? value : "";
  std::string_view name = "dir-synced";
  switch (s) {
    case su::InstallStep::StagedWritten: name = "written"; break;
    case su::InstallStep::StagedSynced: name = "synced"; break;
    case su::InstallStep::StagedChecked: name = "checked"; break;
    case su::InstallStep::MovedAside: name = "moved-aside"; break;
    case su::InstallStep::Swapped: name = "swapped"; break;
    case su::InstallStep::DirSynced: break;
  }
  if (!pause.starts_with(name) || pause.substr(name.size(), 1) != ":") return;
  std::string path(pause.substr(name.size() + 1));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ::close(fd);
  for (int i = 0; i < 3000 && ::access(path.c_str(), F_OK) == 0; ++i) std::this_thread::sleep_for(10ms);
}
#endif

// ---- the daily claim and the detached run

bool claimCheck(App& app, const std::string& configDir) {
  if (!autoUpdateOff(app, configDir).empty()) return false;
  if (!su::Supported(app.currentVersion(), app.currentGOOS(), installScript())) return false;
  util::Time now = app.now();
  bool claimed = false;
  auto edited = su::EditState(configDir, [&](su::State& s) {
    util::Duration elapsed = now.Sub(s.LastCheck);
    if (!s.LastCheck.IsZero() && elapsed >= util::Duration(0) && elapsed < kCheckInterval) return false;
    s.LastCheck = now;
    claimed = true;
    return true;
  });
  return claimed && edited.has_value();
}

util::Status startUpdater(App& app, const std::string& configDir) {
  if (app.StartUpdater) return app.StartUpdater(configDir);
  // The detached run is this very program, started through the kernel's link to its file so that a file
  // put at the path meanwhile is not what runs; and only while the path still holds it, since the run
  // installs at that path and nowhere else.
  auto exe = runningExe();
  if (!exe) return util::Fail(exe.error());
  return platform::StartDetached("/proc/self/exe", {exe->path, "__update", configDir}, childEnviron(app));
}

void printNotice(App& app, const std::string& configDir) {
  if (auto text = su::TakeNotice(configDir)) (void)app.Stderr->Write(*text + "\n");
}

// ---- one update run

struct runOutcome {
  std::string latest;
  bool updated = false;
  std::vector<std::string> refreshed;
  std::optional<util::Error> failure;
};

using noticeFn = std::string (*)(const App& app, const runOutcome& r);

std::string noNotice(const App&, const runOutcome&) { return ""; }

std::string helperNotice(const App& app, const runOutcome& r) {
  if (r.updated) {
    return util::Sprintf("brev: updated %s \u2192 %s (auto-update; to turn it off: BREVANE_NO_AUTO_UPDATE=1 or brev update --disable)",
                         app.currentVersion(), r.latest);
  }
  const su::Error* e = r.failure ? r.failure->As<su::Error>() : nullptr;
  if (e != nullptr && e->kind == su::Kind::Permission) {
    return util::Sprintf("brev: could not auto-update to %s: %v \u2014 reinstall brev somewhere you can write (install.sh --bin-dir), or brev update --disable",
                         r.latest, *r.failure);
  }
  if (e != nullptr && e->kind == su::Kind::Verify) {
    return util::Sprintf("brev: auto-update refused %s: %v \u2014 nothing was replaced; tell the person you work for", r.latest,
                         *r.failure);
  }
  return "";
}

// Refreshes the skill files that exist from the text of the release just installed, run through its
// descriptor as the file that was verified, whatever its path holds by then.
std::vector<std::string> refreshSkill(const App& app, su::Deadline deadline, const std::string& exe,
                                      const su::Installed& installed) {
  std::vector<std::string> refreshed;
  if (app.HomeDir.empty()) return refreshed;
  std::string text;
  auto left = std::chrono::duration_cast<util::Duration>(deadline - std::chrono::steady_clock::now());
  platform::LimitedRun r{.path = exe,
                         .argv = {exe, "skill"},
                         .limit = std::clamp<util::Duration>(left, util::Duration(1), kSkillRunLimit),
                         .output = &text,
                         .ownGroup = true,
                         .programFd = installed.program.fd};
  if (!platform::RunWithLimit(r)) return refreshed;
  for (const std::string& path : {su::SkillPath(app.HomeDir), su::CodexSkillPath(app.HomeDir)}) {
    auto done = su::RefreshSkill(path, text);
    if (done && *done) refreshed.push_back(path);
  }
  return refreshed;
}

su::Result updateResult(const runOutcome& r, std::string_view current) {
  if (r.failure) return su::Result::Failed;
  if (r.updated) return su::Result::Updated;
  if (su::Newer(r.latest, current)) return su::Result::UpdateAvailable;
  return su::Result::UpToDate;
}

void recordUpdate(const App& app, const std::string& configDir, const runOutcome& r, std::string_view current) {
  util::Time now = app.now();
  (void)su::EditState(configDir, [&](su::State& s) {
    s.LastCheck = now;
    if (!r.latest.empty()) s.Latest = r.latest;
    s.Result = updateResult(r, current);
    s.Error = r.failure ? r.failure->Message() : "";
    return true;
  });
}

// Looks up the newest release and, when install is asked and it is newer, installs it; records the run
// and leaves the notice that notice makes. A held lock or a missing executable ends it before anything
// is recorded.
runOutcome runUpdate(App& app, const std::string& configDir, bool install, noticeFn notice, su::StallNotice stalled = {}) {
  runOutcome r;
  auto lock = su::Lock(configDir);
  if (!lock) {
    r.failure = lock.error();
    return r;
  }
#ifdef BREV_TEST_HOOKS
  if (!app.getenv("BREV_TEST_INSTALL_PAUSE").empty()) su::testInstallStepHook = pauseAtInstallStep;
#endif
  auto u = updater(app, std::move(stalled));
  if (!u) {
    r.failure = u.error();
    return r;
  }
  su::Deadline deadline = std::chrono::steady_clock::now() + kRunBudget;
  auto latest = u->Latest(deadline);
  if (latest) {
    r.latest = *latest;
  } else {
    r.failure = latest.error();
  }
  // A run that may install clears what a killed one left in the install directory, a newer release or not
  // (Install does so itself before staging).
  bool installs = install && latest && su::Newer(r.latest, u->Current);
  if (install && !installs) u->RemoveAbandoned();
  if (installs) {
    if (auto installed = u->Install(deadline, r.latest); !installed) {
      r.failure = installed.error();
    } else {
      r.updated = true;
      r.refreshed = refreshSkill(app, deadline, u->Exe, *installed);
    }
  }
  recordUpdate(app, configDir, r, u->Current);
  if (std::string text = notice(app, r); !text.empty()) (void)su::LeaveNotice(configDir, text);
  return r;
}

// ---- the update command

constexpr std::string_view kUpdateUsage = R"(usage: brev update [--check | --status | --disable | --enable] [--json]

Updates brev to the newest release now, in the foreground. brev also does this by itself: at most once
a day an ordinary command starts a background check that installs a newer release for the next run
and says so on stderr once (never under --json). A new release is verified the way the install script
verifies it (the release signature, the archive checksum, then the new binary's own version), and an
update only ever moves forward.

  (no flag)   check and install now; works even while auto-update is off
  --check     only report whether a newer release exists
  --status    whether auto-update is on, and what the last check found
  --disable   turn auto-update off on this machine (persisted in the state dir)
  --enable    turn auto-update back on

BREVANE_NO_AUTO_UPDATE=1 also turns auto-update off (for CI and containers); either switch is enough.
After an update an existing Claude Code skill file (~/.claude/skills/brevane/SKILL.md) is refreshed
from the new binary.

Not available on macOS (no macOS build is published) or on an unstamped dev build.

--json emits:
  (no flag)  {"current":"…","latest":"…","updated":true|false,"skill_refreshed":true|false}
  --check    {"current":"…","latest":"…","update_available":true|false}
  --status   {"version":"…","auto_update":"enabled|disabled","disabled_by":[…],"supported":true|false,
              "last_check":"…","latest":"…","last_result":"…","last_error":"…"}
  --disable, --enable  {"auto_update":"disabled|enabled"}

Exit codes: 0 ok, 1 the update failed and nothing was replaced (unexpected, or integrity: never
retry), 2 usage, 3 unreachable (the release server) or busy.)";

int setAutoUpdate(App& app, const output& out, const std::string& configDir, bool off) {
  if (auto st = su::SetDisabled(configDir, off); !st) return out.fail(util::Errorf("update: %w", st.error()));
  std::string word = off ? "disabled" : "enabled";
  if (out.json) return out.emitJSON(nlohmann::ordered_json{{"auto_update", word}});
  if (int code = out.emit("auto-update: " + word + "\n"); code != 0) return code;
  if (!off) {
    if (auto reasons = autoUpdateOff(app, configDir); !reasons.empty()) {
      (void)app.Stderr->Write(util::Sprintf("note: still off \u2014 %s is set\n", util::Join(reasons, ", ")));
    }
  }
  return 0;
}

int updateStatus(App& app, const output& out, const std::string& configDir) {
  std::vector<std::string> reasons = autoUpdateOff(app, configDir);
  util::Status supported = su::Supported(app.currentVersion(), app.currentGOOS(), installScript());
  su::State state = su::ReadState(configDir).value_or(su::State{});
  std::string lastCheck;
  if (!state.LastCheck.IsZero()) lastCheck = util::FormatRFC3339(state.LastCheck.UTC()).value_or("");
  std::string onOff = reasons.empty() ? "enabled" : "disabled";
  if (out.json) {
    return out.emitJSON(nlohmann::ordered_json{{"version", app.currentVersion()},
                                               {"auto_update", onOff},
                                               {"disabled_by", reasons},
                                               {"supported", supported.has_value()},
                                               {"last_check", lastCheck},
                                               {"latest", state.Latest},
                                               {"last_result", std::string(su::String(state.Result))},
                                               {"last_error", state.Error}});
  }
  std::string text = "version:     " + app.currentVersion() + "\n";
  text += "auto-update: " + onOff;
  if (!reasons.empty()) text += " (by " + util::Join(reasons, ", ") + ")";
  if (!supported) text += " \u2014 not available here: " + supported.error().Message();
  text += "\nlast check:  " + (lastCheck.empty() ? std::string("never") : lastCheck) + "\n";
  if (!state.Latest.empty()) text += "latest:      " + state.Latest + "\n";
  if (state.Result != su::Result::None) {
    text += "last result: " + std::string(su::String(state.Result));
    if (!state.Error.empty()) text += ": " + state.Error;
    text += "\n";
  }
  return out.emit(text);
}

int updateFailed(const output& out, const util::Error& failure) {
  std::string text = "update: " + failure.Message();
  if (failure.Is(su::ErrUpdateBusy)) return out.diagnose("update_in_progress", text, "wait a minute and run brev update again");
  const su::Error* e = failure.As<su::Error>();
  std::string replaced = text + " \u2014 nothing was replaced";
  if (e != nullptr && e->kind == su::Kind::Network) {
    out.diagnose("update_unreachable", text, "retry later");
    return 3;
  }
  if (e != nullptr && e->kind == su::Kind::Permission) {
    return out.diagnose("update_not_writable", replaced,
                        "reinstall brev where you can write: curl -fsSL " + installScript() + " | sh -s -- --bin-dir <dir>");
  }
  if (e != nullptr && e->kind == su::Kind::Verify) {
    return out.diagnose("update_verify_failed", replaced, "do not retry; tell the person you work for");
  }
  return out.diagnose("update_failed", replaced, "");
}

// The foreground run says on stderr what keeps it waiting: a download that has received nothing for a few
// seconds. Not under --json, whose stderr holds the one failure line.
su::StallNotice stallNotice(App& app, const output& out) {
  if (out.json) return {};
  util::Duration after = kStallNoticeAfter;
#ifdef BREV_TEST_HOOKS
  // Test builds only: under the fast clock the notice comes after a tenth of a second.
  if (!app.getenv("BREV_TEST_FAST_CLOCK").empty()) after = 100ms;
#endif
  return su::StallNotice{
      .after = after, .tell = [&app](const std::string& url, util::Duration quiet, util::Duration limit) {
        (void)app.Stderr->Write(util::Sprintf("update: waiting for %s: nothing received for %v (giving up after %v)\n", url,
                                              quiet, util::Duration(std::chrono::round<std::chrono::seconds>(limit))));
      }};
}

int foregroundUpdate(App& app, const output& out, const std::string& configDir, bool check) {
  if (auto ok = su::Supported(app.currentVersion(), app.currentGOOS(), installScript()); !ok) {
    return out.diagnose("update_unsupported", "update: " + ok.error().Message(), "");
  }
  runOutcome r = runUpdate(app, configDir, !check, noNotice, stallNotice(app, out));
  if (r.failure) return updateFailed(out, *r.failure);
  std::string current = app.currentVersion();
  if (check) {
    bool newer = su::Newer(r.latest, current);
    if (out.json) {
      return out.emitJSON(nlohmann::ordered_json{{"current", current}, {"latest", r.latest}, {"update_available", newer}});
    }
    if (newer) return out.emit(util::Sprintf("update available: %s \u2192 %s (brev update installs it)\n", current, r.latest));
    return out.emit(util::Sprintf("brev %s is up to date (latest release: %s)\n", current, r.latest));
  }
  if (out.json) {
    return out.emitJSON(nlohmann::ordered_json{
        {"current", current}, {"latest", r.latest}, {"updated", r.updated}, {"skill_refreshed", !r.refreshed.empty()}});
  }
  if (!r.updated) return out.emit(util::Sprintf("brev %s is up to date (latest release: %s)\n", current, r.latest));
  std::string text = util::Sprintf("updated brev %s \u2192 %s\n", current, r.latest);
  for (const std::string& path : r.refreshed) text += "refreshed " + path + "\n";
  return out.emit(text);
}

}  // namespace

void App::autoUpdate(const std::vector<std::string>& args) {
  if (!autoUpdateTriggers(args)) return;
  auto dir = configDir();
  if (!dir) return;
  if (currentGOOS() == "windows") {
    if (auto exe = exePath(*this)) su::CleanupOld(*exe);
  }
  bool due = claimCheck(*this, *dir);
  if (!autoUpdateWantsJSON(std::span(args).subspan(1))) printNotice(*this, *dir);
  if (due) (void)startUpdater(*this, *dir);
}

int cmdUpdate(App& app, const Args& args) {
  bool json = false, check = false, status = false, disable = false, enable = false;
  FlagSet fs("update");
  fs.Bool("json", &json);
  fs.Bool("check", &check);
  fs.Bool("status", &status);
  fs.Bool("disable", &disable);
  fs.Bool("enable", &enable);
  parsedArgs parsed = parseCommandFlags(app, fs, kUpdateUsage, args);
  if (!parsed) return parsed.error();
  output out{&app, json};
  if (!parsed->empty()) return out.usageError(util::Sprintf("update: unexpected argument %q", (*parsed)[0]));
  if (int(check) + int(status) + int(disable) + int(enable) > 1) {
    return out.usageError("update: --check, --status, --disable and --enable exclude each other");
  }
  auto dir = app.configDir();
  if (!dir) return out.fail(dir.error());
  if (disable || enable) return setAutoUpdate(app, out, *dir, disable);
  if (status) return updateStatus(app, out, *dir);
  return foregroundUpdate(app, out, *dir, check);
}

int cmdUpdateHelper(App& app, const Args& args) {
  if (args.size() != 1 || !args[0].starts_with('/')) return 2;
  // The check every command makes of its config dir: one that another user owns, or that others may write,
  // is neither written to nor updated from.
  if (!configdir::Open(args[0])) return 1;
  (void)runUpdate(app, args[0], true, helperNotice);
  return 0;
}

}  // namespace brev::cli
