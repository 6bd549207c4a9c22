// Reading key texts that are not one well-formed private key, and the container's own checks.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "external_tools.h"
#include "keymaterial/sshkey/keys.h"
#include "keymaterial/sshkey/openssh.h"
#include "keymaterial/sshkey/pem.h"
#include "keymaterial/sshkey/sshkey.h"
#include "keymaterial/sshkey/wire.h"
#include "util/encoding.h"

namespace brev::sshkey {
namespace {

using testtools::B;
using testtools::S;

std::string ProblemText(const util::Error& e) {
  const Problem* p = ProblemOf(e);
  return p == nullptr ? "<no Problem: " + e.Message() + ">" : std::string(p->value);
}

// What Parse makes of the text: "ok" or the Problem's value.
std::string ParseOutcome(std::string_view text, std::string_view pass = {}) {
  auto r = Parse(text, B(pass));
  return r ? "ok" : ProblemText(r.error());
}

Pkey NewKey(const char* type, const char* curve = nullptr) {
  if (curve != nullptr) return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve));
  return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, type));
}

std::string Marshal(EVP_PKEY* key, std::string_view pass = {}, std::uint32_t rounds = 2) {
  auto pem = MarshalOpenSSH(key, "", B(pass), rounds);
  EXPECT_TRUE(pem) << pem.error().Message();
  return S(*pem);
}

std::string PemOf(std::string_view type, const util::SecretBytes& body) { return S(EncodePem(type, body, 70)); }

// The container's fields, to rebuild variants of a real key.
struct Container {
  std::string cipher, kdf, kdfOptions;
  std::uint32_t count = 1;
  util::Bytes publicBlob;
  util::SecretBytes section;
  util::Bytes trailer;

  util::SecretBytes Bytes() const {
    WireWriter w;
    w.Raw(B(std::string_view("openssh-key-v1\0", 15)));
    w.String(cipher);
    w.String(kdf);
    w.String(kdfOptions);
    w.U32(count);
    w.String(publicBlob);
    w.String(section);
    w.Raw(trailer);
    return w.out;
  }
};

Container Unpack(const std::string& pem) {
  auto block = DecodeFirstPem(pem, nullptr);
  EXPECT_TRUE(block);
  WireReader r{std::span<const std::uint8_t>(block->bytes).subspan(15)};
  Container c;
  c.cipher = std::string(Text(*r.String()));
  c.kdf = std::string(Text(*r.String()));
  c.kdfOptions = std::string(Text(*r.String()));
  c.count = *r.U32();
  auto pub = *r.String();
  c.publicBlob.assign(pub.begin(), pub.end());
  auto sec = *r.String();
  c.section.assign(sec.begin(), sec.end());
  c.trailer.assign(r.in.begin(), r.in.end());
  return c;
}

TEST(SshkeyParse, TextsThatAreNotOnePrivateKey) {
  Pkey key = NewKey("ED25519");
  const std::string good = Marshal(key.get());
  const std::string publicPem = PemOf("PUBLIC KEY", util::SecretBytes{0x30, 0x00});
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"empty", "", "invalid"},
      {"white space only", " \n\t\n", "invalid"},
      {"no PEM block", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA", "invalid"},
      {"public key block", publicPem, "invalid"},
      {"second block after the key", good + publicPem, "invalid"},
      {"two private keys", good + good, "invalid"},
      {"text after the key", good + "trailing words\n", "invalid"},
      {"white space after the key", good + "\n \t\r\n", "ok"},
      {"text before the key", "my deploy key:\n" + good, "ok"},
      {"CRLF line ends", [&] {
         std::string crlf;
         for (char c : good) {
           if (c == '\n') crlf += '\r';
           crlf += c;
         }
         return crlf;
       }(), "ok"},
      {"END line of another type", good.substr(0, good.find("-----END")) + "-----END RSA PRIVATE KEY-----\n", "invalid"},
      {"no END line", good.substr(0, good.find("-----END")), "invalid"},
      {"headers up to the end", "-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED", "invalid"},
      {"BEGIN line only", "-----BEGIN EC PRIVATE KEY-----", "invalid"},
      {"body not base64", "-----BEGIN OPENSSH PRIVATE KEY-----\n!!!!\n-----END OPENSSH PRIVATE KEY-----\n", "invalid"},
      {"unknown private key type", PemOf("FOO PRIVATE KEY", util::SecretBytes{1, 2, 3}), "invalid"},
      {"PKCS #1 label on garbage", PemOf("RSA PRIVATE KEY", util::SecretBytes{0x30, 0x03, 2, 1, 0}), "invalid"},
      {"PKCS #8 label on garbage", PemOf("PRIVATE KEY", util::SecretBytes{0x30, 0x00}), "invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseOutcome(c.text), c.want);
    auto fp = Fingerprint(c.text, {});
    EXPECT_EQ(fp ? "ok" : ProblemText(fp.error()), c.want);
  }
}

