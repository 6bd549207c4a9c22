// Delegated Agent version signatures (tag 2): sign and verify, parse, and one altered input per refusal.
#include "e2ee/delegated.h"

#include <functional>

#include "certfixture.h"
#include "e2ee/errors.h"
#include "e2ee/grantattest.h"

namespace brev::e2ee {
namespace {

using namespace testing;

// Each test issues a Grant attestation with Issue, signs the version described by Fields with that
// Grant's seed, and checks the resulting frame. GoogleTest builds a new fixture object for every
// test, so a change to the keys in one test cannot reach another.
class DelegatedTest : public ::testing::Test {
 protected:
  // The Tenant's keys have separate jobs: privateKey issues attestations, publicKey is written
  // into them, and signingPublicKey is the one the verifiers take.
  TenantKeys tenant = MakeTenant(0x11);
  AgentKeys agent = MakeAgent(0x22);

  // An empty login leaves the Grant open to any login, while a named one limits it to that login.
  // The Tenant key version is fixed at 4, so verification in these tests must pass 4 as well.
  IssuedGrantAttestation Issue(std::string_view access = "write", const std::string& login = "",
                               std::int64_t expires = 0) const {
    GrantAttestation g;
    g.TenantID = kTenant;
    g.TenantKeyVersion = 4;
    g.TenantPublicKey = tenant.publicKey;
    g.GrantID = kGrant;
    g.AgentID = kAgent;
    g.AgentKeyVersion = 1;
    g.AgentPublicKey = agent.publicKey;
    g.TargetID = kTarget;
    g.IdentityID = login;
    g.Access = std::string(access);
    g.ExpiresAtMillis = expires;
    return IssueGrantAttestation(tenant.privateKey, g).value();
  }

  // The values are given by position, so their order must follow AgentVersionFields. The
  // ciphertext enters only as its SHA-256 digest, and the Secret version is 3, which keeps it
  // distinct from the Tenant key version 4.
  static AgentVersionFields Fields(const AgentWriteContext& ctx = Context()) {
    return {kTenant, kSecret, "password", 3, SHA256(B("ciphertext")), ctx};
  }
};

TEST_F(DelegatedTest, SignParseVerify) {
  auto grant = Issue();
  auto sig = SignAgentVersion(grant.seed, grant.attestation, Fields());
  ASSERT_TRUE(sig) << sig.error().Message();
  EXPECT_EQ((*sig)[0], 2);
  EXPECT_EQ((*sig)[1], 0);
  // The 84 fixed bytes are 18 that stand before the attestation length along with the three ids, 2
  // for that length, and 64 for the signature at the end.
  EXPECT_EQ(sig->size(), 84 + kTarget.size() + kLogin.size() + kMethod.size() + grant.attestation.size());

  // Parsing is given no Tenant key, so it cannot tell whether this Tenant signed the attestation.
  // Only VerifyAgentVersion, called below with signingPublicKey, settles that.
  auto parsed = ParseAgentSignature(*sig);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->IssuerVersion, 4u);
  EXPECT_EQ(parsed->Context, Context());
  EXPECT_EQ(parsed->Certificate, grant.attestation);
  EXPECT_EQ(parsed->Signature, util::Bytes(sig->end() - 64, sig->end()));

