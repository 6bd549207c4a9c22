// HPKE base mode against the RFC 9180 test vectors of this suite, in both directions.
#include "e2ee/hpke.h"

#include "testutil.h"

namespace brev::e2ee {
namespace {

using testing::H;
using testing::Hex;

// Loads the single vector these tests share. The checks here are EXPECT because ASSERT cannot be
// used in a function that returns a value, so a bad file yields an empty object and later lookups
// still run. The ids pin base mode with X25519, HKDF-SHA256 and AES-256-GCM, and the default of -1
// makes an absent id fail.
nlohmann::json Entry() {
  auto doc = testing::LoadVectors("hpke/rfc9180_base_x25519_sha256_aes256gcm.json");
  EXPECT_TRUE(doc.is_array() && doc.size() == 1);
  auto e = doc.is_array() && !doc.empty() ? doc[0] : nlohmann::json::object();
  EXPECT_EQ(e.value("mode", -1), 0);
  EXPECT_EQ(e.value("kem_id", -1), 0x20);
  EXPECT_EQ(e.value("kdf_id", -1), 1);
  EXPECT_EQ(e.value("aead_id", -1), 2);
  return e;
}

// An absent key gives an empty string instead of throwing, so the mismatch shows up in the
// comparison that uses it.
std::string S(const nlohmann::json& e, const char* k) { return e.value(k, std::string()); }

TEST(HPKE, DeriveKeyPair) {
  auto e = Entry();
  auto r = HPKEDeriveKeyPair(H(S(e, "ikmR")));
  ASSERT_TRUE(r);
  EXPECT_EQ(Hex(r->privateKey), S(e, "skRm"));
  EXPECT_EQ(Hex(r->publicKey), S(e, "pkRm"));
  auto eph = HPKEDeriveKeyPair(H(S(e, "ikmE")));
  ASSERT_TRUE(eph);
  EXPECT_EQ(Hex(eph->privateKey), S(e, "skEm"));
  EXPECT_EQ(Hex(eph->publicKey), S(e, "pkEm"));
}

TEST(HPKE, SenderMatchesVectors) {
  auto e = Entry();
  // The ephemeral private key comes from the vector, since a random one would give a different
  // enc, key and ciphertexts on each run.
  auto sender = HPKESetupBaseSWithEphemeral(H(S(e, "pkRm")), H(S(e, "info")), H(S(e, "skEm")));
  ASSERT_TRUE(sender) << sender.error().Message();
  EXPECT_EQ(Hex(sender->enc), S(e, "enc"));
  EXPECT_EQ(Hex(sender->context.key), S(e, "key"));
  EXPECT_EQ(Hex(sender->context.baseNonce), S(e, "base_nonce"));
  EXPECT_EQ(Hex(sender->context.exporterSecret), S(e, "exporter_secret"));
  int n = 0;
  // Seals must run in file order on one context: each success moves the sequence number on, and
  // the nonce is derived from it.
  for (const auto& enc : e["encryptions"]) {
    SCOPED_TRACE("encryption " + std::to_string(n));
    auto ct = sender->context.Seal(H(enc["aad"].get<std::string>()), H(enc["pt"].get<std::string>()));
    ASSERT_TRUE(ct);
    EXPECT_EQ(Hex(*ct), enc["ct"].get<std::string>());
    ++n;
  }
  // 257 messages use sequence numbers 0 to 256, so the last one (0x0100) carries into the second
  // byte of the counter. The count also keeps an empty list from passing.
  EXPECT_EQ(n, 257);
  int exports = 0;
  for (const auto& x : e["exports"]) {
    auto v = sender->context.Export(H(x["exporter_context"].get<std::string>()), x["L"].get<std::size_t>());
    ASSERT_TRUE(v);
    EXPECT_EQ(Hex(*v), x["exported_value"].get<std::string>());
    ++exports;
  }
  EXPECT_EQ(exports, 3);
}

TEST(HPKE, RecipientMatchesVectors) {
  auto e = Entry();
  auto ctx = HPKESetupBaseR(H(S(e, "enc")), H(S(e, "skRm")), H(S(e, "info")));
  ASSERT_TRUE(ctx) << ctx.error().Message();
  int n = 0;
  for (const auto& enc : e["encryptions"]) {
    SCOPED_TRACE("encryption " + std::to_string(n));
    auto pt = ctx->Open(H(enc["aad"].get<std::string>()), H(enc["ct"].get<std::string>()));
    // Stops at the first failure, because the context would stay at that sequence number and the
    // later messages would fail as well.
    ASSERT_TRUE(pt) << pt.error().Message();
    EXPECT_EQ(Hex(*pt), enc["pt"].get<std::string>());
    ++n;
  }
  EXPECT_EQ(n, 257);
  int exports = 0;
  for (const auto& x : e["exports"]) {
    auto v = ctx->Export(H(x["exporter_context"].get<std::string>()), x["L"].get<std::size_t>());
    ASSERT_TRUE(v);
    EXPECT_EQ(Hex(*v), x["exported_value"].get<std::string>());
    ++exports;
  }
  EXPECT_EQ(exports, 3);
}

TEST(HPKE, OpenRefusesOutOfOrderAndOtherInfo) {
  auto e = Entry();
  const auto& encs = e["encryptions"];
  auto ctx = HPKESetupBaseR(H(S(e, "enc")), H(S(e, "skRm")), H(S(e, "info")));
  ASSERT_TRUE(ctx);
  // The second message does not open at sequence number 0, and a failed open does not advance.
  EXPECT_FALSE(ctx->Open(H(encs[1]["aad"].get<std::string>()), H(encs[1]["ct"].get<std::string>())));
  EXPECT_TRUE(ctx->Open(H(encs[0]["aad"].get<std::string>()), H(encs[0]["ct"].get<std::string>())));
  auto other = HPKESetupBaseR(H(S(e, "enc")), H(S(e, "skRm")), testing::B("another info"));
  // Setup succeeds with the wrong info, as info only feeds the key schedule. The mismatch first
  // shows when a message is opened.
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->Open(H(encs[0]["aad"].get<std::string>()), H(encs[0]["ct"].get<std::string>())));
}

TEST(HPKE, LongInfoRoundTrips) {
  auto kp = X25519Generate();
  ASSERT_TRUE(kp);
  util::Bytes info(300, 'i');  // well past 64 bytes
  auto s = HPKESetupBaseS(kp->publicKey, info);
  ASSERT_TRUE(s);
  auto ct = s->context.Seal({}, testing::B("hello"));
  ASSERT_TRUE(ct);
  auto r = HPKESetupBaseR(s->enc, kp->privateKey, info);
  ASSERT_TRUE(r);
  auto pt = r->Open({}, *ct);
  ASSERT_TRUE(pt);
  EXPECT_EQ(Hex(*pt), Hex(testing::B("hello")));
}

TEST(HPKE, RefusesLowOrderKeys) {
  util::Bytes zero(32, 0);
  auto kp = X25519Generate();
  ASSERT_TRUE(kp);
  // An all-zero X25519 public key leads to an all-zero shared secret, which must be refused both
  // as recipient key and as enc.
  EXPECT_FALSE(HPKESetupBaseS(zero, {}).has_value());
  EXPECT_FALSE(HPKESetupBaseR(zero, kp->privateKey, {}).has_value());
  // This enc is refused for its length, 31 bytes instead of 32.
  EXPECT_FALSE(HPKESetupBaseR(util::Bytes(31, 9), kp->privateKey, {}).has_value());
}

}  // namespace
}  // namespace brev::e2ee
