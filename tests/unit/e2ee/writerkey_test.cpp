// Agent writer keys: certificates (issue, parse, verify), seed wraps (wrap, open), tag-4 signatures
// (sign, parse, verify), and one altered input per refusal.
#include "e2ee/writerkey.h"

#include <functional>

#include "certfixture.h"
#include "e2ee/delegated.h"
#include "e2ee/errors.h"

namespace brev::e2ee {
namespace {

using namespace testing;

// Follows an Agent's writer key through its life: a Tenant certifies it, its seed is wrapped to
// the Agent's key and opened again, and it signs secret versions that are checked with the
// Tenant's signing key. The fixture holds one Tenant, one Agent and one writer, built from fixed
// bytes, and helpers that give a matching certificate and matching version fields. Each test first
// shows that the matching inputs work, or starts from them, and then changes one thing at a time
// and expects a refusal. The parsing tests build altered bytes directly, since the issuing and
// signing calls would refuse to produce them.
class WriterKeyTest : public ::testing::Test {
 protected:
  TenantKeys tenant = MakeTenant(0x11);
  AgentKeys agent = MakeAgent(0x22);
  EdKeys writer = MakeEd(0x44);

  // Tenant key version 2 and Agent key version 1 differ on purpose for the checks: mixing up the
  // two numbers would make a test fail.
  AgentWriterCertificate Cert() const {
    return {kTenant, 2, tenant.publicKey, kAgent, 1, agent.publicKey, writer.publicKey};
  }
  // Takes the value without checking, so it suits only certificates that the issuer accepts.
  // Refusals are tested on IssueAgentWriterCertificate directly.
  util::Bytes Issue(const AgentWriterCertificate& c) const {
    return IssueAgentWriterCertificate(tenant.privateKey, c).value();
  }
  // The same arguments give the same fields on each call, so signing and verifying can build them
  // separately and still agree.
  static AgentVersionFields Fields(const AgentWriteContext& ctx = Context()) {
    return {kTenant, kSecret, "ssh-key", 9, SHA256(B("sealed")), ctx};
  }
};

TEST_F(WriterKeyTest, CertificateRoundTrip) {
  util::Bytes cert = Issue(Cert());
  EXPECT_EQ(cert[0], 1);
  auto parsed = ParseAgentWriterCertificate(cert);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->WriterPublicKey, writer.publicKey);
  EXPECT_EQ(parsed->TenantKeyVersion, 2u);
  auto verified = VerifyAgentWriterCertificate(tenant.signingPublicKey, cert, kTenant, 2);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->AgentID, kAgent);

  // The certificate is valid but names version 2. The caller states the version and Tenant it
  // expects, and a genuine signature does not make up for a mismatch in either.
  EXPECT_FALSE(VerifyAgentWriterCertificate(tenant.signingPublicKey, cert, kTenant, 1));
  EXPECT_FALSE(VerifyAgentWriterCertificate(tenant.signingPublicKey, cert, kTenant, 0));
  EXPECT_FALSE(VerifyAgentWriterCertificate(tenant.signingPublicKey, cert, kOtherTenant, 2));
  EXPECT_FALSE(VerifyAgentWriterCertificate(MakeTenant(0x12).signingPublicKey, cert, kTenant, 2));
  EXPECT_FALSE(VerifyAgentWriterCertificate(tenant.signingPublicKey, Flip(cert, cert.size() - 3), kTenant, 2));
}

