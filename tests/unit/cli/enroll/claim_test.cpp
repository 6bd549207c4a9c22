// The hand-over's checks in their order (nothing fetched before the binding holds, nothing built after a
// refusal), and the completion's wait on a fake clock whose every pause finds the flow lock free.
#include "api/accountrecords.h"
#include "cli/enroll/claim.h"

#include <gtest/gtest.h>

#include "../../client/fake.h"
#include "../../common/tempdir.h"
#include "client/records.h"
#include "e2ee/claim.h"
#include "e2ee/wrap.h"
#include "filelock/filelock.h"
#include "../testapp.h"
#include "util/encoding.h"

using namespace brev;
using namespace brev::cli;
using client::testing::Answer;
using client::testing::FakeDoer;

namespace {

// Every id has its own fill letter, so a value put in the wrong field shows up in a failed
// comparison.
const std::string kTenant = "tnt_" + std::string(32, 'a');
const std::string kAgent = "agt_" + std::string(32, 'b');
const std::string kHuman = "usr_" + std::string(32, 'c');
const std::string kTicket = "clm_" + std::string(32, 'd');
const std::string kTarget = "tgt_" + std::string(32, 'e');
const std::string kSecret = "sec_" + std::string(32, 'f');

std::string b64(std::span<const std::uint8_t> b) { return util::Base64Encode(b); }

// A complete hand-over in which every check holds: the Agent's identity with the Tenant key, the
// human's keys with their binding, and one saved value wrapped to the Tenant key. Tests change one
// part and call build(), so a refusal can be traced to that part alone.
struct Handover {
  agentIdentity who;
  tokenstore::ClaimState claim;
  client::ClaimHuman human;
  client::ClaimMaterial material;
  e2ee::X25519KeyPair humanKeys = *e2ee::GenerateKeyPair();
  util::Bytes agentPublic;
  util::SecretBytes dek = util::RandomBytes(32);
  int fetched = 0;

  // Order matters here: bind() reads the Tenant's public key out of who.owner and the ticket
  // secret out of claim, so both are filled in before it runs. The wrapped data key is tied to
  // version 3 of the secret and Tenant key version 1, and the item in Targets must repeat those
  // numbers for the wrap to open.
  Handover() {
    auto agent = *e2ee::GenerateKeyPair();
    auto tenant = *e2ee::GenerateKeyPair();
    agentPublic = agent.publicKey;
    who.tenantID = kTenant;
    who.agentID = kAgent;
    who.privateKey = std::move(agent.privateKey);
    who.owner = ownerTenantKey{1, std::move(tenant.privateKey), tenant.publicKey};
    claim.TicketID = kTicket;
    claim.Secret = util::RandomBytes(32);
    human.Id = kHuman;
    human.PublicKey = b64(humanKeys.publicKey);
    human.TenantKeyVersion = 1;
    human.TenantPublicKey = b64(who.owner->publicKey);
    bind(claim.Secret);
    material.TenantId = kTenant;
    material.Grantee = {"principal", kAgent, 1, b64(agentPublic)};
    e2ee::DekWrapBinding info{kTenant, kSecret, 3, "tenant_key", kTenant, 1};
    auto wrapped = *e2ee::Wrap(who.owner->publicKey, info.Bytes(), dek);
    material.Targets = {{kTarget, "GitHub", {{kSecret, 3, false, 1, b64(wrapped)}}}};
  }

  // The binding is computed over humanKeys, not over the text in human.PublicKey. Replacing that
  // text afterwards therefore leaves a binding for the old key, which is how the substituted key
  // case works; passing another secret gives a well-formed binding that does not match the claim.
  void bind(std::span<const std::uint8_t> secret) {
    e2ee::ClaimBindingFields f{kTenant, kHuman, kTicket, 1, humanKeys.publicKey, who.owner->publicKey};
    human.KeyBinding = b64(*e2ee::ClaimKeyBinding(secret, f));
  }

  // The material is handed over as a callback that counts its calls, so a test can tell a refusal
  // made before the fetch from one made after it.
  util::Result<api::PostClaimTicketCompleteJSONRequestBody> build() {
    return buildClaimHandover(who, human, [this]() -> util::Result<client::ClaimMaterial> {
      ++fetched;
      return material;
    }, claim);
  }
};

// An error of another kind comes back as its message, so the failed comparison shows what really
// happened.
std::string refusalCode(const util::Error& e) {
  const auto* r = e.As<claimRefusal>();
  return r == nullptr ? "not a refusal: " + e.Message() : r->code;
}

}  // namespace

