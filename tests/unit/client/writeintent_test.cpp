/*
 * Pins the exact JSON of write intents in their two forms and the strict reader for their nested
 * records. MarshalWriteIntent writes the full record, with names for display and context; Proposal
 * first cuts it down to what is filed, and its result is marshalled the same way. The comparisons
 * are on whole strings, so member order and the difference between null, empty and absent all
 * count.
 */
#include "client/writeintent.h"

#include <gtest/gtest.h>

#include "writeids.h"

using namespace brev;
using namespace brev::client;
using namespace brev::client::testing;

namespace {


// Uses EXPECT because gtest's ASSERT macros need a function returning void. On failure the empty
// string also makes the caller's comparison fail.
std::string jsonOf(const WriteIntent& i) {
  auto j = MarshalWriteIntent(i);
  EXPECT_TRUE(j) << (j ? "" : j.error().Message());
  return j ? *j : "";
}

// The text is taken as JSON, so a string value must bring its own quotes. raw("null") is a value
// that gets written, unlike a default RawJSON, whose bytes are empty.
util::RawJSON raw(std::string_view s) { return util::RawJSON{util::SecretString(s)}; }

}  // namespace

TEST(WriteIntentJSON, ActComesFirstAndEmptyRecordsAreTheActAlone) {
  EXPECT_EQ(jsonOf(Organize{}), R"({"act":"organize"})");
  EXPECT_EQ(jsonOf(TargetDelete{}), R"({"act":"target_delete"})");
  EXPECT_EQ(jsonOf(TargetDelete{.TargetID = kTgt, .TargetName = "mail"}),
            R"({"act":"target_delete","target_id":")" + kTgt + R"(","target_name":"mail"})");
}

TEST(WriteIntentJSON, SecretWriteFollowsStageAndAlwaysWritesTheFieldId) {
  // ApprovalRequired is optional: an explicit false is written, and only an unset one is left out.
  // The field id has no such state and appears as "" when empty.
  SecretWrite w{.Secret = {kSec, "password", 1, false}, .ApprovalRequired = false};
  EXPECT_EQ(jsonOf(w), R"({"act":"secret_set","auth_method_id":"","secret":{"secret_id":")" + kSec +
                         R"(","type":"password","version":1,"empty":false},"approval_required":false})");
  // Stage has no member of its own in the JSON; it changes only the act, from secret_set to
  // secret_stage.
  w.Stage = true;
  w.ApprovalRequired.reset();
  EXPECT_EQ(jsonOf(w), R"({"act":"secret_stage","auth_method_id":"","secret":{"secret_id":")" + kSec +
                         R"(","type":"password","version":1,"empty":false}})");
}

TEST(WriteIntentJSON, MethodUpdateWritesAnEmptyEnvNameAsNull) {
  // Both env names start empty but are treated differently: env_name is written as null,
  // expected_env_name is omitted until it is set.
  MethodUpdate u{.AuthMethodID = kAm};
  EXPECT_EQ(jsonOf(u), R"({"act":"auth_method_update","auth_method_id":")" + kAm + R"(","env_name":null})");
  u.EnvName = raw(R"("API_KEY")");
  u.ExpectedEnvName = raw("null");
  EXPECT_EQ(jsonOf(u), R"({"act":"auth_method_update","auth_method_id":")" + kAm +
                         R"(","env_name":"API_KEY","expected_env_name":null})");
}

TEST(WriteIntentJSON, GraphCreateActAndProposalFollowTheLogin) {
  // Without a planned Identity the new field goes under an existing login, so the act is
  // auth_method_create and the proposal names only identity_id as its parent.
  GraphCreate g{.TargetID = kTgt, .TargetName = "mail", .IdentityID = kIdn, .IdentityName = "me",
                .AuthMethod = {.AuthMethodID = kAm, .Type = "password"}};
  EXPECT_EQ(g.Act(), "auth_method_create");
  EXPECT_EQ(jsonOf(Proposal(g)), R"({"act":"auth_method_create","identity_id":")" + kIdn + R"(","auth_method":{"auth_method_id":")" +
                                   kAm + R"(","type":"password","secrets":null}})");
  // Setting Identity alone changes the act. The proposal now names the Credential as parent and
  // carries the login as an object in place of identity_id.
  g.Identity = WritePlannedIdentity{kIdn, "me"};
  EXPECT_EQ(g.Act(), "identity_create");
  EXPECT_EQ(jsonOf(Proposal(g)), R"({"act":"identity_create","target_id":")" + kTgt + R"(","identity":{"identity_id":")" +
                                   kIdn + R"(","name":"me"},"auth_method":{"auth_method_id":")" + kAm +
                                   R"(","type":"password","secrets":null}})");
}

