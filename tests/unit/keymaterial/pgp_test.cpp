// PGP keys: generated keys as gpg sees them, and keys gpg makes (expiries, stubs, several keys) as
// ParsePGP reads them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "../common/tempdir.h"
#include "../sshkey/external_tools.h"
#include "keymaterial/armor.h"
#include "keymaterial/keymaterial.h"

namespace brev::keymaterial {
namespace {

using testtools::RunTool;
using testtools::B;
using testtools::S;
using testtools::TempDir;


std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A throwaway GnuPG home; its agent is stopped when the home goes.
struct GpgHome {
  TempDir dir;
  std::string home = dir / "home";

  GpgHome() {
    std::filesystem::create_directory(home);
    std::filesystem::permissions(home, std::filesystem::perms::owner_all);
    // The agent's calibrated S2K count makes every key operation take seconds; tests need no such cost.
    testtools::WriteFile(home + "/gpg-agent.conf", "s2k-count 65536\n");
  }
  ~GpgHome() { RunTool({"gpgconf", "--homedir", home, "--kill", "gpg-agent"}, dir.path.string()); }

  testtools::RunResult Gpg(std::vector<std::string> args, std::string_view input = {}) const {
    std::vector<std::string> argv{"gpg", "--homedir", home, "--batch", "--pinentry-mode", "loopback", "--no-tty"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv, dir.path.string(), input);
  }
  std::string Ok(std::vector<std::string> args, std::string_view input = {}) const {
    auto r = Gpg(args, input);
    EXPECT_EQ(r.code, 0) << "gpg " << args[0] << ": " << r.err;
    return r.out;
  }

  // The colon listing's records of one key: the first field names the record.
  std::vector<std::vector<std::string>> Records(const std::string& fpr, bool secret) const {
    std::string out = Ok({"--with-colons", secret ? "--list-secret-keys" : "--list-keys", fpr});
    std::vector<std::vector<std::string>> records;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> fields;
      std::istringstream f(line);
      for (std::string field; std::getline(f, field, ':');) fields.push_back(field);
      records.push_back(fields);
    }
    return records;
  }
  // Creation time of the first record of this kind ("sec", "ssb", "pub", "sub").
  std::int64_t Created(const std::string& fpr, const std::string& kind) const {
    for (const auto& r : Records(fpr, true)) {
      if (r.size() > 5 && r[0] == kind) return std::stoll(r[5]);
    }
    ADD_FAILURE() << "no " << kind << " record";
    return 0;
  }
  // The fingerprint of the newest secret key whose user id holds `uid`.
  std::string Fingerprint(const std::string& uid) const {
    std::string fpr;
    bool found = false;
    for (const auto& r : Records(uid, true)) {
      if (r.size() > 9 && r[0] == "fpr" && !found) {
        fpr = r[9];
        found = true;
      }
    }
    return fpr;
  }
};

class PGPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BREV_REQUIRE_TOOL("gpg");
    BREV_REQUIRE_TOOL("gpgconf");
  }
};

constexpr std::int64_t kCreated = 1700000000;

