// Created-chain version signatures (tag 3) and target writer seeds: sign and verify, wrap and open,
// and one altered input per refusal.
#include "e2ee/createdchain.h"

#include <functional>

#include "certfixture.h"
#include "e2ee/errors.h"

namespace brev::e2ee {
namespace {

using namespace testing;

// The members build a chain of signatures: the Tenant key signs the capability, the key named
// there signs the Grant, and the writer key named in the Grant signs the version. Each initializer
// reads members declared above it, and C++ initializes them in declaration order, so moving one up
// would make it read a member not yet built.
class CreatedChainTest : public ::testing::Test {
 protected:
  CreatedChain chain;
  CreateCapability cap = chain.Capability();
  util::Bytes capBytes = chain.IssueCapability(cap);
  CreatedGrant grant = chain.Grant(capBytes, cap);
  util::Bytes grantBytes = chain.IssueGrant(grant);

  // The Target is the one derived for the Grant and not kTarget, because signing and parsing
  // compare it with the Grant's.
  AgentVersionFields Fields(const std::string& login = kLogin, const std::string& method = kMethod) const {
    return {kTenant, kSecret, "api-key", 1, SHA256(B("payload")), {grant.TargetID, login, method}};
  }
  util::Bytes Sign() const { return SignCreatedVersion(chain.targetWriter.seed, capBytes, grantBytes, Fields()).value(); }
};

// The fixed 85 bytes are the tag and four version bytes, 12 bytes of lengths for the three context
// ids, two bytes of length for each certificate, and the 64-byte signature: 5 + 12 + 4 + 64. Both
// certificates travel whole inside the signature, so verification needs only the Tenant's public
// signing key, the expected key version and the version's fields.
TEST_F(CreatedChainTest, SignParseVerify) {
  util::Bytes sig = Sign();
  EXPECT_EQ(sig[0], 3);
  EXPECT_EQ(sig.size(), 85 + grant.TargetID.size() + kLogin.size() + kMethod.size() + capBytes.size() +
                            grantBytes.size());
  auto parsed = ParseStoredCreatedSignature(sig);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->IssuerVersion, 5u);
  EXPECT_EQ(parsed->Certificate, capBytes);
  EXPECT_EQ(parsed->Assignment, grantBytes);
  EXPECT_EQ(parsed->Context.TargetID, grant.TargetID);
  EXPECT_EQ(parsed->grant.GrantID, grant.GrantID);

  EXPECT_TRUE(VerifyCreatedVersion(chain.tenant.signingPublicKey, sig, 5, Fields()));
  // The signature is intact here; it is the caller's expected Tenant key version that disagrees
  // with the 5 in the header and the capability.
  EXPECT_FALSE(VerifyCreatedVersion(chain.tenant.signingPublicKey, sig, 4, Fields()));
  EXPECT_FALSE(VerifyCreatedVersion(chain.tenant.signingPublicKey, sig, 5, Fields(kOtherLogin)));
  EXPECT_FALSE(VerifyCreatedVersion(chain.tenant.signingPublicKey, sig, 5, Fields(kLogin, kOtherMethod)));
  EXPECT_FALSE(VerifyCreatedVersion(MakeTenant(0x12).signingPublicKey, sig, 5, Fields()));
  // The last byte belongs to the writer's signature, so both certificates stay valid and the final
  // link alone is broken.
  EXPECT_FALSE(VerifyCreatedVersion(chain.tenant.signingPublicKey, Flip(sig, sig.size() - 1), 5, Fields()));
  // The version number is part of what is signed, so a signature for version 1 cannot be moved to
  // version 2 of the same secret.
  AgentVersionFields next = Fields();
  next.Version = 2;
  EXPECT_FALSE(VerifyCreatedVersion(chain.tenant.signingPublicKey, sig, 5, next));
}

// Stored signatures in free mode must stay readable while new ones are refused. The chain below is
// consistent in all other respects, so the mode is what SignCreatedVersion refuses.
TEST_F(CreatedChainTest, FreeModeStoredSignaturesVerifyButCannotBeMade) {
  auto freeCap = chain.Capability("free");
  util::Bytes freeBytes = chain.IssueCapability(freeCap);
  CreatedGrant freeGrant = chain.Grant(freeBytes, freeCap);
  util::Bytes freeGrantBytes = chain.IssueGrant(freeGrant);
  AgentVersionFields f = Fields();
  // The Target id is derived from the capability's digest, and the free capability has other bytes
  // than the supervised one. Keeping the fixture's Target would make signing fail for a mismatched
  // Target and hide the check on the mode.
  f.Context.TargetID = freeGrant.TargetID;

  auto refused = SignCreatedVersion(chain.targetWriter.seed, freeBytes, freeGrantBytes, f);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "e2ee: invalid created-chain version signature");

  // Assemble what a writer in free mode stored, as the service would hand it out.
  util::Bytes stored = assembleCreatedSignature(
      5, f.Context, freeBytes, freeGrantBytes,
      Ed25519Sign(chain.targetWriter.seed, CreatedVersionTranscript(5, freeBytes, freeGrantBytes, f)).value());

