// Owner version signatures, signing links, and the dispatch that reads and verifies a writer signature
// of any of the four kinds.
#include "e2ee/ownersig.h"

#include <functional>

#include "certfixture.h"
#include "e2ee/createdchain.h"
#include "e2ee/delegated.h"
#include "e2ee/grantattest.h"
#include "e2ee/writerkey.h"

namespace brev::e2ee {
namespace {

using namespace testing;

class OwnerSignatureTest : public ::testing::Test {
 protected:
  TenantKeys tenant = MakeTenant(0x11);

  // The baseline for the tests of this fixture. Each call builds a new value, so a test can change
  // its copy freely.
  static SignedVersion Version() { return {kTenant, kSecret, 12, "password", B("nonce+ciphertext+tag")}; }
  // Carries the same version over to the form the common entry takes, which also has a write
  // context for the agent kinds.
  static WriterVersionFields Writer(const SignedVersion& v) {
    return {v.TenantID, v.SecretID, v.Version, v.SecretType, v.Ciphertext, Context()};
  }
};

TEST_F(OwnerSignatureTest, SignReadVerify) {
  auto sig = SignSecretVersion(tenant.privateKey, 7, "write", Version());
  ASSERT_TRUE(sig) << sig.error().Message();
  // Tag, origin, a 4-byte signer version and a 64-byte Ed25519 signature: 1 + 1 + 4 + 64 = 70.
  ASSERT_EQ(sig->size(), 70u);
  EXPECT_EQ((*sig)[0], 1);
  EXPECT_EQ((*sig)[1], 0);

  // Reading needs no key. It only tells which origin and signer version the signature claims, so
  // that the caller can look up the right public key before verifying.
  auto header = ReadWriterSignature(*sig);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->origin, "write");
  EXPECT_EQ(header->issuerVersion, 7u);

  EXPECT_TRUE(VerifySecretVersionSignature(tenant.signingPublicKey, *sig, Version()));
  EXPECT_TRUE(VerifyWriterVersion(tenant.signingPublicKey, *sig, 7, Writer(Version())));
  // The signature is good, but the caller expects another signer version than the 7 it states.
  // Both the lower and the higher neighbour are refused.
  EXPECT_FALSE(VerifyWriterVersion(tenant.signingPublicKey, *sig, 6, Writer(Version())));
  EXPECT_FALSE(VerifyWriterVersion(tenant.signingPublicKey, *sig, 8, Writer(Version())));
}

TEST_F(OwnerSignatureTest, MigrationOriginAndSignerVersionZero) {
  // Signer version 0 is accepted here, unlike a Tenant Key version of 0 in a birth record.
  auto sig = SignSecretVersion(tenant.privateKey, 0, "migration", Version()).value();
  EXPECT_EQ(sig[1], 1);
  auto header = ReadSecretVersionSignature(sig);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->origin, "migration");
  EXPECT_EQ(header->issuerVersion, 0u);
  EXPECT_TRUE(VerifySecretVersionSignature(tenant.signingPublicKey, sig, Version()));
}

TEST_F(OwnerSignatureTest, EveryBoundFieldMatters) {
  const util::Bytes sig = SignSecretVersion(tenant.privateKey, 3, "write", Version()).value();
  const std::vector<std::pair<const char*, std::function<void(SignedVersion&)>>> cases = {
      {"Tenant", [](SignedVersion& v) { v.TenantID = kOtherTenant; }},
      {"Secret", [](SignedVersion& v) { v.SecretID = ID("sec", 'n'); }},
      {"version", [](SignedVersion& v) { v.Version = 13; }},
      {"Secret type", [](SignedVersion& v) { v.SecretType = "totp"; }},
      {"one ciphertext byte", [](SignedVersion& v) { v.Ciphertext[4] ^= 1; }},
  };
  for (const auto& [name, mutate] : cases) {
    SCOPED_TRACE(name);
    // Each case starts from the unchanged version, so exactly one field differs from what was
    // signed.
    SignedVersion v = Version();
    mutate(v);
    EXPECT_FALSE(VerifySecretVersionSignature(tenant.signingPublicKey, sig, v));
  }
  util::Bytes migrated = sig;
  migrated[1] = 1;  // the origin is in the transcript
  EXPECT_FALSE(VerifySecretVersionSignature(tenant.signingPublicKey, migrated, Version()));
  EXPECT_FALSE(VerifySecretVersionSignature(MakeTenant(0x12).signingPublicKey, sig, Version()));
  EXPECT_FALSE(VerifySecretVersionSignature(ByteView(tenant.signingPublicKey).first(31), sig, Version()));
  // Byte 40 falls in the signature part, bytes 6 to 69, so the header still reads and only the
  // cryptographic check fails.
  EXPECT_FALSE(VerifySecretVersionSignature(tenant.signingPublicKey, Flip(sig, 40), Version()));
}

