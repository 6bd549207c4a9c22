#include "cli/core/app.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "../../common/tempdir.h"

using namespace brev::cli;

namespace {

App appWith(std::map<std::string, std::string> env, std::string homeConfig = "/home/u/.config/brevane") {
  App app;
  app.Getenv = [env](std::string_view k) {
    auto it = env.find(std::string(k));
    return it == env.end() ? std::string() : it->second;
  };
  app.HomeConfigDir = std::move(homeConfig);
  return app;
}

}  // namespace

TEST(App, ConfigDir) {
  EXPECT_EQ(appWith({}).configDir().value(), "/home/u/.config/brevane");
  EXPECT_EQ(appWith({{"BREVANE_CONFIG_DIR", "/x/./y/"}}).configDir().value(), "/x/./y/");  // used unchanged
  EXPECT_EQ(appWith({{"BREVANE_CONFIG_DIR", ""}}).configDir().value(), "/home/u/.config/brevane");
  EXPECT_EQ(appWith({{"BREVANE_CONFIG_DIR", "rel\"dir"}}).configDir().error().Message(),
            "BREVANE_CONFIG_DIR \"rel\\\"dir\" is not an absolute path — set BREVANE_CONFIG_DIR to one");
  EXPECT_EQ(appWith({}, "").configDir().error().Message(),
            "no config directory: home directory unknown — set BREVANE_CONFIG_DIR");
  EXPECT_EQ(appWith({}, "relative/home").configDir().error().Message(),
            "no config directory: home directory unknown — set BREVANE_CONFIG_DIR");
}

// Whoever can write in the config dir can swap in their own token, pins and key. Such a dir is refused,
// whichever way it was named, with the fix in the message, and its mode is left as it was.
TEST(App, ConfigDirThatOthersCanChangeIsRefused) {
  brev::testutil::TempDir tmp;
  const std::string dir = tmp / "conf";
  const std::string loose = "config dir " + dir + " can be written by other users, who could replace its token and "
                            "keys — run `chmod 700 " + dir + "`";
  struct Case {
    mode_t mode;
    std::string error;  // empty: accepted
  } cases[] = {
      {0700, ""}, {0755, ""}, {0500, ""}, {0777, loose}, {0720, loose}, {0702, loose}, {01777, loose},
  };
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    for (const App& app : {appWith({{"BREVANE_CONFIG_DIR", dir}}), appWith({}, dir)}) {
      auto got = app.configDir();
      if (c.error.empty()) {
        EXPECT_EQ(got.value(), dir);
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), c.error);
        EXPECT_FALSE(app.tokenStore());
      }
    }
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.c_str(), 65534, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(appWith({{"BREVANE_CONFIG_DIR", dir}}).configDir().error().Message(),
              "config dir " + dir + " belongs to another user (uid 65534) — set BREVANE_CONFIG_DIR to a directory of "
              "your own");
  } else {
    EXPECT_EQ(appWith({{"BREVANE_CONFIG_DIR", "/"}}).configDir().error().Message(),
              "config dir / belongs to another user (uid 0) — set BREVANE_CONFIG_DIR to a directory of your own");
  }
}