TEST(SshkeyParse, ProblemIsTheErrorText) {
  auto r = Parse("nothing", {});
  ASSERT_FALSE(r);
  ASSERT_NE(ProblemOf(r.error()), nullptr);
  EXPECT_EQ(*ProblemOf(r.error()), Problem::Invalid);
  EXPECT_EQ(r.error().Message(), "invalid");
}

TEST(SshkeyParse, ProtectedContainer) {
  Pkey key = NewKey("EC", "P-256");
  const std::string text = Marshal(key.get(), "pass phrase");
  EXPECT_EQ(ParseOutcome(text), "protected");
  EXPECT_EQ(ParseOutcome(text, "pass phras"), "wrongPassphrase");
  EXPECT_EQ(ParseOutcome(text, "pass phrase\n"), "wrongPassphrase");
  EXPECT_EQ(ParseOutcome(text, "pass phrase"), "ok");

  Container c = Unpack(text);
  EXPECT_EQ(c.cipher, "aes256-ctr");
  EXPECT_EQ(c.kdf, "bcrypt");
  EXPECT_EQ(c.section.size() % 16, 0u);

  // A flipped bit in the encrypted section breaks the check numbers: the passphrase seems wrong.
  Container flipped = c;
  flipped.section[2] ^= 0x01;
  EXPECT_EQ(ParseOutcome(PemOf("OPENSSH PRIVATE KEY", flipped.Bytes()), "pass phrase"), "wrongPassphrase");
  EXPECT_EQ(ParseOutcome(PemOf("OPENSSH PRIVATE KEY", flipped.Bytes())), "protected");

  // Unknown ciphers and KDFs cannot be opened.
  Container cipher = c;
  cipher.cipher = "twofish-ctr";
  EXPECT_EQ(ParseOutcome(PemOf("OPENSSH PRIVATE KEY", cipher.Bytes()), "pass phrase"), "wrongPassphrase");
  Container kdf = c;
  kdf.kdf = "scrypt";
  EXPECT_EQ(ParseOutcome(PemOf("OPENSSH PRIVATE KEY", kdf.Bytes()), "pass phrase"), "wrongPassphrase");
  // Zero KDF rounds.
  Container rounds = c;
  rounds.kdfOptions.replace(rounds.kdfOptions.size() - 4, 4, std::string(4, '\0'));
  EXPECT_EQ(ParseOutcome(PemOf("OPENSSH PRIVATE KEY", rounds.Bytes()), "pass phrase"), "wrongPassphrase");
}

