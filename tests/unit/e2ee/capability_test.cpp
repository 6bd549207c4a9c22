// Create capabilities, created Grants and created ids: issue, parse, link and verify, free and
// supervised mode, and one altered input per refusal.
#include "e2ee/capability.h"

#include <functional>

#include "certfixture.h"
#include "e2ee/errors.h"

namespace brev::e2ee {
namespace {

using namespace testing;

TEST(DeriveCreatedID, MatchesAnIndependentComputation) {
  // Worked out with Python's hashlib and base64 from the framing of the label and fields.
  const util::Bytes digest = Filled(32, 0x33);
  const util::Bytes nonce = Filled(32, 0x77);
  EXPECT_EQ(DeriveCreatedID(kTenant, kCapability, digest, "tgt", nonce, 0).value(),
            "tgt_gu7hpwsqfqplzurmgj4w2vpfc5q3pflw");
  EXPECT_EQ(DeriveCreatedID(kTenant, kCapability, digest, "grant", nonce, 0).value(),
            "grant_u5m5eocgcftovmo7nnzofurlly4ymkdp");
  EXPECT_EQ(DeriveCreatedID(kTenant, kCapability, digest, "sec", nonce, 255).value(),
            "sec_he3twhi2keyn3fczmlp2poq7d6t3pvye");
}

TEST(DeriveCreatedID, KindsIndexesAndRefusals) {
  const util::Bytes digest = Filled(32, 0x33);
  const util::Bytes nonce = Filled(32, 0x77);
  for (std::string_view kind : derivedKinds) {
    auto id = DeriveCreatedID(kTenant, kCapability, digest, kind, nonce, 0);
    ASSERT_TRUE(id);
    EXPECT_TRUE(CanonicalID(*id, kind)) << *id;
  }
  // The index separates ids of one kind made from the same nonce. Equal inputs must repeat the
  // same id, because parsing a Grant checks its ids by deriving them again.
  EXPECT_NE(DeriveCreatedID(kTenant, kCapability, digest, "am", nonce, 0).value(),
            DeriveCreatedID(kTenant, kCapability, digest, "am", nonce, 1).value());
  EXPECT_EQ(DeriveCreatedID(kTenant, kCapability, digest, "am", nonce, 1).value(),
            DeriveCreatedID(kTenant, kCapability, digest, "am", nonce, 1).value());

  struct Case {
    const char* name;
    std::string tenant, capability;
    util::Bytes digest, nonce;
    std::string kind;
    std::int64_t index;
  };
  // Each row differs in one place from inputs that gave an id above, so the refusal is due to that
  // place.
  const Case refused[] = {
      {"index 256", kTenant, kCapability, digest, nonce, "tgt", 256},
      {"index -1", kTenant, kCapability, digest, nonce, "tgt", -1},
      {"all-zero nonce", kTenant, kCapability, digest, Filled(32, 0), "tgt", 0},
      {"31-byte nonce", kTenant, kCapability, digest, Filled(31, 7), "tgt", 0},
      {"31-byte digest", kTenant, kCapability, Filled(31, 0x33), nonce, "tgt", 0},
      {"kind cap", kTenant, kCapability, digest, nonce, "cap", 0},
      {"kind tnt", kTenant, kCapability, digest, nonce, "tnt", 0},
      {"kind agt", kTenant, kCapability, digest, nonce, "agt", 0},
      {"Tenant id of another kind", kAgent, kCapability, digest, nonce, "tgt", 0},
      {"capability id of another kind", kTenant, kGrant, digest, nonce, "tgt", 0},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto id = DeriveCreatedID(c.tenant, c.capability, c.digest, c.kind, c.nonce, c.index);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().Message(), "e2ee: invalid creation manifest");
  }
}

// An empty string means that the mode gives no access. CreatedAccess does not admit free,
// storedAccess maps it to write, and accessFor admits it or not by its flag. Case counts, so Free
// is unknown.
TEST(CreatedAccess, ModeTable) {
  EXPECT_EQ(CreatedAccess("supervised"), "supervised-write");
  EXPECT_EQ(CreatedAccess("free"), "");
  EXPECT_EQ(storedAccess("free"), "write");
  EXPECT_EQ(storedAccess("supervised"), "supervised-write");
  EXPECT_EQ(storedAccess("Free"), "");
  EXPECT_EQ(accessFor("free", true), "write");
  EXPECT_EQ(accessFor("free", false), "");
}

// gtest builds a new fixture object for each test, so each has its own chain. The chain runs from
// the tenant's signing key to a capability, and from the delegated key named in the capability to
// a created Grant.
class CapabilityTest : public ::testing::Test {
 protected:
  CreatedChain chain;
};

TEST_F(CapabilityTest, SupervisedChainVerifies) {
  auto cap = chain.Capability();
  util::Bytes capBytes = chain.IssueCapability(cap);
  // The first byte is the tag that tells the two certificates apart: 4 for a capability, 5 for a
  // created Grant.
  EXPECT_EQ(capBytes[0], 4);
  auto parsed = ParseCreateCapability(capBytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Mode, "supervised");
  EXPECT_EQ(parsed->DelegatedSigningPublicKey, chain.delegated.publicKey);

  util::Bytes grant = chain.IssueGrant(chain.Grant(capBytes, cap));
  EXPECT_EQ(grant[0], 5);
  auto g = ParseCreatedGrant(grant);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Access, "supervised-write");
  EXPECT_TRUE(linkGrantToCapability(capBytes, *parsed, *g));

