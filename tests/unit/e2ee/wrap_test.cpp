// Key pairs, key wraps, sealed payloads and their bindings.
#include "e2ee/wrap.h"

#include "e2ee/errors.h"
#include "testutil.h"

namespace brev::e2ee {
namespace {

using testing::B;
using testing::Hex;

// Exercises key pairs, wraps of a data key to a recipient, sealed payloads, and the byte strings
// that tie each of them to its context. A wrap or payload is made with one binding and then opened
// with the same one, with a changed one, or after its bytes were altered. Only the first may
// succeed. Failures are also told apart: bad framing and bad key sizes have their own errors,
// while a well-framed input that does not authenticate reports a failed open. Several tests pin
// exact sizes and texts, so a change of format shows up here.
const std::string kWrapTenant = "tnt_" + std::string(32, 'a');
const std::string kWrapSecret = "sec_" + std::string(32, 'b');
const std::string kWrapAgent = "agt_" + std::string(32, 'c');

// The baseline binding. Tests that need a mismatch copy it and change one field, so each failure
// to open has a single cause.
DekWrapBinding Binding() { return {kWrapTenant, kWrapSecret, 3, "principal", kWrapAgent, 1}; }

TEST(KeyPair, GenerateAndPublicKeyFor) {
  auto kp = GenerateKeyPair();
  ASSERT_TRUE(kp);
  auto pub = PublicKeyFor(kp->privateKey);
  ASSERT_TRUE(pub);
  EXPECT_EQ(Hex(*pub), Hex(kp->publicKey));
  auto bad = PublicKeyFor(util::Bytes(31, 1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "e2ee: agent private key is 31 bytes, want 32");
}

TEST(Wrap, RoundTripAndFreshEncapsulation) {
  auto kp = GenerateKeyPair();
  ASSERT_TRUE(kp);
  util::SecretBytes dek = RandomBytes(32);
  auto info = Binding().Bytes();
  auto w1 = Wrap(kp->publicKey, info, dek);
  auto w2 = Wrap(kp->publicKey, info, dek);
  ASSERT_TRUE(w1 && w2);
  // 1 version byte + 32 bytes of encapsulated key + 48 bytes of ciphertext, which is the 32-byte
  // key and its 16-byte tag, make 81.
  EXPECT_EQ(w1->size(), 81u);
  EXPECT_EQ((*w1)[0], 0x01);
  // Key, info and plaintext are the same for both wraps, so the difference comes from the fresh
  // encapsulation in each call. Both must still open.
  EXPECT_NE(Hex(*w1), Hex(*w2));
  for (const auto& w : {*w1, *w2}) {
    auto got = Unwrap(kp->privateKey, info, w);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Hex(*got), Hex(dek));
  }
}

TEST(Wrap, MalformedFraming) {
  auto kp = GenerateKeyPair();
  ASSERT_TRUE(kp);
  auto info = Binding().Bytes();
  auto w = Wrap(kp->publicKey, info, RandomBytes(32));
  ASSERT_TRUE(w);
  struct Case {
    util::Bytes wrap;
    std::string text;
  } cases[] = {
      {util::Bytes(w->begin(), w->end() - 1), "e2ee: malformed wrap framing: 80 bytes, want 81"},
      {[&] { auto x = *w; x.push_back(0); return x; }(), "e2ee: malformed wrap framing: 82 bytes, want 81"},
      {[&] { auto x = *w; x[0] = 2; return x; }(), "e2ee: malformed wrap framing: unknown format version 2"},
      {{}, "e2ee: malformed wrap framing: 0 bytes, want 81"},
  };
  for (const auto& c : cases) {
    // Key and info are the right ones here, which leaves the framing as the only reason to refuse.
    // The version case keeps its 81 bytes, so it gets past the length check.
    auto r = Unwrap(kp->privateKey, info, c.wrap);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrMalformedWrap));
    EXPECT_EQ(r.error().Message(), c.text);
  }
  // Framing is checked before the key: a bad key with a bad wrap still reports the framing.
  auto r = Unwrap(util::Bytes(5, 0), info, util::Bytes(3, 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrMalformedWrap));
}

