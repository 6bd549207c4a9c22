/*
 * Checks which recipients in a field's coverage may receive a new Secret version, how that version
 * is sealed to them, and what is copied from it for an Agent's write. The `world` fixture makes
 * fresh key pairs and signs real attestations, so a table row starts from matching material and
 * its setup builds the coverage to be judged. `approved()` turns the outcome into one string,
 * which lets a row compare refusal, omission and order at once. Because keys are random, the
 * sealing test opens its own output with the matching private keys instead of comparing fixed
 * bytes.
 */
#include "api/sharedrecords.h"
#include "api/vaultrecords.h"
#include "cli/vault/sealversion.h"

#include <gtest/gtest.h>

#include <functional>

#include "../../common/ids.h"
#include "e2ee/keyattest.h"
#include "e2ee/keyset.h"
#include "e2ee/wrap.h"
#include "util/encoding.h"

using namespace brev;
using namespace brev::cli;

namespace {

using testutil::id;

// Passed to `approvedRecipients` as the current time, so the expiry rows hit exact milliseconds
// whatever the machine's clock says.
constexpr std::int64_t kNow = 1'900'000'000'000;

// A Tenant (key version 3) with this Agent, another Agent and a human, and a field's coverage.
struct world {
  // The key pairs and `tenantID` must stay declared above `pin`, `tenant` and `own`: members are
  // initialized in declaration order and those three read them.
  e2ee::X25519KeyPair tenantKey = e2ee::GenerateKeyPair().value();
  e2ee::X25519KeyPair ownKey = e2ee::GenerateKeyPair().value();
  e2ee::X25519KeyPair otherKey = e2ee::GenerateKeyPair().value();
  e2ee::X25519KeyPair humanKey = e2ee::GenerateKeyPair().value();
  std::string tenantID = id("tnt", 't');
  // The pin's signing key is derived from the same private key that `keyAttestation` and
  // `addGrant` sign with, and it carries the same key version 3. Changing one of them alone would
  // make the good attestations fail too.
  tokenstore::SigningPin pin{tenantID, 3, e2ee::SigningPublicKey(tenantKey.privateKey).value()};
  recipient tenant{"tenant_key", tenantID, 3, tenantKey.publicKey, std::nullopt};
  recipient own{"principal", id("agt", 'o'), 1, ownKey.publicKey, std::nullopt};
  // Starts with no recipients and no Grants; the setup of a row has to assign `Recipients`, and
  // the constructor fills only the ids that Grants are compared with.
  client::WriterCoverage coverage;

  world() {
    coverage.TenantID = tenantID;
    coverage.TargetID = id("tgt", 'a');
    coverage.IdentityID = id("idn", 'b');
  }

  // Nothing is checked here on purpose of the rows: a wrong kind, version or key passes straight
  // into the entry, and `approvedRecipients` has to notice it.
  api::Recipient entry(std::string kind, std::string keyID, std::int64_t version, const util::Bytes& key) const {
    api::Recipient r;
    r.Kind = std::move(kind);
    r.KeyId = std::move(keyID);
    r.KeyVersion = version;
    r.PublicKey = util::Base64Encode(key);
    return r;
  }
  api::Recipient tenantEntry() const { return entry("tenant_key", tenantID, 3, tenantKey.publicKey); }
  api::Recipient ownEntry() const { return entry("principal", own.keyID, 1, ownKey.publicKey); }
  // Carries no key attestation, so this Agent is kept only when a row adds one or lists a Grant
  // that vouches for the same key.
  api::Recipient otherEntry() const { return entry("principal", id("agt", 'x'), 1, otherKey.publicKey); }
  api::Recipient humanEntry() const { return entry("principal", id("usr", 'h'), 1, humanKey.publicKey); }