TEST_F(WriterKeyTest, CertificateParseRefusals) {
  const util::Bytes good = Issue(Cert());
  const RawCert base = Split(good);
  // The label comes first, followed by the seven values of Cert() in order. The cases below rely
  // on these positions: 2 is the Tenant key version, 4 the Agent id, 5 the Agent key version and 7
  // the writer key.
  ASSERT_EQ(base.fields.size(), 8u);
  // Splitting and signing again must give back the issued bytes exactly. Without this, a case
  // below could be refused for a flaw in the helper and not for its own change.
  ASSERT_EQ(base.Sign(tenant.signingSeed), good);
  const std::vector<std::pair<const char*, std::function<void(RawCert&)>>> refused = {
      {"a ninth field", [](RawCert& r) { r.fields.push_back(B("x")); }},
      {"seven fields", [](RawCert& r) { r.fields.pop_back(); }},
      {"the Grant attestation's label", [](RawCert& r) { r.Set(0, "brevane:e2ee:grant-attestation:v1"); }},
      {"Agent key version 2", [](RawCert& r) { r.Set(5, "2"); }},
      {"an all-zero writer key", [](RawCert& r) { r.fields[7] = Filled(32, 0); }},
      {"version 02", [](RawCert& r) { r.Set(2, "02"); }},
      {"header version 3", [](RawCert& r) { r.version = 3; }},
      {"a byte after the last field", [](RawCert& r) { r.trailer = {1}; }},
      {"tag 4", [](RawCert& r) { r.tag = 4; }},
      {"Agent id of another kind", [](RawCert& r) { r.Set(4, kTenant); }},
  };
  for (const auto& [name, mutate] : refused) {
    SCOPED_TRACE(name);
    RawCert raw = base;
    mutate(raw);
    // The altered certificate is signed again with the Tenant's real seed, so its content or
    // framing is at fault and not a stale signature.
    auto parsed = ParseAgentWriterCertificate(raw.Sign(tenant.signingSeed));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().Message(), "e2ee: invalid Agent writer key");
  }
  util::Bytes tooLong = good;
  // Growing to 513 bytes pads with zeros to one byte past the 512-byte limit for a certificate.
  tooLong.resize(513);
  EXPECT_FALSE(ParseAgentWriterCertificate(tooLong));
  EXPECT_FALSE(ParseAgentWriterCertificate(ByteView(good).first(68)));
}

TEST_F(WriterKeyTest, IssueRefusals) {
  AgentWriterCertificate c = Cert();
  // The certificate names a public key that does not belong to the private key it is issued with.
  c.TenantPublicKey = agent.publicKey;
  EXPECT_FALSE(IssueAgentWriterCertificate(tenant.privateKey, c));
  // Starting over from Cert() undoes the previous change, so each refusal has one cause.
  c = Cert();
  c.AgentKeyVersion = 2;
  EXPECT_FALSE(IssueAgentWriterCertificate(tenant.privateKey, c));
  c = Cert();
  c.WriterPublicKey = Filled(32, 0);
  EXPECT_FALSE(IssueAgentWriterCertificate(tenant.privateKey, c));
}