TEST(SshkeyParse, ContainerChecks) {
  Pkey key = NewKey("ED25519");
  Pkey other = NewKey("ED25519");
  Container c = Unpack(Marshal(key.get()));
  auto outcome = [](const Container& v) { return ParseOutcome(PemOf("OPENSSH PRIVATE KEY", v.Bytes())); };
  ASSERT_EQ(outcome(c), "ok");

  Container checks = c;
  checks.section[0] ^= 0xff;
  EXPECT_EQ(outcome(checks), "invalid");

  Container foreignPublic = c;
  foreignPublic.publicBlob = *PublicBlob(other.get());
  EXPECT_EQ(outcome(foreignPublic), "invalid");

  Container twoKeys = c;
  twoKeys.count = 2;
  EXPECT_EQ(outcome(twoKeys), "invalid");

  Container kdfWithoutCipher = c;
  kdfWithoutCipher.kdf = "bcrypt";
  EXPECT_EQ(outcome(kdfWithoutCipher), "invalid");

  Container trailing = c;
  trailing.trailer = {0};
  EXPECT_EQ(outcome(trailing), "invalid");

  Container badPadding = c;
  badPadding.section.back() ^= 0x40;
  EXPECT_EQ(outcome(badPadding), "invalid");

  Container truncated = c;
  truncated.section.resize(20);
  EXPECT_EQ(outcome(truncated), "invalid");

  // The private half must belong to the public half written beside it.
  Container mismatched = c;
  auto at = std::search(mismatched.section.begin(), mismatched.section.end(), mismatched.publicBlob.end() - 32,
                        mismatched.publicBlob.end());
  ASSERT_NE(at, mismatched.section.end());
  (*at) ^= 0x01;
  EXPECT_EQ(outcome(mismatched), "invalid");

  util::SecretBytes wrongMagic = c.Bytes();
  wrongMagic[3] = 'X';
  EXPECT_EQ(ParseOutcome(PemOf("OPENSSH PRIVATE KEY", wrongMagic)), "invalid");
}

TEST(SshkeyParse, ReencodesEveryKindItOpens) {
  struct Kind {
    const char* type;
    const char* curve;
  } kinds[] = {{"ED25519", nullptr}, {"EC", "P-256"}, {"EC", "P-384"}, {"EC", "P-521"}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(std::string(k.type) + (k.curve ? k.curve : ""));
    Pkey key = NewKey(k.type, k.curve);
    auto blob = PublicBlob(key.get());
    ASSERT_TRUE(blob);
    auto parsed = Parse(Marshal(key.get(), "pw"), B("pw"));
    ASSERT_TRUE(parsed) << parsed.error().Message();
    EXPECT_EQ(parsed->Fingerprint, FingerprintOfBlob(*blob));
    // The opened key is unprotected and opens to the same key again.
    auto again = Parse(std::string_view(parsed->Opened.data(), parsed->Opened.size()), {});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Fingerprint, parsed->Fingerprint);
    EXPECT_EQ(Unpack(std::string(parsed->Opened.begin(), parsed->Opened.end())).cipher, "none");
  }
}

TEST(SshkeyParse, PemHeadersAndBody) {
  std::string text =
      "junk\n-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n"
      "AAEC\nAw==\n-----END RSA PRIVATE KEY-----  \nrest";
  std::string_view rest;
  auto block = DecodeFirstPem(text, &rest);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->type, "RSA PRIVATE KEY");
  ASSERT_NE(block->Header("Proc-Type"), nullptr);
  EXPECT_EQ(*block->Header("Proc-Type"), "4,ENCRYPTED");
  EXPECT_EQ(*block->Header("DEK-Info"), "AES-128-CBC,00112233445566778899AABBCCDDEEFF");
  EXPECT_EQ(block->bytes, (util::SecretBytes{0, 1, 2, 3}));
  EXPECT_EQ(rest, "rest");
  // A legacy encrypted block whose body does not decrypt: protected, then a wrong passphrase.
  std::string only = text.substr(5, text.find("rest") - 5);
  EXPECT_EQ(ParseOutcome(only), "protected");
  EXPECT_EQ(ParseOutcome(only, "pw"), "wrongPassphrase");
  // BEGIN must start a line.
  EXPECT_FALSE(DecodeFirstPem("x-----BEGIN A-----\nAA==\n-----END A-----\n", nullptr));
}

}  // namespace
}  // namespace brev::sshkey
