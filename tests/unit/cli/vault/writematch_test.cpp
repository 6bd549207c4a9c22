/*
 * Checks that the intent returned for a Write Approval is the one this invocation planned. A plan
 * begins with its own ids and no context; the first answer supplies names, parent ids and the
 * field type, which are checked for validity, and later answers must repeat them exactly.
 * `matchWriteIntent` judges by the kind of the plan and gives one refusal text per group, while
 * the matchers for single kinds are tested directly. A resumed run has one exception: its first
 * answer may carry other ids for Secrets that were still to be created.
 */
#include "cli/vault/writematch.h"
#include "../../common/ids.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace brev;
using namespace brev::cli;
using client::WriteIntentPart;

namespace {

using testutil::id;

const std::string kMismatch = "Write Approval intent does not match this invocation; nothing was encrypted or written";
const std::string kDeleteMismatch = "Write Approval delete intent does not match this invocation; nothing was deleted";

// A new password Secret under the Ask setting, as planWrite makes it.
client::SecretWrite newPassword() {
  // The Credential, login and field type are left empty, which marks a plan that has not yet been
  // given a context.
  client::SecretWrite p;
  p.AuthMethodID = id("am", 'a');
  p.Secret = {id("sec", 'b'), "password", 1, false};
  p.ApprovalRequired = true;
  return p;
}

// A staged ssh-key whose passphrase Secret already exists.
client::SecretWrite stagedKey() {
  // `ApprovalRequired` stays unset, because a stage whose answer carries that setting is refused.
  // The passphrase is at version 2 and has no base, unlike the first passphrase Secret of a staged
  // pair.
  client::SecretWrite p;
  p.Stage = true;
  p.AuthMethodID = id("am", 'a');
  p.Secret = {id("sec", 'k'), "ssh-key", 3, false};
  p.Passphrase = WriteIntentPart{id("sec", 'p'), "passphrase", 2, true};
  return p;
}

// A new pgp key pair with an expiry.
client::SecretWrite newPGP() {
  // The expiry is kept as JSON text with an offset: 02:00 at +02:00 is midnight UTC.
  // `ApprovalRequired` is explicitly false here, which is not the same as unset.
  client::SecretWrite p;
  p.AuthMethodID = id("am", 'a');
  p.Secret = {id("sec", 'k'), "pgp-key", 1, false};
  p.Passphrase = WriteIntentPart{id("sec", 'p'), "passphrase", 1, false};
  p.ExpiresAt = util::RawJSON{"\"2030-01-01T02:00:00+02:00\""};
  p.ApprovalRequired = false;
  return p;
}

// The service's answer: the plan with its context added.
client::SecretWrite answered(client::SecretWrite p, std::string methodType) {
  // Works on a copy and adds only the context, so without further edits the answer agrees with its
  // plan.
  p.TargetID = id("tgt", 't');
  p.TargetName = "GitHub";
  p.IdentityID = id("idn", 'i');
  p.IdentityName = "Work";
  p.AuthMethodType = std::move(methodType);
  return p;
}

// Returns the message itself, so the tests pin the exact wording. Without the third argument the
// Secret ids must match the plan.
std::string verdict(const client::WriteIntent& plan, const std::optional<client::WriteIntent>& answer,
                    bool resumedFirst = false) {
  auto st = matchWriteIntent(plan, answer, resumedFirst);
  return st ? "ok" : st.error().Message();
}

}  // namespace

TEST(MatchWriteIntent, FirstAnswersWithAContextMatch) {
  EXPECT_EQ(verdict(newPassword(), answered(newPassword(), "password")), "ok");
  // A field may hold more than one Secret type: a password Secret fits a password field and a
  // password+totp field.
  EXPECT_EQ(verdict(newPassword(), answered(newPassword(), "password+totp")), "ok");
  EXPECT_EQ(verdict(stagedKey(), answered(stagedKey(), "ssh-key")), "ok");
  auto pgp = answered(newPGP(), "pgp-key");
  // The same instant as 02:00 at +02:00 but different text, so expiries have to be compared as
  // times and not as strings.
  pgp.ExpiresAt = util::RawJSON{"\"2030-01-01T00:00:00Z\""};
  EXPECT_EQ(verdict(newPGP(), pgp), "ok");
  // From the second answer on, the plan is the approved intent and must be repeated exactly.
  EXPECT_EQ(verdict(answered(newPassword(), "password"), answered(newPassword(), "password")), "ok");
}

