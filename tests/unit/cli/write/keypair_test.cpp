/*
 * Follows the write of a key and its passphrase through three steps: planAgentPair checks the
 * approved intent against the coverage and makes a pairPlan, pairAcked decides whether the
 * service's answer matches that plan, and renderPairAck prints the result. The helpers build
 * matching plans, requests and answers, and each case then changes one detail. A new pair goes
 * live at version 1, while a staged pair leaves the live versions alone and records the new ones
 * beside them.
 */
#include "api/vaultrecords.h"
#include "cli/write/keypair.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

using namespace brev;
using namespace brev::cli;

namespace {

const std::string kAgent = "agt_" + std::string(32, 'a');
const std::string kKey = "sec_" + std::string(32, 'k');
const std::string kPhrase = "sec_" + std::string(32, 'p');

// Without a next value the Secret has no following version, which an acknowledgement accepts only
// at kMaxSecretVersion.
api::Secret secret(std::string id, std::string type, std::int64_t version, std::optional<std::int64_t> next) {
  api::Secret s;
  s.Id = std::move(id);
  s.Type = std::move(type);
  s.Version = version;
  s.NextVersion = next;
  return s;
}

// Only the staged members are set, so Version still names the live version. The fixed time gives
// both halves of a pair the same instant, which pairAcked requires.
api::Secret staged(api::Secret s, std::int64_t version, std::string by = kAgent) {
  s.StagedVersion = version;
  s.StagedBy = std::move(by);
  s.StagedAt = util::Time::FromUnixMilli(1'700'000'000'000);
  return s;
}

// With base set, the empty version 1 belongs to the same Secret as the passphrase, so the caller
// passes 2 as the passphrase version.
client::SecretWrite intent(std::int64_t keyVersion, std::int64_t phraseVersion, bool base = false) {
  client::SecretWrite w;
  w.Secret = {kKey, "ssh-key", keyVersion, false};
  w.Passphrase = client::WriteIntentPart{kPhrase, "passphrase", phraseVersion, false};
  if (base) w.PassphraseBase = client::WriteIntentPart{kPhrase, "passphrase", 1, true};
  return w;
}

// The request takes its ids from the plan, so plan and request agree and a failing case must come
// from the answer.
api::KeyPairWrite sent(const pairPlan& plan) {
  api::KeyPairWrite w;
  w.Key.SecretId = plan.keySecret;
  w.Passphrase.SecretId = plan.phraseSecret;
  return w;
}

pairPlan newPlan() { return {.keySecret = kKey, .keyNext = 1, .phraseSecret = kPhrase, .phraseNext = 1}; }

// The current version is one below the next. The defaults therefore stage key version 4 over live
// 3 and passphrase version 3 over live 2.
pairPlan stagePlan(std::int64_t keyNext = 4, std::int64_t phraseNext = 3) {
  return {.staging = true, .keySecret = kKey, .keyNext = keyNext, .keyCurrent = keyNext - 1,
          .phraseSecret = kPhrase, .phraseNext = phraseNext, .phraseCurrent = phraseNext - 1};
}

// The answer the service gives when it did exactly what was sent.
api::KeyPairResult acknowledged(const pairPlan& p) {
  // The highest version has no successor, so the answer leaves next out there. Below it the value
  // is one above the staged version: staging 4 gives 5.
  auto next = [](std::int64_t v) -> std::optional<std::int64_t> {
    if (v == client::kMaxSecretVersion) return std::nullopt;
    return v + 1;
  };
  // A new pair is live at once: version 1, next version 2 and no staged members.
  if (!p.staging) return {secret(kKey, "ssh-key", 1, 2), secret(kPhrase, "passphrase", 1, 2)};
  // The live version stays at the current one. With the default plan the key shows Version 3,
  // StagedVersion 4 and NextVersion 5.
  return {staged(secret(kKey, "ssh-key", p.keyCurrent, next(p.keyNext)), p.keyNext),
          staged(secret(kPhrase, "passphrase", p.phraseCurrent, next(p.phraseNext)), p.phraseNext)};
}

}  // namespace

