// Claim key bindings, Agent key pins, write-scope seals and the connect proofs.
#include "e2ee/claim.h"
#include "e2ee/connect.h"
#include "e2ee/errors.h"
#include "e2ee/primitives.h"
#include "testutil.h"

namespace brev::e2ee {
namespace {

using testing::Hex;

const std::string kClaimTenant = "tnt_" + std::string(32, 'a');
const std::string kClaimAgent = "agt_" + std::string(32, 'b');
const std::string kClaimTarget = "tgt_" + std::string(32, 'c');
const std::string kIdentity = "idn_" + std::string(32, 'd');

// Both seals are one kind byte, four version bytes and a 32-byte MAC, 37 in all. The version
// 0x01020304 has four different bytes, so a wrong byte order would show. The header carries it in
// binary, highest byte first, while the MAC covers its decimal text, 16909060.
TEST(Seals, PinAndScope) {
  util::SecretBytes tenantKey = RandomBytes(32);
  util::Bytes agentKey(32, 0x42);
  auto pin = SealAgentKeyPin(tenantKey, kClaimTenant, 0x01020304, kClaimAgent, agentKey);
  auto scope = SealWriteScope(tenantKey, kClaimTenant, 0x01020304, kClaimAgent, kClaimTarget, "");
  ASSERT_TRUE(pin && scope);
  EXPECT_EQ(pin->size(), 37u);
  EXPECT_EQ(scope->size(), 37u);
  EXPECT_EQ((*pin)[0], 1);
  EXPECT_EQ((*scope)[0], 2);
  EXPECT_EQ(Hex(util::Bytes(pin->begin() + 1, pin->begin() + 5)), "01020304");
  EXPECT_EQ(Hex(util::Bytes(scope->begin() + 1, scope->begin() + 5)), "01020304");
  // Kind byte and version are left out of this comparison, so it is the MACs themselves that must
  // differ between a pin and a scope under the same Tenant key.
  EXPECT_NE(Hex(util::Bytes(pin->begin() + 5, pin->end())), Hex(util::Bytes(scope->begin() + 5, scope->end())));

  // The pin's MAC, recomputed from its definition.
  auto pinKey = HKDF(tenantKey, {}, util::AsBytes("brevane:e2ee:agent-key-pin-key:v1"), 32);
  // The Tenant key does not key the MAC directly. HKDF first derives a 32-byte key under a label
  // for this kind of seal, and the message then starts with a second label. Changing either label,
  // the field order or the version's text form would make seals already stored stop matching.
  auto pinMAC = HMACSHA256(*pinKey, bind("brevane:e2ee:agent-key-pin:v1", {kClaimTenant, "16909060", kClaimAgent, agentKey}));
  EXPECT_EQ(Hex(util::Bytes(pin->begin() + 5, pin->end())), Hex(pinMAC));
  auto scopeKey = HKDF(tenantKey, {}, util::AsBytes("brevane:e2ee:grant-scope-seal-key:v2"), 32);
  // An absent identity still takes its place as an empty field, and the closing "write" is
  // supplied by the seal itself, as SealWriteScope has no argument for it.
  auto scopeMAC = HMACSHA256(
      *scopeKey, bind("brevane:e2ee:grant-scope-seal:v2", {kClaimTenant, "16909060", kClaimAgent, kClaimTarget, "", "write"}));
  EXPECT_EQ(Hex(util::Bytes(scope->begin() + 5, scope->end())), Hex(scopeMAC));

  // Same inputs but for the identity, so a scope sealed for one login cannot pass as the scope
  // without a login.
  auto withIdentity = SealWriteScope(tenantKey, kClaimTenant, 0x01020304, kClaimAgent, kClaimTarget, kIdentity);
  ASSERT_TRUE(withIdentity);
  EXPECT_NE(Hex(*withIdentity), Hex(*scope));
}

TEST(Seals, InvalidMaterial) {
  util::SecretBytes tenantKey = RandomBytes(32);
  util::Bytes agentKey(32, 0x42);
  // Too short, too long and empty Tenant keys fail in both functions with the same error. The key
  // bytes are nonzero where there are any, so the length is what is refused.
  for (const auto& key : {util::Bytes(31, 1), util::Bytes(33, 1), util::Bytes()}) {
    auto pin = SealAgentKeyPin(key, kClaimTenant, 1, kClaimAgent, agentKey);
    ASSERT_FALSE(pin);
    EXPECT_TRUE(pin.error().Is(ErrInvalidClaimMaterial));
    auto scope = SealWriteScope(key, kClaimTenant, 1, kClaimAgent, kClaimTarget, "");
    ASSERT_FALSE(scope);
    EXPECT_TRUE(scope.error().Is(ErrInvalidClaimMaterial));
  }
  // One key has the right length but is all zero, the other is nonzero but a byte short, so each
  // fails for one reason.
  for (const auto& agent : {util::Bytes(32, 0), util::Bytes(31, 1)}) {
    auto pin = SealAgentKeyPin(tenantKey, kClaimTenant, 1, kClaimAgent, agent);
    ASSERT_FALSE(pin);
    EXPECT_EQ(pin.error().Message(), "e2ee: invalid claim material");
  }
}

// The secret is fresh for each fixture, so expected bindings are recomputed from it and not
// written down as constants. The two public keys differ, which makes an exchange of them visible
// in the MAC.
struct ClaimFixture {
  util::SecretBytes secret = RandomBytes(32);
  ClaimBindingFields fields{kClaimTenant, "usr_1", "clt_1", 3, util::Bytes(32, 0x11), util::Bytes(32, 0x22)};
};

// The binding is an HMAC keyed by the claim secret over the label and all six fields, with the key
// version as decimal text. Verification must be given the same secret and the same fields.
TEST(ClaimKeyBinding, VerifiesOnlyTheExactBinding) {
  ClaimFixture f;
  auto b = ClaimKeyBinding(f.secret, f.fields);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size(), 32u);
  EXPECT_EQ(Hex(*b), Hex(HMACSHA256(f.secret, bind("brevane:e2ee:claim-key-binding:v1",
                                                    {kClaimTenant, "usr_1", "clt_1", "3", f.fields.HumanPublicKey,
                                                     f.fields.TenantPublicKey}))));
  EXPECT_TRUE(VerifyClaimKeyBinding(f.secret, *b, f.fields));

