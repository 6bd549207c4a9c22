/*
 * Checks how Write Approvals are decoded, filed and fetched. DecodeWriteIntent turns the JSON of
 * an act into one alternative of a variant and refuses members the act does not admit;
 * DecodeWriteApproval reads the envelope around it, which is more lenient about extra members.
 * WriteApprovalBody goes the other way and merges an intent with the note and wait. The last test
 * runs filing and fetching over the fake transport, where a refused intent comes back as a
 * MalformedResponseError.
 */
#include "client/writeapproval.h"

#include <gtest/gtest.h>

#include "writeids.h"

#include "client/errors.h"
#include "fake.h"

using namespace brev;
using namespace brev::client;
using namespace brev::client::testing;

namespace {


// The version is text so that a case can splice in numbers that are out of range, such as
// 2147483648. The extra text goes in just before the closing brace and must bring its own leading
// comma.
std::string part(std::string id = kSec, std::string version = "1", std::string extra = "") {
  return R"({"secret_id":")" + id + R"(","type":"password","version":)" + version + R"(,"empty":false)" + extra + "}";
}

// Success becomes the word "accepted", so an input that wrongly decodes shows up as a plain text
// mismatch and error() is not called on a good result.
std::string refusal(std::string_view raw) {
  auto r = DecodeWriteIntent(raw);
  return r ? "accepted" : r.error().Message();
}

}  // namespace

// Follows decoding from act to record. Several acts can share one record: secret_set and
// secret_stage both give a SecretWrite, told apart by its Stage flag, and identity_create gives a
// GraphCreate whose Identity is filled.
TEST(DecodeWriteIntent, ReadsEveryActIntoItsRecord) {
  auto org = DecodeWriteIntent(R"({"act":"organize"})");
  ASSERT_TRUE(org);
  EXPECT_TRUE(std::holds_alternative<Organize>(*org));

  auto stage = DecodeWriteIntent(R"({"act":"secret_stage","auth_method_id":")" + kAm + R"(","secret":)" + part() + "}");
  ASSERT_TRUE(stage) << stage.error().Message();
  const auto& w = std::get<SecretWrite>(*stage);
  EXPECT_TRUE(w.Stage);
  EXPECT_EQ(w.Secret, (WriteIntentPart{kSec, "password", 1, false}));
  // Marshalling the decoded record must return the input byte for byte, so neither the Stage flag
  // nor the member order may get lost on the way.
  EXPECT_EQ(*MarshalWriteIntent(*stage), R"({"act":"secret_stage","auth_method_id":")" + kAm + R"(","secret":)" + part() + "}");

  auto created = DecodeWriteIntent(R"({"act":"target_create","target_id":")" + kTgt +
                                   R"(","group":{"id":")" + kGrp + R"(","name":"work"},"identity":null,"auth_method":{"auth_method_id":")" + kAm +
                                   R"(","type":"totp","secrets":[{"secret_id":")" + kSec + R"(","type":"totp","version":1,"expires_at":null}]}})");
  // The null identity in this input is admitted and leaves Identity unset. In auth_method_create
  // the same null is refused, because that act has no identity member at all.
  ASSERT_TRUE(created) << created.error().Message();
  const auto& t = std::get<TargetCreate>(*created);
  EXPECT_EQ(t.Group, (WriteGroup{kGrp, "work"}));
  EXPECT_FALSE(t.Identity);
  // Both the planned field and its Secret list are optional, so both are tested before the
  // dereference below.
  ASSERT_TRUE(t.AuthMethod && t.AuthMethod->Secrets);
  // The expiry is kept as raw JSON, where the text null means a null was sent and empty bytes mean
  // the member was absent.
  EXPECT_EQ(t.AuthMethod->Secrets->at(0).ExpiresAt.bytes, "null");

  auto login = DecodeWriteIntent(R"({"act":"identity_create","identity":{"identity_id":")" + kIdn +
                                 R"(","name":"me"},"auth_method":{"auth_method_id":")" + kAm + R"(","type":"password","secrets":null}})");
  ASSERT_TRUE(login) << login.error().Message();
  EXPECT_EQ(std::get<GraphCreate>(*login).Identity->Name, "me");

  auto update = DecodeWriteIntent(R"({"act":"auth_method_update","auth_method_id":")" + kAm + R"(","env_name":null})");
  ASSERT_TRUE(update);
  // env_name was sent as null and expected_env_name was not sent; the raw bytes keep these two
  // apart as "null" and empty.
  EXPECT_EQ(std::get<MethodUpdate>(*update).EnvName.bytes, "null");
  EXPECT_TRUE(std::get<MethodUpdate>(*update).ExpectedEnvName.bytes.empty());

  // A write without its Secret part decodes with an empty one: the matcher then finds it does not fit.
  auto bare = DecodeWriteIntent(R"({"act":"secret_set"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(std::get<SecretWrite>(*bare).Secret, WriteIntentPart{});
}

