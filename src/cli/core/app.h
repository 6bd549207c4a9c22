// The context of one process run: every effect on the machine goes through a field of App, so that each
// can be replaced. A field left empty falls back to the real platform where it is read.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keyring.h"
#include "tokenstore/store.h"
#include "util/error.h"
#include "util/format.h"
#include "util/io.h"
#include "util/timeutil.h"
#include "util/url.h"

namespace brev::selfupdate {
struct Updater;
}

namespace brev::cli {

// The config dir's path is not valid UTF-8 (the output reads it as a usage error: exit 2).
inline constexpr util::Sentinel ErrConfigDirNotUTF8{"the config dir's path is not valid UTF-8"};

struct App {
  bool pendingRecoveryWarned = false;
  std::string endReason;
  bool childExited = false;
  std::shared_ptr<util::Reader> Stdin;
  std::function<bool()> StdinIsTerminal;
  std::function<bool()> StdoutIsStderr;
  std::shared_ptr<util::Writer> Stdout;
  std::shared_ptr<util::Writer> Stderr;
  std::function<std::string(std::string_view)> Getenv;
  std::shared_ptr<platform::Keyring> Keyring;
  std::string Hostname;
  std::string HomeConfigDir;
  std::string DefaultServer;
  std::function<void(util::Duration)> Sleep;
  std::function<util::Time()> Now;
  std::function<util::Status(const std::string& deliveriesDir, const std::string& leaseToken)> StartReaper;
  std::function<std::vector<std::string>()> Environ;
  std::string HomeDir;
  std::function<util::Status(const std::string& configDir)> StartUpdater;
  std::string Version;
  std::string GOOS;
  std::shared_ptr<selfupdate::Updater> Updater;

  // The config dir: BREVANE_CONFIG_DIR when set (absolute), else HomeConfigDir when absolute. A dir that
  // another user owns, or that its group or others may write, or whose way there another user could turn
  // elsewhere, is refused (with the fix in the message) before anything in it is read or written; one that
  // does not exist yet passes. A path that is not valid UTF-8 is refused with ErrConfigDirNotUTF8, which the
  // failure output shows as a usage error.
  util::Result<std::string> configDir() const;
  // A fresh Store on the config dir, with the Keyring field as its credential store; an error of
  // configDir is returned unchanged.
  util::Result<tokenstore::Store> tokenStore() const;
  util::Time now() const;
  std::string currentVersion() const;
  std::string currentGOOS() const;
  std::string defaultServer() const;
  // BREVANE_SERVER when set, else defaultServer(); not validated.
  std::string serverURL() const;
  // serverURL() checked by validateEndpoint.
  util::Result<std::string> apiBase() const;
  // Whether stdin is a terminal; a missing test means it is not.
  bool stdinIsTerminal() const { return StdinIsTerminal ? StdinIsTerminal() : false; }
  // Whether Stdout and Stderr are one stream (platform::stdoutIsStderr); a missing test means they are not.
  bool stdoutIsStderr() const { return StdoutIsStderr ? StdoutIsStderr() : false; }
  std::string getenv(std::string_view name) const { return Getenv ? Getenv(name) : std::string(); }

  // Records the run's reason word unless one is recorded already: the first reason of a run wins.
  void noteEnd(std::string_view reason) {
    if (endReason.empty()) endReason = reason;
  }
  // The process exit code for a handler's code: 0 stays 0; a child's code passes through once `run` saw
  // its child end; otherwise a recorded reason word decides.
  int settleExit(const std::vector<std::string>& args, int code) const;
  // The automatic update look before every command; it decides itself when to do nothing.
  void autoUpdate(const std::vector<std::string>& args);
};

// A copy of the App whose stdout takes every write and keeps nothing: for a shared step whose result the
// calling command reports by itself. Reason words the copy records stay in the copy.
App withDiscardedStdout(const App& app);

// The default API endpoint of this build.
std::string builtinDefaultServer();
// The build stamps of this executable: its version ("dev" or a release version), its short commit and its
// build date in UTC.
std::string buildVersion();
std::string buildCommit();
std::string buildDate();

// "<home>/.config/brevane"; empty when the home directory could not be read or is not absolute.
std::string DefaultConfigDir(std::string_view home, bool readFailed = false);

// Checks an endpoint before anything is sent to it; returns it unchanged when it passes.
util::Result<std::string> validateEndpoint(std::string_view u, std::string_view fix);
// The canonical origin of an API URL: scheme://host[:port], lower-cased, default port dropped.
util::Result<std::string> apiOrigin(std::string_view u);

}  // namespace brev::cli