TEST_F(PGPTest, GeneratedProtectedKeyAsGpgSeesIt) {
  GpgHome gpg;
  const std::string pass = "generated passphrase of 32 chars";
  auto g = GeneratePGP(B(pass), util::Time{kCreated, 0, 0});
  ASSERT_TRUE(g) << g.error().Message();
  const std::string priv = S(g->Private);
  EXPECT_TRUE(priv.starts_with("-----BEGIN PGP PRIVATE KEY BLOCK-----\n\n"));
  EXPECT_TRUE(priv.ends_with("\n-----END PGP PRIVATE KEY BLOCK-----"));
  EXPECT_TRUE(g->Public.starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n"));
  EXPECT_TRUE(g->Public.ends_with("\n-----END PGP PUBLIC KEY BLOCK-----"));
  EXPECT_EQ(g->Fingerprint.size(), 40u);

  // Packets: v4 EdDSA primary and ECDH Curve25519 subkey made at the given time, no key lifetime, each secret
  // protected with usage 254 (SHA-1 check), AES-128, iterated and salted SHA-256 with coded count 224.
  std::string packets = gpg.Ok({"--list-packets"}, priv);
  EXPECT_EQ(Count(packets, "version 4, algo 22, created 1700000000, expires 0"), 1u) << packets;
  EXPECT_EQ(Count(packets, "version 4, algo 18, created 1700000000, expires 0"), 1u) << packets;
  EXPECT_EQ(Count(packets, "ed25519 (1.3.6.1.4.1.11591.15.1)"), 1u);
  EXPECT_EQ(Count(packets, "cv25519 (1.3.6.1.4.1.3029.1.5.1)"), 1u);
  EXPECT_EQ(Count(packets, "iter+salt S2K, algo: 7, SHA1 protection, hash: 8"), 2u) << packets;
  EXPECT_EQ(Count(packets, "protect count: 16777216 (224)"), 2u) << packets;
  EXPECT_EQ(Count(packets, ":user ID packet: \"brevane generated key\""), 1u);
  EXPECT_EQ(Count(packets, "key expires after"), 0u);
  EXPECT_EQ(Count(packets, "sig created 2023-11-14"), 2u);

  gpg.Ok({"--passphrase", pass, "--import"}, priv);
  auto records = gpg.Records(g->Fingerprint, true);
  std::map<std::string, std::vector<std::string>> first;
  for (const auto& r : records) first.try_emplace(r[0], r);
  ASSERT_TRUE(first.count("sec") && first.count("ssb") && first.count("fpr") && first.count("uid"));
  EXPECT_EQ(first["sec"][3], "22");
  EXPECT_EQ(first["sec"][5], "1700000000");
  EXPECT_EQ(first["sec"][6], "");  // no expiry
  EXPECT_EQ(first["sec"][16], "ed25519");
  EXPECT_EQ(first["ssb"][3], "18");
  EXPECT_EQ(first["ssb"][16], "cv25519");
  EXPECT_EQ(first["fpr"][9], g->Fingerprint);
  EXPECT_EQ(first["uid"][9], "brevane generated key");

  // gpg signs with it only with the passphrase: the protection is what the packets say.
  auto wrong = gpg.Gpg({"--passphrase", "wrong", "-u", g->Fingerprint, "--sign"}, "data");
  EXPECT_NE(wrong.code, 0);
  auto signedOut = gpg.Gpg({"--passphrase", pass, "-u", g->Fingerprint, "--sign"}, "data");
  EXPECT_EQ(signedOut.code, 0) << signedOut.err;

  // The public block is the same key without secrets.
  GpgHome other;
  std::string shown = other.Ok({"--with-colons", "--show-keys"}, g->Public);
  EXPECT_NE(shown.find("fpr:::::::::" + g->Fingerprint + ":"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("sec:"), std::string::npos);
}

TEST_F(PGPTest, GeneratedKeysParse) {
  GpgHome gpg;
  auto plain = GeneratePGP({}, util::Time{kCreated, 0, 0});
  ASSERT_TRUE(plain) << plain.error().Message();
  std::string packets = gpg.Ok({"--list-packets"}, S(plain->Private));
  EXPECT_EQ(Count(packets, "S2K"), 0u) << packets;

  auto p = ParsePGP(S(plain->Private));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(S(p->Armored), S(plain->Private));
  EXPECT_EQ(p->Fingerprint, plain->Fingerprint);
  EXPECT_EQ(p->UserIDs, std::vector<std::string>{"brevane generated key"});
  EXPECT_FALSE(p->ExpiresAt);

  const std::string pass = "pw";
  auto prot = GeneratePGP(B(pass), util::Time{kCreated, 0, 0});
  ASSERT_TRUE(prot);
  const std::string text = S(prot->Private);
  auto none = ParsePGP(text);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "protected PGP key needs its passphrase");
  auto wrong = ParsePGP(text, B("pw "));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "PGP passphrase does not open every secret part");
  auto nul = ParsePGP(text, B(std::string_view("pw\0x", 4)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().Message(), "PGP passphrase does not open every secret part");

  auto opened = ParsePGP(text, B(pass));
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->Fingerprint, prot->Fingerprint);
  EXPECT_EQ(opened->UserIDs, std::vector<std::string>{"brevane generated key"});
  EXPECT_FALSE(opened->ExpiresAt);
  const std::string armored = S(opened->Armored);
  EXPECT_NE(armored, text);
  EXPECT_TRUE(armored.starts_with("-----BEGIN PGP PRIVATE KEY BLOCK-----\n\n"));
  std::string openedPackets = gpg.Ok({"--list-packets"}, armored);
  EXPECT_EQ(Count(openedPackets, "S2K"), 0u) << openedPackets;
  EXPECT_EQ(Count(openedPackets, ":signature packet:"), 2u);
  auto reopened = ParsePGP(armored);
  ASSERT_TRUE(reopened) << reopened.error().Message();
  EXPECT_EQ(reopened->Fingerprint, prot->Fingerprint);
}