// The plan's kind selects the refusal text, whatever kind the answer has, and a missing answer is
// refused in the same words as one of another kind.
TEST(MatchWriteIntent, EveryKindHasOneRefusal) {
  client::SecretDelete del{id("tgt", 't'), "GitHub", id("idn", 'i'), "Work", id("am", 'a'), "password",
                           id("sec", 'b'), "password"};
  EXPECT_EQ(verdict(newPassword(), del), kMismatch);
  EXPECT_EQ(verdict(newPassword(), std::nullopt), kMismatch);
  EXPECT_EQ(verdict(client::Organize{}, del), "the Ask's answer is not an Ask to organize; nothing was changed");
  EXPECT_EQ(verdict(client::Organize{}, std::nullopt),
            "the Ask's answer is not an Ask to organize; nothing was changed");
  EXPECT_EQ(verdict(client::Organize{}, client::Organize{}), "ok");
  EXPECT_EQ(verdict(del, client::Organize{}), kDeleteMismatch);
  // Deleting a Credential shares its refusal with deleting a Secret, although the answer here is a
  // write.
  EXPECT_EQ(verdict(client::TargetDelete{id("tgt", 't'), ""}, newPassword()), kDeleteMismatch);
  EXPECT_EQ(verdict(client::IdentityUpdate{}, client::Organize{}),
            "Write Approval graph intent does not match this invocation; nothing was encrypted or written");
  EXPECT_EQ(verdict(client::GraphCreate{}, std::nullopt),
            "Write Approval graph intent does not match this invocation; nothing was encrypted or written");
  // The refusal is one value: callers can tell it by identity.
  EXPECT_TRUE(matchWriteIntent(del, std::nullopt, false).error().Is(errDeleteIntentMismatch));
}

// Every row must be refused as an ordinary first answer, and all but the one with another Secret
// id also as the first answer of a resumed run.
TEST(MatchSecretWrite, RefusedAnswers) {
  using Edit = std::function<void(client::SecretWrite&)>;
  struct Case {
    std::string what;
    client::SecretWrite plan;
    Edit edit;
  } cases[] = {
      {"login id of 35 characters", newPassword(), [](auto& a) { a.IdentityID.pop_back(); }},
      {"empty field type", newPassword(), [](auto& a) { a.AuthMethodType.clear(); }},
      {"empty Credential name", newPassword(), [](auto& a) { a.TargetName.clear(); }},
      {"Credential id of another kind", newPassword(), [](auto& a) { a.TargetID = id("idn", 't'); }},
      {"another field", newPassword(), [](auto& a) { a.AuthMethodID = id("am", 'z'); }},
      {"a stage for a set", newPassword(), [](auto& a) { a.Stage = true; }},
      {"another version", newPassword(), [](auto& a) { a.Secret.Version = 2; }},
      {"Secret marked empty", newPassword(), [](auto& a) { a.Secret.Empty = true; }},
      {"no Secret part", newPassword(), [](auto& a) { a.Secret = {}; }},
      {"another Secret id", newPassword(), [](auto& a) { a.Secret.SecretID = id("sec", 'z'); }},
      {"passphrase under the key's id", stagedKey(), [](auto& a) { a.Passphrase->SecretID = a.Secret.SecretID; }},
      {"passphrase dropped", stagedKey(), [](auto& a) { a.Passphrase.reset(); }},
      {"a passphrase base added", stagedKey(),
       [](auto& a) { a.PassphraseBase = WriteIntentPart{id("sec", 'p'), "passphrase", 1, true}; }},
      {"Secret type passphrase", newPassword(),
       [](auto& a) { a.Secret.Type = "passphrase"; }},
      {"totp for an api-key field", newPassword(), [](auto& a) { a.AuthMethodType = "api-key"; }},
      {"unknown field type", newPassword(), [](auto& a) { a.AuthMethodType = "file"; }},
      {"Ask setting turned off", newPassword(), [](auto& a) { a.ApprovalRequired = false; }},
      {"Ask setting absent", newPassword(), [](auto& a) { a.ApprovalRequired.reset(); }},
      {"Ask setting on a stage", stagedKey(), [](auto& a) { a.ApprovalRequired = false; }},
      {"an expiry on a password", newPassword(), [](auto& a) { a.ExpiresAt = util::RawJSON{"null"}; }},
      {"null for a dated key", newPGP(), [](auto& a) { a.ExpiresAt = util::RawJSON{"null"}; }},
      {"another instant", newPGP(), [](auto& a) { a.ExpiresAt = util::RawJSON{"\"2030-01-01T02:00:00Z\""}; }},
      {"expiry not a time", newPGP(), [](auto& a) { a.ExpiresAt = util::RawJSON{"5"}; }},
  };
  for (const auto& c : cases) {
    // The Secret types of these plans are also names of field types, so the answer starts with a
    // field that can hold its Secret and the row's edit alone causes the refusal.
    std::string type = c.plan.Secret.Type == "password" ? "password" : c.plan.Secret.Type;
    client::SecretWrite a = answered(c.plan, type);
    c.edit(a);
    EXPECT_FALSE(matchSecretWrite(false, c.plan, a)) << c.what;
    // Another Secret id is let off because a resumed first answer may name the id minted earlier
    // for a Secret that is still new. The flag loosens nothing else.
    EXPECT_FALSE(matchSecretWrite(true, c.plan, a) && c.what != "another Secret id") << c.what;
  }
  // The totp case above: "totp" is not held by an api-key field either.
  auto totp = answered(newPassword(), "api-key");
  totp.Secret.Type = "totp";
  EXPECT_FALSE(matchSecretWrite(false, newPassword(), totp));
}