  EXPECT_TRUE(VerifyAgentVersion(tenant.signingPublicKey, *sig, 4, Fields()));
}

TEST_F(DelegatedTest, VerifyRefusesAnyOtherVersionPlaceOrKey) {
  auto grant = Issue("write", kLogin);
  const util::Bytes sig = SignAgentVersion(grant.seed, grant.attestation, Fields()).value();
  const TenantKeys other = MakeTenant(0x12);
  struct Case {
    const char* name;
    std::function<void(AgentVersionFields&)> mutate;
  };
  const Case cases[] = {
      {"another login", [](AgentVersionFields& f) { f.Context.IdentityID = kOtherLogin; }},
      {"another method", [](AgentVersionFields& f) { f.Context.AuthMethodID = kOtherMethod; }},
      {"one ciphertext byte", [](AgentVersionFields& f) { f.CiphertextDigest = SHA256(B("ciphertexu")); }},
      {"the next version", [](AgentVersionFields& f) { f.Version = 4; }},
      {"another Secret type", [](AgentVersionFields& f) { f.SecretType = "api-key"; }},
      {"another Secret", [](AgentVersionFields& f) { f.SecretID = ID("sec", 'n'); }},
      {"another Tenant", [](AgentVersionFields& f) { f.TenantID = kOtherTenant; }},
      {"a totp Secret", [](AgentVersionFields& f) { f.SecretType = "totp"; }},
      {"version 0", [](AgentVersionFields& f) { f.Version = 0; }},
  };
  // Every case starts from fresh Fields, so exactly one value differs from what was signed and no
  // change carries over into the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentVersionFields f = Fields();
    c.mutate(f);
    EXPECT_FALSE(VerifyAgentVersion(tenant.signingPublicKey, sig, 4, f));
  }
  EXPECT_FALSE(VerifyAgentVersion(tenant.signingPublicKey, sig, 5, Fields()));
  EXPECT_FALSE(VerifyAgentVersion(other.signingPublicKey, sig, 4, Fields()));
  EXPECT_FALSE(VerifyAgentVersion(ByteView(tenant.signingPublicKey).first(31), sig, 4, Fields()));
  // The last byte belongs to the 64-byte signature, so the fields, the attestation and the layout
  // all stay as they were.
  EXPECT_FALSE(VerifyAgentVersion(tenant.signingPublicKey, Flip(sig, sig.size() - 1), 4, Fields()));
  // The unchanged inputs must still verify; otherwise the refusals above could come from a broken
  // setup instead of the altered value.
  EXPECT_TRUE(VerifyAgentVersion(tenant.signingPublicKey, sig, 4, Fields()));
}

TEST_F(DelegatedTest, GrantWithoutLoginSignsAtAnyLogin) {
  // This Grant names no login. Each login still needs its own signature, because the login is part
  // of the signed transcript.
  auto grant = Issue();
  for (const auto& login : {kLogin, kOtherLogin}) {
    auto sig = SignAgentVersion(grant.seed, grant.attestation, Fields(Context(login)));
    ASSERT_TRUE(sig);
    EXPECT_TRUE(VerifyAgentVersion(tenant.signingPublicKey, *sig, 4, Fields(Context(login))));
  }
}

TEST_F(DelegatedTest, ExpiredGrantStillVerifies) {
  // Neither signing nor verifying is given a time, so an expiry of 1000 does not stop them. The
  // expiry is compared with a clock value in VerifyGrantForWrite, and stored versions stay
  // verifiable after the Grant has run out.
  auto grant = Issue("supervised-write", "", 1000);
  auto sig = SignAgentVersion(grant.seed, grant.attestation, Fields());
  ASSERT_TRUE(sig);
  EXPECT_TRUE(VerifyAgentVersion(tenant.signingPublicKey, *sig, 4, Fields()));
}