// librnp's own diagnostics never reach brev's stderr, where they would break the one JSON line of --json:
// the failures that make the library talk (a wrong passphrase, a key it cannot use) leave stderr empty.
TEST_F(PGPTest, TheLibraryWritesNothingOnStderr) {
  testutil::TempDir tmp;
  const std::string captured = tmp / "stderr";
  int saved = ::dup(2);
  int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, 2);
  ::close(file);
  auto prot = GeneratePGP(B("pw"), util::Time{kCreated, 0, 0});
  if (prot) {
    const std::string text = S(prot->Private);
    (void)ParsePGP(text);
    (void)ParsePGP(text, B("wrong"));
    (void)ParsePGP(text, B("pw"));
  }
  ::dup2(saved, 2);
  ::close(saved);
  ASSERT_TRUE(prot);
  EXPECT_EQ(testutil::ReadFile(captured), "");
}

TEST_F(PGPTest, GeneratePGPRefusesAPassphraseWithNul) {
  auto g = GeneratePGP(B(std::string_view("a\0b", 3)), util::Time{kCreated, 0, 0});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message(), "openpgp: the passphrase holds a NUL byte");
}

// Keys made by gpg: expiries from the primary and the subkeys, several user ids, stubs.
class GpgKeys : public PGPTest {
 protected:
  static inline GpgHome* gpg = nullptr;
  static inline const std::string pass = "gpg passphrase";

  static void SetUpTestSuite() {
    gpg = new GpgHome();
    // Alice: primary for one day, encryption subkey for three days, two user ids.
    gpg->Ok({"--passphrase", pass, "--quick-gen-key", "Alice <alice@example.org>", "ed25519", "cert", "1d"});
    std::string alice = gpg->Fingerprint("alice@example.org");
    gpg->Ok({"--passphrase", pass, "--quick-add-key", alice, "cv25519", "encr", "3d"});
    gpg->Ok({"--passphrase", pass, "--quick-add-uid", alice, "Alice Work <alice@work.example>"});
    // Bob: primary without expiry, encryption subkey for one day.
    gpg->Ok({"--passphrase", pass, "--quick-gen-key", "Bob <bob@example.org>", "ed25519", "cert", "never"});
    gpg->Ok({"--passphrase", pass, "--quick-add-key", gpg->Fingerprint("bob@example.org"), "cv25519", "encr", "1d"});
    // Carol: a signing primary alone, without a passphrase.
    gpg->Ok({"--passphrase", "", "--quick-gen-key", "Carol <carol@example.org>", "ed25519", "sign", "never"});
    // Dave: made in 2020 for one day, expired long ago.
    gpg->Ok({"--faked-system-time", "20200101T000000!", "--passphrase", pass, "--quick-gen-key",
             "Dave <dave@example.org>", "ed25519", "cert", "1d"});
    gpg->Ok({"--faked-system-time", "20200101T000000!", "--passphrase", pass, "--quick-add-key",
             gpg->Fingerprint("dave@example.org"), "cv25519", "encr", "1d"});
  }
  static void TearDownTestSuite() { delete gpg; }

  static std::string ExportSecret(const std::string& who, const std::string& how = "--export-secret-keys") {
    return gpg->Ok({"--passphrase", pass, "--armor", how, gpg->Fingerprint(who)});
  }
};

TEST_F(GpgKeys, ExpiryIsTheEarliestOfPrimaryAndSubkeys) {
  const std::string alice = gpg->Fingerprint("alice@example.org");
  auto a = ParsePGP(ExportSecret("alice@example.org"), B(pass));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Fingerprint, alice);
  EXPECT_EQ(a->UserIDs, (std::vector<std::string>{"Alice <alice@example.org>", "Alice Work <alice@work.example>"}));
  ASSERT_TRUE(a->ExpiresAt);
  EXPECT_EQ(a->ExpiresAt->sec, gpg->Created(alice, "sec") + 86400);
  EXPECT_EQ(a->ExpiresAt->offset, 0);

  const std::string bob = gpg->Fingerprint("bob@example.org");
  auto b = ParsePGP(ExportSecret("bob@example.org"), B(pass));
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_TRUE(b->ExpiresAt);
  EXPECT_EQ(b->ExpiresAt->sec, gpg->Created(bob, "ssb") + 86400);
}

TEST_F(GpgKeys, ExpiredKeyReadsWithItsPastExpiry) {
  auto d = ParsePGP(ExportSecret("dave@example.org"), B(pass));
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_TRUE(d->ExpiresAt);
  EXPECT_EQ(d->ExpiresAt->sec, 1577836800 + 86400);
}

