// Grant attestations and delegated signing seeds: issue and verify, wrap and open, and one altered input
// per refusal.
#include "e2ee/grantattest.h"

#include <functional>

#include "certfixture.h"
#include "e2ee/errors.h"

namespace brev::e2ee {
namespace {

using namespace testing;

// Most tests build a Grant, issue it with the Tenant's private key, and then parse, verify or use
// the attestation. The refusal tests start from an accepted form and change one thing at a time.
class GrantAttestationTest : public ::testing::Test {
 protected:
  TenantKeys tenant = MakeTenant(0x11);
  AgentKeys agent = MakeAgent(0x22);

  // DelegatedSigningPublicKey stays unset, because issuing works that key out itself and refuses a
  // Grant where it is already filled in. TenantPublicKey must belong to the private key used for
  // issuing.
  GrantAttestation Grant(std::string_view access = "write") const {
    GrantAttestation g;
    g.TenantID = kTenant;
    g.TenantKeyVersion = 7;
    g.TenantPublicKey = tenant.publicKey;
    g.GrantID = kGrant;
    g.AgentID = kAgent;
    g.AgentKeyVersion = 1;
    g.AgentPublicKey = agent.publicKey;
    g.TargetID = kTarget;
    g.Access = std::string(access);
    return g;
  }

  // GoogleTest's ASSERT macros cannot be used in a function that returns a value, so a failure is
  // recorded with EXPECT and an empty result is returned.
  IssuedGrantAttestation Issue(const GrantAttestation& g) const {
    auto issued = IssueGrantAttestation(tenant.privateKey, g);
    EXPECT_TRUE(issued) << (issued ? "" : issued.error().Message());
    return issued ? std::move(*issued) : IssuedGrantAttestation{};
  }
};

TEST_F(GrantAttestationTest, WriteGrantRoundTrip) {
  GrantAttestation g = Grant();
  g.IdentityID = kLogin;
  g.ExpiresAtMillis = 1900000000000;
  auto issued = Issue(g);
  // Stops the test before the next line reads the first byte, which would be out of bounds if
  // issuing had failed and left the attestation empty.
  ASSERT_EQ(issued.seed.size(), 32u);
  EXPECT_EQ(issued.attestation[0], 1);

  auto parsed = ParseGrantAttestation(issued.attestation);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->TenantID, kTenant);
  EXPECT_EQ(parsed->TenantKeyVersion, 7u);
  EXPECT_EQ(parsed->IdentityID, kLogin);
  EXPECT_EQ(parsed->ExpiresAtMillis, 1900000000000);
  // The attestation carries only the public half of the seed. That is how a later step can check
  // that a seed belongs to this Grant.
  EXPECT_EQ(parsed->DelegatedSigningPublicKey, Ed25519PublicKey(issued.seed).value());
  // The attestation is a five-byte header, the transcript and a 64-byte signature. The transcript
  // rebuilt from the parsed fields must equal the bytes in between.
  EXPECT_EQ(util::Bytes(issued.attestation.begin() + 5, issued.attestation.end() - 64), parsed->Transcript());

  auto verified = VerifyGrantAttestation(tenant.signingPublicKey, issued.attestation, kTenant, 7);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->AgentPublicKey, agent.publicKey);
}

TEST_F(GrantAttestationTest, ReadGrantHasNoSeedAndNoDelegatedKey) {
  // Read access gives nothing to sign with, so both the seed and the delegated public key stay
  // empty while the attestation itself still verifies.
  auto issued = Issue(Grant("read"));
  EXPECT_TRUE(issued.seed.empty());
  auto verified = VerifyGrantAttestation(tenant.signingPublicKey, issued.attestation, kTenant, 7);
  ASSERT_TRUE(verified);
  EXPECT_TRUE(verified->DelegatedSigningPublicKey.empty());
}

// The seed follows from the Grant's fields and the Tenant key, with no randomness, so issuing
// again gives the same bytes. A new Grant id alone is enough to change the seed.
TEST_F(GrantAttestationTest, IssuingIsDeterministicPerConsentFields) {
  auto a = Issue(Grant("supervised-write"));
  auto b = Issue(Grant("supervised-write"));
  EXPECT_EQ(a.attestation, b.attestation);
  EXPECT_EQ(a.seed, b.seed);
  GrantAttestation other = Grant("supervised-write");
  other.GrantID = ID("grant", 'z');
  auto c = Issue(other);
  EXPECT_NE(a.seed, c.seed);
}