  EXPECT_TRUE(ParseStoredCreatedSignature(stored));
  // The same bytes go through the stricter parse: false withholds the allowance for free mode that
  // ParseStoredCreatedSignature gives.
  EXPECT_FALSE(parseCreatedSignature(stored, false));
  EXPECT_TRUE(VerifyCreatedVersion(chain.tenant.signingPublicKey, stored, 5, f));

  // Its seed cannot be opened either.
  util::Bytes wrap = WrapCreatedTargetSeed(chain.targetWriter.seed, freeGrantBytes).value();
  // Wrapping succeeds in free mode, and the request names the right Tenant, Grant, Agent and key
  // version at a nonzero time, so the refusal comes on opening.
  CreatedSeedRequest req{freeGrantBytes, wrap, kTenant, 5, freeGrant.GrantID, kAgent, 1700000000000};
  EXPECT_FALSE(OpenCreatedTargetSeed(chain.agent.privateKey, chain.tenant.signingPublicKey, freeBytes, req));
}

// Signing checks its inputs against the chain before it produces anything. The seed must belong to
// the writer key named in the Grant, so an unrelated seed fails, and so does the delegated key,
// whose role is to sign Grants. Target and Tenant must be the chain's own, the secret type "totp"
// is not accepted, and the two certificates cannot change places.
TEST_F(CreatedChainTest, SignRefusals) {
  AgentVersionFields otherTarget = Fields();
  otherTarget.Context.TargetID = kTarget;
  AgentVersionFields otherTenant = Fields();
  otherTenant.TenantID = kOtherTenant;
  AgentVersionFields totp = Fields();
  totp.SecretType = "totp";
  EXPECT_FALSE(SignCreatedVersion(MakeEd(0x67).seed, capBytes, grantBytes, Fields()));
  EXPECT_FALSE(SignCreatedVersion(chain.delegated.seed, capBytes, grantBytes, Fields()));
  EXPECT_FALSE(SignCreatedVersion(chain.targetWriter.seed, capBytes, grantBytes, otherTarget));
  EXPECT_FALSE(SignCreatedVersion(chain.targetWriter.seed, capBytes, grantBytes, otherTenant));
  EXPECT_FALSE(SignCreatedVersion(chain.targetWriter.seed, capBytes, grantBytes, totp));
  EXPECT_FALSE(SignCreatedVersion(chain.targetWriter.seed, grantBytes, capBytes, Fields()));
}

TEST_F(CreatedChainTest, ParseRefusals) {
  const util::Bytes sig = Sign();
  // Five header bytes and three four-byte lengths make the 17; the ids follow in the sum. The
  // capability's two-byte length sits here, and the Grant's comes right after the capability's
  // bytes.
  const std::size_t capLengthAt = 17 + grant.TargetID.size() + kLogin.size() + kMethod.size();
  const std::size_t grantLengthAt = capLengthAt + 2 + capBytes.size();
  // Overwrites a length, high byte first, and leaves the bytes behind it alone: 513 is stored as
  // 02 01. It works on a copy, so the cases do not affect each other.
  auto withU16 = [&](std::size_t at, std::uint16_t v) {
    util::Bytes b = sig;
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
    return b;
  };
  // The old signature is reused in the reframed cases. The parser gets neither the Tenant's key
  // nor the secret's fields, so these refusals concern form and agreement between the parts, not
  // the signature.
  const util::Bytes signature(sig.end() - 64, sig.end());
  auto reframed = [&](const AgentWriteContext& ctx, std::uint32_t version) {
    return assembleCreatedSignature(version, ctx, capBytes, grantBytes, signature);
  };
  // Unchanged inputs must give back the same bytes; otherwise a refusal below could come from the
  // reassembly and not from the altered part.
  ASSERT_EQ(reframed(Fields().Context, 5), sig);
  const std::vector<std::pair<const char*, util::Bytes>> refused = {
      {"header version unlike the capability's", reframed(Fields().Context, 6)},
      {"one byte more at the end", [&] { auto b = sig; b.push_back(0); return b; }()},
      {"one byte less at the end", util::Bytes(sig.begin(), sig.end() - 1)},
      {"capability length 513", withU16(capLengthAt, 513)},
      {"Grant length 641", withU16(grantLengthAt, 641)},
      {"an empty login id", reframed({grant.TargetID, "", kMethod}, 5)},
      {"a Target other than the Grant's", reframed({kTarget, kLogin, kMethod}, 5)},
      {"tag 2", [&] { auto b = sig; b[0] = 2; return b; }()},
      {"header only", util::Bytes(sig.begin(), sig.begin() + 5)},
      {"2049 bytes", [&] { auto b = sig; b.resize(2049); return b; }()},
  };
  for (const auto& [name, bytes] : refused) {
    SCOPED_TRACE(name);
    auto parsed = ParseStoredCreatedSignature(bytes);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().Is(ErrInvalidCreatedSignature));
  }
}

