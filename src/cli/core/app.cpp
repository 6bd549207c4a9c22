#include "cli/core/app.h"

#include <vector>

#include "configdir/configdir.h"
#include "platform/platform.h"
#include "util/build_settings.h"
#include "util/io.h"
#include "util/loopback.h"
#include "util/path.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace brev::cli {

namespace {

bool isAbs(std::string_view p) { return !p.empty() && p.front() == '/'; }

// A config dir that someone else could change is refused before anything in it is read or written:
// whoever can write there can put their own token, pins and key in place, and this Agent would then act
// for them. A dir still to be made passes (it is made with mode 0700).
// The check is made on the directory as opened: the config dir's door keeps that descriptor, and every
// file of the config dir is then opened through it.
util::Result<std::string> privateConfigDir(std::string dir) {
  // Every handed-over file is recorded by its path, as UTF-8 text (as is every path in brev's JSON): a path
  // that is not would come back changed, and its files would never be removed.
  if (!util::ValidUTF8(dir)) {
    return util::Fail(util::Error::WithText(
        ErrConfigDirNotUTF8,
        util::Sprintf("config dir %q is not a path of valid UTF-8, which brev needs to record the files it hands "
                      "over \u2014 set BREVANE_CONFIG_DIR to a directory of your own whose path is valid UTF-8",
                      dir)));
  }
  auto door = configdir::Open(dir);
  if (!door) return util::Fail(door.error());
  return dir;
}

}  // namespace

std::string builtinDefaultServer() { return util::kBuildDefaultServer; }
std::string buildVersion() { return util::kBuildVersion; }

std::string DefaultConfigDir(std::string_view home, bool readFailed) {
  if (readFailed || !isAbs(home)) return "";
  return util::CleanAbsolute(std::string(home) + "/.config/brevane");
}

util::Result<std::string> App::configDir() const {
  std::string env = getenv("BREVANE_CONFIG_DIR");
  if (!env.empty()) {
    if (isAbs(env)) return privateConfigDir(env);
    return util::Fail(util::Sprintf("BREVANE_CONFIG_DIR %q is not an absolute path — set BREVANE_CONFIG_DIR to one", env));
  }
  if (isAbs(HomeConfigDir)) return privateConfigDir(HomeConfigDir);
  return util::Fail(std::string("no config directory: home directory unknown — set BREVANE_CONFIG_DIR"));
}

util::Result<tokenstore::Store> App::tokenStore() const {
  auto dir = configDir();
  if (!dir) return util::Fail(dir.error());
  return tokenstore::Store{*dir, Keyring};
}

util::Time App::now() const { return Now ? Now() : util::SystemNow(); }

App withDiscardedStdout(const App& app) {
  App quiet = app;
  quiet.Stdout = std::make_shared<util::DiscardWriter>();
  quiet.StdoutIsStderr = nullptr;
  return quiet;
}
std::string App::currentVersion() const {
  if (!Version.empty()) return Version;
#ifdef BREV_TEST_HOOKS
  // Test builds only: the running version the update logic assumes (the version command still prints the
  // build's own stamp).
  if (std::string v = getenv("BREV_TEST_VERSION"); !v.empty()) return v;
#endif
  return buildVersion();
}
std::string App::currentGOOS() const { return GOOS.empty() ? std::string(platform::kGOOS) : GOOS; }
std::string App::defaultServer() const { return DefaultServer.empty() ? builtinDefaultServer() : DefaultServer; }

std::string App::serverURL() const {
  std::string env = getenv("BREVANE_SERVER");
  return env.empty() ? defaultServer() : env;
}

util::Result<std::string> App::apiBase() const { return validateEndpoint(serverURL(), "set BREVANE_SERVER to"); }

util::Result<std::string> validateEndpoint(std::string_view u, std::string_view fix) {
  auto parsed = util::ParseURL(u);
  bool ok = parsed && (parsed->scheme == "http" || parsed->scheme == "https") && !parsed->host.empty();
  // An endpoint with user information is refused as well: credentials do not belong in the endpoint, and
  // the text shown back leaves them out.
  bool hasUser = parsed && parsed->hasUser;
  if (!ok || hasUser) {
    std::string shown = hasUser ? parsed->WithoutUser().String() : std::string(u);
    return util::Fail(util::Sprintf("invalid API endpoint %q — %s an http(s) URL like %s", shown, fix,
                                    builtinDefaultServer()));
  }
  if (parsed->scheme == "https" || util::IsLoopbackHost(parsed->host)) return std::string(u);
  return util::Fail(util::Sprintf(
      "refusing plaintext API endpoint %q — %s an https:// URL (http:// is allowed only for localhost)", u, fix));
}

util::Result<std::string> apiOrigin(std::string_view u) {
  auto parsed = util::ParseURL(util::TrimSpace(u));
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->Hostname().empty()) {
    // User information never goes back out in a message.
    std::string shown = parsed && parsed->hasUser ? parsed->WithoutUser().String() : std::string(u);
    return util::Fail(util::Sprintf("%q is not an http(s) origin", shown));
  }
  std::string host = util::ToLowerASCII(parsed->Hostname());
  std::string port = parsed->Port();
  if ((parsed->scheme == "https" && port == "443") || (parsed->scheme == "http" && port == "80")) port.clear();
  std::string origin = parsed->scheme + "://";
  if (host.find(':') != std::string::npos) {
    origin += "[" + host + "]";
  } else {
    origin += host;
  }
  if (!port.empty()) origin += ":" + port;
  return origin;
}

}  // namespace brev::cli
