// The primitives against independent references: Project Wycheproof and RFC 8032.
#include "e2ee/primitives.h"

#include "testutil.h"

namespace brev::e2ee {
namespace {

using testing::H;
using testing::Hex;

// Checks the primitives against published vectors and a few fixed inputs. The vector tests share
// one path: LoadVectors parses a JSON file, H turns its hex fields into bytes, the primitive runs,
// and the output is compared as hex text or as a refusal. Each of them counts the vectors it
// visits and compares the count with a fixed total at the end. That total matters because a file
// without groups would leave the loops with nothing to do and no expectation to fail. The other
// tests cover key agreement, signing from both private key forms, and arguments of the wrong
// length.
TEST(X25519, Wycheproof) {
  auto doc = testing::LoadVectors("wycheproof/x25519_test.json");
  int checked = 0;
  for (const auto& group : doc["testGroups"]) {
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      auto priv = H(t["private"].get<std::string>());
      auto pub = H(t["public"].get<std::string>());
      auto want = t["shared"].get<std::string>();
      auto got = X25519(priv, pub);
      const std::string result = t["result"];
      // This branch comes before the vector's own result, so an all-zero shared secret must be
      // refused whatever the file says about it. Either the flag or a zero expected output is
      // enough to select it.
      if (testing::HasFlag(t, "ZeroSharedSecret") || AllZero(H(want))) {
        EXPECT_FALSE(got.has_value()) << "all-zero shared secret accepted";
      } else if (result == "valid") {
        ASSERT_TRUE(got.has_value()) << got.error().Message();
        EXPECT_EQ(Hex(*got), want);
      } else if (got.has_value()) {
        // The vector is neither "valid" nor all-zero here, so a refusal is accepted, but an
        // output, if one is given, must still be the expected one.
        EXPECT_EQ(Hex(*got), want);
      }
      ++checked;
    }
  }
  EXPECT_EQ(checked, 518);
}

TEST(X25519, GeneratedPairAgrees) {
  auto a = X25519Generate();
  auto b = X25519Generate();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->privateKey.size(), 32u);
  EXPECT_EQ(a->publicKey.size(), 32u);
  EXPECT_NE(Hex(a->privateKey), Hex(b->privateKey));
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  auto ab = X25519(a->privateKey, b->publicKey);
  auto ba = X25519(b->privateKey, a->publicKey);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(Hex(*ab), Hex(*ba));
  EXPECT_EQ(Hex(*X25519PublicKey(a->privateKey)), Hex(a->publicKey));
}

TEST(X25519, RefusesWrongSizes) {
  // Each call has one argument a single byte off the 32-byte size, so the refusal can only come
  // from that length.
  EXPECT_FALSE(X25519PublicKey(util::Bytes(31, 1)).has_value());
  EXPECT_FALSE(X25519(util::Bytes(32, 1), util::Bytes(33, 9)).has_value());
  EXPECT_FALSE(X25519(util::Bytes(31, 1), util::Bytes(32, 9)).has_value());
}

TEST(Ed25519, WycheproofVerify) {
  auto doc = testing::LoadVectors("wycheproof/ed25519_test.json");
  int checked = 0;
  for (const auto& group : doc["testGroups"]) {
    // The public key belongs to the group, so it is decoded once and used for all of the group's
    // signatures.
    auto pk = H(group["publicKey"]["pk"].get<std::string>());
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      // Ed25519Verify returns a plain bool, so a malformed signature and a mismatched one both
      // have to come back as false.
      bool ok = Ed25519Verify(pk, H(t["msg"].get<std::string>()), H(t["sig"].get<std::string>()));
      EXPECT_EQ(ok, t["result"] == "valid");
      ++checked;
    }
  }
  EXPECT_EQ(checked, 151);
}

// RFC 8032 section 7.1, tests 1 to 3.
TEST(Ed25519, RFC8032Signing) {
  struct Case {
    const char *seed, *pub, *msg, *sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    auto seed = H(c.seed);
    auto pub = Ed25519PublicKey(seed);
    ASSERT_TRUE(pub);
    EXPECT_EQ(Hex(*pub), c.pub);
    auto sig = Ed25519Sign(seed, H(c.msg));
    ASSERT_TRUE(sig);
    // Ed25519 signing is deterministic, so the signature can be compared byte for byte with the
    // reference.
    EXPECT_EQ(Hex(*sig), c.sig);
    auto priv = Ed25519PrivateKey(seed);
    ASSERT_TRUE(priv);
    // The long private key form is the 32-byte seed followed by the 32-byte public key, 64 bytes
    // in all.
    EXPECT_EQ(Hex(*priv), std::string(c.seed) + c.pub);
    // Ed25519Sign takes the 64-byte form as well as the bare seed, and both must give the same
    // signature.
    auto sig64 = Ed25519Sign(*priv, H(c.msg));
    ASSERT_TRUE(sig64);
    EXPECT_EQ(Hex(*sig64), c.sig);
    EXPECT_TRUE(Ed25519Verify(*pub, H(c.msg), *sig));
  }
  // A length of 31 matches neither the 32-byte seed nor the 64-byte private key.
  EXPECT_FALSE(Ed25519Sign(util::Bytes(31, 0), {}).has_value());
}

