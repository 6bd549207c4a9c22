/*
 * Tests how an owner Agent's machine comes by its Tenant key: a mark in the config dir decides
 * whether to ask, the service answers with a key plane, and that plane must agree with the pinned
 * Tenant and signing key. ownedTenant makes real key material and a plane that passes;
 * ownerMachine puts it behind a temporary config dir and a fake transport. The plane tests alter
 * one valid plane and call the check directly, while the attach and ownership tests go through the
 * client and compare exit codes, stderr and requests sent. The last two tests need only the config
 * dir.
 */
#include "api/accountrecords.h"
#include "cli/agent/ownerkey.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "../../client/fake.h"
#include "../../common/tempdir.h"
#include "client/records.h"
#include "e2ee/keyset.h"
#include "e2ee/wrap.h"
#include "../testapp.h"
#include "util/encoding.h"

using namespace brev;
using namespace brev::cli;
using brev::cli::testing::Captured;
using brev::client::testing::Answer;
using brev::client::testing::FakeDoer;
using brev::client::testing::Problem;

namespace {

// Both ids are a prefix and 32 equal letters. Tests that need a foreign Tenant or Agent use the
// same shape with another letter, so only the value differs and not the format.
const std::string kTenant = "tnt_" + std::string(32, 't');
const std::string kAgent = "agt_" + std::string(32, 'a');

// An empty buffer passes as well, so telling a wiped key from one that was not set also takes a
// look at its size.
bool allZeroBytes(const util::SecretBytes& b) {
  return std::all_of(b.begin(), b.end(), [](auto x) { return x == 0; });
}

// An owner Agent's key and the key set of its Tenant at version 2, as the service would serve it.
struct ownedTenant {
  // Every instance generates its own pair. Two ownedTenants therefore share ids and version but
  // not keys, which is what the cases with material from "other" rely on.
  e2ee::X25519KeyPair agent = e2ee::GenerateKeyPair().value();
  e2ee::FirstKeySet set;

  ownedTenant() {
    util::SecretBytes entropy(16, 7);
    // The set is sealed for this Tenant, this Agent and version 2. who() and active() must repeat
    // the same values, or the untouched plane would already be refused.
    set = e2ee::sealKeySet(agent.privateKey, kTenant, kAgent, 2, "reset", entropy).value();
  }

  // The local side of the check: the ids, the Agent's private key, and a pin holding the version
  // and signing key of this very set. It agrees with plane() until a test changes one of them.
  agentIdentity who() const {
    agentIdentity w;
    w.tenantID = kTenant;
    w.agentID = kAgent;
    w.privateKey = agent.privateKey;
    w.signingPin = tokenstore::SigningPin{kTenant, 2, set.SigningPublicKey};
    return w;
  }

  // The served side of the same set. Key material is in standard base64; the URL-safe form is
  // refused as unreadable.
  api::TenantKeyVersion active() const {
    api::TenantKeyVersion v;
    v.Active = true;
    v.KeyVersion = 2;
    v.OwnerWrap = util::Base64Encode(set.OwnerWrap);
    v.OwnerAttestation = util::Base64Encode(set.OwnerAttestation);
    v.PublicKey = util::Base64Encode(set.PublicKey);
    return v;
  }

  // The old version comes first, inactive and without key material, so the check has to choose by
  // the Active flag and not by position. The active version must stay last, because activeOf takes
  // the back of the list.
  client::VaultKeys plane() const {
    client::VaultKeys p;
    p.TenantId = kTenant;
    api::TenantKeyVersion old;
    old.KeyVersion = 1;
    p.TenantKeys = {old, active()};
    return p;
  }
};

// The whole message for a refused plane. Only the reason in the brackets changes from check to
// check.
std::string fault(std::string_view reason) {
  return "the Tenant key the server serves does not hold up (" + std::string(reason) + ") — nothing was signed";
}

}  // namespace

TEST(OwnerKeyPlane, AHoldingPlaneOpensTheTenantKey) {
  ownedTenant t;
  ownerTenantKey key;
  ASSERT_TRUE(checkOwnerKeyPlane(t.plane(), t.who(), key));
  EXPECT_EQ(key.version, 2);
  EXPECT_EQ(key.publicKey, t.set.PublicKey);
  // Deriving the signing key from the opened private key and comparing it with the set's shows
  // that the right key came out, without the test needing the private key itself.
  EXPECT_EQ(e2ee::SigningPublicKey(key.privateKey).value(), t.set.SigningPublicKey);
  key.clear();
  // Clearing overwrites the bytes but keeps the length of 32, which is what lets the tests tell a
  // wiped key from one that was never filled.
  EXPECT_EQ(key.privateKey.size(), 32u);
  EXPECT_TRUE(allZeroBytes(key.privateKey));
  EXPECT_EQ(key.publicKey, t.set.PublicKey);  // clear keeps the public half and the version
}

