/*
 * Checks which signer chooseWriterSigner picks from an Agent's identity and the writer coverage it
 * was given. A scene generates Tenant and Agent keys, pins the Tenant's signing key and can add a
 * certified, wrapped writer key; each test alters that state and then calls choose(). The Tenant
 * key of an owner wins over a writer key, a writer key opens only under the matching pin, and
 * unusable material gives no signer. The last test covers the recipient that an Agent builds for
 * itself.
 */
#include "cli/vault/writersigner.h"

#include <gtest/gtest.h>

#include "../../common/ids.h"
#include "e2ee/keyset.h"
#include "e2ee/primitives.h"
#include "e2ee/wrap.h"
#include "e2ee/writerkey.h"
#include "util/encoding.h"

using namespace brev;
using namespace brev::cli;

namespace {

using testutil::id;

// The key pairs are member initialisers, so they exist before the constructor body derives the pin
// from them. Each scene has fresh keys, so nothing carries over between scenes.
struct scene {
  e2ee::X25519KeyPair tenantKey = e2ee::GenerateKeyPair().value();
  e2ee::X25519KeyPair agentKey = e2ee::GenerateKeyPair().value();
  agentIdentity who;
  client::WriterCoverage coverage;

  scene() {
    who.tenantID = id("tnt", 't');
    who.agentID = id("agt", 'a');
    who.privateKey = agentKey.privateKey;
    // The pin holds the signing key derived from the Tenant's private key, together with version
    // 3. addWriterKey() has to use the same key and version, or the writer key will not open.
    who.signingPin = tokenstore::SigningPin{who.tenantID, 3, e2ee::SigningPublicKey(tenantKey.privateKey).value()};
    coverage.TenantID = who.tenantID;
    coverage.TargetID = id("tgt", 'g');
    coverage.IdentityID = id("idn", 'i');
  }
  // A writer key certified for this Agent under Tenant key version 3.
  void addWriterKey() {
    // The certificate carries the public half of this seed and the wrap carries the seed itself,
    // so both must be made from the same bytes. The certificate comes first because the wrap takes
    // it as input.
    util::SecretBytes seed = util::RandomBytes(32);
    e2ee::AgentWriterCertificate cert{who.tenantID, 3, tenantKey.publicKey, who.agentID, 1, agentKey.publicKey,
                                      e2ee::Ed25519PublicKey(seed).value()};
    auto certificate = e2ee::IssueAgentWriterCertificate(tenantKey.privateKey, cert).value();
    auto wrap = e2ee::WrapAgentWriterKey(seed, who.signingPin->PublicKey, certificate, who.tenantID, 3).value();
    coverage.WriterKey = client::CoverageWriterKey{util::Base64Encode(certificate), util::Base64Encode(wrap)};
  }
  std::optional<writerSigner> choose() const {
    return chooseWriterSigner(coverage, coverage.TargetID, coverage.IdentityID, id("am", 'm'), 1'900'000'000'000, who);
  }
};

}  // namespace

TEST(ChooseWriterSigner, NothingToOpenIsNoSigner) {
  scene s;
  EXPECT_FALSE(s.choose());
  // The first grant is not Base64; the second decodes, but only to three bytes. Either way the
  // grant is passed over without an error.
  s.coverage.WriterGrants.push_back({id("grant", 'x'), "not base64!", "also not"});
  s.coverage.CreatedWriterGrants.push_back({id("grant", 'y'), "AAAA", "AAAA", "AAAA"});
  EXPECT_FALSE(s.choose());
  EXPECT_EQ(s.who.privateKey, s.agentKey.privateKey);  // the key is untouched
}

TEST(ChooseWriterSigner, WriterKeyOpensOnlyUnderThePin) {
  scene s;
  s.addWriterKey();
  auto signer = s.choose();
  ASSERT_TRUE(signer);
  // Index 1 is the writerKeySigner alternative, which the std::get below relies on.
  EXPECT_EQ(signer->kind.index(), 1u);
  EXPECT_TRUE(signer->scoped());
  recipient t = signer->tenant(s.who.tenantID);
  EXPECT_EQ(t.kind, "tenant_key");
  EXPECT_EQ(t.keyVersion, 3);
  // The pin holds only a signing key. The scene hands over the Tenant's X25519 public key inside
  // the certificate.
  EXPECT_EQ(t.publicKey, s.tenantKey.publicKey);
  // Taken by reference, so that the check after close() sees the signer's own bytes being zeroed
  // and not a copy.
  const auto& seed = std::get<writerKeySigner>(signer->kind).seed;
  ASSERT_EQ(seed.size(), 32u);
  signer->close();
  EXPECT_TRUE(std::all_of(seed.begin(), seed.end(), [](auto b) { return b == 0; }));

  scene unpinned;
  unpinned.addWriterKey();
  unpinned.who.signingPin.reset();
  EXPECT_FALSE(unpinned.choose());
  scene otherVersion;
  otherVersion.addWriterKey();
  // The certificate and wrap were made for version 3, so a pin at version 4 must not open them
  // even though the key is the same.
  otherVersion.who.signingPin->KeyVersion = 4;
  EXPECT_FALSE(otherVersion.choose());
}

TEST(ChooseWriterSigner, AnOwnerSignsWithTheTenantKeyWhateverElseIsOffered) {
  scene s;
  s.addWriterKey();
  // The coverage still offers a usable writer key, so index 0 below shows that the owner's key
  // takes precedence.
  s.who.owner = ownerTenantKey{3, s.tenantKey.privateKey, s.tenantKey.publicKey};
  auto signer = s.choose();
  ASSERT_TRUE(signer);
  EXPECT_EQ(signer->kind.index(), 0u);
  EXPECT_FALSE(signer->scoped());
  EXPECT_EQ(signer->tenant(s.who.tenantID).publicKey, s.tenantKey.publicKey);
  sealedVersion v{s.who.tenantID, id("sec", 's'), "password", 1, util::Bytes(40, 7)};
  auto sig = signer->sign(v);
  ASSERT_TRUE(sig) << sig.error().Message();
  EXPECT_EQ(sig->size(), 70u);
  signer->close();  // the owner's key is the writer's to wipe
  EXPECT_EQ(s.who.owner->privateKey, s.tenantKey.privateKey);
}

TEST(SelfRecipient, ThisAgentsPublicKeyAtVersionOne) {
  scene s;
  auto own = selfRecipient(s.who);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->kind, "principal");
  EXPECT_EQ(own->keyID, s.who.agentID);
  EXPECT_EQ(own->keyVersion, 1);
  EXPECT_EQ(own->publicKey, s.agentKey.publicKey);
  // An X25519 private key is 32 bytes. One byte short must give no recipient.
  s.who.privateKey.resize(31);
  EXPECT_FALSE(selfRecipient(s.who));
}