  // The first 31 bytes are right in one and all 32 in the other, so a comparison over the common
  // length alone would accept both. The length has to be compared too.
  util::Bytes shorter(b->begin(), b->end() - 1);
  util::Bytes longer = *b;
  longer.push_back(0);
  EXPECT_FALSE(VerifyClaimKeyBinding(f.secret, shorter, f.fields));
  EXPECT_FALSE(VerifyClaimKeyBinding(f.secret, longer, f.fields));
  EXPECT_FALSE(VerifyClaimKeyBinding(RandomBytes(32), *b, f.fields));

  // Each change starts again from f.fields, so a refusal is down to a single altered field. The
  // altered values are well formed, which makes these MAC mismatches and not refusals of invalid
  // material.
  auto other = f.fields;
  other.TicketID = "clt_2";
  EXPECT_FALSE(VerifyClaimKeyBinding(f.secret, *b, other));
  other = f.fields;
  other.HumanPublicKey = util::Bytes(32, 0x12);
  EXPECT_FALSE(VerifyClaimKeyBinding(f.secret, *b, other));
  other = f.fields;
  other.TenantKeyVersion = 4;
  EXPECT_FALSE(VerifyClaimKeyBinding(f.secret, *b, other));
}

// Both public keys must be 32 bytes and not all zero, and the secret must be 32 bytes.
// Verification applies these rules as well: it gets a genuine binding here and still refuses the
// bad fields or the short secret.
TEST(ClaimKeyBinding, InvalidMaterial) {
  ClaimFixture f;
  auto good = ClaimKeyBinding(f.secret, f.fields);
  ASSERT_TRUE(good);
  auto zeroHuman = f.fields;
  zeroHuman.HumanPublicKey = util::Bytes(32, 0);
  auto r = ClaimKeyBinding(f.secret, zeroHuman);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrInvalidClaimMaterial));
  EXPECT_FALSE(VerifyClaimKeyBinding(f.secret, *good, zeroHuman));
  auto zeroTenant = f.fields;
  zeroTenant.TenantPublicKey = util::Bytes(32, 0);
  EXPECT_FALSE(ClaimKeyBinding(f.secret, zeroTenant));
  auto shortKey = f.fields;
  shortKey.TenantPublicKey = util::Bytes(31, 1);
  EXPECT_FALSE(ClaimKeyBinding(f.secret, shortKey));
  EXPECT_FALSE(ClaimKeyBinding(util::Bytes(31, 1), f.fields));
  EXPECT_FALSE(VerifyClaimKeyBinding(util::Bytes(31, 1), *good, f.fields));
}