// The cases follow the order of the checks. Two of them break two things at once to show which is
// reported first: a missing pin comes before two active versions, and two active versions come
// before a missing wrap.
TEST(OwnerKeyPlane, EachCheckRefusesWithItsOwnReasonInOrder) {
  ownedTenant t;
  // The URL-safe case needs a wrap whose standard base64 holds '+' or '/' (about one random wrap in thirty
  // reads the same in both alphabets).
  while (util::Base64Encode(t.set.OwnerWrap).find_first_of("+/") == std::string::npos) t = ownedTenant();
  ownedTenant other;  // another Tenant key set of the same ids under another Agent key
  using edit = std::function<void(client::VaultKeys&, agentIdentity&)>;
  // Returns the last version in the list, which is the active one as long as the edit has not
  // appended another.
  auto activeOf = [](client::VaultKeys& p) -> api::TenantKeyVersion& { return p.TenantKeys.back(); };
  struct Case {
    std::string name;
    edit change;
    std::string reason;
    bool opened;  // the wrap opened before the check failed
  } cases[] = {
      {"another Tenant", [](auto& p, auto&) { p.TenantId = "tnt_" + std::string(32, 'o'); }, "another Tenant's key plane", false},
      // Without a pin even a plane with two active versions stops at the pin.
      {"no pin", [&](auto& p, auto& w) { w.signingPin.reset(); p.TenantKeys.push_back(t.active()); }, "no signing key is pinned", false},
      {"two active, later ones broken too",
       [&](auto& p, auto&) {
         // The appended version is active but has no owner wrap. The expected answer is still "two
         // active versions", so the versions are counted before their contents are looked at.
         auto broken = t.active();
         broken.OwnerWrap.reset();
         p.TenantKeys.push_back(broken);
       },
       "two active versions", false},
      {"empty list", [](auto& p, auto&) { p.TenantKeys.clear(); }, "no active version", false},
      {"none active", [&](auto& p, auto&) { activeOf(p).Active = false; }, "no active version", false},
      {"no owner wrap", [&](auto& p, auto&) { activeOf(p).OwnerWrap.reset(); }, "the active version carries no owner wrap or Owner attestation", false},
      {"no attestation", [&](auto& p, auto&) { activeOf(p).OwnerAttestation.reset(); }, "the active version carries no owner wrap or Owner attestation", false},
      {"active 3, pin 2", [&](auto& p, auto&) { activeOf(p).KeyVersion = 3; }, "version 3 is active, the pin is version 2", false},
      {"unreadable public key", [&](auto& p, auto&) { activeOf(p).PublicKey = "not base64!"; }, "unreadable key material", false},
      {"url-safe wrap", [&](auto& p, auto&) { activeOf(p).OwnerWrap = util::Base64Encode(t.set.OwnerWrap, util::B64::URL); }, "unreadable key material", false},
      {"present but empty wrap", [&](auto& p, auto&) { activeOf(p).OwnerWrap = ""; }, "the owner wrap does not open under this Agent's key", false},
      {"another Agent's wrap", [&](auto& p, auto&) { activeOf(p).OwnerWrap = util::Base64Encode(other.set.OwnerWrap); }, "the owner wrap does not open under this Agent's key", false},
      {"another public key", [&](auto& p, auto&) { activeOf(p).PublicKey = util::Base64Encode(other.set.PublicKey); }, "the opened key is not the served public key's", true},
      {"altered attestation",
       [&](auto& p, auto&) {
         // Flips a single bit in a copy. The length and the base64 stay valid, so the case gets
         // past decoding and fails at the attestation check itself.
         auto a = t.set.OwnerAttestation;
         a[5] ^= 1;
         activeOf(p).OwnerAttestation = util::Base64Encode(a);
       },
       "the Owner attestation is not this Agent's", true},
      {"another Agent's attestation", [&](auto& p, auto&) { activeOf(p).OwnerAttestation = util::Base64Encode(other.set.OwnerAttestation); }, "the Owner attestation is not this Agent's", true},
      {"another pinned signing key", [&](auto&, auto& w) { w.signingPin->PublicKey = other.set.SigningPublicKey; }, "its signing key is not the pinned one", true},
  };
  for (const auto& k : cases) {
    // Both sides are built anew for each case, so one edit cannot carry over into the next.
    client::VaultKeys plane = t.plane();
    agentIdentity who = t.who();
    k.change(plane, who);
    ownerTenantKey key;
    auto st = checkOwnerKeyPlane(plane, who, key);
    ASSERT_FALSE(st) << k.name;
    EXPECT_EQ(st.error().Message(), fault(k.reason)) << k.name;
    // A failure after the wrap opened must leave 32 zero bytes, and one before it must leave the
    // key empty. For example, another public key is noticed only once the wrap is open, so the
    // opened key has to be wiped on the way out.
    if (k.opened) {
      EXPECT_EQ(key.privateKey.size(), 32u) << k.name;
      EXPECT_TRUE(allZeroBytes(key.privateKey)) << k.name;
    } else {
      EXPECT_TRUE(key.privateKey.empty()) << k.name;
    }
  }
}

