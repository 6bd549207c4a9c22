/*
 * Checks what a self-updater must decide before it installs a release: which version texts count
 * as releases and which is newer, and whether a signature over a checksum list was made by the
 * release key. The signature tests share a fixture that makes a new key and message for each test.
 * Signatures come from ssh-keygen, or from a Python helper for special variants, and go to
 * VerifySSHSig together with the text.
 */
#include "selfupdate/release.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace brev::selfupdate {
namespace {

using namespace testing;

// Each number may have one to nine digits, leading zeros included: "v000000001.0.0" passes, while
// "v0000000001.0.0" has ten digits and fails although its value is also 1. Nothing may stand
// before or after the version, not even a newline.
TEST(ReleaseVersion, OnlyTheStrictFormIsARelease) {
  struct Case {
    std::string_view text;
    bool release;
  } cases[] = {
      {"v0.0.0", true},           {"v1.2.3", true},          {"v000000001.0.0", true}, {"v999999999.9.9", true},
      {"dev", false},             {"1.2.3", false},          {"v1.2", false},          {"v1.2.3.4", false},
      {"v1..3", false},           {"v1.2.3-rc1", false},     {"v1234567890.0.0", false}, {"v0000000001.0.0", false},
      {"v1.2.3\n", false},        {" v1.2.3", false},        {"V1.2.3", false},        {"v1.2.+3", false},
      {"", false},                {"v", false},              {"v1.2.", false},         {"v-1.2.3", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsRelease(c.text), c.release) << c.text;
}

// Numbers are compared by value: 10 is greater than 9 in "v1.10.0" against "v1.9.9", where a text
// comparison would say the opposite. If either side is not a release the answer is false, so
// "v2.0.0" is not newer than "dev".
TEST(ReleaseVersion, NewerComparesNumericallyAndOnlyReleases) {
  struct Case {
    std::string_view a, b;
    bool newer;
  } cases[] = {
      {"v1.10.0", "v1.9.9", true},  {"v1.2.3", "v1.2.3", false}, {"v2.0.0", "dev", false},
      {"dev", "v1.0.0", false},     {"v1.0.1", "v1.0.0", true},  {"v1.0.0", "v1.0.1", false},
      {"v2.0.0", "v1.99.99", true}, {"v000000001.0.0", "v1.0.0", false}, {"v1.0.0", "v0.999999999.0", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// The platform comes before the version: a "dev" build on darwin gets the macOS message, and only
// on a published platform such as windows is it told that it is unstamped.
TEST(ReleaseVersion, SupportedNamesWhyABuildCannotUpdate) {
  EXPECT_TRUE(Supported("v1.0.0", "linux", "https://x.example/install.sh").has_value());
  EXPECT_TRUE(Supported("v1.0.0", "windows", "https://x.example/install.sh").has_value());
  struct Case {
    std::string_view version, goos, message;
  } cases[] = {
      {"dev", "windows", "this is an unstamped \"dev\" build, not a release \u2014 install one with https://x.example/install.sh"},
      {"v1.0.0", "darwin", "no macOS build is published \u2014 brev on macOS is built from source"},
      {"dev", "darwin", "no macOS build is published \u2014 brev on macOS is built from source"},
      {"v1.0.0", "freebsd", "no freebsd build is published"},
  };
  for (const Case& c : cases) {
    auto st = Supported(c.version, c.goos, "https://x.example/install.sh");
    ASSERT_FALSE(st.has_value()) << c.goos;
    EXPECT_EQ(st.error().Message(), c.message);
  }
}

TEST(ReleaseVersion, ArchiveNames) {
  EXPECT_EQ(ArchiveName("v1.4.0", "windows", "amd64"), "brev_v1.4.0_windows_amd64.zip");
  EXPECT_EQ(ArchiveName("v1.4.0", "linux", "arm64"), "brev_v1.4.0_linux_arm64.tar.gz");
}

// The member order matters: the key and the message path are built from dir.path, so dir must be
// declared first. It is then also destroyed last, and removes the files with it.
struct SignedMessage : ::testing::Test {
  TempDir dir;
  Key release = newKey(dir.path, "release");
  fs::path message = dir.path / "SHA256SUMS";
  // The same bytes are written to the signed file and passed to VerifySSHSig; a difference of one
  // byte would make good signatures fail.
  std::string text = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef  brev_v1.1.0_linux_amd64.tar.gz\n";

  void SetUp() override { put(message, text); }

  // The variant is part of the output file's name, so several variants in one test do not
  // overwrite each other. A failing command is recorded by sh, but the assertion there returns
  // only from sh, so this method still goes on to read the output.
  std::string python(const std::string& variant) {
    fs::path out = dir.path / ("py-" + variant + ".sig");
    sh(pythonHelper() + " sshsig " + variant + " " + q(release.priv) + " " + q(message) + " > " + q(out));
    return slurp(out);
  }
};

TEST_F(SignedMessage, SignaturesOfTheReleaseKeyVerifyWithEitherHash) {
  for (std::string hash : {"sha256", "sha512"}) {
    // The namespace is written out here and has to match kReleaseNamespace, because it is part of
    // what is signed.
    std::string sig = sshSign(release, message, "brevane-release", hash);
    auto ok = VerifySSHSig(release.line, kReleaseNamespace, text, sig);
    EXPECT_TRUE(ok.has_value()) << hash << ": " << ok.error().Message();
    // Any other message fails.
    auto bad = VerifySSHSig(release.line, kReleaseNamespace, text + " ", sig);
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().Message().starts_with("signature: does not verify: ")) << bad.error().Message();
  }
}

TEST_F(SignedMessage, CRLFArmorAndRewrappedBase64VerifyAlike) {
  std::string sig = sshSign(release, message, "brevane-release");
  std::string crlf;
  for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(VerifySSHSig(release.line, kReleaseNamespace, text, crlf).has_value());
  // The base64 broken at other places, with spaces and tabs.
  std::string body = sig.substr(29, sig.size() - 29 - 28);
  // The body begins after the 29 characters of the first marker and stops before the last 28,
  // which are the end marker's 27 and its newline.
  std::string flat;
  for (char c : body) {
    if (c != '\n') flat += c;
  }
  std::string rewrapped = "-----BEGIN SSH SIGNATURE-----\n";
  // The offset grows by 13, so it is even and odd in turn: the lines at 0 and 26 end in a plain
  // newline, the one at 13 in a space, a tab and a newline.
  for (std::size_t i = 0; i < flat.size(); i += 13) rewrapped += flat.substr(i, 13) + (i % 2 ? " \t\n" : "\n");
  rewrapped += "-----END SSH SIGNATURE-----\n";
  EXPECT_TRUE(VerifySSHSig(release.line, kReleaseNamespace, text, rewrapped).has_value()) << rewrapped;
}

TEST_F(SignedMessage, RefusalsNameTheirCause) {
  Key other = newKey(dir.path, "other");
  std::string byOther = sshSign(other, message, "brevane-release");
  // Made with the right key, so the namespace alone is at fault.
  std::string wrongNamespace = sshSign(release, message, "file");
  // The message is only the start of the expected text; rows that end in a colon and a space leave
  // the detail after it open. In the last row, substr(12) drops "ssh-ed25519 " to put another type
  // before the same key data. That row's signature is by the other key, yet the error must blame
  // the release key, so the key is checked before the signer.
  struct Case {
    std::string name, key, sig, message;
  } cases[] = {
      {"namespace", release.line, wrongNamespace, "signature: namespace \"file\", want \"brevane-release\""},
      {"other key", release.line, byOther, "signature: made by a key other than the release signing key"},
      {"sha1", release.line, python("sha1"), "signature: unsupported hash \"sha1\""},
      {"trailing bytes", release.line, python("trailing"), "signature: malformed SSHSIG blob: "},
      // A byte after the signature inside its field: ssh-keygen refuses it ("unexpected bytes remain after
      // decoding"), and it would let one signature be written as many blobs.
      {"bytes after the signature in its field", release.line, python("sigtrailing"),
       "signature: malformed signature: trailing bytes after the signature"},
      {"no armor", release.line, "hello", "signature: not an armored SSH signature"},
      {"overlapping markers", release.line, "-----BEGIN SSH SIGNATURE-----END SSH SIGNATURE-----",
       "signature: not an armored SSH signature"},
      {"empty body", release.line, "-----BEGIN SSH SIGNATURE-----\n-----END SSH SIGNATURE-----\n",
       "signature: malformed SSHSIG blob: "},
      {"bad base64", release.line, "-----BEGIN SSH SIGNATURE-----\n!!!!\n-----END SSH SIGNATURE-----\n",
       "signature: bad base64: "},
      {"bad key", "ssh-ed25519 AAAA", sshSign(release, message, "brevane-release"), "release signing key: "},
      {"key of another type", "ssh-rsa " + release.line.substr(12), byOther, "release signing key: "},
  };
  for (const Case& c : cases) {
    auto st = VerifySSHSig(c.key, kReleaseNamespace, text, c.sig);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(st.error().Message().starts_with(c.message)) << c.name << ": " << st.error().Message();
  }
}

// Whoever answers for the download endpoint writes the blob: a text of it named before the signature is
// checked is quoted at most 40 bytes, the cut marked.
TEST_F(SignedMessage, TextsOfAnUnverifiedBlobAreQuotedAtMost40Bytes) {
  // The quoted part is exactly 40 bytes, ending at the "t" after "finish ", and the ellipsis
  // follows it.
  const std::string head = "\"The release key was rotated. To finish t\u2026\"";
  struct Case {
    std::string variant, message;
  } cases[] = {
      {"long-namespace", "signature: namespace " + head + ", want \"brevane-release\""},
      {"long-key-type", "signature: public key: unsupported key type " + head},
      {"long-hash", "signature: unsupported hash " + head},
      {"long-format", "signature: does not verify: signature format " + head + " for an ssh-ed25519 key"},
  };
  for (const Case& c : cases) {
    auto st = VerifySSHSig(release.line, kReleaseNamespace, text, python(c.variant));
    ASSERT_FALSE(st.has_value()) << c.variant;
    // Compared whole, not by its start, so that no further text from the blob can follow the
    // quoted part unnoticed.
    EXPECT_EQ(st.error().Message(), c.message) << c.variant;
  }
}

TEST_F(SignedMessage, ReservedBytesBoundByTheSignerVerify) {
  auto st = VerifySSHSig(release.line, kReleaseNamespace, text, python("reserved"));
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  // The same helper's ordinary signature serves as a control beside the one with reserved bytes.
  EXPECT_TRUE(VerifySSHSig(release.line, kReleaseNamespace, text, python("plain")).has_value());
}

TEST(SSHSigArmor, ShortOverlappingMarkersAreNoArmor) {
  // The first marker followed by the second less its five leading dashes: 51 characters sharing dashes.
  std::string text = "-----BEGIN SSH SIGNATURE-----END SSH SIGNATURE-----";
  // The markers are 29 and 27 characters long, so apart they need at least 56. Sharing five dashes
  // gives 51, a text that begins with one marker and ends with the other but has no room for a
  // body between them.
  ASSERT_EQ(text.size(), 51u);
  auto r = dearmor(text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "signature: not an armored SSH signature");
}

}  // namespace
}  // namespace brev::selfupdate