// Each edit puts in a value that would be valid in a first answer; password+totp, for example, can
// hold this Secret. The refusal therefore comes from comparing with the context already in the
// plan.
TEST(MatchSecretWrite, NamedPlanWantsItsOwnContext) {
  client::SecretWrite plan = answered(newPassword(), "password");
  for (auto edit : std::vector<std::function<void(client::SecretWrite&)>>{
           [](auto& a) { a.TargetID = id("tgt", 'x'); }, [](auto& a) { a.IdentityID = id("idn", 'x'); },
           [](auto& a) { a.TargetName = "GitLab"; }, [](auto& a) { a.IdentityName = "Home"; },
           [](auto& a) { a.AuthMethodType = "password+totp"; }}) {
    client::SecretWrite a = plan;
    edit(a);
    EXPECT_FALSE(matchSecretWrite(false, plan, a));
  }
}

TEST(MatchSecretWrite, ResumedFirstAnswerAdoptsMintedIdsOnly) {
  // The filing run minted other ids for the new Secret and its passphrase.
  client::SecretWrite plan = newPGP();
  client::SecretWrite a = answered(plan, "pgp-key");
  a.Secret.SecretID = id("sec", 'x');
  a.Passphrase->SecretID = id("sec", 'y');
  // The same answer is refused or accepted by the flag alone, which shows that the two ids are its
  // only differences from the plan.
  EXPECT_FALSE(matchSecretWrite(false, plan, a));
  EXPECT_TRUE(matchSecretWrite(true, plan, a));
  client::SecretWrite adopted = adoptMintedIDs(plan, a);
  EXPECT_EQ(adopted.Secret.SecretID, id("sec", 'x'));
  EXPECT_EQ(adopted.Passphrase->SecretID, id("sec", 'y'));
  EXPECT_EQ(plan.Secret.SecretID, id("sec", 'k'));  // the plan itself is left as it was

  // A staged key keeps its ids: the key and its existing passphrase Secret were not minted.
  client::SecretWrite staged = stagedKey();
  client::SecretWrite other = answered(staged, "ssh-key");
  other.Passphrase->SecretID = id("sec", 'y');
  // The flag does not help here: a changed id would point the write at a different existing
  // Secret.
  EXPECT_FALSE(matchSecretWrite(true, staged, other));
  other = answered(staged, "ssh-key");
  other.Secret.SecretID = id("sec", 'y');
  EXPECT_FALSE(matchSecretWrite(true, staged, other));

  // A staged pair that gets its first passphrase Secret adopts that one id for both parts.
  client::SecretWrite fresh = stagedKey();
  fresh.Passphrase = WriteIntentPart{id("sec", 'n'), "passphrase", 2, true};
  // The base at version 1 marks the passphrase Secret as new, with version 2 staged on top of it.
  // `stagedKey()` has version 2 without a base, and so its passphrase id is fixed.
  fresh.PassphraseBase = WriteIntentPart{id("sec", 'n'), "passphrase", 1, true};
  client::SecretWrite got = answered(fresh, "ssh-key");
  got.Passphrase->SecretID = got.PassphraseBase->SecretID = id("sec", 'y');
  EXPECT_TRUE(matchSecretWrite(true, fresh, got));
  // The base and the staged passphrase are two versions of one Secret, so y for one and z for the
  // other is refused even on a resumed run.
  got.PassphraseBase->SecretID = id("sec", 'z');
  EXPECT_FALSE(matchSecretWrite(true, fresh, got));
}