  // The caller picks the attested key, which may differ from the key in the coverage entry. The
  // Agent key version is fixed at 1, as in `otherEntry()`.
  util::Bytes keyAttestation(std::string agentID, const util::Bytes& agentKey) const {
    e2ee::AgentKeyAttestation a{tenantID, 3, tenantKey.publicKey, std::move(agentID), 1, agentKey};
    return e2ee::IssueAgentKeyAttestation(tenantKey.privateKey, a).value();
  }
  // A read Grant of the other Agent, on the coverage's Credential, listed in the coverage as the service
  // lists it; `change` alters the plain members after issuing.
  void addGrant(std::string identityID, std::int64_t expiresMillis,
                std::function<void(client::CoverageGrant&)> change = {}) {
    // Only the login and the expiry vary. The Agent, its key and key version 1 are those of
    // `otherEntry()`, so an unaltered Grant vouches for exactly that entry.
    e2ee::GrantAttestation g{.TenantID = tenantID,
                             .TenantKeyVersion = 3,
                             .TenantPublicKey = tenantKey.publicKey,
                             .GrantID = id("grant", 'g'),
                             .AgentID = id("agt", 'x'),
                             .AgentKeyVersion = 1,
                             .AgentPublicKey = otherKey.publicKey,
                             .TargetID = coverage.TargetID,
                             .IdentityID = identityID,
                             .Access = "read",
                             .ExpiresAtMillis = expiresMillis};
    // Signed before `change` runs, so an edit makes the plain members disagree with the signed
    // ones and leaves the signature itself intact.
    auto issued = e2ee::IssueGrantAttestation(tenantKey.privateKey, g).value();
    client::CoverageGrant entry{g.GrantID, g.AgentID, g.TargetID, g.IdentityID, g.Access, std::nullopt,
                                util::Base64Encode(issued.attestation)};
    // Zero means no expiry: the attestation is signed with 0 while the plain record has no
    // `ExpiresAt` at all.
    if (expiresMillis != 0) entry.ExpiresAt = util::Time::FromUnixMilli(expiresMillis);
    // Has to come after the expiry is set, because a row may replace `ExpiresAt` with a different
    // one.
    if (change) change(entry);
    coverage.Grants.push_back(entry);
  }

  // The key ids kept, or "refused".
  std::string approved() const {
    auto list = approvedRecipients(coverage, pin, kNow, tenant, own);
    if (!list) return "refused";
    std::string ids;
    // Five characters are the three-letter prefix, the underscore and the first fill letter, for
    // example "agt_o" for this Agent and "agt_x" for the other. Recipients therefore need distinct
    // fill letters to be told apart.
    for (const auto& r : *list) ids += (ids.empty() ? "" : " ") + r.keyID.substr(0, 5);
    return ids;
  }
};

}  // namespace