  // Only the tenant's key is passed in. It checks the capability, and the delegated key carried in
  // the capability checks the Grant, so a Grant cannot be verified without its capability.
  auto verified = VerifyCreatedGrant(chain.tenant.signingPublicKey, capBytes, grant, kTenant, 5);
  ASSERT_TRUE(verified) << verified.error().Message();
  EXPECT_EQ(verified->first.CapabilityID, kCapability);
  EXPECT_EQ(verified->second.TargetID, g->TargetID);
}

TEST_F(CapabilityTest, FreeModeOnlyWhereAdmitted) {
  auto cap = chain.Capability("free");
  util::Bytes capBytes = chain.IssueCapability(cap);
  // The lower-case functions take a flag that admits free mode, while the capitalized ones refuse
  // it. The same bytes must therefore pass here and fail in the next call.
  EXPECT_TRUE(parseCreateCapability(capBytes, true));
  auto strict = ParseCreateCapability(capBytes);
  ASSERT_FALSE(strict);
  EXPECT_TRUE(strict.error().Is(ErrInvalidCreateCapability));

  util::Bytes grant = chain.IssueGrant(chain.Grant(capBytes, cap));
  EXPECT_TRUE(verifyCreatedGrant(chain.tenant.signingPublicKey, capBytes, grant, kTenant, 5, true));
  auto refused = VerifyCreatedGrant(chain.tenant.signingPublicKey, capBytes, grant, kTenant, 5);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrInvalidCreatedGrant));
  // A refused capability surfaces here as an invalid Grant only, so a caller cannot tell the cause
  // by looking for the capability's sentinel.
  EXPECT_FALSE(refused.error().Is(ErrInvalidCreateCapability));

  // "write" under a supervised capability never links.
  auto supervised = chain.Capability();
  util::Bytes supBytes = chain.IssueCapability(supervised);
  CreatedGrant writeGrant = chain.Grant(supBytes, supervised);
  writeGrant.Access = "write";
  auto parsedSup = ParseCreateCapability(supBytes).value();
  EXPECT_FALSE(linkGrant(supBytes, parsedSup, writeGrant, true));
  EXPECT_FALSE(linkGrant(supBytes, parsedSup, writeGrant, false));
}