TEST_F(WriterKeyTest, SeedWrapRoundTripAndRefusals) {
  const util::Bytes cert = Issue(Cert());
  auto wrap = WrapAgentWriterKey(writer.seed, tenant.signingPublicKey, cert, kTenant, 2);
  ASSERT_TRUE(wrap);
  auto seed = OpenAgentWriterKey(agent.privateKey, tenant.signingPublicKey, cert, *wrap, kTenant, kAgent, 2);
  ASSERT_TRUE(seed) << seed.error().Message();
  EXPECT_EQ(*seed, writer.seed);

  // Another certificate for the same Agent: its wrap does not open under this certificate.
  EdKeys otherWriter = MakeEd(0x45);
  // This certificate differs from the first only in its writer key, so Tenant, Agent and version
  // checks cannot be what refuses its wrap.
  AgentWriterCertificate oc = Cert();
  oc.WriterPublicKey = otherWriter.publicKey;
  const util::Bytes otherCert = Issue(oc);
  const util::Bytes otherWrap = WrapAgentWriterKey(otherWriter.seed, tenant.signingPublicKey, otherCert, kTenant, 2).value();
  // A certificate for another Agent key, and one under another version.
  AgentKeys stranger = MakeAgent(0x23);
  AgentWriterCertificate sc = Cert();
  sc.AgentPublicKey = stranger.publicKey;
  const util::Bytes strangerCert = Issue(sc);
  AgentWriterCertificate vc = Cert();
  // Correctly signed by the same Tenant, but under version 3 while the open call below asks for 2.
  vc.TenantKeyVersion = 3;
  const util::Bytes v3Cert = Issue(vc);
  // A wrap of a seed that does not derive the writer key, addressed correctly.
  const util::Bytes wrongSeedWrap =
      Wrap(agent.publicKey, AgentWriterSeedWrapInfo(cert), otherWriter.seed).value();

  struct Case {
    const char* name;
    util::Bytes cert;
    util::Bytes wrap;
    std::string agentID;
  };
  // The wrap of the wrong seed is addressed to the right key with the right info, so it does open.
  // Only comparing the public key derived from the seed with the one in the certificate can refuse
  // it.
  const Case cases[] = {
      {"another Agent id", cert, *wrap, kOtherAgent},
      {"another Agent public key", strangerCert, *wrap, kAgent},
      {"signed under another version", v3Cert, *wrap, kAgent},
      {"a wrap for another certificate", cert, otherWrap, kAgent},
      {"a seed that is not the writer key's", cert, wrongSeedWrap, kAgent},
      {"an 82-byte wrap", cert, [&] { auto b = *wrap; b.push_back(0); return b; }(), kAgent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = OpenAgentWriterKey(agent.privateKey, tenant.signingPublicKey, c.cert, c.wrap, kTenant, c.agentID, 2);
    ASSERT_FALSE(s);
    // Every case gives the same message, so the text does not tell which check failed.
    EXPECT_EQ(s.error().Message(), "e2ee: invalid Agent writer key");
  }
  // The mismatch between seed and certificate is caught when wrapping too, before a wrap exists.
  EXPECT_FALSE(WrapAgentWriterKey(otherWriter.seed, tenant.signingPublicKey, cert, kTenant, 2));
}

TEST_F(WriterKeyTest, SignParseVerify) {
  const util::Bytes cert = Issue(Cert());
  auto sig = SignAgentWriterVersion(writer.seed, cert, Fields());
  ASSERT_TRUE(sig) << sig.error().Message();
  EXPECT_EQ((*sig)[0], 4);
  auto parsed = ParseAgentWriterSignature(*sig);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->IssuerVersion, 2u);
  // The signature carries the whole certificate, so verifying needs only the Tenant's signing key,
  // the expected version and the fields.
  EXPECT_EQ(parsed->Certificate, cert);
  EXPECT_EQ(parsed->Writer.WriterPublicKey, writer.publicKey);

  auto verified = VerifyAgentWriterVersion(tenant.signingPublicKey, *sig, 2, Fields());
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->AgentID, kAgent);

  // A writer key signs anywhere in its Tenant.
  auto elsewhere = Fields(Context(kOtherLogin, kOtherMethod, kOtherTarget));
  auto sig2 = SignAgentWriterVersion(writer.seed, cert, elsewhere);
  ASSERT_TRUE(sig2);
  EXPECT_TRUE(VerifyAgentWriterVersion(tenant.signingPublicKey, *sig2, 2, elsewhere));

  // The signature stays the same and only the fields given to the verifier change, which shows
  // that each of these values is covered by what was signed.
  const std::vector<std::pair<const char*, std::function<void(AgentVersionFields&)>>> refused = {
      {"another context", [](AgentVersionFields& f) { f.Context.IdentityID = kOtherLogin; }},
      {"the next version", [](AgentVersionFields& f) { f.Version = 10; }},
      {"another digest", [](AgentVersionFields& f) { f.CiphertextDigest = SHA256(B("sealeD")); }},
      {"another Tenant", [](AgentVersionFields& f) { f.TenantID = kOtherTenant; }},
  };
  for (const auto& [name, mutate] : refused) {
    SCOPED_TRACE(name);
    AgentVersionFields f = Fields();
    mutate(f);
    EXPECT_FALSE(VerifyAgentWriterVersion(tenant.signingPublicKey, *sig, 2, f));
  }
  EXPECT_FALSE(VerifyAgentWriterVersion(tenant.signingPublicKey, *sig, 3, Fields()));
  // The Ed25519 signature is the last 64 bytes, so a change 5 bytes from the end alters it and
  // leaves the certificate whole.
  EXPECT_FALSE(VerifyAgentWriterVersion(tenant.signingPublicKey, Flip(*sig, sig->size() - 5), 2, Fields()));
  EXPECT_FALSE(VerifyAgentWriterVersion(MakeTenant(0x12).signingPublicKey, *sig, 2, Fields()));
}

