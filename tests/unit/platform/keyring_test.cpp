#include "platform/keyring.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../common/tempdir.h"
#include "tokenstore/store.h"

using namespace brev;
using namespace brev::testutil;

namespace {

bool loaded(const char* lib) {
  void* h = ::dlopen(lib, RTLD_NOW | RTLD_NOLOAD);
  if (h != nullptr) ::dlclose(h);
  return h != nullptr;
}

// What secret-tool, an independent client of the Secret Service, finds for an account of "brevane".
std::string lookup(const std::string& account) {
  std::string cmd = "secret-tool lookup service brevane account " + account + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

bool inSession() { return std::getenv("BREV_SECRET_SERVICE") != nullptr; }

}  // namespace

// The program starts without GLib: the credential store library is loaded by the first call that needs it.
TEST(SystemKeyring, NothingIsLoadedBeforeTheFirstCall) {
  int status = InChild([] {
    if (loaded("libglib-2.0.so.0") || loaded("libsecret-1.so.0")) return 1;
    auto kr = std::make_shared<platform::systemKeyring>();
    tokenstore::Store store{"/nonexistent", kr};
    (void)store.FilePath();
    if (loaded("libsecret-1.so.0")) return 2;
    // A bus address that only libsecret itself can find to lead nowhere.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:abstract=/nonexistent/brev-bus", 1);
    (void)kr->Get("brevane", "agent-token");
    return loaded("libsecret-1.so.0") ? 0 : 3;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Without libsecret there is no credential store: nothing is found, and writes are refused so that the
// token store keeps everything in files.
TEST(SystemKeyring, MissingLibraryMeansNoCredentialStore) {
  int status = InChild([] {
    platform::libsecretName = "libbrev-no-such-library.so.0";
    platform::systemKeyring kr;
    auto got = kr.Get("brevane", "agent-token");
    if (got || !got.error().Is(platform::ErrKeychainNotFound)) return 1;
    auto del = kr.Delete("brevane", "agent-token");
    if (del || !del.error().Is(platform::ErrKeychainNotFound)) return 2;
    if (kr.Set("brevane", "agent-token", "x")) return 3;
    TempDir d;
    tokenstore::Store store{d / "conf", std::make_shared<platform::systemKeyring>()};
    auto mode = store.Save("abc", 1);
    if (!mode || *mode != "file") return 4;
    auto l = store.Load();
    return l && l->Token == "abc" ? 0 : 5;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// No session bus: the store cannot be used, which is not "not found".
TEST(SystemKeyring, NoSessionBusIsAFailureOfTheStore) {
  int status = InChild([] {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    ::unsetenv("DISPLAY");
    platform::systemKeyring kr;
    auto got = kr.Get("brevane", "agent-token");
    if (got || got.error().Is(platform::ErrKeychainNotFound)) return 1;
    if (kr.Set("brevane", "agent-token", "x")) return 2;
    TempDir d;
    tokenstore::Store store{d / "conf", std::make_shared<platform::systemKeyring>()};
    auto mode = store.Save("abc", 1);
    if (!mode || *mode != "file") return 3;
    if (store.KeychainUnreachable()) return 4;
    // A connection that lived on the keychain rung now reports the unreachable store.
    ::unlink(store.FilePath().c_str());
    if (!store.PinTenant("tnt_" + std::string(32, 'a'))) return 5;
    auto l = store.Load();
    return !l && l.error().Is(tokenstore::ErrKeychainUnreachable) ? 0 : 6;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A session bus that surely is not there is found out before libsecret is loaded, and reported in
// libsecret's own words: each case beside an environment where the same bus is missing but only libsecret
// can tell (so it is loaded and answers).
TEST(SystemKeyring, NoSessionBusIsFoundWithoutLoadingLibsecret) {
  TempDir d;
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> found, loaded;  // environment; an empty value unsets
  };
  const std::string home = d / "home";
  const std::vector<Case> cases = {
      {"socket path that does not exist",
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + d.path + "/no%2dbus,guid=0123456789abcdef0123456789abcdef"}},
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + d.path + "/no-bus;unix:path=" + d.path + "/no~bus"}}},
      {"no address, no bus in the runtime directory, no display",
       {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"DISPLAY", ""}, {"XDG_RUNTIME_DIR", d.path}, {"HOME", home}},
       // GLib takes only a socket there: a plain file named "bus" changes nothing but what brev can know.
       {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"DISPLAY", ""}, {"XDG_RUNTIME_DIR", d / "rt"}, {"HOME", home}}},
  };
  ::mkdir((d / "rt").c_str(), 0700);
  WriteFile(d / "rt/bus", "");
  for (const auto& c : cases) {
    auto apply = [](const std::vector<std::pair<const char*, std::string>>& env) {
      for (const auto& [k, v] : env) v.empty() ? ::unsetenv(k) : ::setenv(k, v.c_str(), 1);
    };
    int status = InChild([&] {
      ::unsetenv("SECRET_BACKEND");
      ::unsetenv("XDG_CACHE_HOME");
      apply(c.found);
      platform::systemKeyring kr;
      auto got = kr.Get("brevane", "agent-token");
      auto del = kr.Delete("brevane", "agent-token");
      auto set = kr.Set("brevane", "agent-token", "x");
      if (got || del || set || loaded("libsecret-1.so.0")) return 1;
      apply(c.loaded);
      auto got2 = kr.Get("brevane", "agent-token");
      auto del2 = kr.Delete("brevane", "agent-token");
      auto set2 = kr.Set("brevane", "agent-token", "x");
      if (got2 || del2 || set2 || !loaded("libsecret-1.so.0")) return 2;
      for (const auto& [mine, theirs] : {std::pair{got.error(), got2.error()}, {del.error(), del2.error()},
                                        {set.error(), set2.error()}}) {
        if (mine.Message() != theirs.Message() || mine.Is(platform::ErrKeychainNotFound)) {
          std::fprintf(stderr, "%s: %s / %s\n", c.name, mine.Message().c_str(), theirs.Message().c_str());
          return 3;
        }
      }
      return 0;
    });
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.name;
  }
}

// Against a real Secret Service (run by secret_service.sh): the keychain rung end to end.
TEST(SecretService, KeychainRungEndToEnd) {
  if (!inSession()) GTEST_SKIP() << "needs a private Secret Service; run through secret_service.sh (ctest does)";
  TempDir d;
  auto kr = std::make_shared<platform::systemKeyring>();
  tokenstore::Store store{d / "conf", kr};

  auto missing = kr->Get("brevane", "agent-token");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(platform::ErrKeychainNotFound)) << missing.error().Message();
  auto del = kr->Delete("brevane", "agent-token");
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().Is(platform::ErrKeychainNotFound)) << del.error().Message();

  // The token goes to the keychain, and no file holds it.
  auto mode = store.Save("abc", 7);
  ASSERT_TRUE(mode) << mode.error().Message();
  EXPECT_EQ(*mode, "keychain");
  EXPECT_FALSE(store.TokenOnFileRung());
  EXPECT_EQ(lookup("agent-token"), "abc\n7");
  auto l = store.Load();
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->Token, "abc");
  EXPECT_EQ(l->Generation, 7);
  EXPECT_EQ(l->Mode, "keychain");
  EXPECT_TRUE(store.KeychainUnreachable());

