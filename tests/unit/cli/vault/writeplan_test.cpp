/*
 * Exercises planWrite, which turns an auth method id, a field type, an optional existing Secret
 * and the field's Secrets into a write plan, and the minting functions for new ids. Without an
 * existing Secret the plan mints an id and starts at version 1; with one it keeps that id and
 * stages the Secret's next version. Key types also get a passphrase part, which may be new, taken
 * from the field's Secrets, or built on an empty first version. The metadata is made in memory, so
 * the tests share nothing but constants.
 */
#include "api/vaultrecords.h"
#include "cli/vault/writeplan.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "../../common/ids.h"
#include "util/canonicalid.h"

using namespace brev;
using namespace brev::cli;
using client::WriteIntentPart;

namespace {

using testutil::id;

// Passing no next version builds a Secret that planWrite refuses to stage.
api::Secret secret(std::string id, std::string type, std::optional<std::int64_t> next) {
  api::Secret s;
  s.Id = std::move(id);
  s.Type = std::move(type);
  s.NextVersion = next;
  return s;
}

const std::vector<std::uint8_t> kPhrase = {'p', 'w'};
// An empty phrase does not drop the passphrase part of a key pair; the part is planned with Empty
// set.
const std::vector<std::uint8_t> kNoPhrase;

}  // namespace

TEST(MintedIDs, CanonicalAndFresh) {
  // The 32 characters after the prefix come from a to z and 2 to 7. regex_match must cover the
  // whole string, so a longer id fails as well.
  const std::regex sec("sec_[a-z2-7]{32}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string s = mintWriteSecretID();
    EXPECT_TRUE(std::regex_match(s, sec)) << s;
    seen.insert(s);
  }
  // The set drops duplicates, so 64 entries after 64 mints means that no id came up twice.
  EXPECT_EQ(seen.size(), 64u);
  struct Case {
    std::string kind;
    // Total length is the kind, an underscore and 32 characters: 3 + 1 + 32 = 36 for "tgt", 2 + 1
    // + 32 = 35 for "am".
    std::size_t length;
  } cases[] = {{"tgt", 36}, {"idn", 36}, {"am", 35}};
  for (const auto& c : cases) {
    std::string got = mintGraphID(c.kind);
    EXPECT_EQ(got.size(), c.length) << got;
    EXPECT_TRUE(util::CanonicalID(got, c.kind)) << got;
  }
}

TEST(PlanWrite, NewPasswordMintsItsSecretAndCarriesTheAskSetting) {
  for (bool ask : {false, true}) {
    auto plan = planWrite(id("am", 'a'), "password", std::nullopt, {}, std::nullopt, kPhrase, ask);
    ASSERT_TRUE(plan);
    EXPECT_FALSE(plan->Stage);
    EXPECT_EQ(plan->AuthMethodID, id("am", 'a'));
    // The id is freshly minted on each run, so its form can be checked but not its value.
    EXPECT_TRUE(util::CanonicalID(plan->Secret.SecretID, "sec"));
    EXPECT_EQ(plan->Secret.Type, "password");
    EXPECT_EQ(plan->Secret.Version, 1);
    EXPECT_FALSE(plan->Secret.Empty);
    EXPECT_EQ(plan->ApprovalRequired, ask);
    // kPhrase was passed in, yet a password plan ignores it: only key types get a passphrase part.
    EXPECT_FALSE(plan->Passphrase);
    EXPECT_FALSE(plan->PassphraseBase);
    // Empty bytes mean that the plan says nothing about expiry, which differs from the explicit
    // null of a PGP key without one.
    EXPECT_TRUE(plan->ExpiresAt.bytes.empty());
    EXPECT_TRUE(plan->TargetID.empty() && plan->TargetName.empty() && plan->AuthMethodType.empty());
  }
}

TEST(PlanWrite, NewKeyPairGetsTwoFreshIdsAndAPassphraseFirstVersion) {
  for (const auto* phrase : {&kNoPhrase, &kPhrase}) {
    auto plan = planWrite(id("am", 'a'), "ssh-key", std::nullopt, {}, std::nullopt, *phrase, false);
    ASSERT_TRUE(plan);
    ASSERT_TRUE(plan->Passphrase);
    EXPECT_NE(plan->Passphrase->SecretID, plan->Secret.SecretID);
    EXPECT_TRUE(util::CanonicalID(plan->Passphrase->SecretID, "sec"));
    EXPECT_EQ(plan->Passphrase->Type, "passphrase");
    EXPECT_EQ(plan->Passphrase->Version, 1);
    EXPECT_EQ(plan->Passphrase->Empty, phrase->empty());
    // A new pair writes its passphrase directly as version 1. A separate empty base is needed only
    // when an existing key has no passphrase Secret.
    EXPECT_FALSE(plan->PassphraseBase);
    EXPECT_TRUE(plan->ExpiresAt.bytes.empty());
  }
}