// Issuing checks its input before anything is signed, and each bad field ends in the same error.
// Each case starts from a new valid Grant.
TEST_F(GrantAttestationTest, IssueRefusals) {
  const std::vector<std::pair<const char*, std::function<void(GrantAttestation&)>>> cases = {
      {"Tenant public key of another key", [&](GrantAttestation& g) { g.TenantPublicKey = agent.publicKey; }},
      {"delegated key filled in", [](GrantAttestation& g) { g.DelegatedSigningPublicKey = Filled(32, 9); }},
      {"Agent key version 2", [](GrantAttestation& g) { g.AgentKeyVersion = 2; }},
      {"version 0", [](GrantAttestation& g) { g.TenantKeyVersion = 0; }},
      {"unknown access", [](GrantAttestation& g) { g.Access = "admin"; }},
      {"negative expiry", [](GrantAttestation& g) { g.ExpiresAtMillis = -1; }},
      {"login of another kind", [](GrantAttestation& g) { g.IdentityID = kMethod; }},
  };
  for (const auto& [name, mutate] : cases) {
    SCOPED_TRACE(name);
    GrantAttestation g = Grant();
    mutate(g);
    auto issued = IssueGrantAttestation(tenant.privateKey, g);
    ASSERT_FALSE(issued);
    EXPECT_TRUE(issued.error().Is(ErrInvalidGrantAttestation));
  }
  // The Grant is valid here, so the 31-byte private key is the only thing left to refuse.
  EXPECT_FALSE(IssueGrantAttestation(util::Bytes(31, 0x11), Grant()));
}

TEST_F(GrantAttestationTest, ParseRefusals) {
  const util::Bytes good = Issue(Grant()).attestation;
  // Split takes the attestation apart into raw fields that can be edited freely. The cases address
  // them by position: 0 label, 1 Tenant id, 2 Tenant key version, 3 Tenant key, 4 Grant id, 6
  // Agent key version, 7 Agent key, 9 login, 10 access, 11 expiry, 12 delegated key.
  const RawCert base = Split(good);
  ASSERT_EQ(base.fields.size(), 13u);
  ASSERT_EQ(base.Sign(tenant.signingSeed), good);  // the rebuilt form is byte for byte the issued one

  // The Tenant key version stands both in the header and in field 2, and the two must agree; the
  // version 0 case sets both so that zero itself is what gets refused. Numbers have one accepted
  // spelling, so "07", "01" and "+5" fail even though they could be read as numbers.
  const std::vector<std::pair<const char*, std::function<void(RawCert&)>>> refused = {
      {"12 fields", [](RawCert& r) { r.fields.pop_back(); }},
      {"14 fields", [](RawCert& r) { r.fields.push_back(B("x")); }},
      {"a byte after the last field", [](RawCert& r) { r.trailer = {0}; }},
      {"a field of 129 bytes", [](RawCert& r) { r.fields[9] = util::Bytes(129, 'a'); }},
      {"another label", [](RawCert& r) { r.Set(0, "brevane:e2ee:agent-writer-key:v1"); }},
      {"tag 2", [](RawCert& r) { r.tag = 2; }},
      {"version with a leading zero", [](RawCert& r) { r.Set(2, "07"); }},
      {"version 0", [](RawCert& r) { r.Set(2, "0"), r.version = 0; }},
      {"version 7 under header 8", [](RawCert& r) { r.version = 8; }},
      {"Agent key version 2", [](RawCert& r) { r.Set(6, "2"); }},
      {"Agent key version 01", [](RawCert& r) { r.Set(6, "01"); }},
      {"expiry 0", [](RawCert& r) { r.Set(11, "0"); }},
      {"expiry one past the maximum", [](RawCert& r) { r.Set(11, "253402300800000"); }},
      {"expiry +5", [](RawCert& r) { r.Set(11, "+5"); }},
      {"read naming a delegated key", [](RawCert& r) { r.Set(10, "read"); }},
      {"write without a delegated key", [](RawCert& r) { r.fields[12].clear(); }},
      {"access in another case", [](RawCert& r) { r.Set(10, "Write"); }},
      {"Tenant id in upper case", [](RawCert& r) { r.Set(1, "tnt_" + std::string(32, 'A')); }},
      {"Grant id of another kind", [](RawCert& r) { r.Set(4, kAgent); }},
      {"login of another kind", [](RawCert& r) { r.Set(9, kMethod); }},
      {"all-zero Agent key", [](RawCert& r) { r.fields[7] = Filled(32, 0); }},
      {"31-byte Tenant key", [](RawCert& r) { r.fields[3].pop_back(); }},
      {"31-byte delegated key", [](RawCert& r) { r.fields[12].pop_back(); }},
  };
  for (const auto& [name, mutate] : refused) {
    SCOPED_TRACE(name);
    RawCert raw = base;
    mutate(raw);
    // Each altered form is signed again with the Tenant's own signing seed, so a stale signature
    // cannot be the reason for the refusal.
    auto parsed = ParseGrantAttestation(raw.Sign(tenant.signingSeed));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().Message(), "e2ee: invalid Grant attestation");
    EXPECT_TRUE(parsed.error().Is(ErrInvalidGrantAttestation));
  }

  // These are the near neighbours of the refused cases. The largest expiry is one below the
  // refused value, and read is accepted once the delegated key is cleared along with the access.
  const std::vector<std::pair<const char*, std::function<void(RawCert&)>>> accepted = {
      {"largest expiry", [](RawCert& r) { r.Set(11, "253402300799999"); }},
      {"a login", [](RawCert& r) { r.Set(9, kLogin); }},
      {"supervised-write", [](RawCert& r) { r.Set(10, "supervised-write"); }},
      {"read without a delegated key", [](RawCert& r) { r.Set(10, "read"), r.fields[12].clear(); }},
  };
  for (const auto& [name, mutate] : accepted) {
    SCOPED_TRACE(name);
    RawCert raw = base;
    mutate(raw);
    EXPECT_TRUE(ParseGrantAttestation(raw.Sign(tenant.signingSeed)));
  }

  // The header and signature alone take 5 + 64 = 69 bytes, so 68 cannot hold both.
  EXPECT_FALSE(ParseGrantAttestation(util::Bytes(good.begin(), good.begin() + 68)));
  util::Bytes tooLong = good;
  // One byte past the limit of 1024.
  tooLong.resize(1025, 0);
  EXPECT_FALSE(ParseGrantAttestation(tooLong));
  EXPECT_FALSE(ParseGrantAttestation(util::Bytes{}));
}