TEST_F(OwnerSignatureTest, SignRefusals) {
  auto origin = SignSecretVersion(tenant.privateKey, 1, "copy", Version());
  ASSERT_FALSE(origin);
  EXPECT_EQ(origin.error().Message(), "e2ee: unknown signature origin \"copy\"");
  // The signer version is passed in a wider type than the 4 bytes it is stored in, so -1 and
  // 4294967296 reach the range check instead of wrapping to 4294967295 and 0.
  auto low = SignSecretVersion(tenant.privateKey, -1, "write", Version());
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().Message(), "e2ee: signer version -1 out of range");
  auto high = SignSecretVersion(tenant.privateKey, 4294967296, "write", Version());
  ASSERT_FALSE(high);
  EXPECT_EQ(high.error().Message(), "e2ee: signer version 4294967296 out of range");
  // The largest value that fits in 4 bytes is still allowed.
  EXPECT_TRUE(SignSecretVersion(tenant.privateKey, 4294967295, "write", Version()));
  auto badKey = SignSecretVersion(util::Bytes(31, 1), 1, "write", Version());
  ASSERT_FALSE(badKey);
  EXPECT_EQ(badKey.error().Message(), "e2ee: tenant private key is 31 bytes, want 32");
}

TEST_F(OwnerSignatureTest, NearMissesAreNoOwnerSignature) {
  const util::Bytes sig = SignSecretVersion(tenant.privateKey, 3, "write", Version()).value();
  util::Bytes longer = sig;
  longer.push_back(0);
  util::Bytes origin2 = sig;
  // Origin codes 0 (write) and 1 (migration) are known, and 2 is not.
  origin2[1] = 2;
  // One byte short, one byte long, an unknown origin, nothing at all, and a lone byte with an
  // unknown tag. The empty input matters because the common entry has to look at the first byte to
  // choose a kind.
  for (const auto& b : {util::Bytes(sig.begin(), sig.end() - 1), longer, origin2, util::Bytes{}, util::Bytes{9}}) {
    EXPECT_FALSE(ReadSecretVersionSignature(b));
    EXPECT_FALSE(ReadWriterSignature(b));
    EXPECT_FALSE(VerifyWriterVersion(tenant.signingPublicKey, b, 3, Writer(Version())));
  }
}

TEST(SigningLink, MadeByThePreviousKeyForTheExactStep) {
  TenantKeys v1 = MakeTenant(0x11);
  TenantKeys v2 = MakeTenant(0x12);
  // The link states one step: version 1 with its signing key hands over to version 2 with its
  // signing key and Tenant public key. It is signed by the version 1 key.
  SigningLinkFields f{kTenant, 1, v1.signingPublicKey, 2, v2.signingPublicKey, v2.publicKey};
  auto link = SignSigningLink(v1.privateKey, f);
  ASSERT_TRUE(link);
  // One tag byte and a 64-byte signature. The fields are not in the link, so the verifier has to
  // supply them all.
  ASSERT_EQ(link->size(), 65u);
  // Fixes the Tenant and leaves the other inputs open, so each call below can differ from the
  // accepted one in a single argument.
  auto verify = [&](ByteView l, std::int64_t prev, ByteView prevKey, std::int64_t ver, ByteView key, ByteView tpk) {
    return VerifySigningLink(l, kTenant, prev, prevKey, ver, key, tpk);
  };
  EXPECT_TRUE(verify(*link, 1, v1.signingPublicKey, 2, v2.signingPublicKey, v2.publicKey));
  EXPECT_FALSE(verify(*link, 0, v1.signingPublicKey, 2, v2.signingPublicKey, v2.publicKey));
  EXPECT_FALSE(verify(*link, 1, v1.signingPublicKey, 3, v2.signingPublicKey, v2.publicKey));
  EXPECT_FALSE(verify(*link, 1, v2.signingPublicKey, 2, v2.signingPublicKey, v2.publicKey));
  EXPECT_FALSE(verify(*link, 1, v1.signingPublicKey, 2, v1.signingPublicKey, v2.publicKey));
  EXPECT_FALSE(verify(*link, 1, v1.signingPublicKey, 2, v2.signingPublicKey, v1.publicKey));
  EXPECT_FALSE(VerifySigningLink(*link, kOtherTenant, 1, v1.signingPublicKey, 2, v2.signingPublicKey, v2.publicKey));
  EXPECT_FALSE(verify(ByteView(*link).first(64), 1, v1.signingPublicKey, 2, v2.signingPublicKey, v2.publicKey));
  util::Bytes tag2 = *link;
  tag2[0] = 2;
  EXPECT_FALSE(verify(tag2, 1, v1.signingPublicKey, 2, v2.signingPublicKey, v2.publicKey));
  EXPECT_FALSE(verify(*link, 1, ByteView(v1.signingPublicKey).first(31), 2, v2.signingPublicKey, v2.publicKey));

  // Only the previous version's key can make it.
  EXPECT_FALSE(SignSigningLink(v2.privateKey, f));
}