TEST(Wrap, AnyOtherBindingFailsToOpen) {
  auto kp = GenerateKeyPair();
  ASSERT_TRUE(kp);
  auto w = Wrap(kp->publicKey, Binding().Bytes(), RandomBytes(32));
  ASSERT_TRUE(w);
  std::vector<util::Bytes> others;
  // One pass for each of the six fields of the binding. A field left out of Bytes() would make its
  // altered binding equal to the original, and the wrap would open.
  for (int field = 0; field < 6; ++field) {
    DekWrapBinding b = Binding();
    switch (field) {
      case 0: b.TenantID = "tnt_" + std::string(32, 'z'); break;
      case 1: b.SecretID = "sec_" + std::string(32, 'z'); break;
      case 2: b.Version = 4; break;
      case 3: b.RecipientKind = "tenant_key"; break;
      case 4: b.RecipientKeyID = "agt_" + std::string(32, 'z'); break;
      case 5: b.RecipientKeyVersion = 2; break;
    }
    others.push_back(b.Bytes());
  }
  TenantKeyWrapBinding tk{kWrapTenant, 3, "principal", kWrapAgent, 1};
  others.push_back(tk.Bytes());  // another label
  for (const auto& info : others) {
    auto r = Unwrap(kp->privateKey, info, *w);
    ASSERT_FALSE(r);
    // The wrap itself is intact, so the refusal must come from opening it and not from the framing
    // check.
    EXPECT_FALSE(r.error().Is(ErrMalformedWrap));
    EXPECT_TRUE(r.error().Message().starts_with("e2ee: open: ")) << r.error().Message();
  }
  // Flipping any byte of the wrap's body also fails to open.
  for (std::size_t i = 1; i < w->size(); i += 7) {
    auto x = *w;
    // The loop starts at 1 because changing byte 0 would be a framing error instead. Steps of 7
    // visit offsets 1, 8 and so on up to 78, which reaches both the encapsulated key (1 to 32) and
    // the ciphertext (33 to 80).
    x[i] ^= 0x40;
    EXPECT_FALSE(Unwrap(kp->privateKey, Binding().Bytes(), x).has_value()) << i;
  }
  auto other = GenerateKeyPair();
  ASSERT_TRUE(other);
  EXPECT_FALSE(Unwrap(other->privateKey, Binding().Bytes(), *w).has_value());
}

TEST(Wrap, RecipientKeyChecks) {
  auto r = Wrap(util::Bytes(33, 9), B("info"), RandomBytes(32));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "e2ee: recipient public key is 33 bytes, want 32");
  // This key has the right size, but an all-zero X25519 public key leads to an all-zero shared
  // secret, so the error comes from the sealing step and not from the length check.
  auto low = Wrap(util::Bytes(32, 0), B("info"), RandomBytes(32));
  ASSERT_FALSE(low);
  EXPECT_TRUE(low.error().Message().starts_with("e2ee: seal: ")) << low.error().Message();
  auto w = Wrap(GenerateKeyPair()->publicKey, B("info"), RandomBytes(32));
  ASSERT_TRUE(w);
  // The wrap is well framed, so the call gets past the framing and reports the key.
  auto bad = Unwrap(util::Bytes(31, 1), B("info"), *w);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("e2ee: agent private key: ")) << bad.error().Message();
}

TEST(ParseWrap, SplitsAndFormatsBack) {
  util::Bytes w(81);
  // Each byte holds its own offset, so the first byte of a part shows where the split fell: the
  // key starts at 1 and the ciphertext at 1 + 32 = 33. Byte 0 is then set to 1, the version that
  // the parser accepts.
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<std::uint8_t>(i);
  w[0] = 1;
  auto p = ParseWrap(w);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->encapsulatedKey.size(), 32u);
  EXPECT_EQ(p->encapsulatedKey[0], 1);
  EXPECT_EQ(p->ciphertext.size(), 48u);
  EXPECT_EQ(p->ciphertext[0], 33);
  // FormatWrap gets only the two parts, so it has to put the version byte back itself.
  EXPECT_EQ(FormatWrap(p->encapsulatedKey, p->ciphertext), w);
}