  // A successor replaces the entry in place.
  ASSERT_TRUE(store.SaveIfNewer("abc", "def", 8));
  EXPECT_EQ(lookup("agent-token"), "def\n8");

  // The Agent key on the keychain rung.
  util::Bytes key(32, 0x42);
  auto staged = store.StageKey(key);
  ASSERT_TRUE(staged);
  auto keyMode = staged->Promote();
  ASSERT_TRUE(keyMode);
  EXPECT_EQ(*keyMode, "keychain");
  EXPECT_FALSE(store.KeyOnFileRung());
  auto k = store.LoadKey();
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_EQ(util::Bytes(k->Key.begin(), k->Key.end()), key);
  EXPECT_EQ(lookup("agent-key"), "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=");

  // With the key on the file rung the token follows it there, and the keychain copy goes.
  WriteFile(store.KeyFilePath(), "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=");
  mode = store.Save("ghi", 9);
  ASSERT_TRUE(mode) << mode.error().Message();
  EXPECT_EQ(*mode, "file");
  EXPECT_EQ(ReadFile(store.FilePath()), "ghi\n9");
  EXPECT_EQ(lookup("agent-token"), "");
  auto gone = kr->Get("brevane", "agent-token");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(platform::ErrKeychainNotFound));
  l = store.Load();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Token, "ghi");
  EXPECT_EQ(l->Mode, "file");

  EXPECT_TRUE(kr->Delete("brevane", "agent-key"));
  EXPECT_EQ(lookup("agent-key"), "");
}

// A locked keychain that cannot be unlocked (nobody to ask for its password) hides its entries from
// libsecret's lookups; they must count as an unusable store, not as missing.
TEST(SecretService, LockedEntriesAreNotMissing) {
  if (!inSession()) GTEST_SKIP() << "needs a private Secret Service; run through secret_service.sh (ctest does)";
  TempDir d;
  auto kr = std::make_shared<platform::systemKeyring>();
  tokenstore::Store store{d / "conf", kr};
  ASSERT_TRUE(store.PinTenant("tnt_" + std::string(32, 'a')));
  auto mode = store.Save("abc", 3);
  ASSERT_TRUE(mode);
  ASSERT_EQ(*mode, "keychain");
  ASSERT_EQ(std::system("dbus-send --session --print-reply=literal --dest=org.freedesktop.secrets "
                        "/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
                        "array:objpath:/org/freedesktop/secrets/collection/login >/dev/null"),
            0);
  auto got = kr->Get("brevane", "agent-token");
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().Is(platform::ErrKeychainNotFound)) << got.error().Message();
  auto del = kr->Delete("brevane", "agent-token");
  ASSERT_FALSE(del);
  EXPECT_FALSE(del.error().Is(platform::ErrKeychainNotFound)) << del.error().Message();
  // Nothing missing for the frame either: the connection is there, its store cannot be reached.
  auto l = store.Load();
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Is(tokenstore::ErrKeychainUnreachable)) << l.error().Message();
  // Absent entries of a locked keychain are still simply absent.
  auto other = kr->Get("brevane", "agent-key");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(platform::ErrKeychainNotFound)) << other.error().Message();
}