// Member names are matched exactly, case included, and the check reaches into parts, planned
// records and the Group. A part with a missing or null member is a "malformed Write Approval
// part", while one that is complete but has a bad id or version fails its claim. Of two unknown
// members, zz and aa, the error names aa, so the choice follows name order and not input order.
TEST(DecodeWriteIntent, RefusesWhatTheActDoesNotAdmit) {
  // Left open on purpose: a case appends the part, any further members and the closing brace. The
  // group prefix below works the same way.
  const std::string secretSet = R"({"act":"secret_set","auth_method_id":")" + kAm + R"(","secret":)";
  const std::string group = R"({"act":"target_create","group":)";
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"null intent", "null", "unknown Write Approval act"},
      {"act not a string", R"({"act":7})", "unknown Write Approval act"},
      {"act null", R"({"act":null})", "unknown Write Approval act"},
      {"no act", R"({"target_id":"x"})", "unknown Write Approval act"},
      {"act in other case", R"({"act":"ORGANIZE"})", "unknown Write Approval act"},
      {"act member in other case", R"({"Act":"organize"})", "unknown Write Approval act"},
      {"organize with a note", R"({"act":"organize","note":"x"})", R"(unexpected Write Approval field "note")"},
      {"member in other case", R"({"act":"target_delete","Target_ID":"x"})", R"(unexpected Write Approval field "Target_ID")"},
      {"stage member", secretSet + part() + R"(,"stage":true})", R"(unexpected Write Approval field "stage")"},
      {"unknown member in a part", secretSet + part(kSec, "1", R"(,"extra":1)") + "}", R"(unexpected Write Approval field "extra")"},
      {"unknown member in a planned login", R"({"act":"identity_create","identity":{"identity_id":"x","name":"n","extra":1},"auth_method":{}})",
       R"(unexpected Write Approval field "extra")"},
      {"planned login member in other case", R"({"act":"identity_create","identity":{"identity_id":"x","Name":"n"},"auth_method":{}})",
       R"(unexpected Write Approval field "Name")"},
      {"unknown member in a planned field", R"({"act":"auth_method_create","auth_method":{"type":"password","extra":1}})",
       R"(unexpected Write Approval field "extra")"},
      {"unknown member in a planned Credential", R"({"act":"target_create","target":{"name":"n","matchers":null,"extra":1}})",
       R"(unexpected Write Approval field "extra")"},
      {"unknown member in a planned Secret", R"({"act":"auth_method_create","auth_method":{"secrets":[{"secret_id":")" + kSec +
           R"(","version":1,"extra":1}]}})",
       R"(unexpected Write Approval field "extra")"},
      {"unknown member in a Group", group + R"({"id":")" + kGrp + R"(","name":"work","extra":1}})",
       R"(unexpected Write Approval field "extra")"},
      {"two unknown members", R"({"act":"target_delete","zz":1,"aa":1})", R"(unexpected Write Approval field "aa")"},
      {"field create with a null login", R"({"act":"auth_method_create","identity":null,"auth_method":{}})",
       R"(unexpected Write Approval field "identity")"},
      {"login create without a login", R"({"act":"identity_create","auth_method":{}})",
       "Write Approval identity_create: the identity field does not fit the act"},
      {"part with null empty", secretSet + R"({"secret_id":")" + kSec + R"(","type":"password","version":1,"empty":null}})",
       "malformed Write Approval part"},
      {"part without type", secretSet + R"({"secret_id":")" + kSec + R"(","version":1,"empty":false}})",
       "malformed Write Approval part"},
      {"null part", secretSet + "null}", "malformed Write Approval part"},
      {"part version 0", secretSet + part(kSec, "0") + "}", "malformed Write Approval part claim"},
      {"part version too high", secretSet + part(kSec, "2147483648") + "}", "malformed Write Approval part claim"},
      {"part id too short", secretSet + part(kSec.substr(0, 35)) + "}", "malformed Write Approval part claim"},
      {"part id upper case", secretSet + part("sec_" + std::string(32, 'A')) + "}", "malformed Write Approval part claim"},
      {"passphrase part bad", secretSet + part() + R"(,"passphrase":)" + part(kSec, "0") + "}",
       "malformed Write Approval part claim"},
      {"planned secret bad", R"({"act":"auth_method_create","auth_method":{"secrets":[{"secret_id":"sec_x","version":1}]}})",
       "malformed Write Approval planned Secret claim"},
      {"group as bare name", group + R"("work"})", "accepted"},
      {"group with empty name", group + R"({"id":")" + kGrp + R"(","name":""}})", "malformed Write Approval Group"},
      {"group with bad id", group + R"({"id":"grp_1","name":"work"}})", "malformed Write Approval Group"},
      {"doubled act", R"({"act":"secret_delete","act":"organize"})", R"(duplicate Write Approval field "act")"},
      {"doubled nested member", secretSet + R"({"secret_id":")" + kSec + R"(","secret_id":")" + kSec +
                                    R"(","type":"password","version":1,"empty":false}})",
       R"(duplicate Write Approval field "secret_id")"},
      {"trailing data", R"({"act":"organize"} {})", "not checked here"},
  };
  for (const auto& c : cases) {
    std::string got = refusal(c.in);
    // For these two cases the want text is not compared, and the "accepted" listed for the bare
    // name is not the expected result. Both must be refused, with the wording left open.
    if (c.name == "group as bare name") {
      EXPECT_NE(got, "accepted") << c.name;  // the reader takes the object form only
    } else if (c.name == "trailing data") {
      EXPECT_NE(got, "accepted") << c.name;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST(WriteApprovalAnswer, StateIntentAndEnvelope) {
  // The envelope carries an unknown member, extra, and still decodes, whereas an unknown member
  // inside the intent would be refused.
  auto ok = DecodeWriteApproval(R"({"id":")" + kWap + R"(","state":"approved","expires_at":"2030-01-01T00:00:00Z","reason":"r","extra":1,"intent":{"act":"organize"}})");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->ID, kWap);
  EXPECT_EQ(ok->State, "approved");
  EXPECT_EQ(ok->Reason, "r");
  ASSERT_TRUE(ok->Intent);
  EXPECT_TRUE(std::holds_alternative<Organize>(*ok->Intent));

  // An absent intent leaves Intent unset. An explicit null is different: it is decoded as an
  // intent and fails for having no known act.
  auto none = DecodeWriteApproval(R"({"id":")" + kWap + R"(","state":"pending"})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Intent);

  // States are matched exactly, so "PENDING" is refused. A second "Intent" beside "intent" counts
  // as a duplicate although the case differs, so an answer cannot carry two readings of what is
  // being approved.
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"state":"PENDING"})", "unknown Write Approval state; no write attempted"},
      {R"({"state":"maybe"})", "unknown Write Approval state; no write attempted"},
      {R"({"state":"pending","intent":null})", "unknown Write Approval act"},
      {R"({"state":"pending","intent":{"act":7}})", "unknown Write Approval act"},
      {R"({"state":"pending","intent":{"act":"organize"},"Intent":{"act":"target_delete"}})",
       R"(duplicate Write Approval field "intent")"},
  };
  for (const auto& c : cases) {
    auto r = DecodeWriteApproval(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.want) << c.in;
  }
  // Only the refusal is pinned here, as the wording for an unreadable time is left open.
  EXPECT_FALSE(DecodeWriteApproval(R"({"state":"pending","expires_at":"tomorrow"})"));
}