TEST(WriteIntentJSON, TargetCreateProposalNamesTheGroupByName) {
  TargetCreate t{.TargetID = kTgt,
                 .TargetName = "mail",
                 .Target = WritePlannedTarget{"mail", std::vector<std::string>{"mail.example"}},
                 .Group = WriteGroup{kGrp, "work"}};
  EXPECT_EQ(jsonOf(t), R"({"act":"target_create","target_id":")" + kTgt +
                         R"(","target_name":"mail","target":{"name":"mail","matchers":["mail.example"]},"group":{"id":")" +
                         kGrp + R"(","name":"work"}})");
  // The full record writes the Group as an object with id and name, the proposal as the bare name.
  // DecodeWriteIntent takes only the object, so a proposal with a Group does not decode back.
  EXPECT_EQ(jsonOf(Proposal(t)), R"({"act":"target_create","target_id":")" + kTgt +
                                   R"(","target":{"name":"mail","matchers":["mail.example"]},"group":"work"})");
  t.Group.reset();
  EXPECT_EQ(jsonOf(Proposal(t)).find("group"), std::string::npos);
}

TEST(WriteIntentJSON, ProposalsKeepOnlyWhatTheServiceActsOn) {
  // Nearly every member is filled so that the comparison shows what Proposal drops: the parents'
  // ids and names and the field type go, while the Secret part, the null expiry and the approval
  // flag stay.
  SecretWrite w{.TargetID = kTgt, .TargetName = "mail", .IdentityID = kIdn, .IdentityName = "me", .AuthMethodID = kAm,
                .AuthMethodType = "password", .Secret = {kSec, "password", 2, false}, .ExpiresAt = raw("null"),
                .ApprovalRequired = true};
  EXPECT_EQ(jsonOf(Proposal(w)), R"({"act":"secret_set","auth_method_id":")" + kAm + R"(","secret":{"secret_id":")" + kSec +
                                   R"(","type":"password","version":2,"empty":false},"expires_at":null,"approval_required":true})");
  SecretDelete d{.TargetID = kTgt, .TargetName = "mail", .AuthMethodID = kAm, .SecretID = kSec, .SecretType = "password"};
  EXPECT_EQ(jsonOf(Proposal(d)), R"({"act":"secret_delete","secret_id":")" + kSec + R"("})");
  // IdentityName holds the current name and is dropped; Name holds the new one and is sent.
  IdentityUpdate u{.TargetID = kTgt, .IdentityID = kIdn, .IdentityName = "old", .Name = "new"};
  EXPECT_EQ(jsonOf(Proposal(u)), R"({"act":"identity_update","identity_id":")" + kIdn + R"(","name":"new"})");
  MethodDelete md{.TargetID = kTgt, .AuthMethodID = kAm, .AuthMethodType = "password"};
  EXPECT_EQ(jsonOf(Proposal(md)), R"({"act":"auth_method_delete","auth_method_id":")" + kAm + R"("})");
  IdentityDelete id{.TargetID = kTgt, .IdentityID = kIdn};
  EXPECT_EQ(jsonOf(Proposal(id)), R"({"act":"identity_delete","identity_id":")" + kIdn + R"("})");
  EXPECT_EQ(jsonOf(Proposal(Organize{})), R"({"act":"organize"})");
}

TEST(WriteIntentJSON, PlannedSecretsLeaveOutWhatIsEmpty) {
  WritePlannedSecret s{.SecretID = kSec, .Type = "totp", .Version = 1};
  EXPECT_EQ(*s.MarshalJSON(), R"({"secret_id":")" + kSec + R"(","type":"totp","version":1})");
  s.ExpiresAt = raw(R"("2030-01-01T00:00:00Z")");
  // An explicit false is still written; only an unset Empty is left out, as in the first
  // comparison.
  s.Empty = false;
  EXPECT_EQ(*s.MarshalJSON(),
            R"({"secret_id":")" + kSec + R"(","type":"totp","version":1,"expires_at":"2030-01-01T00:00:00Z","empty":false})");
}

TEST(StrictDecode, RefusesUnknownCaseChangedAndDoubledNames) {
  WritePlannedIdentity i;
  const auto& d = WritePlannedIdentity::JSONFields();
  EXPECT_TRUE(StrictDecode(d, &i, R"({"identity_id":"x","name":"n"})"));
  EXPECT_EQ(i.Name, "n");
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"identity_id":"x","nickname":"n"})", R"(json: unknown field "nickname")"},
      {R"({"Name":"n"})", R"(json: unknown field "Name")"},
      {R"({"name":"a","name":"b"})", R"(json: duplicate field "name")"},
  };
  for (const auto& c : cases) {
    // A new record per case, so nothing decoded earlier can carry over.
    WritePlannedIdentity r;
    auto st = StrictDecode(d, &r, c.in);
    ASSERT_FALSE(st) << c.in;
    EXPECT_EQ(st.error().Message(), c.want) << c.in;
  }
  WritePlannedIdentity n;
  // A bare null is accepted in place of an object, but text after a complete object is refused.
  EXPECT_TRUE(StrictDecode(d, &n, "null"));
  EXPECT_FALSE(StrictDecode(d, &n, R"({"name":"a"} x)"));
}
