// ASCII armor and key-ring packet framing, and ParsePGP on keys whose packets were edited.
#include <gtest/gtest.h>

#include "keymaterial/armor.h"
#include "keymaterial/keymaterial.h"

namespace brev::keymaterial {
namespace {

std::string S(const util::SecretBytes& b) { return std::string(b.begin(), b.end()); }

util::SecretBytes Packets(std::initializer_list<util::SecretBytes> list) {
  util::SecretBytes out;
  for (const auto& p : list) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Armor, RoundTripAndChecksum) {
  util::SecretBytes data;
  for (int i = 0; i < 200; ++i) data.push_back(static_cast<std::uint8_t>(i * 7));
  const std::string text = S(Armor("PRIVATE KEY BLOCK", data));
  EXPECT_TRUE(text.starts_with("-----BEGIN PGP PRIVATE KEY BLOCK-----\n\n"));
  EXPECT_TRUE(text.ends_with("\n-----END PGP PRIVATE KEY BLOCK-----"));
  auto back = Dearmor(text, "PRIVATE KEY BLOCK");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);

  auto replace = [&](std::string_view from, std::string_view to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const std::string crcLine = text.substr(text.rfind("\n=") + 1, 5);
  struct Case {
    std::string name, text;
    bool ok;
  } cases[] = {
      {"surrounding white space", "\r\n " + text + "\n\n", true},
      {"CRLF lines", [&] {
         std::string t;
         for (char c : text) t += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return t;
       }(), true},
      {"armor headers", replace("-----\n\n", "-----\nVersion: GnuPG v2\nComment: test\n\n"), true},
      {"no checksum line", replace(crcLine + "\n", ""), true},
      {"wrong checksum", replace(crcLine, crcLine == "=AAAA" ? "=AAAB" : "=AAAA"), false},
      {"another block type", replace("BEGIN PGP PRIVATE", "BEGIN PGP PUBLIC"), false},
      {"no tail line", text.substr(0, text.rfind("-----END")), false},
      {"text after the tail", text + "\nmore", false},
      {"bad base64", replace("\n\n", "\n\n#"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Dearmor(c.text, "PRIVATE KEY BLOCK");
    EXPECT_EQ(r.has_value(), c.ok);
    if (r) {
      EXPECT_EQ(*r, data);
    }
  }
}

TEST(Armor, KeyRingFraming) {
  const util::SecretBytes key{0xc5, 0x02, 0xAA, 0xBB};  // new format, tag 5, length 2
  const util::SecretBytes uid{0xcd, 0x01, 'x'};           // new format, tag 13
  const util::SecretBytes oldSig{0x88, 0x01, 0x00};       // old format, tag 2, one length byte
  const util::SecretBytes longUid = [] {                  // new format, two length bytes: 192 + 8 = 200
    util::SecretBytes p{0xcd, 0xc0, 0x08};
    p.resize(3 + 200, 'u');
    return p;
  }();
  auto packets = KeyRingPackets(Packets({key, uid, oldSig, longUid}));
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 4u);
  EXPECT_EQ((*packets)[0].tag, 5u);
  EXPECT_EQ((*packets)[2].tag, 2u);
  EXPECT_EQ((*packets)[3].whole.size(), 203u);

  EXPECT_FALSE(KeyRingPackets({}));
  EXPECT_FALSE(KeyRingPackets(Packets({uid, key})));                               // must start with a key
  EXPECT_FALSE(KeyRingPackets(Packets({key, {0xcb, 0x01, 0x00}})));                 // literal data packet
  EXPECT_FALSE(KeyRingPackets(Packets({key, {0xcd, 0xe1, 0x00}})));                 // partial length
  EXPECT_FALSE(KeyRingPackets(Packets({key, {0xcd, 0x05, 'a'}})));                  // runs past the end
  EXPECT_FALSE(KeyRingPackets(Packets({key, {0x8b, 0x00}})));                       // old format, indeterminate
  EXPECT_FALSE(KeyRingPackets(Packets({key, {0x4d, 0x00}})));                       // top bit clear
  EXPECT_FALSE(KeyRingPackets(Packets({key, {0xcd, 0xff, 0x00, 0x00}})));           // four-byte length cut short
}

// A generated key with packets left out, armored again.
std::string Without(const util::SecretBytes& armored, auto drop) {
  auto data = Dearmor(S(armored), "PRIVATE KEY BLOCK");
  EXPECT_TRUE(data);
  auto packets = KeyRingPackets(*data);
  EXPECT_TRUE(packets);
  util::SecretBytes kept;
  for (std::size_t i = 0; i < packets->size(); ++i) {
    if (!drop(i, (*packets)[i].tag)) kept.insert(kept.end(), (*packets)[i].whole.begin(), (*packets)[i].whole.end());
  }
  return S(Armor("PRIVATE KEY BLOCK", kept));
}

TEST(Armor, ParsePGPOnEditedPackets) {
  auto g = GeneratePGP({}, util::Time{1700000000, 0, 0});
  ASSERT_TRUE(g) << g.error().Message();
  // Packets: secret key, user id, its self-signature, secret subkey, binding signature.
  auto noSelfSignature = ParsePGP(Without(g->Private, [](std::size_t i, unsigned) { return i == 2; }));
  ASSERT_FALSE(noSelfSignature);
  EXPECT_EQ(noSelfSignature.error().Message(), "PGP primary self-signature missing");

  auto noUserID = ParsePGP(Without(g->Private, [](std::size_t i, unsigned) { return i == 1 || i == 2; }));
  ASSERT_FALSE(noUserID);
  EXPECT_EQ(noUserID.error().Message(), "PGP primary self-signature missing");

  auto noSubkey = ParsePGP(Without(g->Private, [](std::size_t i, unsigned) { return i >= 3; }));
  ASSERT_TRUE(noSubkey) << noSubkey.error().Message();
  EXPECT_EQ(noSubkey->Fingerprint, g->Fingerprint);

  auto subkeyOnly = ParsePGP(Without(g->Private, [](std::size_t i, unsigned) { return i < 3; }));
  ASSERT_FALSE(subkeyOnly);
  EXPECT_EQ(subkeyOnly.error().Message(), "expected exactly one PGP private primary key");
}

// One armored block holding the same key more than once is several keys, even though a key ring
// would merge the copies into one.
TEST(Armor, ParsePGPRefusesRepeatedKeysInOneBlock) {
  auto g = GeneratePGP({}, util::Time{1700000000, 0, 0});
  ASSERT_TRUE(g) << g.error().Message();
  auto secret = Dearmor(S(g->Private), "PRIVATE KEY BLOCK");
  auto pub = Dearmor(g->Public, "PUBLIC KEY BLOCK");
  ASSERT_TRUE(secret && pub);
  ASSERT_TRUE(ParsePGP(S(Armor("PRIVATE KEY BLOCK", *secret))));

  struct Case {
    std::string name;
    util::SecretBytes data;
  } cases[] = {
      {"the same key twice", Packets({*secret, *secret})},
      {"the key and then its public copy", Packets({*secret, *pub})},
      {"the public copy and then the key", Packets({*pub, *secret})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParsePGP(S(Armor("PRIVATE KEY BLOCK", c.data)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "expected exactly one PGP private primary key");
  }
}

}  // namespace
}  // namespace brev::keymaterial