// The seed is wrapped to the Agent key named in the Grant and bound to the Grant's bytes. Opening
// checks the chain and the request, unwraps with the Agent's private key, and accepts the seed
// only if it gives the writer key that the Grant names.
TEST_F(CreatedChainTest, TargetSeedWrapAndOpen) {
  util::Bytes wrap = WrapCreatedTargetSeed(chain.targetWriter.seed, grantBytes).value();
  // The request that succeeds. Each case below alters a copy of it, so this check also shows that
  // the starting point is good.
  const CreatedSeedRequest base{grantBytes, wrap, kTenant, 5, grant.GrantID, kAgent, 1700000000000};
  auto seed = OpenCreatedTargetSeed(chain.agent.privateKey, chain.tenant.signingPublicKey, capBytes, base);
  ASSERT_TRUE(seed) << seed.error().Message();
  EXPECT_EQ(*seed, chain.targetWriter.seed);

  // A wrap of a seed that unwraps but is not the target writer key's.
  const util::Bytes wrongSeed = Wrap(chain.agent.publicKey, createdTargetSeedWrapInfo(grantBytes), MakeEd(0x67).seed).value();
  // A Grant issued to another Agent key under the same Agent id.
  AgentKeys stranger = MakeAgent(0x23);
  // The fixture copies the Agent key from the capability into the Grant, so these two certificates
  // agree with each other and name a key other than the one opening the wrap.
  auto strangerCap = chain.Capability();
  strangerCap.AgentPublicKey = stranger.publicKey;
  util::Bytes strangerCapBytes = chain.IssueCapability(strangerCap);
  CreatedGrant strangerParsed = chain.Grant(strangerCapBytes, strangerCap);
  util::Bytes strangerGrant = chain.IssueGrant(strangerParsed);
  // An expiring Grant under an expiring capability.
  auto expiringCap = chain.Capability("supervised", 3000);
  util::Bytes expiringCapBytes = chain.IssueCapability(expiringCap);
  // The Grant ends at 2000 and its capability at 3000. At 2000 the capability is still in force,
  // so that case is refused by the Grant's own expiry, while 1999 passes.
  CreatedGrant expiring = chain.Grant(expiringCapBytes, expiringCap, 2000);
  util::Bytes expiringBytes = chain.IssueGrant(expiring);
  // A new wrap is needed, because the wrap info is made from the Grant's bytes and the fixture's
  // wrap belongs to another Grant.
  util::Bytes expiringWrap = WrapCreatedTargetSeed(chain.targetWriter.seed, expiringBytes).value();

  // The capability is passed beside the request and not inside it, so a case names it separately
  // from the changes that mutate makes.
  struct Case {
    const char* name;
    util::Bytes capability;
    std::function<void(CreatedSeedRequest&)> mutate;
    bool ok;
  };
  const Case cases[] = {
      {"one millisecond before the expiry", expiringCapBytes,
       [&](CreatedSeedRequest& r) { r.Grant = expiringBytes, r.SeedWrap = expiringWrap, r.GrantID = expiring.GrantID, r.NowMillis = 1999; }, true},
      {"at the expiry", expiringCapBytes,
       [&](CreatedSeedRequest& r) { r.Grant = expiringBytes, r.SeedWrap = expiringWrap, r.GrantID = expiring.GrantID, r.NowMillis = 2000; }, false},
      {"now 0", capBytes, [](CreatedSeedRequest& r) { r.NowMillis = 0; }, false},
      {"a seed that is not the target writer key's", capBytes,
       [&](CreatedSeedRequest& r) { r.SeedWrap = wrongSeed; }, false},
      {"a Grant for another Agent key", strangerCapBytes, [&](CreatedSeedRequest& r) { r.Grant = strangerGrant, r.GrantID = strangerParsed.GrantID; },
       false},
      {"another Grant id", capBytes, [](CreatedSeedRequest& r) { r.GrantID = ID("grant", 'q'); }, false},
      {"another Agent id", capBytes, [](CreatedSeedRequest& r) { r.AgentID = kOtherAgent; }, false},
      {"another Tenant key version", capBytes, [](CreatedSeedRequest& r) { r.TenantKeyVersion = 6; }, false},
      {"a malformed wrap", capBytes, [](CreatedSeedRequest& r) { r.SeedWrap.resize(80); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CreatedSeedRequest r = base;
    c.mutate(r);
    auto s = OpenCreatedTargetSeed(chain.agent.privateKey, chain.tenant.signingPublicKey, c.capability, r);
    ASSERT_EQ(s.has_value(), c.ok);
    if (!c.ok) {
      // Wrong ids, expiry, a foreign key and a malformed wrap all give one message, so the trace
      // name is what tells a failing case apart.
      EXPECT_EQ(s.error().Message(), "e2ee: invalid created-Grant assignment");
    }
  }
}

}  // namespace
}  // namespace brev::e2ee
