// The key libraries (librnp for OpenPGP, Botan for the bcrypt KDF of protected SSH keys) are loaded by
// the first operation that needs them, and a machine without one gets an error that names it. Each case
// runs in a child process of its own, where the one-time loading has not happened yet (when the whole
// suite runs in one process and an earlier case already loaded the library, the case is skipped).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>

#include "../common/tempdir.h"
#include "../sshkey/external_tools.h"
#include "keymaterial/keymaterial.h"
#include "keymaterial/sshkey/openssh.h"
#include "keymaterial/sshkey/sshkey.h"
#include "platform/lazylib.h"

namespace brev::keymaterial {
namespace {

using testtools::B;

constexpr int kSkip = 77;

bool loaded(const char* lib) {
  void* h = ::dlopen(lib, RTLD_NOW | RTLD_NOLOAD);
  if (h != nullptr) ::dlclose(h);
  return h != nullptr;
}

bool startsWith(const util::Error& e, std::string_view prefix) {
  if (e.Message().starts_with(prefix)) return true;
  std::fprintf(stderr, "unexpected error: %s\n", e.Message().c_str());
  return false;
}

void expectChild(int status) {
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "the library was already loaded in this process";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(KeyLibraries, LibrnpIsLoadedByTheFirstPGPOperation) {
  expectChild(testutil::InChild([] {
    if (loaded(librnpName)) return kSkip;
    if (!GenerateSSH({})) return 1;  // SSH keys need no OpenPGP library
    if (loaded(librnpName)) return 2;
    auto g = GeneratePGP({}, util::Time{1700000000, 0});
    if (!g) return 3;
    return loaded(librnpName) ? 0 : 4;
  }));
}

TEST(KeyLibraries, WithoutLibrnpPGPOperationsFailSayingSo) {
  expectChild(testutil::InChild([] {
    if (loaded(librnpName)) return kSkip;
    librnpName = "librnp-absent.so.0";
    for (int i = 0; i < 2; ++i) {
      auto g = GeneratePGP(B("pass"), util::Time{1700000000, 0});
      if (g || !g.error().Is(platform::ErrLibraryUnavailable)) return 10 + i;
      if (!startsWith(g.error(), "openpgp: cannot load librnp-absent.so.0: ")) return 20 + i;
    }
    return 0;
  }));
}

TEST(KeyLibraries, WithoutBotanProtectedSSHKeysFailSayingSo) {
  BREV_REQUIRE_TOOL("ssh-keygen");
  testtools::TempDir dir;
  expectChild(testutil::InChild([&dir] {
    if (loaded(sshkey::libbotanName)) return kSkip;
    sshkey::libbotanName = "libbotan-absent.so.19";
    // Unprotected keys need no KDF.
    if (!GenerateSSH({})) return 1;
    auto g = GenerateSSH(B("pass"));
    if (g || !g.error().Is(platform::ErrLibraryUnavailable)) return 2;
    if (g.error().Message().find("cannot load libbotan-absent.so.19: ") == std::string::npos) return 3;

    // A protected key that another tool wrote: without its passphrase it is "protected" as always; with
    // it, the missing library is the error (not a wrong passphrase).
    auto made = testtools::RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "pass", "-f", dir / "k"}, dir.path.string());
    if (made.code != 0) return 4;
    std::string pem = testtools::ReadFile(dir / "k");
    auto none = sshkey::Parse(pem, {});
    if (none || sshkey::ProblemOf(none.error()) == nullptr || *sshkey::ProblemOf(none.error()) != sshkey::Problem::Protected)
      return 5;
    auto opened = sshkey::Parse(pem, B("pass"));
    if (opened || !opened.error().Is(platform::ErrLibraryUnavailable) || sshkey::ProblemOf(opened.error()) != nullptr)
      return 6;
    return startsWith(opened.error(), "bcrypt-pbkdf: cannot load libbotan-absent.so.19: ") ? 0 : 7;
  }));
}

}  // namespace
}  // namespace brev::keymaterial