// The four kinds through the one entry.
TEST(WriterSignatureDispatch, EveryKindReadsAndVerifiesThroughOneEntry) {
  CreatedChain chain;  // its Tenant key (version 5) signs everything below
  const TenantKeys& tenant = chain.tenant;
  const util::Bytes ciphertext = B("sealed payload");

  // Created chain (tag 3).
  auto cap = chain.Capability();
  // The order is fixed: the grant is built on the issued capability bytes, and the write context
  // takes its target from that grant.
  util::Bytes capBytes = chain.IssueCapability(cap);
  CreatedGrant created = chain.Grant(capBytes, cap);
  util::Bytes createdBytes = chain.IssueGrant(created);
  AgentWriteContext createdCtx{created.TargetID, kLogin, kMethod};

  // Delegated (tag 2).
  GrantAttestation g{kTenant, 5, tenant.publicKey, kGrant, kAgent, 1, chain.agent.publicKey, kTarget, "", "write",
                     0, {}};
  // Gives both the attestation and a seed. The delegated signer below signs with that seed, not
  // with the Tenant key.
  auto grant = IssueGrantAttestation(tenant.privateKey, g).value();

  // Agent writer key (tag 4).
  EdKeys writer = MakeEd(0x44);
  util::Bytes cert = IssueAgentWriterCertificate(
                         tenant.privateKey, {kTenant, 5, tenant.publicKey, kAgent, 1, chain.agent.publicKey,
                                             writer.publicKey})
                         .value();

  // Puts the three agent kinds behind one signing function, as each needs different keys and
  // documents. The functions capture by reference, so the grant, capability and certificate must
  // live as long as this table does.
  struct Kind {
    const char* name;
    AgentWriteContext ctx;
    std::function<util::Bytes(const AgentVersionFields&)> sign;
    std::uint8_t tag;
  };
  const Kind kinds[] = {
      {"delegated", Context(),
       [&](const AgentVersionFields& f) { return SignAgentVersion(grant.seed, grant.attestation, f).value(); }, 2},
      {"created chain", createdCtx,
       [&](const AgentVersionFields& f) {
         return SignCreatedVersion(chain.targetWriter.seed, capBytes, createdBytes, f).value();
       },
       3},
      {"writer key", Context(),
       [&](const AgentVersionFields& f) { return SignAgentWriterVersion(writer.seed, cert, f).value(); }, 4},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    // The signer takes the SHA-256 of the ciphertext, and its type comes before its version. The
    // verifier's fields take the ciphertext itself, with version before type, so these positional
    // lists cannot be swapped.
    AgentVersionFields agentFields{kTenant, kSecret, "password", 2, SHA256(ciphertext), k.ctx};
    util::Bytes sig = k.sign(agentFields);
    ASSERT_EQ(sig[0], k.tag);
    auto header = ReadWriterSignature(sig);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->origin, "write");
    // This is the Tenant Key version that issued the documents, 5, not the Secret's version, which
    // is 2.
    EXPECT_EQ(header->issuerVersion, 5u);

    WriterVersionFields fields{kTenant, kSecret, 2, "password", ciphertext, k.ctx};
    EXPECT_TRUE(VerifyWriterVersion(tenant.signingPublicKey, sig, 5, fields));
    // The issuing version must equal the one the caller pins, even when the signing key given is
    // the right one.
    EXPECT_FALSE(VerifyWriterVersion(tenant.signingPublicKey, sig, 4, fields));
    EXPECT_FALSE(VerifyWriterVersion(MakeTenant(0x12).signingPublicKey, sig, 5, fields));
    WriterVersionFields changed = fields;
    // Changing one ciphertext byte changes its hash, so the signature no longer covers the
    // content.
    changed.Ciphertext.back() ^= 1;
    EXPECT_FALSE(VerifyWriterVersion(tenant.signingPublicKey, sig, 5, changed));
    WriterVersionFields version0 = fields;
    // Version 0 was not the one signed, and it must give a plain no through this entry for each
    // agent kind.
    version0.Version = 0;
    EXPECT_FALSE(VerifyWriterVersion(tenant.signingPublicKey, sig, 5, version0));
    WriterVersionFields tooBig = fields;
    tooBig.Version = 4294967298;  // would wrap to 2 as a 32-bit number
    EXPECT_FALSE(VerifyWriterVersion(tenant.signingPublicKey, sig, 5, tooBig));
    util::Bytes damaged = sig;
    damaged[6] ^= 0x40;  // inside the framing: the signature no longer reads
    EXPECT_FALSE(ReadWriterSignature(damaged));
    EXPECT_FALSE(VerifyWriterVersion(tenant.signingPublicKey, damaged, 5, fields));
  }

  // An owner signature of the same version, through the same entry.
  SignedVersion owner{kTenant, kSecret, 2, "password", ciphertext};
  // Made directly with the Tenant private key, with no grant or certificate in between. A
  // SignedVersion has no write context, so the one passed to the verifier below is not covered by
  // this signature.
  util::Bytes ownerSig = SignSecretVersion(tenant.privateKey, 5, "write", owner).value();
  EXPECT_TRUE(VerifyWriterVersion(tenant.signingPublicKey, ownerSig, 5,
                                  {kTenant, kSecret, 2, "password", ciphertext, Context()}));
}

}  // namespace
}  // namespace brev::e2ee