TEST_F(DelegatedTest, SignRefusals) {
  auto grant = Issue("write", kLogin);
  // This Grant differs from the first only in its login, which is enough to give it a seed that
  // does not fit the first attestation.
  auto otherGrant = Issue("write", kOtherLogin);
  struct Case {
    const char* name;
    // The seed is a view and owns no bytes, so grant and otherGrant must outlive the table.
    ByteView seed;
    AgentVersionFields fields;
  };
  AgentVersionFields totp = Fields();
  totp.SecretType = "totp";
  AgentVersionFields otherTenant = Fields();
  otherTenant.TenantID = kOtherTenant;
  // Dropping one byte leaves a digest of 31 bytes where SHA-256 gives 32.
  AgentVersionFields shortDigest = Fields();
  shortDigest.CiphertextDigest.pop_back();
  const Case cases[] = {
      {"a totp Secret", grant.seed, totp},
      {"a seed that is not the Grant's", otherGrant.seed, Fields()},
      {"a short seed", ByteView(grant.seed).first(31), Fields()},
      {"a login the Grant does not cover", grant.seed, Fields(Context(kOtherLogin))},
      {"a Target the Grant does not cover", grant.seed, Fields(Context(kLogin, kMethod, kOtherTarget))},
      {"another Tenant", grant.seed, otherTenant},
      {"a short digest", grant.seed, shortDigest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sig = SignAgentVersion(c.seed, grant.attestation, c.fields);
    // ASSERT leaves the test here if signing succeeded, so error() is not read from a result that
    // holds a value.
    ASSERT_FALSE(sig);
    EXPECT_EQ(sig.error().Message(), "e2ee: invalid delegated writer signature");
  }
  // A read Grant comes without a seed, so the write Grant's seed is borrowed to show that a read
  // attestation cannot be used for signing.
  auto read = Issue("read");
  EXPECT_FALSE(SignAgentVersion(grant.seed, read.attestation, Fields()));
}

TEST_F(DelegatedTest, ParseRefusals) {
  auto grant = Issue();
  const util::Bytes sig = SignAgentVersion(grant.seed, grant.attestation, Fields()).value();
  const util::Bytes signature(sig.end() - 64, sig.end());
  // Rebuilds a frame from chosen parts and appends the signature of the valid frame, which lets a
  // case alter the version, the context or the attestation without touching the signature bytes.
  auto frame = [&](std::uint32_t version, const AgentWriteContext& ctx, ByteView att) {
    util::Bytes out = beginAgentSignatureFrame(2, version, ctx, att);
    appendBytes(out, signature);
    return out;
  };
  // Proves that the helper gives the signed frame byte for byte when nothing is altered, so a
  // refused frame below differs only by its changed argument.
  ASSERT_EQ(frame(4, Context(), grant.attestation), sig);

  auto read = Issue("read");
  util::Bytes bigLength = sig;  // the attestation length word says 1025
  // The attestation length sits after 18 fixed bytes and the three context ids. It is two bytes,
  // high byte first, so 0x04 0x01 reads as 4 * 256 + 1 = 1025.
  const std::size_t lengthAt = 18 + kTarget.size() + kLogin.size() + kMethod.size();
  bigLength[lengthAt] = 0x04;
  bigLength[lengthAt + 1] = 0x01;

  const std::vector<std::pair<const char*, util::Bytes>> refused = {
      {"second byte 1", [&] { auto b = sig; b[1] = 1; return b; }()},
      {"a byte after the signature", [&] { auto b = sig; b.push_back(0); return b; }()},
      {"a byte short", util::Bytes(sig.begin(), sig.end() - 1)},
      {"2049 bytes", [&] { auto b = sig; b.resize(2049); return b; }()},
      {"a context id of 129 bytes", frame(4, Context(kLogin, kMethod, kTarget + std::string(96, 'a')),
                                          grant.attestation)},
      {"an attestation length above 1024", bigLength},
      {"an embedded read attestation", frame(4, Context(), read.attestation)},
      {"version bytes unlike the attestation's", frame(5, Context(), grant.attestation)},
      {"an empty login id", frame(4, Context(""), grant.attestation)},
      {"a context outside the Grant", frame(4, Context(kLogin, kMethod, kOtherTarget), grant.attestation)},
      {"tag 4", [&] { auto b = sig; b[0] = 4; return b; }()},
      {"empty", util::Bytes{}},
  };
  for (const auto& [name, bytes] : refused) {
    SCOPED_TRACE(name);
    auto parsed = ParseAgentSignature(bytes);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().Is(ErrInvalidDelegatedSignature));
  }
}

TEST_F(DelegatedTest, TranscriptBindsTheWriteOriginAndTheAttestationHash) {
  auto grant = Issue();
  util::Bytes t = AgentVersionTranscript(4, grant.attestation, Fields());
  // The expected transcript is written out field by field, so a changed label, order or number
  // format fails here. The attestation enters as its hash, which ties a signature to one exact
  // attestation.
  util::Bytes want = bind("brevane:e2ee:agent-secret-version-signature:v1",
                          {kTenant, kSecret, "3", "password", "4", "write", kTarget, kLogin, kMethod,
                           SHA256(grant.attestation), SHA256(B("ciphertext"))});
  EXPECT_EQ(t, want);
}

}  // namespace
}  // namespace brev::e2ee