namespace {

// A config dir of an owner machine and a client whose answers the test scripts.
struct ownerMachine {
  // Members are initialised in the order they are declared. The directory has to stay ahead of
  // cap, whose constructor takes dir.path for the environment.
  testutil::TempDir dir;
  ownedTenant t;
  std::shared_ptr<FakeDoer> doer = std::make_shared<FakeDoer>();
  std::unique_ptr<client::Client> c;
  Captured cap;

  explicit ownerMachine(bool mark = true) : cap(std::map<std::string, std::string>{{"BREVANE_CONFIG_DIR", dir.path}}) {
    testutil::WriteFile(dir / "tenant", kTenant + "\n");
    testutil::WriteFile(dir / "agent", kAgent + "\n");
    // The mark is a file holding the owner Agent's id. Without it the machine still has its Tenant
    // and Agent pins and counts as an ordinary Agent's.
    if (mark) testutil::WriteFile(dir / "owner", kAgent + "\n");
    client::Options o;
    o.BaseURL = "https://vault.example/api";
    // The client and the test share the doer, so a test can script answers and read the requests
    // after the client is built.
    o.Transport = doer;
    c = std::move(*client::Client::New(std::move(o)));
  }

  // The served key plane as JSON: one active version, for the given Tenant.
  std::string planeJSON(const std::string& tenant, const std::string& publicKey = "") const {
    // The wrap and attestation come from this machine's own set whatever Tenant is named. A plane
    // for a foreign Tenant therefore differs in its id alone, and the refusal can be put down to
    // that.
    auto v = t.active();
    return R"({"tenant_id":")" + tenant + R"(","principal_keys":[],"tenant_keys":[{"active":true,"key_version":2,)" +
           R"("owner_wrap":")" + *v.OwnerWrap + R"(","owner_attestation":")" + *v.OwnerAttestation +
           R"(","public_key":")" + (publicKey.empty() ? v.PublicKey : publicKey) +
           R"(","backup_wrap":"AA==","backup_hkdf_salt":"AA==","backup_code_format":"crockford-b32-v1",)" +
           R"("created_at":"2026-01-01T00:00:00Z"}]})";
  }
  // Replaces the script with a single answer.
  void serve(client::testing::Scripted s) { doer->script = {s}; }
};

// A problem document whose status is the same in the HTTP reply and in the body; the code is what
// the handlers are expected to tell apart.
client::testing::Scripted refusal(int status, const std::string& code) {
  return Problem(status, R"({"type":"about:blank","title":"t","status":)" + std::to_string(status) + R"(,"code":")" +
                             code + R"(","detail":"refused"})");
}

}  // namespace

TEST(AttachOwner, OpensTheKeyOnlyForAMarkThatNamesThisAgent) {
  ownerMachine m;
  m.serve(Answer(200, m.planeJSON(kTenant)));
  agentIdentity who = m.t.who();
  EXPECT_EQ(attachOwnerReadKey(m.cap.app, output{&m.cap.app}, *m.c, who), 0);
  ASSERT_TRUE(who.owner);
  EXPECT_EQ(who.owner->publicKey, m.t.set.PublicKey);
  // One request is enough to attach the key.
  ASSERT_EQ(m.doer->seen.size(), 1u);
  EXPECT_EQ(m.doer->seen[0].method, "GET");
  EXPECT_EQ(m.doer->seen[0].url.path, "/api/vault/keys");
  // Wiping the identity's keys reaches into the attached owner key too. The owner entry itself
  // stays, with its private key zeroed.
  who.zeroKeys();
  EXPECT_TRUE(allZeroBytes(who.owner->privateKey));

  ownerMachine unmarked(false);
  agentIdentity plain = unmarked.t.who();
  // Without a mark the attach succeeds with no owner and sends nothing, so an ordinary Agent pays
  // no request for it.
  EXPECT_EQ(attachOwnerKey(unmarked.cap.app, output{&unmarked.cap.app}, *unmarked.c, plain), 0);
  EXPECT_FALSE(plain.owner);
  EXPECT_TRUE(unmarked.doer->seen.empty());

  ownerMachine elsewhere;  // the mark names another Agent
  // Overwrites the mark the constructor wrote. A mark for another Agent counts as none: the result
  // is 0, again with no request.
  testutil::WriteFile(elsewhere.dir / "owner", "agt_" + std::string(32, 'b') + "\n");
  agentIdentity w = elsewhere.t.who();
  EXPECT_EQ(attachOwnerKey(elsewhere.cap.app, output{&elsewhere.cap.app}, *elsewhere.c, w), 0);
  EXPECT_FALSE(w.owner);
  EXPECT_TRUE(elsewhere.doer->seen.empty());
}

