// Agent key attestations: issue and verify, and one altered input per refusal.
#include "e2ee/keyattest.h"

#include <functional>

#include "certfixture.h"
#include "e2ee/errors.h"
#include "e2ee/writerkey.h"

namespace brev::e2ee {
namespace {

using namespace testing;

// Holds a Tenant and an Agent built from fixed arguments, so each test starts from the same keys
// and changes only what it names.
class KeyAttestationTest : public ::testing::Test {
 protected:
  TenantKeys tenant = MakeTenant(0x11);
  AgentKeys agent = MakeAgent(0x22);

  // The parameter is the Tenant Key version that verification pins. The Agent key version stays 1,
  // the value the parser accepts.
  AgentKeyAttestation Attestation(std::uint32_t version = 1) const {
    return {kTenant, version, tenant.publicKey, kAgent, 1, agent.publicKey};
  }
};

TEST_F(KeyAttestationTest, IssueAndVerify) {
  util::Bytes att = IssueAgentKeyAttestation(tenant.privateKey, Attestation()).value();
  auto v = VerifyAgentKeyAttestation(tenant.signingPublicKey, att, kTenant, 1);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->AgentID, kAgent);
  EXPECT_EQ(v->AgentKeyVersion, 1u);
  EXPECT_EQ(v->AgentPublicKey, agent.publicKey);
  EXPECT_EQ(v->TenantPublicKey, tenant.publicKey);
}

TEST_F(KeyAttestationTest, VerifyRefusals) {
  util::Bytes att = IssueAgentKeyAttestation(tenant.privateKey, Attestation(2)).value();
  // Control call: these inputs verify, so each refusal below comes from the one input its case
  // alters.
  EXPECT_TRUE(VerifyAgentKeyAttestation(tenant.signingPublicKey, att, kTenant, 2));
  struct Case {
    const char* name;
    util::Bytes key;
    util::Bytes att;
    std::string tenant;
    std::uint32_t version;
  };
  const Case cases[] = {
      {"pinned version 1", tenant.signingPublicKey, att, kTenant, 1},
      {"version 0", tenant.signingPublicKey, att, kTenant, 0},
      {"another Tenant", tenant.signingPublicKey, att, kOtherTenant, 2},
      {"another signing key", MakeTenant(0x12).signingPublicKey, att, kTenant, 2},
      {"an empty signing key", {}, att, kTenant, 2},
      {"bit flip in the signature", tenant.signingPublicKey, Flip(att, att.size() - 30), kTenant, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = VerifyAgentKeyAttestation(c.key, c.att, c.tenant, c.version);
    ASSERT_FALSE(v);
    // Each refusal gives the same message, so a caller learns nothing about which check failed.
    EXPECT_EQ(v.error().Message(), "e2ee: invalid Agent key attestation");
  }
}

TEST_F(KeyAttestationTest, ParseRefusals) {
  const util::Bytes good = IssueAgentKeyAttestation(tenant.privateKey, Attestation()).value();
  // The issued bytes are split into raw fields so that a case can break one of them and sign
  // again. Building such input through the issue function would depend on what that function lets
  // through.
  const RawCert base = Split(good);
  // The cases index fields up to 6, so the count has to hold before they run.
  ASSERT_EQ(base.fields.size(), 7u);
  const std::vector<std::pair<const char*, std::function<void(RawCert&)>>> refused = {
      {"six fields", [](RawCert& r) { r.fields.pop_back(); }},
      {"eight fields", [](RawCert& r) { r.fields.push_back(Filled(32, 7)); }},
      {"Agent key version 2", [](RawCert& r) { r.Set(5, "2"); }},
      {"an all-zero Agent key", [](RawCert& r) { r.fields[6] = Filled(32, 0); }},
      {"an all-zero Tenant key", [](RawCert& r) { r.fields[3] = Filled(32, 0); }},
      {"first byte 2", [](RawCert& r) { r.tag = 2; }},
      {"version +1", [](RawCert& r) { r.Set(2, "+1"); }},
  };
  for (const auto& [name, mutate] : refused) {
    SCOPED_TRACE(name);
    // A fresh copy for each case keeps one change from carrying over to the next.
    RawCert raw = base;
    mutate(raw);
    // The altered record is signed again with the Tenant's own seed, so a stale signature cannot
    // be the reason for the refusal.
    auto parsed = ParseAgentKeyAttestation(raw.Sign(tenant.signingSeed));
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().Is(ErrInvalidAgentKeyAttestation));
  }
  util::Bytes tooLong = good;
  tooLong.resize(513);
  EXPECT_FALSE(ParseAgentKeyAttestation(tooLong));
}

TEST_F(KeyAttestationTest, WriterCertificateIsNoKeyAttestation) {
  // Same Tenant, version, Agent and signing key as an attestation that would verify. Only the kind
  // of record differs, so the refusal shows that one cannot stand in for the other.
  AgentWriterCertificate c{kTenant, 1, tenant.publicKey, kAgent, 1, agent.publicKey, MakeEd(0x44).publicKey};
  util::Bytes cert = IssueAgentWriterCertificate(tenant.privateKey, c).value();
  EXPECT_FALSE(VerifyAgentKeyAttestation(tenant.signingPublicKey, cert, kTenant, 1));
}

}  // namespace
}  // namespace brev::e2ee