TEST_F(CapabilityTest, CapabilityParseRefusals) {
  const util::Bytes good = chain.IssueCapability(chain.Capability());
  const RawCert base = Split(good);
  ASSERT_EQ(base.fields.size(), 11u);
  // Signing the untouched fields again must give the same bytes. Otherwise a fault in Split or
  // Sign could cause the refusals below, and the table would prove nothing.
  ASSERT_EQ(base.Sign(chain.tenant.signingSeed), good);
  // Field numbers start at 0: 2 is the version, 6 the Agent key version, 8 the mode, 9 the expiry
  // and 10 the delegated key. The rows for 0 and +1 also set the header's version, so the written
  // value is what is refused and not a mismatch with the header.
  const std::vector<std::pair<const char*, std::function<void(RawCert&)>>> refused = {
      {"version 01", [](RawCert& r) { r.Set(2, "01"); }},
      {"version 0", [](RawCert& r) { r.Set(2, "0"), r.version = 0; }},
      {"version +1", [](RawCert& r) { r.Set(2, "+1"), r.version = 1; }},
      {"empty version", [](RawCert& r) { r.Set(2, ""); }},
      {"header unlike the body", [](RawCert& r) { r.version = 6; }},
      {"Agent key version 2", [](RawCert& r) { r.Set(6, "2"); }},
      {"expiry 0", [](RawCert& r) { r.Set(9, "0"); }},
      {"an unknown mode", [](RawCert& r) { r.Set(8, "open"); }},
      {"a byte before the signature", [](RawCert& r) { r.trailer = {0}; }},
      {"a field over 128 bytes", [](RawCert& r) { r.fields[8] = util::Bytes(129, 's'); }},
      {"tag 1", [](RawCert& r) { r.tag = 1; }},
      {"an all-zero delegated key", [](RawCert& r) { r.fields[10] = Filled(32, 0); }},
  };
  for (const auto& [name, mutate] : refused) {
    SCOPED_TRACE(name);
    RawCert raw = base;
    mutate(raw);
    // Each altered certificate is signed again and free mode is admitted, so neither a stale
    // signature nor the strict mode rule can explain a refusal.
    auto parsed = parseCreateCapability(raw.Sign(chain.tenant.signingSeed), true);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().Message(), "e2ee: invalid Create capability certificate");
  }
  RawCert withExpiry = base;
  // Shows that the expiry field may hold a value at all, so the row with 0 is refused for its 0.
  withExpiry.Set(9, "253402300799999");
  EXPECT_TRUE(ParseCreateCapability(withExpiry.Sign(chain.tenant.signingSeed)));

  util::Bytes tooLong = good;
  tooLong.resize(513);
  EXPECT_FALSE(ParseCreateCapability(tooLong));
  EXPECT_FALSE(ParseCreateCapability(ByteView(good).first(68)));
}

TEST_F(CapabilityTest, CapabilityVerifyRefusals) {
  const util::Bytes good = chain.IssueCapability(chain.Capability());
  const auto& key = chain.tenant.signingPublicKey;
  // This call is the accepted one, and each verification after it changes one argument. The
  // flipped byte is the last of the signature.
  EXPECT_TRUE(verifyCreateCapability(key, good, kTenant, 5, false));
  EXPECT_FALSE(verifyCreateCapability(key, good, kTenant, 4, false));
  EXPECT_FALSE(verifyCreateCapability(key, good, kTenant, 0, false));
  EXPECT_FALSE(verifyCreateCapability(key, good, kOtherTenant, 5, false));
  EXPECT_FALSE(verifyCreateCapability(MakeTenant(0x12).signingPublicKey, good, kTenant, 5, false));
  EXPECT_FALSE(verifyCreateCapability(key, Flip(good, good.size() - 1), kTenant, 5, false));
  // Issuing already refuses a private key that belongs to another tenant than the capability's.
  EXPECT_FALSE(IssueCreateCapability(MakeTenant(0x12).privateKey, chain.Capability()));
}

TEST_F(CapabilityTest, GrantParseRefusals) {
  auto cap = chain.Capability();
  const util::Bytes capBytes = chain.IssueCapability(cap);
  const util::Bytes good = chain.IssueGrant(chain.Grant(capBytes, cap));
  const RawCert base = Split(good);
  ASSERT_EQ(base.fields.size(), 15u);
  ASSERT_EQ(base.Sign(chain.delegated.seed), good);
  // Parsing derives the Grant and Target ids again from the other fields and compares them. ID
  // makes a well-formed id that is not the derived one, and in the swapped row both ids are right
  // but in each other's place, so checking the form alone would not be enough.
  const std::vector<std::pair<const char*, std::function<void(RawCert&)>>> refused = {
      {"a 31-byte nonce", [](RawCert& r) { r.fields[6].pop_back(); }},
      {"a Grant id that is not the derived one", [](RawCert& r) { r.Set(7, ID("grant", 'q')); }},
      {"a Target id that is not the derived one", [](RawCert& r) { r.Set(8, ID("tgt", 'q')); }},
      {"the Grant and Target ids swapped", [](RawCert& r) { std::swap(r.fields[7], r.fields[8]); }},
      {"access read", [](RawCert& r) { r.Set(12, "read"); }},
      {"Agent key version 2", [](RawCert& r) { r.Set(10, "2"); }},
      {"expiry 0", [](RawCert& r) { r.Set(13, "0"); }},
      {"a 31-byte manifest digest", [](RawCert& r) { r.fields[5].pop_back(); }},
      {"tag 4", [](RawCert& r) { r.tag = 4; }},
      {"16 fields", [](RawCert& r) { r.fields.push_back(B("x")); }},
  };
  for (const auto& [name, mutate] : refused) {
    SCOPED_TRACE(name);
    RawCert raw = base;
    mutate(raw);
    auto parsed = ParseCreatedGrant(raw.Sign(chain.delegated.seed));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().Message(), "e2ee: invalid created-Grant assignment");
  }
  util::Bytes tooLong = good;
  tooLong.resize(641);
  EXPECT_FALSE(ParseCreatedGrant(tooLong));
}