TEST_F(GpgKeys, StubPrimaryWithUsableSubkey) {
  const std::string bob = gpg->Fingerprint("bob@example.org");
  const std::string stubbed = ExportSecret("bob@example.org", "--export-secret-subkeys");
  ASSERT_NE(gpg->Ok({"--list-packets"}, stubbed).find("gnu-dummy S2K"), std::string::npos);
  auto none = ParsePGP(stubbed);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "protected PGP key needs its passphrase");
  auto b = ParsePGP(stubbed, B(pass));
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->Fingerprint, bob);
  ASSERT_TRUE(b->ExpiresAt);
  EXPECT_EQ(b->ExpiresAt->sec, gpg->Created(bob, "ssb") + 86400);
  // The opened key keeps the stub and opens the subkey.
  std::string packets = gpg->Ok({"--list-packets"}, S(b->Armored));
  EXPECT_EQ(Count(packets, "gnu-dummy S2K"), 1u) << packets;
  EXPECT_EQ(Count(packets, "iter+salt S2K"), 0u) << packets;
}

// Only subkeys that hold their secret count toward the expiry: Bob's subkey expires after a day, but
// carried as a public subkey beside his secret primary it leaves the key without an expiry.
TEST_F(GpgKeys, SubkeyWithoutItsSecretDoesNotExpireTheKey) {
  const std::string bob = gpg->Fingerprint("bob@example.org");
  auto secret = Dearmor(ExportSecret("bob@example.org"), "PRIVATE KEY BLOCK");
  auto pub = Dearmor(gpg->Ok({"--armor", "--export", bob}), "PUBLIC KEY BLOCK");
  ASSERT_TRUE(secret && pub);
  auto secretPackets = KeyRingPackets(*secret);
  auto publicPackets = KeyRingPackets(*pub);
  ASSERT_TRUE(secretPackets && publicPackets);
  util::SecretBytes spliced;
  auto append = [&spliced](const Packet& p) { spliced.insert(spliced.end(), p.whole.begin(), p.whole.end()); };
  bool subkeys = false;
  for (const Packet& p : *secretPackets) {
    if (p.tag == 7) break;
    append(p);
  }
  for (const Packet& p : *publicPackets) {
    subkeys = subkeys || p.tag == 14;
    if (subkeys) append(p);
  }
  ASSERT_TRUE(subkeys);
  util::SecretBytes text = Armor("PRIVATE KEY BLOCK", spliced);
  auto b = ParsePGP(std::string(text.begin(), text.end()), B(pass));
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->Fingerprint, bob);
  EXPECT_FALSE(b->ExpiresAt) << b->ExpiresAt->sec;
}

TEST_F(GpgKeys, OnlyStubsLeaveNothingUsable) {
  auto c = ParsePGP(ExportSecret("carol@example.org", "--export-secret-subkeys"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "PGP key has no usable secret parts");
}

TEST_F(GpgKeys, UnprotectedKeyComesBackUnchanged) {
  const std::string text = "\n  " + ExportSecret("carol@example.org") + "\n\n";
  for (std::string_view pass : {std::string_view(), std::string_view("ignored")}) {
    auto c = ParsePGP(text, B(pass));
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(S(c->Armored), text);
    EXPECT_EQ(c->UserIDs, std::vector<std::string>{"Carol <carol@example.org>"});
    EXPECT_FALSE(c->ExpiresAt);
  }
}

TEST_F(GpgKeys, TextsThatAreNotOnePrivateKey) {
  const std::string carol = ExportSecret("carol@example.org");
  const std::string publicBlock = gpg->Ok({"--armor", "--export", gpg->Fingerprint("carol@example.org")});
  const std::string both = gpg->Ok({"--passphrase", pass, "--armor", "--export-secret-keys",
                                    gpg->Fingerprint("carol@example.org"), gpg->Fingerprint("bob@example.org")});
  std::string publicAsPrivate = publicBlock;
  for (auto [from, to] : {std::pair<std::string, std::string>{"PUBLIC KEY", "PRIVATE KEY"}}) {
    for (auto at = publicAsPrivate.find(from); at != std::string::npos; at = publicAsPrivate.find(from))
      publicAsPrivate.replace(at, from.size(), to);
  }
  const std::string armor = "expected one armored PGP private key";
  const std::string oneKey = "expected exactly one PGP private primary key";
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"empty", "", armor},
      {"public key block", publicBlock, armor},
      {"two armored blocks", carol + "\n" + carol, armor},
      {"private then public block", carol + "\n" + publicBlock, armor},
      {"text before the block", "key:\n" + carol, armor},
      {"text after the block", carol + "\nbye", armor},
      {"second header line inside", carol.substr(0, carol.size() / 2) + "\n-----BEGIN PGP SIGNATURE-----\n" +
                                        carol.substr(carol.size() / 2), armor},
      {"two keys in one block", both, oneKey},
      {"public key inside a private block", publicAsPrivate, oneKey},
      {"corrupt body", carol.substr(0, 60) + "####" + carol.substr(64), oneKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParsePGP(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace brev::keymaterial
