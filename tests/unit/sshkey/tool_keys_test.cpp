// Keys made by ssh-keygen and openssl at test time: each opens, fingerprints or fails as it should, and
// what Parse re-encodes is read back by ssh-keygen as the same key.
#include <gtest/gtest.h>

#include <map>

#include "external_tools.h"
#include "keymaterial/sshkey/sshkey.h"
#include "util/encoding.h"
#include "util/secret.h"

namespace brev::sshkey {
namespace {

using testtools::RunTool;
using testtools::B;
using testtools::S;
using testtools::TempDir;

enum class Outcome {
  Opens,            // Parse and Fingerprint succeed
  FingerprintOnly,  // Fingerprint succeeds, Parse is invalid (DSA)
  Invalid,          // neither reads it
};

struct ToolKey {
  std::string name;
  std::string passphrase;  // empty: made without one
  Outcome outcome;
  std::vector<std::vector<std::string>> commands;  // "@" stands for the key file's path
};

// Keys made once for the whole suite; ssh-keygen with few KDF rounds keeps it fast.
std::vector<ToolKey> Cases() {
  auto keygen = [](std::vector<std::string> extra, const std::string& pass) {
    std::vector<std::string> c{"ssh-keygen", "-q", "-N", pass, "-C", "someone@example", "-f", "@"};
    c.insert(c.end(), extra.begin(), extra.end());
    return std::vector<std::vector<std::string>>{c};
  };
  const std::string pw = "correct horse";
  return {
      {"ed25519", "", Outcome::Opens, keygen({"-t", "ed25519"}, "")},
      {"ed25519-protected", pw, Outcome::Opens, keygen({"-t", "ed25519", "-a", "2"}, pw)},
      {"ed25519-chacha", pw, Outcome::Opens,
       keygen({"-t", "ed25519", "-a", "2", "-Z", "chacha20-poly1305@openssh.com"}, pw)},
      {"ed25519-gcm", pw, Outcome::Opens, keygen({"-t", "ed25519", "-a", "2", "-Z", "aes256-gcm@openssh.com"}, pw)},
      {"ed25519-cbc", pw, Outcome::Opens, keygen({"-t", "ed25519", "-a", "2", "-Z", "aes128-cbc"}, pw)},
      {"ecdsa256", "", Outcome::Opens, keygen({"-t", "ecdsa", "-b", "256"}, "")},
      {"ecdsa384-protected", pw, Outcome::Opens, keygen({"-t", "ecdsa", "-b", "384", "-a", "2"}, pw)},
      {"ecdsa521", "", Outcome::Opens, keygen({"-t", "ecdsa", "-b", "521"}, "")},
      {"rsa", "", Outcome::Opens, keygen({"-t", "rsa", "-b", "2048"}, "")},
      {"rsa-protected", pw, Outcome::Opens, keygen({"-t", "rsa", "-b", "2048", "-a", "2"}, pw)},
      {"rsa-pkcs1", "", Outcome::Opens, keygen({"-t", "rsa", "-b", "2048", "-m", "PEM"}, "")},
      {"rsa-pkcs1-legacy-encrypted", pw, Outcome::Opens, keygen({"-t", "rsa", "-b", "2048", "-m", "PEM"}, pw)},
      {"ecdsa-sec1", "", Outcome::Opens, keygen({"-t", "ecdsa", "-m", "PEM"}, "")},
      {"ecdsa-sec1-legacy-encrypted", pw, Outcome::Opens, keygen({"-t", "ecdsa", "-b", "521", "-m", "PEM"}, pw)},
      {"ecdsa-pkcs8", "", Outcome::Opens, keygen({"-t", "ecdsa", "-m", "PKCS8"}, "")},
      {"rsa-pkcs8", "", Outcome::Opens, keygen({"-t", "rsa", "-b", "2048", "-m", "PKCS8"}, "")},
      // An encrypted PKCS #8 block ("ENCRYPTED PRIVATE KEY") is not among the types read.
      {"rsa-pkcs8-encrypted", pw, Outcome::Invalid, keygen({"-t", "rsa", "-b", "2048", "-m", "PKCS8"}, pw)},
      {"dsa", "", Outcome::FingerprintOnly, keygen({"-t", "dsa"}, "")},
      {"dsa-protected", pw, Outcome::FingerprintOnly, keygen({"-t", "dsa", "-a", "2"}, pw)},
      {"dsa-pem", "", Outcome::FingerprintOnly, keygen({"-t", "dsa", "-m", "PEM"}, "")},
      {"openssl-ed25519-pkcs8", "", Outcome::Opens, {{"openssl", "genpkey", "-algorithm", "ed25519", "-out", "@"}}},
      {"openssl-p521-pkcs8", "", Outcome::Opens,
       {{"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-521", "-out", "@"}}},
      {"openssl-sec1", "", Outcome::Opens, {{"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "@"}}},
      {"openssl-rsa-aes256-legacy", pw, Outcome::Opens,
       {{"openssl", "genrsa", "-aes256", "-traditional", "-passout", "pass:" + pw, "-out", "@", "1024"}}},
      {"openssl-rsa-3des-legacy", pw, Outcome::Opens,
       {{"openssl", "genrsa", "-des3", "-traditional", "-passout", "pass:" + pw, "-out", "@", "1024"}}},
      {"openssl-p224", "", Outcome::Invalid,
       {{"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-224", "-out", "@"}}},
      {"openssl-x25519", "", Outcome::Invalid, {{"openssl", "genpkey", "-algorithm", "X25519", "-out", "@"}}},
      {"openssl-ed448", "", Outcome::Invalid, {{"openssl", "genpkey", "-algorithm", "ed448", "-out", "@"}}},
      {"openssl-rsa-pss", "", Outcome::Invalid,
       {{"openssl", "genpkey", "-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:1024", "-out", "@"}}},
  };
}

struct Made {
  ToolKey tool;
  std::string text;       // the key file
  std::string publicKey;  // "type base64" as ssh-keygen derives it; empty for keys it cannot read
  std::string fingerprint;  // as ssh-keygen -l -E sha256 prints it
  std::string error;        // why the key could not be made
};

std::string TypeAndBlob(const std::string& line) {
  auto first = line.find(' ');
  auto second = line.find(' ', first + 1);
  return testtools::Trim(line.substr(0, second));
}

class ToolKeys : public ::testing::Test {
 protected:
  static inline TempDir* dir = nullptr;
  static inline std::vector<Made>* made = nullptr;

  static void SetUpTestSuite() {
    dir = new TempDir();
    made = new std::vector<Made>();
    for (const auto& tool : Cases()) {
      Made m{tool, "", "", "", ""};
      std::string file = *dir / tool.name;
      for (auto cmd : tool.commands) {
        for (auto& arg : cmd) {
          if (arg == "@") arg = file;
        }
        auto r = RunTool(cmd, dir->path.string());
        if (r.code != 0) m.error = cmd[0] + " failed: " + r.err;
      }
      chmod(file.c_str(), 0600);
      m.text = testtools::ReadFile(file);
      if (tool.name == "openssl-ed25519-pkcs8") {
        // This ssh-keygen does not read Ed25519 PKCS #8 keys: build the public line from openssl's
        // public key (the last 32 bytes of its DER form) and let ssh-keygen fingerprint that.
        auto der = RunTool({"openssl", "pkey", "-in", file, "-pubout", "-outform", "DER", "-out", file + ".spki"},
                           dir->path.string());
        std::string spki = testtools::ReadFile(file + ".spki");
        if (der.code != 0 || spki.size() < 32) m.error += "openssl pkey failed: " + der.err;
        std::string blob = std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + spki.substr(spki.size() - 32);
        m.publicKey = "ssh-ed25519 " + util::Base64Encode(blob);
      } else if (tool.outcome != Outcome::Invalid) {
        auto pub = RunTool({"ssh-keygen", "-y", "-P", tool.passphrase, "-f", file}, dir->path.string());
        if (pub.code != 0) m.error += "ssh-keygen -y failed: " + pub.err;
        m.publicKey = TypeAndBlob(pub.out);
      }
      if (!m.publicKey.empty()) {
        testtools::WriteFile(file + ".ref.pub", m.publicKey + "\n", 0644);
        auto fp = RunTool({"ssh-keygen", "-l", "-E", "sha256", "-f", file + ".ref.pub"}, dir->path.string());
        std::istringstream fields(fp.out);
        std::string bits;
        fields >> bits >> m.fingerprint;
        if (!m.fingerprint.starts_with("SHA256:")) m.error += "ssh-keygen -l failed: " + fp.err;
      }
      made->push_back(std::move(m));
    }
  }
  static void TearDownTestSuite() {
    delete made;
    delete dir;
  }

  void SetUp() override {
    BREV_REQUIRE_TOOL("ssh-keygen");
    BREV_REQUIRE_TOOL("openssl");
  }
};


std::string RefusalText(const util::Error& e) {
  const Problem* p = ProblemOf(e);
  return p == nullptr ? "<no Problem: " + e.Message() + ">" : std::string(p->value);
}

TEST_F(ToolKeys, OpenFingerprintOrFailAsExpected) {
  for (const Made& m : *made) {
    SCOPED_TRACE(m.tool.name);
    ASSERT_TRUE(m.error.empty()) << m.error;
    const bool protectedKey = !m.tool.passphrase.empty();
    const std::string pass = m.tool.passphrase;
    const std::string refused = m.tool.outcome == Outcome::Invalid ? "invalid" : "protected";

    // Without a passphrase.
    auto parsed = Parse(m.text, {});
    auto fp = Fingerprint(m.text, {});
    if (protectedKey) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(RefusalText(parsed.error()), refused);
      EXPECT_EQ(parsed.error().Message(), refused);
      ASSERT_FALSE(fp);
      EXPECT_EQ(RefusalText(fp.error()), refused);
      // A wrong passphrase.
      auto wrong = Parse(m.text, B("not it"));
      ASSERT_FALSE(wrong);
      EXPECT_EQ(RefusalText(wrong.error()), m.tool.outcome == Outcome::Invalid ? "invalid" : "wrongPassphrase");
      parsed = Parse(m.text, B(pass));
      fp = Fingerprint(m.text, B(pass));
    }

    switch (m.tool.outcome) {
      case Outcome::Invalid:
        ASSERT_FALSE(parsed);
        EXPECT_EQ(RefusalText(parsed.error()), "invalid");
        ASSERT_FALSE(fp);
        EXPECT_EQ(RefusalText(fp.error()), "invalid");
        break;
      case Outcome::FingerprintOnly:
        ASSERT_FALSE(parsed);
        EXPECT_EQ(RefusalText(parsed.error()), "invalid");
        ASSERT_TRUE(fp) << fp.error().Message();
        EXPECT_EQ(*fp, m.fingerprint);
        break;
      case Outcome::Opens: {
        ASSERT_TRUE(parsed) << parsed.error().Message();
        ASSERT_TRUE(fp) << fp.error().Message();
        EXPECT_EQ(*fp, m.fingerprint);
        EXPECT_EQ(parsed->Fingerprint, m.fingerprint);
        std::string opened(parsed->Opened.begin(), parsed->Opened.end());
        EXPECT_TRUE(opened.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n")) << opened;
        // ssh-keygen reads the re-encoded key with an empty passphrase, finds the same public key and
        // no comment.
        std::string file = *dir / (m.tool.name + ".opened");
        testtools::WriteFile(file, opened);
        auto pub = RunTool({"ssh-keygen", "-y", "-P", "", "-f", file}, dir->path.string());
        ASSERT_EQ(pub.code, 0) << pub.err;
        EXPECT_EQ(testtools::Trim(pub.out), m.publicKey);
        // A passphrase given for the opened (unprotected) key is ignored.
        auto again = Parse(opened, B("ignored"));
        ASSERT_TRUE(again) << again.error().Message();
        EXPECT_EQ(again->Fingerprint, m.fingerprint);
        break;
      }
    }
  }
}

}  // namespace
}  // namespace brev::sshkey