TEST(AttachOwner, EachHandlerReportsAPlaneThatDoesNotHoldUp) {
  struct Case {
    std::function<int(App&, const output&, client::Client&, agentIdentity&)> attach;
    std::string want;
  } cases[] = {
      {attachOwnerKey,
       "error: the Tenant key the server serves does not hold up (another Tenant's key plane) — nothing was signed\n"
       "hint: never retry automatically; run brev status and tell the person you work for — the Tenant's key plane "
       "may have been tampered with\nreason: integrity\n"},
      {attachOwnerReadKey,
       "error: the Tenant key the server serves does not hold up (another Tenant's key plane) — nothing was revealed\n"
       "hint: never retry: run brev status and tell the person you work for — the Tenant's key plane may have been "
       "tampered with\nreason: integrity\n"},
  };
  // Both handlers meet the same foreign plane. They share the reason and the exit code but not the
  // wording: one says nothing was signed, the other that nothing was revealed.
  for (const auto& k : cases) {
    ownerMachine m;
    m.serve(Answer(200, m.planeJSON("tnt_" + std::string(32, 'o'))));
    agentIdentity who = m.t.who();
    EXPECT_EQ(k.attach(m.cap.app, output{&m.cap.app}, *m.c, who), 1);
    // The identity must stay without an owner, or later steps could go on with a key that did not
    // pass.
    EXPECT_FALSE(who.owner);
    EXPECT_EQ(m.cap.err->data, k.want);
  }
  // The read form names its stage and code in JSON.
  ownerMachine m;
  m.serve(Answer(200, m.planeJSON("tnt_" + std::string(32, 'o'))));
  agentIdentity who = m.t.who();
  // The second field of output turns on JSON, where the same failure is reported by code and stage
  // instead of prose.
  EXPECT_EQ(attachOwnerReadKey(m.cap.app, output{&m.cap.app, true}, *m.c, who), 1);
  auto j = nlohmann::json::parse(m.cap.err->data);
  EXPECT_EQ(j["error"], "decrypt_failed");
  EXPECT_EQ(j["stage"], "unwrap");
}

TEST(AttachOwner, ServiceAnswersThatAreNotAKeyPlane) {
  struct Case {
    client::testing::Scripted answer;
    int code;
    std::string inErr;  // empty: nothing printed
  } cases[] = {
      // A stale mark: the command carries on as an ordinary Agent, silently.
      {refusal(403, "wrong_principal_kind"), 0, ""},
      {refusal(401, "not_authenticated"), 4, "reason: not_connected"},
      {Answer(200, "{\"tenant_id\":1}"), 1, "reason: integrity"},  // does not decode: the key-plane handler
  };
  for (const auto& k : cases) {
    ownerMachine m;
    m.serve(k.answer);
    agentIdentity who = m.t.who();
    // The 403 gives 0 although the mark is there: the service no longer treats this Agent as an
    // owner, and the command can go on without the key. A 401 ends it with 4, and a body that does
    // not decode with 1.
    EXPECT_EQ(attachOwnerKey(m.cap.app, output{&m.cap.app}, *m.c, who), k.code) << m.cap.err->data;
    EXPECT_FALSE(who.owner);
    // Silence needs a branch of its own, since searching for an empty text succeeds in any output.
    if (k.inErr.empty()) {
      EXPECT_EQ(m.cap.err->data, "");
    } else {
      EXPECT_NE(m.cap.err->data.find(k.inErr), std::string::npos) << m.cap.err->data;
    }
  }
}