TEST(ClaimHandover, AHumanKeyThatHoldsUpGetsTheTenantKeyAndTheAgentItsGrantsAndWraps) {
  Handover h;
  auto body = h.build();
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(body->TicketId, kTicket);
  EXPECT_EQ(body->HumanPublicKey, h.human.PublicKey);
  // Opening the wrap with the human's private key, under a binding that names the human, proves
  // both who can read it and what is inside: the Tenant's private key.
  e2ee::TenantKeyWrapBinding info{kTenant, 1, "principal", kHuman, 1};
  auto opened = e2ee::Unwrap(h.humanKeys.privateKey, info.Bytes(), *util::Base64Decode(body->OwnerWrap));
  ASSERT_TRUE(opened);
  EXPECT_TRUE(std::ranges::equal(*opened, h.who.owner->privateKey));
  ASSERT_EQ(body->Grants->size(), 1u);
  EXPECT_EQ((*body->Grants)[0].TargetId, kTarget);
  EXPECT_TRUE((*body->Grants)[0].GrantId.starts_with("grant_"));
  ASSERT_EQ(body->Wraps->size(), 1u);
  // The data key came in wrapped to the Tenant key and goes out wrapped to the Agent as a
  // principal. Secret and version stay as they were, while the recipient's kind, id and key
  // version change.
  e2ee::DekWrapBinding mine{kTenant, kSecret, 3, "principal", kAgent, 1};
  auto dek = e2ee::Unwrap(h.who.privateKey, mine.Bytes(), *util::Base64Decode((*body->Wraps)[0].Blob));
  ASSERT_TRUE(dek);
  EXPECT_TRUE(std::ranges::equal(*dek, h.dek));
  // The human record carried no expected epoch, so the field is left out rather than sent as zero.
  EXPECT_FALSE(body->ExpectedCredentialEpoch.has_value());
}

TEST(ClaimHandover, RefusalsComeInOrderAndTheMaterialIsFetchedOnlyAfterTheBinding) {
  struct Case {
    // Each case spoils one thing in a fresh, valid hand-over. The first four touch the human's
    // key, version or binding and must be refused with no fetch; the other five touch the
    // material, so exactly one fetch precedes the refusal.
    const char* name;
    std::function<void(Handover&)> spoil;
    std::string code;
    int fetches;
    std::string says;
  };
  const Case cases[] = {
      {"undecodable key", [](Handover& h) { h.human.PublicKey = "not base64!"; }, "claim_binding_invalid", 0,
       "not well-formed"},
      {"other version", [](Handover& h) { h.human.TenantKeyVersion = 2; }, "claim_binding_invalid", 0,
       "not the one this Agent holds"},
      {"substituted key", [](Handover& h) { h.human.PublicKey = b64(e2ee::GenerateKeyPair()->publicKey); },
       "claim_binding_invalid", 0, "binding of the claim URL's holder"},
      {"other secret", [](Handover& h) { h.bind(util::RandomBytes(32)); }, "claim_binding_invalid", 0,
       "binding of the claim URL's holder"},
      {"other tenant", [](Handover& h) { h.material.TenantId = "tnt_" + std::string(32, 'z'); },
       "claim_material_invalid", 1, "another Tenant or another key"},
      {"grantee version", [](Handover& h) { h.material.Grantee.KeyVersion = 2; }, "claim_material_invalid", 1,
       "another Tenant or another key"},
      {"locked", [](Handover& h) { h.material.Locked = 3; }, "claim_locked_secrets", 1, "3 saved values are locked"},
      {"item version", [](Handover& h) { h.material.Targets[0].Items[0].TenantKeyVersion = 2; },
       "claim_material_invalid", 1, "is wrapped to Tenant key version 2, not the 1"},
      {"item wrap", [](Handover& h) { h.material.Targets[0].Items[0].Version = 4; }, "claim_material_invalid", 1,
       "v4 does not open"},
  };
  // The count is compared as well as the code, because a refusal with the right code but after an
  // early fetch would break the order these checks keep.
  for (const Case& c : cases) {
    Handover h;
    c.spoil(h);
    auto body = h.build();
    ASSERT_FALSE(body) << c.name;
    EXPECT_EQ(refusalCode(body.error()), c.code) << c.name;
    EXPECT_NE(body.error().Message().find(c.says), std::string::npos) << c.name << ": " << body.error().Message();
    EXPECT_EQ(h.fetched, c.fetches) << c.name;
  }
}

