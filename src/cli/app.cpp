/*
 * Works out the settings a command runs with, such as config directory, server, version and
 * platform, and checks the endpoint it will talk to. An explicit value or environment variable
 * goes ahead of the built-in default. The server text passes through validateEndpoint before
 * apiBase returns it, and isLoopbackHost decides there whether plain http is acceptable. apiOrigin
 * reduces a URL to a form that can be compared as text.
 */
#include "cli/app.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "util/build_settings.h"
#include "util/strings.h"

namespace brev::cli {

namespace {

bool isAbs(std::string_view p) { return !p.empty() && p.front() == '/'; }

// An absolute path in its shortest lexical form: no empty or "." elements, ".." resolved against the
// element before it (and dropped at the root), no final slash.
std::string cleanAbs(std::string_view p) {
  // For "/home/a/../b//./c/" the parts end as home, b, c and the result is "/home/b/c"; "/.."
  // leaves no parts and gives "/". Links on disk are not consulted.
  std::vector<std::string_view> parts;
  while (!p.empty()) {
    std::size_t slash = p.find('/');
    std::string_view part = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) {
    out.push_back('/');
    out += part;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

std::string builtinDefaultServer() { return util::kBuildDefaultServer; }
std::string buildVersion() { return util::kBuildVersion; }

std::string DefaultConfigDir(std::string_view home, bool readFailed) {
  // Empty stands for an unknown home directory; it fails the isAbs test that configDir makes.
  if (readFailed || !isAbs(home)) return "";
  return cleanAbs(std::string(home) + "/.config/brevane");
}

util::Result<std::string> App::configDir() const {
  std::string env = getenv("BREVANE_CONFIG_DIR");
  if (!env.empty()) {
    // A relative value is an error and does not fall back to the home directory, so a mistyped
    // setting cannot silently select another config. An absolute one is returned as written,
    // without cleanAbs.
    if (isAbs(env)) return env;
    return util::Fail(util::Sprintf("BREVANE_CONFIG_DIR %q is not an absolute path — set BREVANE_CONFIG_DIR to one", env));
  }
  if (isAbs(HomeConfigDir)) return HomeConfigDir;
  return util::Fail(std::string("no config directory: home directory unknown — set BREVANE_CONFIG_DIR"));
}

util::Result<tokenstore::Store> App::tokenStore() const {
  auto dir = configDir();
  if (!dir) return util::Fail(dir.error());
  return tokenstore::Store{*dir, Keyring};
}

util::Time App::now() const { return Now ? Now() : util::SystemNow(); }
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
    // hasUser is true only when parsing succeeded, so parsed can be dereferenced here; text that
    // did not parse is shown as given.
    std::string shown = hasUser ? parsed->WithoutUser().String() : std::string(u);
    return util::Fail(util::Sprintf("invalid API endpoint %q — %s an http(s) URL like %s", shown, fix,
                                    builtinDefaultServer()));
  }
  if (parsed->scheme == "https" || isLoopbackHost(parsed->host)) return std::string(u);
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
  // A colon in the host marks an IPv6 address, which needs its brackets back or the port could not
  // be told from the address.
  if (host.find(':') != std::string::npos) {
    origin += "[" + host + "]";
  } else {
    origin += host;
  }
  if (!port.empty()) origin += ":" + port;
  return origin;
}

bool isLoopbackHost(std::string_view h) {
  std::string host;
  // The host may come with or without a port; when it cannot be split, the whole text is taken as
  // the host.
  if (auto split = util::SplitHostPort(h)) {
    host = split->first;
  } else {
    host = std::string(h);
  }
  // A bracketed address without a port, such as "[::1]", still has its brackets here, and
  // inet_pton does not accept them.
  if (!host.empty() && host.front() == '[') host.erase(0, 1);
  if (!host.empty() && host.back() == ']') host.pop_back();
  if (util::EqualFoldASCII(host, "localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(v6.s6_addr, loop, 16) == 0) return true;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6.s6_addr, mapped, 12) == 0) return v6.s6_addr[12] == 127;
  }
  // Names other than localhost are not resolved, so one that points to this machine still counts
  // as remote.
  return false;
}

}  // namespace brev::cli
