// Generated SSH keys as ssh-keygen sees them, and their protection parameters.
#include <gtest/gtest.h>

#include <sstream>

#include "../sshkey/external_tools.h"
#include "keymaterial/keymaterial.h"
#include "keymaterial/sshkey/pem.h"
#include "keymaterial/sshkey/sshkey.h"
#include "keymaterial/sshkey/wire.h"

namespace brev::keymaterial {
namespace {

using testtools::RunTool;
using testtools::B;
using testtools::S;
using testtools::TempDir;


struct Header {
  std::string cipher, kdf;
  std::size_t saltSize = 0;
  std::uint32_t rounds = 0;
  std::string comment;  // read only from unprotected keys
};

// The container's outer fields, read straight from the bytes.
Header ReadHeader(const std::string& pem) {
  Header h;
  auto block = sshkey::DecodeFirstPem(pem, nullptr);
  EXPECT_TRUE(block);
  if (!block) return h;
  sshkey::WireReader r{std::span<const std::uint8_t>(block->bytes).subspan(15)};
  h.cipher = std::string(sshkey::Text(*r.String()));
  h.kdf = std::string(sshkey::Text(*r.String()));
  sshkey::WireReader opts{*r.String()};
  if (!opts.Empty()) {
    h.saltSize = opts.String()->size();
    h.rounds = *opts.U32();
  }
  return h;
}

std::string SshFingerprint(const TempDir& dir, const std::string& publicLine) {
  testtools::WriteFile(dir / "key.pub", publicLine + "\n", 0644);
  auto r = RunTool({"ssh-keygen", "-l", "-E", "sha256", "-f", dir / "key.pub"}, dir.path.string());
  EXPECT_EQ(r.code, 0) << r.err;
  std::istringstream fields(r.out);
  std::string bits, fp;
  fields >> bits >> fp;
  return fp;
}

TEST(GenerateSSH, ProtectedKeyAsSshKeygenReadsIt) {
  BREV_REQUIRE_TOOL("ssh-keygen");
  TempDir dir;
  const std::string pass = "Tr0ub4dor&3 with spaces";
  auto g = GenerateSSH(B(pass));
  ASSERT_TRUE(g) << g.error().Message();
  const std::string priv = S(g->Private);

  EXPECT_TRUE(priv.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  EXPECT_TRUE(g->Public.starts_with("ssh-ed25519 "));
  EXPECT_EQ(g->Public.find('\n'), std::string::npos);
  EXPECT_EQ(std::count(g->Public.begin(), g->Public.end(), ' '), 1) << "no comment expected: " << g->Public;

  Header h = ReadHeader(priv);
  EXPECT_EQ(h.cipher, "aes256-ctr");
  EXPECT_EQ(h.kdf, "bcrypt");
  EXPECT_EQ(h.saltSize, 16u);
  EXPECT_EQ(h.rounds, 16u);

  testtools::WriteFile(dir / "key", priv);
  auto derived = RunTool({"ssh-keygen", "-y", "-P", pass, "-f", dir / "key"}, dir.path.string());
  ASSERT_EQ(derived.code, 0) << derived.err;
  EXPECT_EQ(testtools::Trim(derived.out), g->Public);
  auto refused = RunTool({"ssh-keygen", "-y", "-P", pass + "x", "-f", dir / "key"}, dir.path.string());
  EXPECT_NE(refused.code, 0);

  EXPECT_EQ(SshFingerprint(dir, g->Public), g->Fingerprint);
  EXPECT_TRUE(g->Fingerprint.starts_with("SHA256:"));
  EXPECT_EQ(g->Fingerprint.find('='), std::string::npos);

  // Our own reader agrees.
  auto none = sshkey::Parse(priv, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "protected");
  auto opened = sshkey::Parse(priv, B(pass));
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->Fingerprint, g->Fingerprint);
}

TEST(GenerateSSH, UnprotectedKey) {
  BREV_REQUIRE_TOOL("ssh-keygen");
  TempDir dir;
  auto g = GenerateSSH({});
  ASSERT_TRUE(g) << g.error().Message();
  const std::string priv = S(g->Private);
  Header h = ReadHeader(priv);
  EXPECT_EQ(h.cipher, "none");
  EXPECT_EQ(h.kdf, "none");

  testtools::WriteFile(dir / "key", priv);
  auto derived = RunTool({"ssh-keygen", "-y", "-P", "", "-f", dir / "key"}, dir.path.string());
  ASSERT_EQ(derived.code, 0) << derived.err;
  EXPECT_EQ(testtools::Trim(derived.out), g->Public);
  EXPECT_EQ(SshFingerprint(dir, g->Public), g->Fingerprint);

  auto opened = sshkey::Parse(priv, {});
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->Fingerprint, g->Fingerprint);

  auto other = GenerateSSH({});
  ASSERT_TRUE(other);
  EXPECT_NE(other->Public, g->Public);
}

}  // namespace
}  // namespace brev::keymaterial