TEST(DeleteMatchers, FirstAnswerTakesAValidContextThenItMustStay) {
  // Only the id to delete is known at first; the remaining members are empty and are taken from
  // the answer.
  client::SecretDelete plan{.SecretID = id("sec", 's')};
  client::SecretDelete a{id("tgt", 't'), "GitHub", id("idn", 'i'), "Work", id("am", 'a'), "ssh-key",
                         id("sec", 's'), "passphrase"};
  EXPECT_TRUE(matchSecretDelete(plan, a));  // a passphrase under an ssh-key field
  client::SecretDelete renamed = a;
  renamed.TargetName = "GitLab";
  // Here the accepted answer serves as the plan, so a new name is refused although the ids are
  // unchanged.
  EXPECT_FALSE(matchSecretDelete(a, renamed));
  client::SecretDelete other = a;
  other.SecretID = id("sec", 'x');
  EXPECT_FALSE(matchSecretDelete(plan, other));
  client::SecretDelete foreign = a;
  // An ssh-key field can hold a passphrase but no totp Secret, so this is refused even though the
  // plan names no type.
  foreign.SecretType = "totp";
  EXPECT_FALSE(matchSecretDelete(plan, foreign));

  client::MethodDelete m{.AuthMethodID = id("am", 'a')};
  client::MethodDelete ma{id("tgt", 't'), "GitHub", id("idn", 'i'), "Work", id("am", 'a'), "password"};
  EXPECT_TRUE(matchMethodDelete(m, ma));
  // The plan has no field type to compare with; the answer is refused because "file" is not a
  // known one.
  ma.AuthMethodType = "file";
  EXPECT_FALSE(matchMethodDelete(m, ma));

  client::IdentityDelete i{.IdentityID = id("idn", 'i')};
  client::IdentityDelete ia{id("tgt", 't'), "GitHub", id("idn", 'i'), "Work"};
  EXPECT_TRUE(matchIdentityDelete(i, ia));
  // An accepted answer used as the plan matches itself, which is the case of a later answer that
  // repeats the first.
  EXPECT_TRUE(matchIdentityDelete(ia, ia));
  client::IdentityDelete trailing = ia;
  // No name is planned yet, so the trailing space is refused by the check on the name itself and
  // not by a comparison.
  trailing.IdentityName = "Work ";
  EXPECT_FALSE(matchIdentityDelete(i, trailing));

  client::TargetDelete t{.TargetID = id("tgt", 't')};
  client::TargetDelete ta{id("tgt", 't'), "GitHub"};
  EXPECT_TRUE(matchTargetDelete(t, ta));
  EXPECT_FALSE(matchTargetDelete(ta, client::TargetDelete{id("tgt", 't'), "GitLab"}));
  EXPECT_FALSE(matchTargetDelete(t, client::TargetDelete{id("tgt", 't'), "GitHub "}));
  // The context is valid, but the id u is not the planned t. A first answer may add to the plan
  // but never change what is to be deleted.
  EXPECT_FALSE(matchTargetDelete(t, client::TargetDelete{id("tgt", 'u'), "GitHub"}));
}