// Rows end in one of two ways. A coverage that contradicts the pin or itself, or cannot be read,
// is refused whole; a well-formed principal that nobody vouches for is merely left out, and the
// rest keep the order of the coverage.
TEST(ApprovedRecipients, Table) {
  struct Case {
    std::string what;
    std::function<void(world&)> setup;
    std::string want;
  } cases[] = {
      {"Tenant key and this Agent", [](world& w) { w.coverage.Recipients = {w.tenantEntry(), w.ownEntry()}; }, "tnt_t agt_o"},
      {"order of the coverage", [](world& w) { w.coverage.Recipients = {w.ownEntry(), w.tenantEntry()}; }, "agt_o tnt_t"},
      {"no Tenant key", [](world& w) { w.coverage.Recipients = {w.ownEntry()}; }, "refused"},
      {"another Tenant key version",
       [](world& w) { w.coverage.Recipients = {w.entry("tenant_key", w.tenantID, 2, w.tenantKey.publicKey), w.ownEntry()}; },
       "refused"},
      {"another Tenant public key",
       [](world& w) { w.coverage.Recipients = {w.entry("tenant_key", w.tenantID, 3, w.otherKey.publicKey)}; }, "refused"},
      {"a key named twice with two versions",
       [](world& w) {
         // The human alone would just be left out, as a later row shows. Listing the same id with
         // versions 1 and 2 makes the whole coverage refused.
         auto again = w.humanEntry();
         again.KeyVersion = 2;
         w.coverage.Recipients = {w.tenantEntry(), w.humanEntry(), again};
       },
       "refused"},
      {"undecodable key",
       [](world& w) {
         // An undecodable key refuses the coverage even though this human would have been left out
         // anyway.
         auto bad = w.humanEntry();
         bad.PublicKey = "not base64!";
         w.coverage.Recipients = {w.tenantEntry(), bad};
       },
       "refused"},
      {"unknown kind", [](world& w) { w.coverage.Recipients = {w.tenantEntry(), w.entry("group", id("grp", 'k'), 1, w.humanKey.publicKey)}; }, "refused"},
      {"principal key version 2 that would be left out",
       [](world& w) { w.coverage.Recipients = {w.tenantEntry(), w.entry("principal", id("usr", 'h'), 2, w.humanKey.publicKey)}; },
       "refused"},
      {"another key under this Agent's id",
       [](world& w) { w.coverage.Recipients = {w.tenantEntry(), w.entry("principal", w.own.keyID, 1, w.otherKey.publicKey)}; },
       "refused"},
      {"a human nobody vouches for is left out",
       [](world& w) { w.coverage.Recipients = {w.tenantEntry(), w.humanEntry(), w.ownEntry()}; }, "tnt_t agt_o"},
      {"an Agent with its key attestation",
       [](world& w) {
         // No Grant is listed here: the attestation is enough by itself when its Agent id, version
         // and key agree with the entry.
         auto other = w.otherEntry();
         other.KeyAttestation = w.keyAttestation(id("agt", 'x'), w.otherKey.publicKey);
         w.coverage.Recipients = {w.tenantEntry(), other};
       },
       "tnt_t agt_x"},
      {"a key attestation for another key",
       [](world& w) {
         // The attestation is properly signed but names the human's key, while the entry carries
         // the other Agent's key. The entry is dropped and the Tenant key stays.
         auto other = w.otherEntry();
         other.KeyAttestation = w.keyAttestation(id("agt", 'x'), w.humanKey.publicKey);
         w.coverage.Recipients = {w.tenantEntry(), other};
       },
       "tnt_t"},
      {"a Grant for the whole Credential",
       [](world& w) {
         // One millisecond past the current time still counts; together with the row that expires
         // at `kNow` this fixes the boundary.
         w.addGrant("", kNow + 1);
         w.coverage.Recipients = {w.tenantEntry(), w.otherEntry()};
       },
       "tnt_t agt_x"},
      {"a Grant for this login without expiry",
       [](world& w) {
         // The letter b gives the coverage's own `IdentityID`, so the Grant applies to this login.
         w.addGrant(id("idn", 'b'), 0);
         w.coverage.Recipients = {w.tenantEntry(), w.otherEntry()};
       },
       "tnt_t agt_x"},
      {"a Grant for another login",
       [](world& w) {
         // Properly signed and without expiry, so the login, c instead of b, is the only reason to
         // drop the Agent.
         w.addGrant(id("idn", 'c'), 0);
         w.coverage.Recipients = {w.tenantEntry(), w.otherEntry()};
       },
       "tnt_t"},
      {"a Grant that expires now",
       [](world& w) {
         // The expiry is exclusive: a Grant whose expiry equals the current time no longer
         // vouches.
         w.addGrant("", kNow);
         w.coverage.Recipients = {w.tenantEntry(), w.otherEntry()};
       },
       "tnt_t"},
      {"a Grant whose plain expiry is a millisecond off",
       [](world& w) {
         // Both times lie in the future, so neither counts as expired. Only the difference between
         // the signed `kNow + 5000` and the plain `kNow + 5001` can drop the Agent.
         w.addGrant("", kNow + 5000, [](client::CoverageGrant& g) { g.ExpiresAt = util::Time::FromUnixMilli(kNow + 5001); });
         w.coverage.Recipients = {w.tenantEntry(), w.otherEntry()};
       },
       "tnt_t"},
      {"a bad Grant first, a good one second",
       [](world& w) {
         // The first attestation does not decode, the second Grant says write where read was
         // signed, and the third is untouched. A bad Grant must be skipped without ending the
         // search or refusing the coverage.
         w.addGrant("", 0, [](client::CoverageGrant& g) { g.Attestation = "%%%"; });
         w.addGrant("", 0, [](client::CoverageGrant& g) { g.Access = "write"; });
         w.addGrant("", 0);
         w.coverage.Recipients = {w.tenantEntry(), w.otherEntry()};
       },
       "tnt_t agt_x"},
  };
  for (const auto& c : cases) {
    // A new world for each row keeps recipients and Grants of one row from reaching the next.
    world w;
    c.setup(w);
    EXPECT_EQ(w.approved(), c.want) << c.what;
  }
}