TEST_F(WriterKeyTest, SignRefusals) {
  const util::Bytes cert = Issue(Cert());
  AgentVersionFields totp = Fields();
  // The type alone differs from fields that sign without trouble: a writer key does not sign for
  // "totp" secrets.
  totp.SecretType = "totp";
  AgentVersionFields otherTenant = Fields();
  // The fields name a Tenant other than the one in the certificate, and a writer key is good for
  // its own Tenant only.
  otherTenant.TenantID = kOtherTenant;
  EXPECT_FALSE(SignAgentWriterVersion(MakeEd(0x45).seed, cert, Fields()));
  EXPECT_FALSE(SignAgentWriterVersion(ByteView(writer.seed).first(31), cert, Fields()));
  EXPECT_FALSE(SignAgentWriterVersion(writer.seed, cert, totp));
  EXPECT_FALSE(SignAgentWriterVersion(writer.seed, cert, otherTenant));
  // Changing byte 0 breaks the certificate's tag. The error is still the one for signatures, not
  // the certificate error that parsing it directly would give.
  auto r = SignAgentWriterVersion(writer.seed, Flip(cert, 0), Fields());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "e2ee: invalid delegated writer signature");
}

TEST_F(WriterKeyTest, SignatureParseRefusals) {
  const util::Bytes cert = Issue(Cert());
  const util::Bytes sig = SignAgentWriterVersion(writer.seed, cert, Fields()).value();
  // Offset of the two-byte certificate length, which moves with the lengths of the three context
  // ids. The case that writes 2 and 1 there makes 0x0201 = 513, one more than the limit of 512.
  const std::size_t lengthAt = 18 + kTarget.size() + kLogin.size() + kMethod.size();
  const std::vector<std::pair<const char*, util::Bytes>> refused = {
      {"1025 bytes", [&] { auto b = sig; b.resize(1025); return b; }()},
      {"a certificate length above 512", [&] { auto b = sig; b[lengthAt] = 2; b[lengthAt + 1] = 1; return b; }()},
      {"second byte 1", [&] { auto b = sig; b[1] = 1; return b; }()},
      {"version bytes unlike the certificate's", [&] { auto b = sig; b[5] = 3; return b; }()},
      {"a byte after the signature", [&] { auto b = sig; b.push_back(0); return b; }()},
  };
  for (const auto& [name, bytes] : refused) {
    SCOPED_TRACE(name);
    auto parsed = ParseAgentWriterSignature(bytes);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().Is(ErrInvalidDelegatedSignature));
  }
}

TEST_F(WriterKeyTest, TranscriptDiffersFromTheDelegatedOne) {
  const util::Bytes cert = Issue(Cert());
  util::Bytes t4 = AgentWriterVersionTranscript(2, cert, Fields());
  // Both transcripts get identical inputs, so the label has to keep them apart. Otherwise a
  // signature of one kind could pass as the other.
  EXPECT_NE(t4, AgentVersionTranscript(2, cert, Fields()));
  // Pins the order of the fields: the secret's version "9" comes before its type, and the issuer
  // version "2" follows. The certificate enters as its SHA-256 digest, not in full, and the
  // ciphertext digest closes the list. Changing any of this would invalidate existing signatures.
  EXPECT_EQ(t4, bind("brevane:e2ee:agent-writer-version-signature:v1",
                     {kTenant, kSecret, "9", "ssh-key", "2", kTarget, kLogin, kMethod, SHA256(cert),
                      SHA256(B("sealed"))}));
}

}  // namespace
}  // namespace brev::e2ee
