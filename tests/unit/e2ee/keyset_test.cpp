// Tenant Key sets: sizes, birth records, owner attestations, backup wraps and recovery.
#include "e2ee/keyset.h"

#include <limits>

#include "e2ee/backupcode.h"
#include "e2ee/errors.h"
#include "e2ee/primitives.h"
#include "e2ee/wrap.h"
#include "testutil.h"

namespace brev::e2ee {
namespace {

using testing::Hex;

const std::string kKeysetTenant = "tnt_" + std::string(32, 'a');
const std::string kOwner = "agt_" + std::string(32, 'b');

// Fresh random owner key and 16 bytes of Backup Code entropy for each test. Results can therefore
// only be checked by size, by opening them again or against each other, not against fixed bytes.
struct Fixture {
  X25519KeyPair owner = *GenerateKeyPair();
  util::SecretBytes entropy = RandomBytes(16);
};

TEST(KeySet, FirstSetSizesAndContents) {
  Fixture f;
  auto set = SealFirstKeySet(f.owner.privateKey, kKeysetTenant, kOwner, f.entropy);
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_EQ(set->KeyVersion, 1);
  EXPECT_EQ(set->PublicKey.size(), 32u);
  EXPECT_EQ(set->OwnerWrap.size(), 81u);
  // One leading tag byte and 32 bytes of authenticator. OwnerAttestationBindsEveryField alters the
  // tag and the length.
  EXPECT_EQ(set->OwnerAttestation.size(), 33u);
  // 28 bytes more than the 32-byte Tenant private key it carries.
  EXPECT_EQ(set->BackupWrap.size(), 60u);
  EXPECT_EQ(set->BackupHkdfSalt.size(), 16u);
  EXPECT_EQ(set->SigningPublicKey.size(), 32u);
  // A tag byte, a kind byte and a 64-byte Ed25519 signature: 1 + 1 + 64 = 66.
  EXPECT_EQ(set->BirthRecord.size(), 66u);
  EXPECT_EQ(set->BackupCodeFormat, "crockford-b32-v1");
  EXPECT_EQ(set->BirthRecord[0], 1);
  // The kind byte is 0 for first, 1 for re-key and 2 for reset, as the checks across these tests
  // show.
  EXPECT_EQ(set->BirthRecord[1], 0);

  // The owner wrap opens to the Tenant private key behind PublicKey and SigningPublicKey.
  TenantKeyWrapBinding binding{kKeysetTenant, 1, "principal", kOwner, 1};
  // Unwrap needs the same binding the wrap was sealed under: Tenant, Tenant Key version, the word
  // "principal", owner ID and owner key version. The opened key is then judged by the public keys
  // it derives.
  auto tenantKey = Unwrap(f.owner.privateKey, binding.Bytes(), set->OwnerWrap);
  ASSERT_TRUE(tenantKey) << tenantKey.error().Message();
  EXPECT_EQ(Hex(*PublicKeyFor(*tenantKey)), Hex(set->PublicKey));
  EXPECT_EQ(Hex(*SigningPublicKey(*tenantKey)), Hex(set->SigningPublicKey));
  EXPECT_EQ(VerifyBirthRecord(set->SigningPublicKey, set->BirthRecord, kKeysetTenant, 1), std::optional<BirthKind>("first"));

  // So does the backup wrap with the Backup Code's entropy.
  auto backup = OpenBackupWrap(f.entropy, set->BackupHkdfSalt, set->BackupWrap, kKeysetTenant, 1);
  ASSERT_TRUE(backup);
  // Both wraps must hold the same private key, otherwise recovery by Backup Code would yield a key
  // other than the one the owner uses.
  EXPECT_EQ(Hex(*backup), Hex(*tenantKey));

  OwnerAttestationFields att{kKeysetTenant, 1, set->PublicKey, kOwner, 1};
  // Verification takes the owner's private key, not a public one, so the attestation can be
  // checked by the holder of that key and not by the public at large.
  EXPECT_TRUE(VerifyOwnerAttestation(f.owner.privateKey, set->OwnerAttestation, att));
}

TEST(KeySet, OwnerAttestationBindsEveryField) {
  Fixture f;
  auto set = SealFirstKeySet(f.owner.privateKey, kKeysetTenant, kOwner, f.entropy);
  ASSERT_TRUE(set);
  OwnerAttestationFields good{kKeysetTenant, 1, set->PublicKey, kOwner, 1};
  // Control: the unchanged fields verify, so the refusals below are due to the change made before
  // each.
  ASSERT_TRUE(VerifyOwnerAttestation(f.owner.privateKey, set->OwnerAttestation, good));
  auto other = good;
  other.OwnerKeyID = "agt_" + std::string(32, 'z');
  EXPECT_FALSE(VerifyOwnerAttestation(f.owner.privateKey, set->OwnerAttestation, other));
  // Starting again from the good fields keeps the previous change from hiding whether the next one
  // is noticed.
  other = good;
  other.TenantKeyVersion = 2;
  EXPECT_FALSE(VerifyOwnerAttestation(f.owner.privateKey, set->OwnerAttestation, other));
  other = good;
  other.TenantPublicKey = GenerateKeyPair()->publicKey;
  EXPECT_FALSE(VerifyOwnerAttestation(f.owner.privateKey, set->OwnerAttestation, other));
  EXPECT_FALSE(VerifyOwnerAttestation(GenerateKeyPair()->privateKey, set->OwnerAttestation, good));
  // Lengths of 32 and 34 are both refused, so 33 is an exact size and not a minimum.
  util::Bytes shorter(set->OwnerAttestation.begin(), set->OwnerAttestation.end() - 1);
  util::Bytes longer = set->OwnerAttestation;
  longer.push_back(0);
  EXPECT_FALSE(VerifyOwnerAttestation(f.owner.privateKey, shorter, good));
  EXPECT_FALSE(VerifyOwnerAttestation(f.owner.privateKey, longer, good));
  auto badTag = set->OwnerAttestation;
  badTag[0] = 2;
  EXPECT_FALSE(VerifyOwnerAttestation(f.owner.privateKey, badTag, good));
  // Sealing reports a wrong key length as an error with a message, while verification answers the
  // same kind of input with a plain no.
  auto err = SealOwnerAttestation(util::Bytes(31, 1), good);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "e2ee: owner attestation needs a 32-byte owner key and Tenant public key");
}

TEST(KeySet, ResetSet) {
  Fixture f;
  // Version 1 belongs to the first set, so a reset has to start at 2 or above.
  auto one = SealResetKeySet(f.owner.privateKey, kKeysetTenant, kOwner, 1, f.entropy);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().Message(), "e2ee: a reset set is the second Tenant Key version or later, not 1");
  auto two = SealResetKeySet(f.owner.privateKey, kKeysetTenant, kOwner, 2, f.entropy);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->KeyVersion, 2);
  EXPECT_EQ(two->BirthRecord[1], 2);
  EXPECT_EQ(VerifyBirthRecord(two->SigningPublicKey, two->BirthRecord, kKeysetTenant, 2), std::optional<BirthKind>("reset"));
  // The record was signed for version 2. Asking about version 3 rebuilds a different transcript,
  // and the signature no longer fits.
  EXPECT_FALSE(VerifyBirthRecord(two->SigningPublicKey, two->BirthRecord, kKeysetTenant, 3));
  // The last 1 is the owner's key version, which stays 1 although the Tenant Key version is now 2.
  TenantKeyWrapBinding binding{kKeysetTenant, 2, "principal", kOwner, 1};
  EXPECT_TRUE(Unwrap(f.owner.privateKey, binding.Bytes(), two->OwnerWrap));
}