TEST(OwnsTenantNow, ConfirmsThePinnedTenantWithoutTheKey) {
  {
    ownerMachine m;
    m.serve(Answer(200, m.planeJSON(kTenant)));
    auto o = ownsTenantNow(m.cap.app, output{&m.cap.app}, *m.c, kTenant, kAgent);
    // The result has two layers. The outer one says whether the question could be answered, the
    // inner one whether this Agent owns the Tenant. No private key is passed in, just the two ids.
    ASSERT_TRUE(o);
    EXPECT_TRUE(*o);
  }
  {
    ownerMachine m;
    m.serve(refusal(403, "wrong_principal_kind"));
    auto o = ownsTenantNow(m.cap.app, output{&m.cap.app}, *m.c, kTenant, kAgent);
    // A 403 for the wrong kind of principal is an answer, not a failure: the inner value is false
    // and stderr stays empty.
    ASSERT_TRUE(o);
    EXPECT_FALSE(*o);
    EXPECT_EQ(m.cap.err->data, "");
  }
  {
    // With no mark the answer is false straight from the config dir, before the service is asked.
    ownerMachine m(false);
    auto o = ownsTenantNow(m.cap.app, output{&m.cap.app}, *m.c, kTenant, kAgent);
    ASSERT_TRUE(o);
    EXPECT_FALSE(*o);
    EXPECT_TRUE(m.doer->seen.empty());
  }
  {
    ownerMachine m;
    // A plane for another Tenant is neither yes nor no. The outer value is missing and carries the
    // exit code 1, so a caller cannot mistake a mismatch for "not an owner".
    m.serve(Answer(200, m.planeJSON("tnt_" + std::string(32, 'o'))));
    auto o = ownsTenantNow(m.cap.app, output{&m.cap.app}, *m.c, kTenant, kAgent);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error(), 1);
    EXPECT_EQ(m.cap.err->data,
              "error: the server's key plane names another Tenant than the one pinned here; nothing was changed\n"
              "hint: never retry automatically; run brev status and tell the person you work for — the Tenant's key "
              "plane may have been tampered with\nreason: integrity\n");
  }
}

TEST(OwnerMarked, TheMarkMustNameThisAgent) {
  testutil::TempDir dir;
  const std::string agent = "agt_" + std::string(32, 'a');
  Captured c(std::map<std::string, std::string>{{"BREVANE_CONFIG_DIR", dir.path}});
  EXPECT_FALSE(ownerMarked(c.app, agent));  // no mark
  // The file ends in a newline and the id passed in does not, so the comparison has to ignore the
  // line end.
  testutil::WriteFile(dir / "owner", agent + "\n");
  EXPECT_TRUE(ownerMarked(c.app, agent));
  EXPECT_FALSE(ownerMarked(c.app, "agt_" + std::string(32, 'b')));
  // An empty id matches no mark, so an identity that was not filled in does not count as an owner.
  EXPECT_FALSE(ownerMarked(c.app, ""));
  Captured relative(std::map<std::string, std::string>{{"BREVANE_CONFIG_DIR", "relative/dir"}});  // a store that cannot be opened
  // A store that fails to open is the same as no mark: the result is false, not an error.
  EXPECT_FALSE(ownerMarked(relative.app, agent));
}

TEST(TotpOwnerMark, FillsOnlyTheIdsOfAnOwnerMachine) {
  ownerMachine m;
  agentIdentity who;
  // A value left from earlier use, put there to show that the call resets the whole identity and
  // does not merely set the two ids.
  who.configDir = "left over";
  EXPECT_TRUE(totpOwnerMark(m.cap.app, who));
  EXPECT_EQ(who.tenantID, kTenant);
  EXPECT_EQ(who.agentID, kAgent);
  // The private key is not loaded, so this answer is good for telling whose machine it is but not
  // for opening or signing anything.
  EXPECT_TRUE(who.privateKey.empty());
  EXPECT_EQ(who.configDir, "");

  ownerMachine unmarked(false);
  agentIdentity none;
  // On a machine without the mark the ids stay empty even though both pins can be read from the
  // directory.
  EXPECT_FALSE(totpOwnerMark(unmarked.cap.app, none));
  EXPECT_EQ(none.tenantID, "");
  EXPECT_EQ(none.agentID, "");

  ownerMachine noTenant;  // the mark names the Agent, but the Tenant pin cannot be read
  std::filesystem::remove(noTenant.dir / "tenant");
  agentIdentity partial;
  EXPECT_FALSE(totpOwnerMark(noTenant.cap.app, partial));
  // The Agent id was readable, but it is not handed out without the Tenant: the identity is filled
  // with both ids or neither.
  EXPECT_EQ(partial.agentID, "");
}
