// GnuPG homes with the machine's real gpg, gpgconf and gpg-agent.
#include "cli/read/runpgp.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "../../common/tempdir.h"
#include "keymaterial/keymaterial.h"
#include "platform/programs.h"
#include "../testapp.h"

using namespace brev;
using namespace brev::cli;

namespace {

// Keys and expiries are worked out from this fixed instant through App::Now. The parse result is
// dereferenced unchecked at static initialisation, so the literal must stay valid RFC 3339.
const util::Time kPgpNow = *util::ParseRFC3339("2026-03-01T10:00:00Z");
// The same search path serves the skip check, the app's PATH and the environment handed to
// preparePGP, so the gpg that was looked for is the gpg that gets used.
const std::string kPath = "/usr/local/bin:/usr/bin:/bin";

// Runs a shell command line and returns its output; empty on failure.
std::string Shell(const std::string& cmd) {
  std::string out;
  // popen captures standard output only, and the exit status from pclose is dropped, so callers
  // have to judge a command by the text it returned.
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

bool HaveGnuPG() { return platform::LookPath("gpg", kPath) && platform::LookPath("gpgconf", kPath); }

// A key made and exported by gpg itself, without a passphrase, and its fingerprint.
struct GpgKey {
  std::string armored, fingerprint;
};
GpgKey ExportedByGpg(const std::string& scratch) {
  ::mkdir(scratch.c_str(), 0700);
  // Batch mode with loopback pinentry and an empty passphrase keeps gpg from prompting. The path
  // goes into the shell line unquoted, so scratch must hold no spaces or shell characters; the
  // trailing space lets each command be appended directly.
  std::string g = "gpg --batch --homedir " + scratch + " --pinentry-mode loopback --passphrase '' ";
  Shell(g + "--quick-gen-key 'Tester <tester@example.com>' ed25519 sign never 2>/dev/null");
  GpgKey k;
  k.armored = Shell(g + "--armor --export-secret-keys 2>/dev/null");
  std::string colons = Shell(g + "--with-colons --list-secret-keys 2>/dev/null");
  // The wanted record looks like "fpr:::::::::ABCD...:". The match is five characters long with
  // its newline, so fpr + 5 is just past the first colon; skipping the remaining colons reaches
  // the value, which runs to the next colon. The first such record belongs to the primary key.
  size_t fpr = colons.find("\nfpr:");
  if (fpr != std::string::npos) {
    size_t start = colons.find_first_not_of(':', fpr + 5);
    k.fingerprint = colons.substr(start, colons.find(':', start) - start);
  }
  // gpg leaves an agent running for the scratch home; without this it would outlive the helper.
  Shell("gpgconf --homedir " + scratch + " --kill gpg-agent");
  return k;
}

// The state letter follows the command name, which may itself contain spaces or parentheses, so
// the last ')' is the one to search for. In "42 (gpg-agent) Z 1" it is at index 13 and the state
// at 15. A stat file that cannot be opened or read means the process has gone.
bool ProcessGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  if (!std::getline(stat, all)) return true;
  size_t close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';  // a zombie is gone too
}

}  // namespace

// Whole variable names are compared, not prefixes: GNUPGHOME_EXTRA stays although it begins with a
// dropped name.
TEST(PgpEnviron, DropsTheCallersGnuPGSettingsInAnyCase) {
  std::vector<std::string> env = {"PATH=/bin", "GNUPGHOME=/h", "gnupghome=/x", "Gpg_Agent_Info=/s:1:1",
                                  "GNUPGHOME_EXTRA=keep", "GPG_TTY=/dev/pts/1"};
  EXPECT_EQ(pgpEnviron(env), (std::vector<std::string>{"PATH=/bin", "GNUPGHOME_EXTRA=keep", "GPG_TTY=/dev/pts/1"}));
}

TEST(FindGPG, NamesTheMissingProgram) {
  testutil::TempDir t;
  ::mkdir((t / "bin").c_str(), 0700);
  testutil::WriteFile(t / "bin/gpg", "#!/bin/sh\n");
  ::chmod((t / "bin/gpg").c_str(), 0700);
  testutil::WriteFile(t / "bin/gpgconf", "#!/bin/sh\n");  // not executable
  cli::testing::Captured c({{"PATH", t / "bin"}});
  auto tools = findGPG(c.app);
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error().Message(), "run: pgp-key requires gpgconf on PATH \u2014 install GnuPG before retrying");
  ::chmod((t / "bin/gpgconf").c_str(), 0700);
  // Only the mode of gpgconf changed since the refusal, so it was the missing execute bit that
  // made it count as absent.
  auto found = findGPG(c.app);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->gpg, t / "bin/gpg");
  EXPECT_EQ(found->gpgconf, t / "bin/gpgconf");
}