// Follows the path of a reader: decode the wrap, unwrap the data key with the recipient's private
// key, then open the ciphertext. Each step is bound to the Secret version, so the same steps with
// version 5 must fail.
TEST(SealVersion, EveryRecipientOpensTheDataKeyForThisVersionOnly) {
  world w;
  std::vector<recipient> to{w.tenant, w.own};
  const std::string value = "correct horse";
  auto sealed = sealVersion(w.tenantID, id("sec", 's'), 4, util::AsBytes(value), to);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  ASSERT_EQ(sealed->wraps.size(), 2u);
  // Sealing adds 28 bytes: the 13 characters here give 41, and the empty value further down gives
  // 28.
  EXPECT_EQ(sealed->ciphertext.size(), value.size() + 28);
  // Must be in the same order as `to`, since the loop uses one index for the private key, the
  // recipient and the wrap.
  const util::SecretBytes* privs[] = {&w.tenantKey.privateKey, &w.ownKey.privateKey};
  for (std::size_t i = 0; i < to.size(); ++i) {
    const api::Wrap& wrap = sealed->wraps[i];
    EXPECT_EQ(wrap.RecipientKind, to[i].kind);
    EXPECT_EQ(wrap.RecipientKeyId, to[i].keyID);
    EXPECT_EQ(wrap.RecipientKeyVersion, to[i].keyVersion);
    // Rebuilt from what the reader expects, not from the wrap, and it must repeat the Tenant,
    // Secret, version and recipient used when sealing.
    e2ee::DekWrapBinding binding{w.tenantID, id("sec", 's'), 4, to[i].kind, to[i].keyID, to[i].keyVersion};
    auto blob = util::Base64Decode(wrap.Blob).value();
    auto key = e2ee::Unwrap(*privs[i], binding.Bytes(), blob);
    ASSERT_TRUE(key);
    auto plain = e2ee::OpenAEAD(*key, e2ee::PayloadAAD(w.tenantID, id("sec", 's'), 4), sealed->ciphertext);
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string(plain->begin(), plain->end()), value);
    // The data key is right here; the version in the associated data alone makes the opening fail.
    EXPECT_FALSE(e2ee::OpenAEAD(*key, e2ee::PayloadAAD(w.tenantID, id("sec", 's'), 5), sealed->ciphertext));
    // Changes only the version, and only for this pass, because the binding is built anew for the
    // next recipient.
    binding.Version = 5;
    EXPECT_FALSE(e2ee::Unwrap(*privs[i], binding.Bytes(), blob));
  }
  auto empty = sealVersion(w.tenantID, id("sec", 's'), 1, {}, to);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ciphertext.size(), 28u);
  recipient shortKey = w.own;
  // An X25519 public key has 32 bytes. One short key fails the whole call although the Tenant's
  // key is good, so no version comes back that a listed recipient cannot open.
  shortKey.publicKey.resize(31);
  EXPECT_FALSE(sealVersion(w.tenantID, id("sec", 's'), 1, {}, {w.tenant, shortKey}));
}

// The ids here are not full-length ids, which shows that `agentFields` copies them as they are.
// The digest covers the ciphertext bytes 1, 2, 3 and not a plaintext.
TEST(AgentFields, CopiesTheVersionAndDigestsTheCiphertext) {
  sealedVersion v{"tnt_x", "sec_y", "password", 7, {1, 2, 3}};
  e2ee::AgentWriteContext ctx{id("tgt", 'a'), id("idn", 'b'), id("am", 'c')};
  auto f = v.agentFields(ctx);
  EXPECT_EQ(f.TenantID, "tnt_x");
  EXPECT_EQ(f.SecretID, "sec_y");
  EXPECT_EQ(f.SecretType, "password");
  EXPECT_EQ(f.Version, 7u);
  EXPECT_EQ(f.CiphertextDigest, e2ee::SHA256(util::Bytes{1, 2, 3}));
  EXPECT_EQ(f.Context, ctx);
}