TEST(KeySet, SealErrorsLeaveNothing) {
  // The entropy has the right length here, so the short owner key is the only fault.
  auto badOwner = SealFirstKeySet(util::Bytes(31, 1), kKeysetTenant, kOwner, RandomBytes(16));
  ASSERT_FALSE(badOwner);
  EXPECT_EQ(badOwner.error().Message(), "e2ee: agent private key is 31 bytes, want 32");
  Fixture f;
  auto badEntropy = SealFirstKeySet(f.owner.privateKey, kKeysetTenant, kOwner, util::Bytes(15, 1));
  ASSERT_FALSE(badEntropy);
  // SealBackupWrap gives this same text, so an error from that step reaches the caller of the
  // whole set unchanged.
  EXPECT_EQ(badEntropy.error().Message(), "e2ee: backup wrap needs 16 bytes of code entropy and a 32-byte key");
}

TEST(BirthRecord, SignAndVerify) {
  util::SecretBytes tenantKey = RandomBytes(32);
  auto unknown = SignBirthRecord(tenantKey, kKeysetTenant, 0, "rebirth");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "e2ee: unknown birth kind \"rebirth\"");  // before the version
  // A re-key record names the version before it, and version 1 has none.
  auto rekey1 = SignBirthRecord(tenantKey, kKeysetTenant, 1, "re-key");
  ASSERT_FALSE(rekey1);
  EXPECT_EQ(rekey1.error().Message(), "e2ee: Tenant Key version 1 cannot be born by re-key");
  auto first0 = SignBirthRecord(tenantKey, kKeysetTenant, 0, "first");
  ASSERT_FALSE(first0);
  EXPECT_EQ(first0.error().Message(), "e2ee: Tenant Key version 0 cannot be born by first");
  // Kind and version are valid here, so the key length is the only thing left to refuse.
  auto shortKey = SignBirthRecord(util::Bytes(31, 0), kKeysetTenant, 1, "first");
  ASSERT_FALSE(shortKey);
  EXPECT_EQ(shortKey.error().Message(), "e2ee: tenant private key is 31 bytes, want 32");

  auto pub = SigningPublicKey(tenantKey);
  ASSERT_TRUE(pub);
  auto rekey5 = SignBirthRecord(tenantKey, kKeysetTenant, 5, "re-key");
  ASSERT_TRUE(rekey5);
  EXPECT_EQ((*rekey5)[1], 1);
  EXPECT_EQ(VerifyBirthRecord(*pub, *rekey5, kKeysetTenant, 5), std::optional<BirthKind>("re-key"));
  // The version is not stored in the 66 bytes. The verifier supplies it, and a wrong one fails
  // through the transcript.
  EXPECT_FALSE(VerifyBirthRecord(*pub, *rekey5, kKeysetTenant, 4));
  EXPECT_FALSE(VerifyBirthRecord(*pub, *rekey5, "tnt_" + std::string(32, 'q'), 5));
  // The re-key transcript binds the previous version.
  BirthRecordFields fields{kKeysetTenant, 5, "re-key"};
  // Numbers enter the transcript as decimal text. For version 5 the last part is 5 - 1, written
  // "4".
  EXPECT_EQ(fields.Transcript(),
            bind("brevane:e2ee:tenant-key-birth-record:v1", {kKeysetTenant, "5", "re-key", "4"}));
  BirthRecordFields firstFields{kKeysetTenant, 1, "first"};
  // A first record has no predecessor, so the last part is empty but still present, which keeps
  // the number of parts the same for both kinds.
  EXPECT_EQ(firstFields.Transcript(),
            bind("brevane:e2ee:tenant-key-birth-record:v1", {kKeysetTenant, "1", "first", {}}));

  // Kind code 3 stands for no known kind, so there is no transcript to check the signature
  // against.
  auto code3 = *rekey5;
  code3[1] = 3;
  EXPECT_FALSE(VerifyBirthRecord(*pub, code3, kKeysetTenant, 5));
  // Relabelling a re-key record as a first one must fail, since the kind is part of what was
  // signed and not just a byte in front.
  auto asFirst = *rekey5;
  asFirst[1] = 0;
  EXPECT_FALSE(VerifyBirthRecord(*pub, asFirst, kKeysetTenant, 5));
  auto tag2 = *rekey5;
  tag2[0] = 2;
  EXPECT_FALSE(VerifyBirthRecord(*pub, tag2, kKeysetTenant, 5));
  EXPECT_FALSE(VerifyBirthRecord(*pub, util::Bytes(rekey5->begin(), rekey5->end() - 1), kKeysetTenant, 5));
  EXPECT_FALSE(VerifyBirthRecord(util::Bytes(31, 0), *rekey5, kKeysetTenant, 5));
}