TEST_F(CapabilityTest, LinkRules) {
  const std::int64_t capExpiry = 5000000;
  auto cap = chain.Capability("supervised", capExpiry);
  const util::Bytes capBytes = chain.IssueCapability(cap);
  auto parsedCap = ParseCreateCapability(capBytes).value();
  auto noExpiryCap = chain.Capability();
  const util::Bytes noExpiryBytes = chain.IssueCapability(noExpiryCap);
  auto parsedNoExpiry = ParseCreateCapability(noExpiryBytes).value();

  // The last 64 bytes are the signature. A Grant must hold the SHA-256 of the whole capability
  // including them, so a digest of the rest alone does not link.
  util::Bytes unsignedCap(capBytes.begin(), capBytes.end() - 64);
  struct Case {
    const char* name;
    std::function<CreatedGrant()> make;
    bool links;
  };
  // A Grant may not outlast its capability: with 5000000 there, 5000000 links and 5000001 does
  // not. Neither does 0, which stands for no expiry.
  const Case cases[] = {
      {"expiry equal to the capability's", [&] { return chain.Grant(capBytes, cap, capExpiry); }, true},
      {"expiry after the capability's", [&] { return chain.Grant(capBytes, cap, capExpiry + 1); }, false},
      {"no expiry under a capability with one", [&] { return chain.Grant(capBytes, cap, 0); }, false},
      {"target writer key equal to the delegated key",
       [&] {
         auto g = chain.Grant(capBytes, cap, capExpiry);
         g.TargetWriterPublicKey = chain.delegated.publicKey;
         return g;
       },
       false},
      {"digest of the capability without its signature",
       [&] { return chain.Grant(capBytes, cap, capExpiry, SHA256(unsignedCap)); }, false},
      {"another Agent key",
       [&] {
         auto g = chain.Grant(capBytes, cap, capExpiry);
         g.AgentPublicKey = MakeAgent(0x23).publicKey;
         return g;
       },
       false},
      {"another Agent id",
       [&] {
         auto g = chain.Grant(capBytes, cap, capExpiry);
         g.AgentID = kOtherAgent;
         return g;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CreatedGrant g = c.make();
    // Every Grant here is valid by itself and correctly signed afterwards, so a refusal is due to
    // the link rules alone.
    ASSERT_TRUE(g.valid());
    EXPECT_EQ(linkGrantToCapability(capBytes, parsedCap, g), c.links);
    util::Bytes grant = chain.IssueGrant(g);
    EXPECT_EQ(VerifyCreatedGrant(chain.tenant.signingPublicKey, capBytes, grant, kTenant, 5).has_value(), c.links);
  }

  // Under a capability without expiry, any Grant expiry links.
  for (std::int64_t e : {std::int64_t{0}, std::int64_t{1}, std::int64_t{253402300799999}}) {
    EXPECT_TRUE(linkGrantToCapability(noExpiryBytes, parsedNoExpiry, chain.Grant(noExpiryBytes, noExpiryCap, e)));
  }
}

TEST_F(CapabilityTest, GrantSignedByAnotherKeyDoesNotVerify) {
  auto cap = chain.Capability();
  const util::Bytes capBytes = chain.IssueCapability(cap);
  // Issuing accepts this other seed without complaint. The wrong signer is found only in
  // verification, which takes the delegated key from the capability.
  const util::Bytes forged = IssueCreatedGrant(MakeEd(0x56).seed, chain.Grant(capBytes, cap)).value();
  EXPECT_FALSE(VerifyCreatedGrant(chain.tenant.signingPublicKey, capBytes, forged, kTenant, 5));
  const util::Bytes good = chain.IssueGrant(chain.Grant(capBytes, cap));
  EXPECT_FALSE(VerifyCreatedGrant(chain.tenant.signingPublicKey, capBytes, good, kTenant, 4));
  EXPECT_FALSE(VerifyCreatedGrant(chain.tenant.signingPublicKey, capBytes, good, kOtherTenant, 5));
  // A changed byte in the capability breaks its signature and also the digest held in the Grant.
  EXPECT_FALSE(VerifyCreatedGrant(chain.tenant.signingPublicKey, Flip(capBytes, 30), good, kTenant, 5));
}

}  // namespace
}  // namespace brev::e2ee