TEST(App, DefaultConfigDir) {
  struct Case {
    std::string home, want;
  } cases[] = {
      {"/home/u", "/home/u/.config/brevane"},
      {"/home/u/", "/home/u/.config/brevane"},
      {"/", "/.config/brevane"},
      // Joined paths are in their shortest form.
      {"//home//u/./", "/home/u/.config/brevane"},
      {"/home/u/..", "/home/.config/brevane"},
      {"/../home/u", "/home/u/.config/brevane"},
      {"home/u", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultConfigDir(c.home), c.want) << c.home;
  EXPECT_EQ(DefaultConfigDir("/home/u", true), "");
}

TEST(App, FallbacksAndOverrides) {
  App app = appWith({});
  EXPECT_EQ(app.defaultServer(), builtinDefaultServer());
  EXPECT_EQ(app.serverURL(), builtinDefaultServer());
  EXPECT_EQ(app.currentVersion(), buildVersion());
  EXPECT_EQ(app.currentGOOS(), "linux");
  EXPECT_FALSE(app.stdinIsTerminal());
  app.DefaultServer = "https://other/api";
  app.Version = "9.9.9";
  app.GOOS = "windows";
  brev::util::Time fixed;
  fixed.sec = 1234;
  app.Now = [fixed] { return fixed; };
  EXPECT_EQ(app.serverURL(), "https://other/api");
  EXPECT_EQ(app.currentVersion(), "9.9.9");
  EXPECT_EQ(app.currentGOOS(), "windows");
  EXPECT_EQ(app.now().sec, 1234);
  App copy = app;  // a plain copyable record
  copy.endReason = "usage";
  EXPECT_EQ(app.endReason, "");
  EXPECT_EQ(appWith({{"BREVANE_SERVER", "http://x"}}).serverURL(), "http://x");  // not validated here
}

TEST(App, ValidateEndpoint) {
  for (const char* ok : {"http://localhost:8080/api", "http://127.0.0.1/api", "http://[::1]:9000/api",
                         "HTTPS://h.example/api", "https://h.example", "http://LOCALHOST/api",
                         "http://[::ffff:127.0.0.1]/api"}) {
    auto r = validateEndpoint(ok, "set BREVANE_SERVER to");
    ASSERT_TRUE(r) << ok << ": " << r.error().Message();
    EXPECT_EQ(*r, ok);
  }
  const std::string def = builtinDefaultServer();
  EXPECT_EQ(validateEndpoint("http://10.0.0.1/api", "set BREVANE_SERVER to").error().Message(),
            "refusing plaintext API endpoint \"http://10.0.0.1/api\" — set BREVANE_SERVER to an https:// URL "
            "(http:// is allowed only for localhost)");
  EXPECT_TRUE(validateEndpoint("http://localhost.evil.example/api", "give").error().Message().starts_with(
      "refusing plaintext API endpoint"));
  for (const char* bad : {"ftp://h/api", "https:///api", "not a url", "https//h", "", "mailto:x"}) {
    EXPECT_EQ(validateEndpoint(bad, "give").error().Message(),
              brev::util::Sprintf("invalid API endpoint %q — give an http(s) URL like %s", bad, def))
        << bad;
  }
  // Credentials in the endpoint are refused and never shown back.
  auto withUser = validateEndpoint("https://alice:hunter2@h.example/api", "give");
  ASSERT_FALSE(withUser);
  EXPECT_EQ(withUser.error().Message(),
            "invalid API endpoint \"https://h.example/api\" — give an http(s) URL like " + def);
  EXPECT_EQ(withUser.error().Message().find("hunter2"), std::string::npos);
}

TEST(App, APIOrigin) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  HTTPS://H:443/api/  ", "https://h"},
      {"\u00a0https://h/api\u3000\n", "https://h"},
      {"http://[::1]:80/x", "http://[::1]"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"https://h:8443/api", "https://h:8443"},
      {"https://u:p@h/api?x#y", "https://h"},
      {"http://h:443", "http://h:443"},
  };
  for (const auto& c : cases) EXPECT_EQ(apiOrigin(c.in).value(), c.want) << c.in;
  EXPECT_EQ(apiOrigin("mailto:x").error().Message(), "\"mailto:x\" is not an http(s) origin");
  EXPECT_FALSE(apiOrigin("ftp://h"));
  auto withUser = apiOrigin("ftp://alice:hunter2@h/x");
  ASSERT_FALSE(withUser);
  EXPECT_EQ(withUser.error().Message(), "\"ftp://h/x\" is not an http(s) origin");
  EXPECT_FALSE(apiOrigin("https://"));
}

// Plain http is allowed for exactly the hosts the one loopback rule names, however they are spelt.
TEST(App, PlainHttpOnlyForLoopbackHostsInAnySpelling) {
  for (const char* yes : {"http://[0::1]:8080/api", "http://[0:0:0:0:0:0:0:1]/api", "http://[::ffff:127.0.0.1]/api",
                          "http://127.200.0.1:1/api", "http://LOCALHOST:80/api"}) {
    EXPECT_TRUE(validateEndpoint(yes, "set BREVANE_SERVER to")) << yes;
  }
  for (const char* no : {"http://[::2]/api", "http://[::ffff:10.0.0.1]/api", "http://127.1/api", "http://10.0.0.1/api",
                         "http://localhost.example/api", "http://[fe80::1%25lo]/api"}) {
    EXPECT_FALSE(validateEndpoint(no, "set BREVANE_SERVER to")) << no;
  }
}

TEST(App, TokenStore) {
  App app = appWith({{"BREVANE_CONFIG_DIR", "/srv/brev"}});
  struct NoKeyring : brev::platform::Keyring {
    brev::util::Status Delete(std::string_view, std::string_view) override { return {}; }
    brev::util::Result<brev::util::SecretString> Get(std::string_view, std::string_view) override { return brev::util::SecretString(); }
    brev::util::Status Set(std::string_view, std::string_view, std::string_view) override { return {}; }
  };
  app.Keyring = std::make_shared<NoKeyring>();
  auto store = app.tokenStore();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->ConfigDir, "/srv/brev");
  EXPECT_EQ(store->Keyring, app.Keyring);
  EXPECT_EQ(store->FilePath(), "/srv/brev/token");
  // A config dir that does not resolve gives its own error, and no store.
  auto bad = appWith({{"BREVANE_CONFIG_DIR", "relative"}}).tokenStore();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), appWith({{"BREVANE_CONFIG_DIR", "relative"}}).configDir().error().Message());
}