TEST(BirthRecord, AnyServedVersionIsOnlyANo) {
  // A verifier takes whatever version the service serves; a re-key record rebuilds Version - 1 from it,
  // which must neither overflow nor verify.
  util::SecretBytes tenantKey = RandomBytes(32);
  auto pub = SigningPublicKey(tenantKey);
  auto rekey = SignBirthRecord(tenantKey, kKeysetTenant, 2, "re-key");
  // Both results must exist before they are dereferenced in the loop below.
  ASSERT_TRUE(pub && rekey);
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The record was signed for version 2, so each of these must be refused. They sit at both ends
  // of the 64-bit range and around the lowest valid versions.
  for (std::int64_t version : {kMin, kMin + 1, std::int64_t{-1}, std::int64_t{0}, std::int64_t{1}, kMax}) {
    EXPECT_FALSE(VerifyBirthRecord(*pub, *rekey, kKeysetTenant, version)) << version;
  }
  // One less than the smallest 64-bit value does not fit in 64 bits. The transcript must still
  // show the true number, -9223372036854775809, and not wrap round to the largest positive one.
  EXPECT_EQ((BirthRecordFields{kKeysetTenant, kMin, "re-key"}.Transcript()),
            bind("brevane:e2ee:tenant-key-birth-record:v1",
                 {kKeysetTenant, "-9223372036854775808", "re-key", "-9223372036854775809"}));
  // Transcript does not reject versions itself: 0 simply gives "-1" as the previous one. Refusing
  // such versions is left to signing and verifying.
  EXPECT_EQ((BirthRecordFields{kKeysetTenant, 0, "re-key"}.Transcript()),
            bind("brevane:e2ee:tenant-key-birth-record:v1", {kKeysetTenant, "0", "re-key", "-1"}));
}