TEST(AESGCM, Wycheproof256) {
  auto doc = testing::LoadVectors("wycheproof/aes_gcm_test.json");
  int checked = 0;
  for (const auto& group : doc["testGroups"]) {
    // The sizes in the file are in bits: a 32-byte key, a 12-byte nonce and a 16-byte tag. Groups
    // of other sizes are skipped before the counter, so the total below covers matching groups
    // only.
    if (group["keySize"] != 256 || group["ivSize"] != 96 || group["tagSize"] != 128) continue;
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      auto key = H(t["key"].get<std::string>());
      auto iv = H(t["iv"].get<std::string>());
      auto aad = H(t["aad"].get<std::string>());
      auto msg = H(t["msg"].get<std::string>());
      // The sealed form is the ciphertext with the tag appended. The nonce is passed separately
      // and is not part of it.
      std::string sealedHex = t["ct"].get<std::string>() + t["tag"].get<std::string>();
      auto opened = AESGCMOpen(key, iv, aad, H(sealedHex));
      if (t["result"] == "valid") {
        auto sealed = AESGCMSeal(key, iv, aad, msg);
        ASSERT_TRUE(sealed);
        EXPECT_EQ(Hex(*sealed), sealedHex);
        ASSERT_TRUE(opened) << opened.error().Message();
        EXPECT_EQ(Hex(*opened), Hex(msg));
      } else {
        // Sealing is not tried for these vectors; what counts is that opening yields no plaintext.
        EXPECT_FALSE(opened.has_value());
      }
      ++checked;
    }
  }
  EXPECT_EQ(checked, 66);
}

TEST(AESGCM, RefusesOtherSizes) {
  util::Bytes key(32, 7), nonce(12, 1);
  EXPECT_FALSE(AESGCMSeal(util::Bytes(16, 7), nonce, {}, {}).has_value());
  EXPECT_FALSE(AESGCMSeal(key, util::Bytes(16, 1), {}, {}).has_value());
  // A 15-byte input cannot even hold the 16-byte tag.
  EXPECT_FALSE(AESGCMOpen(key, nonce, {}, util::Bytes(15, 0)).has_value());
  auto sealed = AESGCMSeal(key, nonce, {}, {});
  ASSERT_TRUE(sealed);
  // An empty message leaves no ciphertext, so the tag is the whole output: 0 + 16 = 16 bytes.
  EXPECT_EQ(sealed->size(), 16u);
  EXPECT_TRUE(AESGCMOpen(key, nonce, {}, *sealed).has_value());
}

TEST(HKDF, Wycheproof) {
  auto doc = testing::LoadVectors("wycheproof/hkdf_sha256_test.json");
  int checked = 0;
  for (const auto& group : doc["testGroups"]) {
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      auto okm = HKDF(H(t["ikm"].get<std::string>()), H(t["salt"].get<std::string>()),
                      H(t["info"].get<std::string>()), t["size"].get<std::size_t>());
      if (t["result"] == "valid") {
        ASSERT_TRUE(okm);
        EXPECT_EQ(Hex(*okm), t["okm"].get<std::string>());
      } else {
        // HKDF with SHA-256 can yield at most 255 * 32 = 8160 bytes, so a larger requested size
        // has to end in an error, not in short output.
        EXPECT_FALSE(okm.has_value());
      }
      ++checked;
    }
  }
  EXPECT_EQ(checked, 86);
}

TEST(HMAC, Wycheproof) {
  auto doc = testing::LoadVectors("wycheproof/hmac_sha256_test.json");
  int checked = 0;
  for (const auto& group : doc["testGroups"]) {
    const std::size_t tagBytes = group["tagSize"].get<std::size_t>() / 8;
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      auto mac = HMACSHA256(H(t["key"].get<std::string>()), H(t["msg"].get<std::string>()));
      // The file gives tag sizes in bits, so 128 becomes 16 bytes. The full 32-byte MAC is cut to
      // its leading bytes before the comparison.
      mac.resize(tagBytes);
      // The check works both ways: a valid tag must match, and a tag from any other vector must
      // differ.
      EXPECT_EQ(Hex(mac) == t["tag"].get<std::string>(), t["result"] == "valid");
      ++checked;
    }
  }
  EXPECT_EQ(checked, 174);
}

TEST(SHA2, KnownDigests) {
  EXPECT_EQ(Hex(SHA256(testing::B("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(SHA512(testing::B("abc"))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
            "454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(Hex(SHA256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace brev::e2ee