TEST(AEAD, SealAndOpen) {
  util::SecretBytes key = RandomBytes(32);
  auto aad = PayloadAAD(kWrapTenant, kWrapSecret, 3);
  auto empty = SealAEAD(key, aad, {});
  ASSERT_TRUE(empty);
  // The overhead is a 12-byte nonce and a 16-byte tag, 28 bytes even for an empty payload.
  EXPECT_EQ(empty->size(), 28u);
  auto sealed = SealAEAD(key, aad, B("hunter2"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 7u + 28u);
  auto again = SealAEAD(key, aad, B("hunter2"));
  EXPECT_NE(Hex(*sealed), Hex(*again));  // a fresh nonce each time
  auto opened = OpenAEAD(key, aad, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(util::AsText(*opened), "hunter2");

  // Key and blob are unchanged and only the version in the associated data differs, so a payload
  // cannot be passed off as another version of its secret.
  auto otherVersion = OpenAEAD(key, PayloadAAD(kWrapTenant, kWrapSecret, 4), *sealed);
  ASSERT_FALSE(otherVersion);
  EXPECT_TRUE(otherVersion.error().Message().starts_with("e2ee: aead open: ")) << otherVersion.error().Message();
}

TEST(AEAD, AlteredBlobsDoNotOpen) {
  util::SecretBytes key = RandomBytes(32);
  auto aad = PayloadAAD(kWrapTenant, kWrapSecret, 1);
  auto sealed = SealAEAD(key, aad, B("correct horse battery staple"));
  ASSERT_TRUE(sealed);
  std::vector<util::Bytes> altered;
  altered.emplace_back(sealed->begin(), sealed->end() - 1);  // truncated
  altered.push_back(*sealed);
  altered.back().push_back(0);  // one byte too many
  // The 28-byte text seals to 56 bytes, so this adds 56 blobs with one flipped bit each to the two
  // of wrong length. Even the truncated one, at 55 bytes, is long enough to reach the actual open
  // and give its error.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    altered.push_back(*sealed);
    altered.back()[i] ^= 0x01;  // any one bit of nonce, ciphertext or tag
  }
  for (const auto& blob : altered) {
    auto r = OpenAEAD(key, aad, blob);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("e2ee: aead open: ")) << r.error().Message();
  }
}

TEST(AEAD, Errors) {
  util::SecretBytes key = RandomBytes(32);
  // One byte less than the 28 that nonce and tag need.
  auto shortBlob = OpenAEAD(key, {}, util::Bytes(27, 0));
  ASSERT_FALSE(shortBlob);
  EXPECT_EQ(shortBlob.error().Message(), "e2ee: aead blob is 27 bytes, too short for nonce + tag");
  // The key is checked first.
  auto shortKey = OpenAEAD(util::Bytes(16, 0), {}, util::Bytes(27, 0));
  ASSERT_FALSE(shortKey);
  EXPECT_EQ(shortKey.error().Message(), "e2ee: key is 16 bytes, want 32 (AES-256)");
  auto sealKey = SealAEAD(util::Bytes(31, 0), {}, {});
  ASSERT_FALSE(sealKey);
  EXPECT_EQ(sealKey.error().Message(), "e2ee: key is 31 bytes, want 32 (AES-256)");
  auto nonce = sealAEADWithNonce(key, util::Bytes(8, 0), {}, {});
  ASSERT_FALSE(nonce);
  EXPECT_EQ(nonce.error().Message(), "e2ee: nonce is 8 bytes, want 12");
  auto fixed = sealAEADWithNonce(key, util::Bytes(12, 5), {}, B("x"));
  ASSERT_TRUE(fixed);
  // The nonce is stored in front of the ciphertext, which is where OpenAEAD can find it again.
  EXPECT_EQ(Hex(util::Bytes(fixed->begin(), fixed->begin() + 12)), Hex(util::Bytes(12, 5)));
}

TEST(Bindings, Bytes) {
  EXPECT_EQ(util::AsText(PayloadAAD("tnt_x", "sec_y", 3)), "tnt_x|sec_y|payload|v3");
  util::Bytes dek = DekWrapBinding{"t", "s", 12, "principal", "a", 1}.Bytes();
  // Numbers enter a binding as decimal text, so version 12 is the two characters "12".
  EXPECT_EQ(dek, bind("brevane:e2ee:dek-wrap:v1", {"t", "s", "12", "principal", "a", "1"}));
  EXPECT_EQ((TenantKeyWrapBinding{"t", 2, "principal", "h", 1}.Bytes()),
            bind("brevane:e2ee:tenant-key-wrap:v1", {"t", "2", "principal", "h", "1"}));
  EXPECT_EQ((BackupWrapBinding{"t", 1, "crockford-b32-v1"}.Bytes()),
            bind("brevane:e2ee:backup-wrap:v1", {"t", "1", "crockford-b32-v1"}));
  // A literal check of the framing of one binding.
  EXPECT_EQ(Hex((BackupWrapBinding{"t", 1, "f"}.Bytes())),
            "0000001b" + Hex(B("brevane:e2ee:backup-wrap:v1")) + "000000017400000001310000000166");
}

}  // namespace
}  // namespace brev::e2ee