TEST(SigningKey, DerivationIsStable) {
  util::SecretBytes tenantKey = RandomBytes(32);
  auto a = SigningPublicKey(tenantKey);
  auto b = SigningPublicKey(tenantKey);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Hex(*a), Hex(*b));
  auto seed = SigningSeed(tenantKey);
  ASSERT_TRUE(seed);
  // The signing seed is HKDF over the Tenant private key with no salt and this label. Changing the
  // label would change the signing key of each existing Tenant Key, and earlier signatures would
  // stop verifying.
  auto want = HKDF(tenantKey, {}, util::AsBytes("brevane:e2ee:secret-signing-key:v1"), 32);
  EXPECT_EQ(Hex(*seed), Hex(*want));
  EXPECT_EQ(Hex(*Ed25519PublicKey(*seed)), Hex(*a));
  auto priv = signingKey(tenantKey);
  ASSERT_TRUE(priv);
  // The private signing key is the 32-byte seed followed by the 32-byte public key, 64 bytes in
  // all.
  EXPECT_EQ(Hex(*priv), Hex(*seed) + Hex(*a));
  auto bad = SigningPublicKey(util::Bytes(31, 0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "e2ee: tenant private key is 31 bytes, want 32");
}

TEST(BackupWrap, SealOpen) {
  util::SecretBytes tenantKey = RandomBytes(32);
  util::SecretBytes entropy = RandomBytes(16);
  auto a = SealBackupWrap(entropy, tenantKey, kKeysetTenant, 1);
  auto b = SealBackupWrap(entropy, tenantKey, kKeysetTenant, 1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Wrap.size(), 60u);
  // The inputs of both calls are equal, so the difference comes from a fresh salt in each. That is
  // why the salt has to be stored beside the wrap.
  EXPECT_NE(Hex(a->Salt), Hex(b->Salt));
  EXPECT_NE(Hex(a->Wrap), Hex(b->Wrap));
  auto opened = OpenBackupWrap(entropy, a->Salt, a->Wrap, kKeysetTenant, 1);
  ASSERT_TRUE(opened);
  EXPECT_EQ(Hex(*opened), Hex(tenantKey));
  // The Tenant Key version is bound to the wrap, so the right entropy and salt do not open it as
  // version 2.
  EXPECT_FALSE(OpenBackupWrap(entropy, a->Salt, a->Wrap, kKeysetTenant, 2));
  // A salt from another call derives another wrapping key, even with the same entropy.
  EXPECT_FALSE(OpenBackupWrap(entropy, b->Salt, a->Wrap, kKeysetTenant, 1));
  auto bad = SealBackupWrap(util::Bytes(15, 0), tenantKey, kKeysetTenant, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "e2ee: backup wrap needs 16 bytes of code entropy and a 32-byte key");
  EXPECT_FALSE(SealBackupWrap(entropy, util::Bytes(31, 0), kKeysetTenant, 1));
}