TEST(PairAcked, EachDeviationFromTheSentWriteIsNotAnAcknowledgement) {
  struct Case {
    std::string name;
    pairPlan plan;
    bool alwaysAsk;
    std::function<void(api::KeyPairResult&)> change;
    bool acked;
  };
  // The edge cases come in pairs. Moving one StagedAt by a millisecond breaks the match, but
  // showing the same instant at another offset does not, so times are compared as instants. At the
  // highest version a missing next is right and a next of any value shown is wrong; below it a
  // missing next is wrong. With the default stage plan the key's next must be 5, so 6 is refused.
  const std::vector<Case> cases = {
      {"new pair as sent", newPlan(), false, [](auto&) {}, true},
      {"stage as sent", stagePlan(), false, [](auto&) {}, true},
      {"always ask shown", newPlan(), true, [](auto& a) { a.Key.ApprovalRequired = true; }, true},
      {"always ask not shown", newPlan(), true, [](auto&) {}, false},
      {"key of another id", newPlan(), false, [](auto& a) { a.Key.Id = "sec_" + std::string(32, 'x'); }, false},
      {"key of another type", newPlan(), false, [](auto& a) { a.Key.Type = "pgp-key"; }, false},
      {"passphrase of another type", newPlan(), false, [](auto& a) { a.Passphrase.Type = "password"; }, false},
      {"one Secret for both", newPlan(), false, [](auto& a) { a.Passphrase.Id = kKey; }, false},
      {"new pair at version 2", newPlan(), false, [](auto& a) { a.Key.Version = 2; }, false},
      {"new pair staged", newPlan(), false, [](auto& a) { a.Passphrase = staged(a.Passphrase, 1); }, false},
      {"new pair without next version", newPlan(), false, [](auto& a) { a.Key.NextVersion.reset(); }, false},
      {"stage moved the live version", stagePlan(), false, [](auto& a) { a.Key.Version = 4; }, false},
      {"stage of another version", stagePlan(), false, [](auto& a) { a.Passphrase.StagedVersion = 4; }, false},
      {"staged by another Agent", stagePlan(), false,
       [](auto& a) { a.Key.StagedBy = "agt_" + std::string(32, 'b'); }, false},
      {"staged without a time", stagePlan(), false, [](auto& a) { a.Key.StagedAt.reset(); }, false},
      {"staged a millisecond apart", stagePlan(), false,
       [](auto& a) { a.Passphrase.StagedAt = a.Passphrase.StagedAt->Add(std::chrono::milliseconds(1)); }, false},
      {"staged at one instant in two offsets", stagePlan(), false,
       [](auto& a) { a.Passphrase.StagedAt = a.Passphrase.StagedAt->In(3600); }, true},
      {"next version not one above", stagePlan(), false, [](auto& a) { a.Key.NextVersion = 6; }, false},
      {"highest version without next", stagePlan(client::kMaxSecretVersion), false, [](auto&) {}, true},
      {"highest version with a next", stagePlan(client::kMaxSecretVersion), false,
       [](auto& a) { a.Key.NextVersion = client::kMaxSecretVersion; }, false},
      {"next version missing below the highest", stagePlan(), false, [](auto& a) { a.Passphrase.NextVersion.reset(); },
       false},
  };
  for (const auto& c : cases) {
    // The starting answer is right for the plan, so the one change decides the outcome. In "always
    // ask not shown" nothing is changed: the answer falls short because the key lacks
    // ApprovalRequired.
    api::KeyPairResult answer = acknowledged(c.plan);
    c.change(answer);
    EXPECT_EQ(pairAcked("ssh-key", c.alwaysAsk, kAgent, c.plan, sent(c.plan), answer), c.acked) << c.name;
  }
}

TEST(PlanAgentPair, ANewPairNeedsAnEmptyFieldAndAPassphrasePart) {
  auto plan = planAgentPair({}, "ssh-key", std::nullopt, intent(1, 1));
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->staged);
  EXPECT_FALSE(plan->plan.staging);
  // For a new pair the two current versions differ, 1 for the key and 0 for the passphrase.
  // newPlan() leaves them unset, and acknowledged() reads them only when staging.
  EXPECT_EQ(plan->plan.keyCurrent, 1);
  EXPECT_EQ(plan->plan.phraseCurrent, 0);

  // A passphrase alone, without a key, is enough to make the field count as occupied.
  auto occupied = planAgentPair({secret(kPhrase, "passphrase", 1, 2)}, "ssh-key", std::nullopt, intent(1, 1));
  ASSERT_FALSE(occupied);
  EXPECT_EQ(occupied.error().Message(), "key pair already exists; stage it instead of replacing live material");

  client::SecretWrite noPhrase = intent(1, 1);
  // A pair is never planned with the key alone, so an intent without its passphrase part is
  // refused.
  noPhrase.Passphrase.reset();
  auto missing = planAgentPair({}, "ssh-key", std::nullopt, noPhrase);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "missing planned passphrase intent");
}

TEST(PlanAgentPair, AStagedKeyIsNamedBeforeAStagedPassphrase) {
  // The next version counts past the staged one: live 2, staged 3, next 4.
  api::Secret phrase = staged(secret(kPhrase, "passphrase", 2, 4), 3);
  api::Secret key = staged(secret(kKey, "ssh-key", 3, 5), 4, "agt_" + std::string(32, 'b'));
  // An already staged Secret is not an error here. The call succeeds and names that Secret in
  // staged, so a caller has to look at staged before using the plan.
  auto onlyPhrase = planAgentPair({phrase, secret(kKey, "ssh-key", 3, 4)}, "ssh-key", std::nullopt, intent(4, 3));
  ASSERT_TRUE(onlyPhrase && onlyPhrase->staged);
  EXPECT_EQ(onlyPhrase->staged->Id, kPhrase);
  // The passphrase comes first in the coverage, so getting the key's id shows that the choice does
  // not follow list order.
  auto both = planAgentPair({phrase, key}, "ssh-key", std::nullopt, intent(4, 3));
  ASSERT_TRUE(both && both->staged);
  EXPECT_EQ(both->staged->Id, kKey);
}