TEST_F(GrantAttestationTest, VerifyRefusals) {
  const util::Bytes good = Issue(Grant()).attestation;
  TenantKeys other = MakeTenant(0x12);
  // The key and attestation are held by value, so a case can carry an altered copy while the good
  // one stays as it was for the others.
  struct Case {
    const char* name;
    util::Bytes key;
    util::Bytes attestation;
    std::string tenant;
    std::uint32_t version;
  };
  const Case cases[] = {
      {"another Tenant", tenant.signingPublicKey, good, kOtherTenant, 7},
      {"another version", tenant.signingPublicKey, good, kTenant, 6},
      {"version 0", tenant.signingPublicKey, good, kTenant, 0},
      {"another signing key", other.signingPublicKey, good, kTenant, 7},
      {"31-byte signing key", Copy(ByteView(tenant.signingPublicKey).first(31)), good, kTenant, 7},
      {"bit flip in the signature", tenant.signingPublicKey, Flip(good, good.size() - 1), kTenant, 7},
      {"bit flip in the delegated key", tenant.signingPublicKey, Flip(good, good.size() - 64 - 10), kTenant, 7},
      {"trailing byte", tenant.signingPublicKey, [&] { auto b = good; b.push_back(0); return b; }(), kTenant, 7},
  };
  // The caller states which Tenant and which key version it expects. A genuine attestation is
  // refused when either differs, and both flipped bytes are refused too: one lies in the
  // signature, the other ten bytes before it, inside the 32-byte delegated key that ends the
  // transcript.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = VerifyGrantAttestation(c.key, c.attestation, c.tenant, c.version);
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().Is(ErrInvalidGrantAttestation));
  }
  // The same attestation with the right key, Tenant and version passes, so each refusal above
  // comes from its own change.
  EXPECT_TRUE(VerifyGrantAttestation(tenant.signingPublicKey, good, kTenant, 7));
}