TEST(Recovery, OpenWithBackupCode) {
  Fixture f;
  auto set = SealFirstKeySet(f.owner.privateKey, kKeysetTenant, kOwner, f.entropy);
  ASSERT_TRUE(set);
  // What the server claims about version 1. Recovery opens the wrap with the code first and then
  // holds the opened key against these claims.
  ServedTenantKey served{kKeysetTenant, 1, set->PublicKey, set->SigningPublicKey, set->BirthRecord};

  auto opened = OpenTenantKeyWithBackupCode(f.entropy, set->BackupHkdfSalt, set->BackupWrap, served);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(Hex(opened->PublicKey), Hex(set->PublicKey));
  EXPECT_EQ(Hex(opened->SigningPublicKey), Hex(set->SigningPublicKey));

  auto wrongCode = OpenTenantKeyWithBackupCode(RandomBytes(16), set->BackupHkdfSalt, set->BackupWrap, served);
  ASSERT_FALSE(wrongCode);
  EXPECT_TRUE(wrongCode.error().Is(ErrBackupCodeDoesNotOpen));
  // Only the start of the message is compared, because the text after "aead open: " comes from the
  // layer below.
  EXPECT_TRUE(wrongCode.error().Message().starts_with(
      "e2ee: the Backup Code does not open this backup wrap (version 1): e2ee: aead open: "))
      << wrongCode.error().Message();

  auto otherPublic = served;
  // A valid public key that belongs to another pair: the code still opens the wrap, and only the
  // comparison with the derived public key fails.
  otherPublic.PublicKey = GenerateKeyPair()->publicKey;
  auto disagree = OpenTenantKeyWithBackupCode(f.entropy, set->BackupHkdfSalt, set->BackupWrap, otherPublic);
  ASSERT_FALSE(disagree);
  EXPECT_TRUE(disagree.error().Is(ErrKeyPlaneDisagrees));
  // The two errors must stay apart. A person whose code is right must not be told that it is wrong
  // when the served data is at fault.
  EXPECT_FALSE(disagree.error().Is(ErrBackupCodeDoesNotOpen));
  EXPECT_EQ(disagree.error().Message(),
            "e2ee: the server's key plane disagrees with the Tenant key the Backup Code opens: the key it opens "
            "does not derive the public key served for version 1");

  auto otherSigning = served;
  // The served public key is still right here, so the check gets past it and stops at the signing
  // key.
  otherSigning.SigningPublicKey = util::Bytes(32, 5);
  auto badSigning = OpenTenantKeyWithBackupCode(f.entropy, set->BackupHkdfSalt, set->BackupWrap, otherSigning);
  ASSERT_FALSE(badSigning);
  EXPECT_TRUE(badSigning.error().Is(ErrKeyPlaneDisagrees));

  auto otherBirth = served;
  // Byte 10 lies in the signature, which fills bytes 2 to 65. Tag and kind still read, and only
  // the signature check fails.
  otherBirth.BirthRecord[10] ^= 1;
  auto badBirth = OpenTenantKeyWithBackupCode(f.entropy, set->BackupHkdfSalt, set->BackupWrap, otherBirth);
  ASSERT_FALSE(badBirth);
  EXPECT_TRUE(badBirth.error().Is(ErrKeyPlaneDisagrees));
  // The other disagreements share this error kind, so the text is what shows that the birth record
  // was the cause.
  EXPECT_NE(badBirth.error().Message().find("birth record"), std::string::npos);

  // Without a served signing key and birth record those checks are skipped.
  auto bare = served;
  bare.SigningPublicKey.clear();
  bare.BirthRecord.clear();
  EXPECT_TRUE(OpenTenantKeyWithBackupCode(f.entropy, set->BackupHkdfSalt, set->BackupWrap, bare));

  // Through the written code as a person types it.
  auto typed = ParseBackupCode(FormatBackupCode(f.entropy));
  // Parsing must give back the same 16 bytes that were formatted, otherwise the wrap below would
  // not open.
  ASSERT_TRUE(typed);
  EXPECT_TRUE(OpenTenantKeyWithBackupCode(*typed, set->BackupHkdfSalt, set->BackupWrap, served));
}

TEST(Recovery, OwnerRewrap) {
  Fixture f;
  auto set = SealFirstKeySet(f.owner.privateKey, kKeysetTenant, kOwner, f.entropy);
  ASSERT_TRUE(set);
  ServedTenantKey served{kKeysetTenant, 1, set->PublicKey, set->SigningPublicKey, set->BirthRecord};
  auto opened = OpenTenantKeyWithBackupCode(f.entropy, set->BackupHkdfSalt, set->BackupWrap, served);
  ASSERT_TRUE(opened);
  auto fresh = GenerateKeyPair();
  const std::string freshID = "agt_" + std::string(32, 'f');
  // The recovered private key is wrapped again for a new owner key under a new ID. The Tenant Key
  // itself does not change, so its version stays 1 and the earlier public key still applies.
  auto rewrap = SealOwnerRewrap(fresh->privateKey, opened->PrivateKey, kKeysetTenant, 1, freshID);
  ASSERT_TRUE(rewrap);
  TenantKeyWrapBinding binding{kKeysetTenant, 1, "principal", freshID, 1};
  auto back = Unwrap(fresh->privateKey, binding.Bytes(), rewrap->OwnerWrap);
  ASSERT_TRUE(back);
  EXPECT_EQ(Hex(*back), Hex(opened->PrivateKey));
  // The attestation is made with the new owner's key and names the new ID, while the Tenant public
  // key is the one from the original set.
  EXPECT_TRUE(VerifyOwnerAttestation(fresh->privateKey, rewrap->OwnerAttestation,
                                     OwnerAttestationFields{kKeysetTenant, 1, set->PublicKey, freshID, 1}));
  EXPECT_FALSE(SealOwnerRewrap(util::Bytes(31, 0), opened->PrivateKey, kKeysetTenant, 1, freshID));
}

}  // namespace
}  // namespace brev::e2ee