// The fragment is "s=" and the secret in unpadded base64url. 32 bytes are 256 bits, which take 43
// characters of six bits, so the whole is 45 long; padding would make it 46. Six zero bits encode
// as 'A'.
TEST(Connect, Fragment) {
  EXPECT_EQ(ConnectFragment(util::Bytes(32, 0)), "s=" + std::string(43, 'A'));
  auto secret = NewConnectSecret();
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), 32u);
  std::string frag = ConnectFragment(*secret);
  EXPECT_EQ(frag.size(), 45u);
  EXPECT_EQ(frag.find('='), 1u);
  EXPECT_EQ(frag.find_first_of("+/"), std::string::npos);
}

TEST(Connect, AgentKeyProof) {
  util::Bytes secret(32, 1), agentKey(32, 2);
  EXPECT_EQ(Hex(ConnectAgentKeyProof(secret, agentKey)),
            Hex(HMACSHA256(secret, bind("brevane:connect:agent-key:v1", {agentKey}))));
}

TEST(Connect, SigningKeyProof) {
  auto secret = *NewConnectSecret();
  util::Bytes signingKey(32, 3), agentKey(32, 4);
  auto proof = ConnectSigningKeyProof(secret, kClaimTenant, 10, signingKey, kClaimAgent, agentKey);
  EXPECT_EQ(proof.size(), 32u);
  EXPECT_TRUE(VerifyConnectSigningKeyProof(secret, proof, kClaimTenant, 10, signingKey, kClaimAgent, agentKey));

  // Version 10 is the two bytes "10" behind a length of 2.
  util::Bytes msg = connectSigningKeyMessage(kClaimTenant, 10, signingKey, kClaimAgent, agentKey);
  const std::string label = "brevane:connect:signing-key:v1";
  // Skips the label and the Tenant id, each behind a four-byte length: 4 + 30 + 4 + 36 = 74. The
  // next six bytes are the version's length and its two digits.
  const std::size_t at = 4 + label.size() + 4 + kClaimTenant.size();
  EXPECT_EQ(Hex(util::Bytes(msg.begin() + at, msg.begin() + at + 6)), "000000023130");

  // Each refusal gives the same error and text, so a caller does not learn which input was wrong.
  // The ASSERT ends only this lambda, and the calls after it still run.
  auto fails = [&](const util::Status& st) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrConnectSigningKeyCheck));
    EXPECT_EQ(st.error().Message(), "the signing key check from the connect link did not verify");
  };
  fails(VerifyConnectSigningKeyProof(secret, proof, kClaimTenant, 11, signingKey, kClaimAgent, agentKey));
  fails(VerifyConnectSigningKeyProof(secret, proof, kClaimTenant, 10, util::Bytes(32, 9), kClaimAgent, agentKey));
  fails(VerifyConnectSigningKeyProof(secret, proof, kClaimTenant, 10, signingKey, "agt_" + std::string(32, 'z'),
                                     agentKey));
  fails(VerifyConnectSigningKeyProof(secret, proof, kClaimTenant, 10, signingKey, kClaimAgent, util::Bytes(32, 9)));
  // A proof cut to 31 correct bytes must fail, so a matching prefix is not enough.
  fails(VerifyConnectSigningKeyProof(secret, util::Bytes(proof.begin(), proof.end() - 1), kClaimTenant, 10, signingKey,
                                     kClaimAgent, agentKey));
  // HMAC takes a key of any length, but the check insists on 32 bytes.
  for (std::size_t n : {31u, 33u}) {
    util::Bytes odd(n, 7);
    // The proof is made with the same odd secret and its MAC would match, which leaves the length
    // as the reason to refuse.
    auto oddProof = ConnectSigningKeyProof(odd, kClaimTenant, 10, signingKey, kClaimAgent, agentKey);
    fails(VerifyConnectSigningKeyProof(odd, oddProof, kClaimTenant, 10, signingKey, kClaimAgent, agentKey));
  }
}

}  // namespace
}  // namespace brev::e2ee