// covers compares only the fields of the struct, so no attestation is issued here. The Target must
// match, the login must match if the Grant names one, and the method may be any well-formed id,
// because a Grant names no method.
TEST_F(GrantAttestationTest, CoversTargetAndNamedLoginOnly) {
  GrantAttestation anyLogin = Grant();
  GrantAttestation oneLogin = Grant();
  oneLogin.IdentityID = kLogin;
  EXPECT_TRUE(anyLogin.covers(Context(kLogin)));
  EXPECT_TRUE(anyLogin.covers(Context(kOtherLogin)));
  EXPECT_FALSE(anyLogin.covers(Context("")));  // a context always names its login
  EXPECT_TRUE(oneLogin.covers(Context(kLogin, kOtherMethod)));
  EXPECT_FALSE(oneLogin.covers(Context(kOtherLogin)));
  EXPECT_FALSE(anyLogin.covers(Context(kLogin, kMethod, kOtherTarget)));
  EXPECT_FALSE(anyLogin.covers(Context(kLogin, "am_bad")));
}

TEST_F(GrantAttestationTest, VerifyGrantForWrite) {
  GrantAttestation g = Grant();
  g.IdentityID = kLogin;
  g.ExpiresAtMillis = 2000000;
  const util::Bytes att = Issue(g).attestation;
  const util::Bytes readAtt = Issue(Grant("read")).attestation;
  // The clock value is one millisecond before the expiry of 2000000. The case that sets it to
  // 2000000 is refused, so a Grant is valid only while now is below its expiry.
  const GrantWriteCheck base{kGrant, kAgent, agent.publicKey, Context(), 1999999};

  struct Case {
    const char* name;
    std::function<void(GrantWriteCheck&)> mutate;
    bool ok;
  };
  // Each refused case changes one expected value while the attestation stays the same. Another
  // method of the same login passes, since the Grant is limited by Target and login but not by
  // method.
  const Case cases[] = {
      {"one millisecond before the expiry", [](GrantWriteCheck&) {}, true},
      {"another method of the login", [](GrantWriteCheck& c) { c.Context.AuthMethodID = kOtherMethod; }, true},
      {"at the expiry", [](GrantWriteCheck& c) { c.NowMillis = 2000000; }, false},
      {"now 0", [](GrantWriteCheck& c) { c.NowMillis = 0; }, false},
      {"another Grant id", [](GrantWriteCheck& c) { c.GrantID = ID("grant", 'z'); }, false},
      {"another Agent id", [](GrantWriteCheck& c) { c.AgentID = kOtherAgent; }, false},
      {"another Agent key", [](GrantWriteCheck& c) { c.AgentPublicKey = MakeAgent(0x23).publicKey; }, false},
      {"another login", [](GrantWriteCheck& c) { c.Context.IdentityID = kOtherLogin; }, false},
      {"another Target", [](GrantWriteCheck& c) { c.Context.TargetID = kOtherTarget; }, false},
      {"malformed method", [](GrantWriteCheck& c) { c.Context.AuthMethodID = "am_x"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GrantWriteCheck check = base;
    c.mutate(check);
    auto v = VerifyGrantForWrite(tenant.signingPublicKey, att, kTenant, 7, check);
    EXPECT_EQ(v.has_value(), c.ok);
  }
  GrantWriteCheck readCheck = base;
  // The read attestation names the same Grant, Agent and Target and leaves the login open. The
  // write attestation below, built from the same fields, passes, so the access kind is what
  // decides.
  EXPECT_FALSE(VerifyGrantForWrite(tenant.signingPublicKey, readAtt, kTenant, 7, readCheck));

  // A Grant without a login covers every login, but a context must still name one.
  const util::Bytes anyLogin = Issue(Grant()).attestation;
  // Starts again from base, so only the login differs from a check that is known to pass.
  GrantWriteCheck otherLogin = base;
  otherLogin.Context.IdentityID = kOtherLogin;
  EXPECT_TRUE(VerifyGrantForWrite(tenant.signingPublicKey, anyLogin, kTenant, 7, otherLogin));
  otherLogin.Context.IdentityID = "";
  EXPECT_FALSE(VerifyGrantForWrite(tenant.signingPublicKey, anyLogin, kTenant, 7, otherLogin));
}

TEST_F(GrantAttestationTest, SeedWrapRoundTripAndRefusals) {
  auto issued = Issue(Grant());
  // No Agent key is passed in: the seed is wrapped for the Agent public key named in the
  // attestation, which is why agent.privateKey opens it below.
  auto wrap = WrapAgentSigningSeed(issued.seed, tenant.signingPublicKey, issued.attestation, kTenant, 7);
  ASSERT_TRUE(wrap) << wrap.error().Message();
  EXPECT_EQ(wrap->size(), 81u);

  // The values go in by position: the wrap, the Tenant and its key version, the Grant, the Agent,
  // the write context and the time.
  const GrantSeedRequest base{*wrap, kTenant, 7, kGrant, kAgent, Context(), 1700000000000};
  auto seed = OpenAgentSigningSeed(agent.privateKey, tenant.signingPublicKey, issued.attestation, base);
  ASSERT_TRUE(seed) << seed.error().Message();
  EXPECT_EQ(*seed, issued.seed);

  // A wrap made for another attestation of the same Agent does not open under this one.
  GrantAttestation otherGrant = Grant();
  otherGrant.GrantID = ID("grant", 'y');
  auto other = Issue(otherGrant);
  // This wrap is valid and made for the same Agent, so opening it under the first attestation can
  // fail only because the wrap is bound to its own attestation.
  auto otherWrap = WrapAgentSigningSeed(other.seed, tenant.signingPublicKey, other.attestation, kTenant, 7).value();

  AgentKeys stranger = MakeAgent(0x33);
  struct Case {
    const char* name;
    std::function<void(GrantSeedRequest&)> mutate;
    // Points at a key of the fixture or at stranger, so the table must not outlive them.
    const util::SecretBytes* privateKey;
  };
  const Case cases[] = {
      {"an 80-byte wrap", [](GrantSeedRequest& r) { r.SeedWrap.pop_back(); }, &agent.privateKey},
      {"a wrap for another attestation", [&](GrantSeedRequest& r) { r.SeedWrap = otherWrap; }, &agent.privateKey},
      {"a damaged wrap", [](GrantSeedRequest& r) { r.SeedWrap[40] ^= 1; }, &agent.privateKey},
      {"another Agent's private key", [](GrantSeedRequest&) {}, &stranger.privateKey},
      {"another Agent id", [](GrantSeedRequest& r) { r.AgentID = kOtherAgent; }, &agent.privateKey},
      {"another Tenant key version", [](GrantSeedRequest& r) { r.TenantKeyVersion = 8; }, &agent.privateKey},
      {"now 0", [](GrantSeedRequest& r) { r.NowMillis = 0; }, &agent.privateKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy is altered for each case, so base stays good for the check after the loop.
    GrantSeedRequest r = base;
    c.mutate(r);
    auto s = OpenAgentSigningSeed(*c.privateKey, tenant.signingPublicKey, issued.attestation, r);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "e2ee: invalid Grant attestation");
    // A wrap that cannot be opened is reported as an invalid attestation, like the other refusals.
    // Letting the inner wrap error through would show the caller which step failed.
    EXPECT_FALSE(s.error().Is(ErrMalformedWrap));
  }
  // The request is the one that opened above, so the 31-byte private key is what gets refused.
  EXPECT_FALSE(OpenAgentSigningSeed(util::Bytes(31, 1), tenant.signingPublicKey, issued.attestation, base));

  // Wrapping checks the attestation and that the seed is the Grant's.
  EXPECT_FALSE(WrapAgentSigningSeed(other.seed, tenant.signingPublicKey, issued.attestation, kTenant, 7));
  EXPECT_FALSE(WrapAgentSigningSeed(issued.seed, tenant.signingPublicKey, issued.attestation, kTenant, 6));
  // A read attestation names no delegated key, so no seed can belong to it and there is nothing to
  // wrap.
  auto read = Issue(Grant("read"));
  EXPECT_FALSE(WrapAgentSigningSeed(issued.seed, tenant.signingPublicKey, read.attestation, kTenant, 7));
}

TEST_F(GrantAttestationTest, SigningSeedMatchesOnlyTheGrantsSeedOfAWriteKind) {
  auto issued = Issue(Grant());
  auto parsed = ParseGrantAttestation(issued.attestation).value();
  EXPECT_TRUE(signingSeedMatches(issued.seed, parsed));
  EXPECT_FALSE(signingSeedMatches(Filled(32, 5), parsed));
  EXPECT_FALSE(signingSeedMatches(ByteView(issued.seed).first(31), parsed));
  // Only the access changes, and the matching delegated key stays in place. The refusal therefore
  // comes from the check of the access kind and not from a missing or different key.
  parsed.Access = "read";
  EXPECT_FALSE(signingSeedMatches(issued.seed, parsed));
}

}  // namespace
}  // namespace brev::e2ee