TEST(PreparePGP, ImportsAKeyExportedByGpgAndRemovalStopsItsAgent) {
  if (!HaveGnuPG()) GTEST_SKIP() << "GnuPG is not installed";
  testutil::TempDir t;
  GpgKey key = ExportedByGpg(t / "scratch");
  ASSERT_FALSE(key.armored.empty());
  // A version 4 OpenPGP fingerprint is 20 bytes, so 40 hex digits; an empty value here would mean
  // the listing was not parsed.
  ASSERT_EQ(key.fingerprint.size(), 40u);
  cli::testing::Captured c({{"PATH", kPath}});
  c.app.Now = [] { return kPgpNow; };
  std::vector<std::string> started;
  c.app.StartReaper = [&](const std::string& dir, const std::string&) -> util::Status {
    started.push_back(dir);
    return {};
  };
  auto tools = findGPG(c.app);
  ASSERT_TRUE(tools) << tools.error().Message();

  std::string dir = t / "d";
  // GNUPGHOME points at the scratch home, which already holds this key. Listing the new home
  // afterwards shows that the import went there and not to the caller's home.
  auto p = preparePGP(c.app, dir, util::SecretString(key.armored), *tools, kPgpNow.Add(std::chrono::minutes(15)),
                      {"PATH=" + kPath, "GNUPGHOME=" + (t / "scratch")});
  ASSERT_FALSE(p.error) << p.error->Message();
  ASSERT_TRUE(p.home);
  EXPECT_EQ(p.fingerprint, key.fingerprint);
  EXPECT_EQ(started, std::vector<std::string>{dir});
  std::string home = p.home->FilePath;
  std::string listed = Shell("gpg --homedir " + home + " --with-colons --list-secret-keys 2>/dev/null");
  EXPECT_NE(listed.find("fpr:::::::::" + key.fingerprint + ":"), std::string::npos) << listed;

  // The home's agent, running now: removal stops it and deletes the home with it.
  std::string pidLine = Shell("gpg-connect-agent --homedir " + home + " 'getinfo pid' /bye 2>/dev/null");
  // The agent answers with a data line such as "D 1234"; dropping two characters leaves the
  // number, and stoi stops at the newline.
  ASSERT_EQ(pidLine.rfind("D ", 0), 0u) << pidLine;
  pid_t agent = std::stoi(pidLine.substr(2));
  // The agent must be seen alive first, or finding it gone after the removal would prove nothing.
  ASSERT_FALSE(ProcessGone(agent));
  auto st = delivery::Withdraw(p.home->FilePath, p.home->MetaPath, p.home->CreatedAt);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(testutil::Exists(home));
  EXPECT_EQ(testutil::List(dir), std::vector<std::string>{"reaper-v2.lock"}) << "only the lease is left";
  // gpgconf returns once the agent was told to go; its exit is waited for only as a backstop.
  for (int i = 0; i < 1000 && !ProcessGone(agent); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ProcessGone(agent));
}

TEST(PreparePGP, KeyThatDoesNotOpenMakesNothing) {
  testutil::TempDir t;
  cli::testing::Captured c;
  // The key is rejected before anything touches the disk, so neither tool has to exist and even
  // the delivery directory is not made.
  auto p = preparePGP(c.app, t / "d", util::SecretString("not a key"), {"/usr/bin/gpg", "/usr/bin/gpgconf"}, kPgpNow, {});
  ASSERT_TRUE(p.error);
  EXPECT_FALSE(p.home);
  EXPECT_FALSE(testutil::Exists(t / "d"));
}

TEST(PreparePGP, FailedOrHangingImportReturnsTheHomeToWithdraw) {
  // The key comes from our own generator and both tools are scripts, so this test also runs where
  // GnuPG is not installed.
  auto key = keymaterial::GeneratePGP({}, kPgpNow);
  ASSERT_TRUE(key) << key.error().Message();
  // The failing import gets a limit a loaded machine cannot reach, so it ends by its own exit status;
  // only the hanging one meets the short limit.
  struct Case {
    std::string script, message;
    util::Duration limit;
  } cases[] = {
      {"exit 2",
       "importing PGP key into its temporary keyring: exit status 2 \u2014 check that GnuPG supports this key format",
       std::chrono::seconds(60)},
      {"exec /bin/sleep 600", "importing PGP key into its temporary keyring: did not end within 200ms: killed \u2014 "
                              "check that GnuPG supports this key format",
       std::chrono::milliseconds(200)},
  };
  // The limit is a variable shared with the code under test, so it is put back after the loop for
  // the tests that follow.
  util::Duration saved = gpgImportTimeLimit;
  for (const Case& k : cases) {
    gpgImportTimeLimit = k.limit;
    testutil::TempDir t;
    ::mkdir((t / "bin").c_str(), 0700);
    testutil::WriteFile(t / "bin/gpg", "#!/bin/sh\n" + k.script + "\n");
    testutil::WriteFile(t / "bin/gpgconf", "#!/bin/sh\nexit 0\n");
    ::chmod((t / "bin/gpg").c_str(), 0700);
    ::chmod((t / "bin/gpgconf").c_str(), 0700);
    cli::testing::Captured c;
    c.app.Now = [] { return kPgpNow; };
    c.app.StartReaper = [](const std::string&, const std::string&) -> util::Status { return {}; };
    auto p = preparePGP(c.app, t / "d", util::SecretString(util::AsText(key->Private)),
                        {t / "bin/gpg", t / "bin/gpgconf"}, kPgpNow, {});
    ASSERT_TRUE(p.error);
    EXPECT_EQ(p.error->Message(), k.message);
    // Error and home are set together: once the home exists a failed import does not remove it,
    // and the caller has to withdraw it.
    ASSERT_TRUE(p.home);
    EXPECT_TRUE(testutil::Exists(p.home->MetaPath)) << "tracked before the key reached it";
    ASSERT_TRUE(delivery::Withdraw(p.home->FilePath, p.home->MetaPath, p.home->CreatedAt));
    EXPECT_EQ(testutil::List(t / "d"), std::vector<std::string>{"reaper-v2.lock"}) << "only the lease is left";
  }
  gpgImportTimeLimit = saved;
}