// An Agent with nothing saved still completes its hand-over. Both lists must be present and empty,
// not absent, and an expected epoch given with the human is passed on unchanged.
TEST(ClaimHandover, NoTargetsStillSendsBothListsEmpty) {
  Handover h;
  h.material.Targets.clear();
  h.human.ExpectedCredentialEpoch = 4;
  auto body = h.build();
  ASSERT_TRUE(body);
  ASSERT_TRUE(body->Grants && body->Wraps);
  EXPECT_TRUE(body->Grants->empty() && body->Wraps->empty());
  EXPECT_EQ(body->ExpectedCredentialEpoch, 4);
}

TEST(ClaimHandover, GrantIdsAreCanonical) {
  const std::string id = newGrantID();
  // Six characters of prefix and 32 of body, drawn from the lower-case base32 alphabet, which has
  // no 0, 1, 8 or 9. Two calls must differ, so the id is not derived from fixed input.
  ASSERT_EQ(id.size(), 6u + 32u);
  EXPECT_TRUE(id.starts_with("grant_"));
  EXPECT_EQ(id.substr(6).find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
  EXPECT_NE(id, newGrantID());
}

TEST(ClaimComplete, PollsEvery3SecondsUntilTheDeadlineAndNeverSleepsHoldingTheFlowLock) {
  testutil::TempDir dir;
  cli::testing::Captured cap(std::map<std::string, std::string>{{"BREVANE_CONFIG_DIR", dir.path}});
  // With no keyring the store works from files alone, so the key is written where it looks for it,
  // as base64 on one line.
  tokenstore::Store store{dir.path, nullptr};
  auto agent = *e2ee::GenerateKeyPair();
  testutil::WriteFile(dir / "agent-key", b64(agent.privateKey) + "\n");
  ASSERT_TRUE(store.PinTenant(kTenant));
  ASSERT_TRUE(store.PinAgent(kAgent));
  util::SecretBytes secret = util::RandomBytes(32);
  // The ticket's expiry lies well after the fake clock's start, so the ten-second wait ends this
  // test and not an expired ticket.
  ASSERT_TRUE(store.SaveClaim(kTicket, secret, util::Time::FromUnixMilli(1'800'000'000'000), "https://vault.example"));

  util::Time now = util::Time::FromUnixMilli(1'700'000'000'000);
  std::vector<std::int64_t> slept;
  int lockFree = 0;
  cap.app.Now = [&] { return now; };
  // The pause moves the clock by what was asked, since otherwise the deadline would never come. It
  // also tries to take the flow lock, which fails if the code under test still holds it; another
  // command must be able to run during the wait.
  cap.app.Sleep = [&](util::Duration d) {
    slept.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    if (auto lock = filelock::TryAcquire(dir / ".flow.lock")) ++lockFree;
    now = now.Add(d);
  };
  auto doer = std::make_shared<FakeDoer>();
  // This one scripted answer serves every poll. Its status stays "verified" with no human, so the
  // completion has nothing to build from and goes on waiting.
  doer->script = {Answer(200, R"({"ticket_id":")" + kTicket +
                                   R"(","status":"verified","expires_at":"2030-01-01T00:00:00Z","human":null})",
                         {{"Content-Type", "application/json"}})};
  client::Options o;
  o.BaseURL = "https://vault.example/api";
  o.Transport = doer;
  auto c = std::move(*client::Client::New(std::move(o)));

  // With a limit of 10 seconds the polls fall at 0, 3, 6, 9 and 12: at 9 the deadline is not
  // reached, so one more pause follows, and the poll at 12 is the last. That makes five requests
  // and four pauses, each with the lock free.
  int code = claimComplete(cap.app, output{&cap.app, true}, *c, store, std::chrono::seconds(10));
  EXPECT_EQ(code, 5) << cap.err->data;
  EXPECT_EQ(doer->seen.size(), 5u);
  EXPECT_EQ(slept, (std::vector<std::int64_t>{3, 3, 3, 3}));
  EXPECT_EQ(lockFree, 4);
  EXPECT_NE(cap.err->data.find("\"detail\":\"the Claim ticket is verified\""), std::string::npos) << cap.err->data;
}