TEST(WriteApprovalFiling, BodyMergesNoteAndWaitByName) {
  // TargetName is set but must not show up in the bodies below: a filing sends the reduced
  // proposal, not the whole record.
  SecretDelete d{.TargetName = "mail", .SecretID = kSec};
  EXPECT_EQ(*WriteApprovalBody(d, {}), R"({"act":"secret_delete","secret_id":")" + kSec + R"("})");
  // The note lands between act and secret_id because the merged members are written in name order.
  EXPECT_EQ(*WriteApprovalBody(d, {.Note = "rotate it"}), R"({"act":"secret_delete","note":"rotate it","secret_id":")" + kSec + R"("})");
  // An empty note and a wait of 0 count as not given, so the body equals the one with no options.
  EXPECT_EQ(*WriteApprovalBody(d, {.Note = "", .Wait = 0}), R"({"act":"secret_delete","secret_id":")" + kSec + R"("})");
  EXPECT_EQ(*WriteApprovalBody(Organize{}, {.Note = "<x>", .Wait = 90}), R"({"act":"organize","note":"\u003cx\u003e","wait":90})");
}

TEST(WriteApprovalFiling, PostsOnceAndRefusesAMalformedAnswer) {
  Rig rig;
  // The second answer is a good one on purpose: if the client retried after the 503, the call
  // would succeed and the refusal check below would fail.
  rig.doer->script = {Answer(503, ""), Answer(200, R"({"id":")" + kWap + R"(","state":"pending","expires_at":"2030-01-01T00:00:00Z"})")};
  auto r = RequestWriteApproval(*rig.client, {}, Organize{}, {.Note = "tidy"});
  ASSERT_FALSE(r);  // a filing is never repeated
  ASSERT_EQ(rig.doer->seen.size(), 1u);
  EXPECT_EQ(rig.doer->seen[0].method, "POST");
  EXPECT_EQ(rig.doer->seen[0].url.path, "/api/write-approvals");
  EXPECT_EQ(rig.doer->seen[0].body, R"({"act":"organize","note":"tidy"})");
  EXPECT_EQ(rig.doer->seen[0].header.Get("Content-Type"), "application/json");

  // A separate call by the caller does go out, and takes the 200 that the first one left unused.
  auto got = RequestWriteApproval(*rig.client, {}, Organize{}, {});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->State, "pending");

  rig.doer->script = {Answer(200, R"({"id":")" + kWap + R"(","state":"approved","intent":{"act":"organize","x":1}})")};
  auto bad = GetWriteApproval(*rig.client, {}, kWap);
  ASSERT_FALSE(bad);
  // Fetching wraps the decoder's refusal in a MalformedResponseError, whose message puts
  // "malformed server response: " before the original text.
  auto* m = bad.error().As<MalformedResponseError>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(bad.error().Message(), R"(malformed server response: unexpected Write Approval field "x")");
  // seen keeps growing across the calls of this test, so the latest request is read from the back.
  EXPECT_EQ(rig.doer->seen.back().method, "GET");
  EXPECT_EQ(rig.doer->seen.back().url.path, "/api/write-approvals/" + kWap);
}