TEST(PlanWrite, PGPKeyCarriesItsExpiryOrNull) {
  auto none = planWrite(id("am", 'a'), "pgp-key", std::nullopt, {}, std::nullopt, kNoPhrase, false);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->ExpiresAt.bytes, "null");
  EXPECT_EQ(*expiryNormal(none->ExpiresAt), "null");
  auto when = util::ParseRFC3339("2030-01-01T02:00:00.5+02:00");
  auto dated = planWrite(id("am", 'a'), "pgp-key", std::nullopt, {}, when, kNoPhrase, false);
  ASSERT_TRUE(dated);
  // The planned bytes keep the offset as given, while expiryNormal converts to UTC: 02:00:00.5 at
  // +02:00 becomes 00:00:00.5Z. Compare expiries in the normal form, since one instant can be
  // written in several ways.
  EXPECT_EQ(dated->ExpiresAt.bytes, "\"2030-01-01T02:00:00.5+02:00\"");
  EXPECT_EQ(*expiryNormal(dated->ExpiresAt), "2030-01-01T00:00:00.5Z");
  // The passphrase part is planned for PGP keys too.
  EXPECT_TRUE(dated->Passphrase);
}

TEST(PlanWrite, StagingAnExistingSecret) {
  auto existing = secret(id("sec", 'k'), "api-key", 4);
  auto plan = planWrite(id("am", 'a'), "api-key", existing, {}, std::nullopt, kNoPhrase, true);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->Stage);
  // The plan reuses the existing id, and its version is the Secret's NextVersion, here 4.
  EXPECT_EQ(plan->Secret, (WriteIntentPart{id("sec", 'k'), "api-key", 4, false}));
  // The ask flag was true in the call. A staged plan still leaves it false, unlike a plan for a
  // new password.
  EXPECT_FALSE(plan->ApprovalRequired);
  EXPECT_EQ(plan->Act(), "secret_stage");
}

TEST(PlanWrite, StagingAKeyPairWithItsPassphraseSecret) {
  auto key = secret(id("sec", 'k'), "ssh-key", 2);
  // The field's Secrets include the key itself, so the planner has to accept that entry and pick
  // out the passphrase beside it. Each Secret keeps its own count: the key goes to 2 and the
  // passphrase to 3.
  std::vector<api::Secret> parts = {secret(id("sec", 'k'), "ssh-key", 2), secret(id("sec", 'p'), "passphrase", 3)};
  auto plan = planWrite(id("am", 'a'), "ssh-key", key, parts, std::nullopt, kNoPhrase, false);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Passphrase, (WriteIntentPart{id("sec", 'p'), "passphrase", 3, true}));
  EXPECT_FALSE(plan->PassphraseBase);
}

TEST(PlanWrite, StagingAKeyPairWithoutPassphraseSecretCreatesOne) {
  auto key = secret(id("sec", 'k'), "ssh-key", 2);
  auto plan = planWrite(id("am", 'a'), "ssh-key", key, {key}, std::nullopt, kPhrase, false);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(plan->PassphraseBase && plan->Passphrase);
  // Both parts name the same minted Secret. Version 1 is its empty base and version 2 holds the
  // phrase, so the passphrase is a staged change like the key's.
  EXPECT_EQ(plan->PassphraseBase->SecretID, plan->Passphrase->SecretID);
  EXPECT_NE(plan->Passphrase->SecretID, id("sec", 'k'));
  EXPECT_EQ(plan->PassphraseBase->Version, 1);
  EXPECT_TRUE(plan->PassphraseBase->Empty);
  EXPECT_EQ(plan->Passphrase->Version, 2);
  EXPECT_FALSE(plan->Passphrase->Empty);
}

TEST(PlanWrite, Refusals) {
  // Each case has one defect. In the last one the key has a valid next version, 2, so the refusal
  // can come only from the passphrase. The middle three pass no existing Secret, which shows that
  // the field's Secrets are checked for a new pair too.
  struct Case {
    std::string what;
    std::string type;
    std::optional<api::Secret> existing;
    std::vector<api::Secret> parts;
    std::string want;
  } cases[] = {
      {"no next version", "password", secret(id("sec", 'k'), "password", std::nullopt), {},
       "missing or exhausted next_version; nothing was written"},
      {"two passphrases", "ssh-key", std::nullopt,
       {secret(id("sec", 'p'), "passphrase", 2), secret(id("sec", 'q'), "passphrase", 2)},
       "duplicate passphrase metadata"},
      {"totp beside a key", "ssh-key", std::nullopt, {secret(id("sec", 't'), "totp", 2)},
       "unexpected key-pair metadata"},
      {"another key type", "pgp-key", std::nullopt, {secret(id("sec", 't'), "ssh-key", 2)},
       "unexpected key-pair metadata"},
      {"passphrase without next version", "ssh-key", secret(id("sec", 'k'), "ssh-key", 2),
       {secret(id("sec", 'p'), "passphrase", std::nullopt)}, "missing or exhausted passphrase next_version"},
  };
  for (const auto& c : cases) {
    auto plan = planWrite(id("am", 'a'), c.type, c.existing, c.parts, std::nullopt, kNoPhrase, false);
    ASSERT_FALSE(plan) << c.what;
    EXPECT_EQ(plan.error().Message(), c.want) << c.what;
  }
  // Other types ignore the field's Secrets.
  EXPECT_TRUE(planWrite(id("am", 'a'), "password", std::nullopt, {secret(id("sec", 't'), "totp", 2)}, std::nullopt,
                        kNoPhrase, false));
}