TEST(PlanAgentPair, StageClaimsHoldAgainstTheCoverage) {
  const api::Secret current = secret(kKey, "ssh-key", 3, 4);
  const api::Secret phrase = secret(kPhrase, "passphrase", 2, 3);
  struct Case {
    std::string name;
    std::vector<api::Secret> coverage;
    client::SecretWrite intent;
    std::string refusal;  // empty: planned
  };
  api::Secret moved = current;
  // Only the copy changes: the coverage will say 5 while current still says 4.
  moved.NextVersion = 5;
  // Three views of the key have to agree: current, the coverage and the approved intent. An intent
  // for version 5 against a next of 4 is a changed claim; a coverage entry with next 5 is a change
  // between context and coverage. The legacy cases cover only the key, so the intent must bring
  // the empty base at version 1 and put the passphrase at 2. A missing or doubled key, a doubled
  // passphrase or a foreign type is refused.
  const std::vector<Case> cases = {
      {"pair as approved", {current, phrase}, intent(4, 3), ""},
      {"legacy pair with its empty base", {current}, intent(4, 2, true), ""},
      {"legacy pair without a base", {current}, intent(4, 2), "missing planned legacy empty base"},
      {"key at another next version", {current, phrase}, intent(5, 3), "key claim changed after approval"},
      {"passphrase at another next version", {current, phrase}, intent(4, 4),
       "passphrase claim changed after approval"},
      {"key moved in the coverage", {moved, phrase}, intent(4, 3),
       "key claims changed between write context and coverage; nothing was written"},
      {"key missing in the coverage", {phrase}, intent(4, 3),
       "key is missing or duplicated in coverage; nothing was written"},
      {"key twice in the coverage", {current, current, phrase}, intent(4, 3),
       "key is missing or duplicated in coverage; nothing was written"},
      {"a Secret of another type", {current, secret(kPhrase, "password", 1, 2)}, intent(4, 3),
       "unexpected Secret type in key-pair coverage; nothing was written"},
      {"two passphrases", {current, phrase, phrase}, intent(4, 3),
       "duplicate passphrase metadata; nothing was written"},
  };
  for (const auto& c : cases) {
    // current is passed in each case, even where the coverage lacks the key, so a missing key is
    // refused and not taken for a new pair.
    auto plan = planAgentPair(c.coverage, "ssh-key", current, c.intent);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(plan) << c.name;
      EXPECT_EQ(plan.error().Message(), c.refusal) << c.name;
      continue;
    }
    // The streamed text is evaluated only if the assertion fails, so error() is not called on a
    // successful plan.
    ASSERT_TRUE(plan) << c.name << ": " << plan.error().Message();
    const pairPlan& p = plan->plan;
    EXPECT_TRUE(p.staging) << c.name;
    EXPECT_EQ(p.keyCurrent, 3) << c.name;
    EXPECT_EQ(p.keyNext, 4) << c.name;
    // Of the cases that reach this point, only the legacy one has a single Secret in its coverage.
    // Its passphrase goes from the empty base 1 to 2, while the ordinary pair goes from 2 to 3.
    bool legacy = c.coverage.size() == 1;
    EXPECT_EQ(p.emptyBase, legacy) << c.name;
    EXPECT_EQ(p.phraseNext, legacy ? 2 : 3) << c.name;
    EXPECT_EQ(p.phraseCurrent, legacy ? 1 : 2) << c.name;
  }
}

TEST(RenderPairAck, TextAndJSONForNewAndStagedPairs) {
  generatedPublic pub{"ssh-ed25519 AAAAC3Nza test", "SHA256:abc"};
  struct Case {
    pairPlan plan;
    bool json;
    bool withPub;
    std::string want;
  };
  // The whole output is compared, so the order of JSON members and the final newline matter. A new
  // pair prints no version or action; a staged one adds both. The text form names only the key's
  // id, while JSON gives the passphrase's id too.
  const std::vector<Case> cases = {
      {newPlan(), false, false, kKey + "\n"},
      {newPlan(), false, true, kKey + "\nssh-ed25519 AAAAC3Nza test\nfingerprint\tSHA256:abc\n"},
      {stagePlan(), false, false, kKey + "\t4\tstage\n"},
      {newPlan(), true, true,
       R"({"secret_id":")" + kKey + R"(","passphrase_secret_id":")" + kPhrase +
           R"(","public_key":"ssh-ed25519 AAAAC3Nza test","fingerprint":"SHA256:abc"})" + "\n"},
      {stagePlan(), true, false,
       R"({"secret_id":")" + kKey + R"(","passphrase_secret_id":")" + kPhrase +
           R"(","version":4,"passphrase_version":3,"action":"stage"})" + "\n"},
  };
  for (const auto& c : cases) {
    util::StringWriter w;
    // Without a public key the output leaves out both the key line and its fingerprint, in text
    // and in JSON.
    ASSERT_TRUE(renderPairAck(w, c.json, c.withPub ? std::optional(pub) : std::nullopt, c.plan, sent(c.plan)));
    EXPECT_EQ(w.data, c.want);
  }
}
