/*
 * Runs the client's graph write operations against the scripted sender and compares the recorded
 * requests with literal JSON, so member order and left-out members count as much as values. Each
 * test scripts its answers in a Rig, makes the calls and then reads the sender's record by index,
 * which makes the order of calls part of the expectation. Further tests cover how answers are
 * checked, how often a failed request is sent, and bodies that are refused before sending.
 */
#include "client/graphwrites.h"

#include <gtest/gtest.h>

#include "writeids.h"

#include "client/errors.h"
#include "client/writeapproval.h"
#include "fake.h"

using namespace brev;
using namespace brev::client;
using namespace brev::client::testing;

namespace {


// Builds a coverage answer by pasting the arguments in as they are. secrets is the raw JSON text
// between the brackets, so the default "" gives an empty list and a caller can pass one object
// without brackets of its own.
std::string coverage(std::string target, std::string identity, std::string am, std::string secrets = "") {
  return R"({"tenant_id":"ten_x","target_id":")" + target + R"(","identity_id":")" + identity + R"(","auth_method_id":")" +
         am + R"(","secrets":[)" + secrets + R"(],"recipients":[],"grants":[],"writer_grants":[],"created_writer_grants":[]})";
}

const std::string kDeletion = R"({"id":"x","deleted_at":"2030-01-01T00:00:00Z","restorable_until":"2030-02-01T00:00:00Z"})";

}  // namespace

TEST(GraphWriterCoverageQuestion, SendsTheReducedIntentAndChecksParentsAndSecrets) {
  SecretDelete plan{.TargetID = kTgt, .TargetName = "mail", .SecretID = kSec};
  Rig rig;
  // The single scripted answer repeats, so it serves both calls below. Its auth method id is
  // malformed on purpose: the call has to succeed and hand the id through.
  rig.doer->script = {Answer(200, coverage(kTgt, kIdn, "am_bad"))};
  auto r = GraphWriterCoverage(*rig.client, {}, plan, "");
  ASSERT_TRUE(r) << r.error().Message();  // the field id is not checked here
  EXPECT_EQ(r->AuthMethodID, "am_bad");
  EXPECT_EQ(r->Coverage.TenantID, "ten_x");
  ASSERT_TRUE(GraphWriterCoverage(*rig.client, {}, plan, "wap_1"));
  EXPECT_EQ(rig.doer->seen[0].method, "POST");
  EXPECT_EQ(rig.doer->seen[0].url.path, "/api/write-coverage");
  // Only the act and the Secret's id reach the wire. TargetID and TargetName are set in the plan
  // but must not show up here.
  EXPECT_EQ(rig.doer->seen[0].body, R"({"intent":{"act":"secret_delete","secret_id":")" + kSec + R"("}})");
  // An approval id adds a member in front of the intent; with "" in the first call the member is
  // left out, not sent empty.
  EXPECT_EQ(rig.doer->seen[1].body, R"({"approval_id":"wap_1","intent":{"act":"secret_delete","secret_id":")" + kSec + R"("}})");
  EXPECT_EQ(rig.doer->seen[1].header.Get("Content-Type"), "application/json");

  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"login of another kind", coverage(kTgt, kTgt, kAm), "parent context"},
      {"Credential missing", coverage("", kIdn, kAm), "parent context"},
      {"bad Secret", coverage(kTgt, kIdn, kAm, R"({"id":")" + kSec + R"(","version":0})"), "secret claim"},
  };
  // The intent is an empty Organize each time, so the outcome depends on the answer alone. The
  // first case puts a target id where the identity id belongs, the second leaves the target id
  // empty, and the third has sound parents but a Secret at version 0.
  for (const auto& c : cases) {
    Rig one;
    one.doer->script = {Answer(200, c.body)};
    EXPECT_EQ(checkDetail(GraphWriterCoverage(*one.client, {}, Organize{}, "")), c.want) << c.name;
  }
}

TEST(GraphBodies, NamedMembersInNameOrderAndRecordsInTheirOwn) {
  Rig rig;
  // This one answer repeats for the seven calls of the test, and the sender's record is never
  // cleared, so seen[0] to seen[6] follow the order of the calls. A call put in between shifts the
  // later indexes.
  rig.doer->script = {Answer(200, R"({"id":"x","name":"n"})")};
  GraphMethod m{.AuthMethodID = kAm, .Type = "password",
                .Secrets = std::vector<GraphSecret>{{.SecretID = kSec, .Type = "password", .Version = 1, .Ciphertext = "c"}}};
  ASSERT_TRUE(CreateGraphIdentity(*rig.client, {}, kTgt, kIdn, "me", m, ""));
  ASSERT_TRUE(CreateGraphIdentity(*rig.client, {}, kTgt, kIdn, "me", m, "wap_1"));
  // The record keeps its own order, with auth_method_id before type and secrets, while the members
  // around it are sorted by name. The unset env name does not appear in it.
  const std::string method = R"({"auth_method_id":")" + kAm + R"(","type":"password","secrets":[{"secret_id":")" + kSec +
                             R"(","type":"password","version":1,"ciphertext":"c"}]})";
  EXPECT_EQ(rig.doer->seen[0].url.path, "/api/targets/" + kTgt + "/identities");
  EXPECT_EQ(rig.doer->seen[0].body, R"({"auth_method":)" + method + R"(,"identity_id":")" + kIdn + R"(","name":"me"})");
  // approval_id sorts before auth_method, so it comes first once it is given.
  EXPECT_EQ(rig.doer->seen[1].body, R"({"approval_id":"wap_1","auth_method":)" + method + R"(,"identity_id":")" + kIdn + R"(","name":"me"})");

  ASSERT_TRUE(CreateGraphMethod(*rig.client, {}, kIdn, m));
  EXPECT_EQ(rig.doer->seen[2].url.path, "/api/identities/" + kIdn + "/auth-methods");
  // For a new method the record is the whole body, without a wrapper member.
  EXPECT_EQ(rig.doer->seen[2].body, method);

  ASSERT_TRUE(UpdateGraphIdentity(*rig.client, {}, "", IdentityUpdate{.IdentityID = kIdn, .Name = "new"}));
  EXPECT_EQ(rig.doer->seen[3].method, "PATCH");
  EXPECT_EQ(rig.doer->seen[3].url.path, "/api/identities/" + kIdn);
  // ExpectedName was not set and still goes out as "", unlike an empty approval id, which is
  // dropped.
  EXPECT_EQ(rig.doer->seen[3].body, R"({"expected_name":"","name":"new"})");

  ASSERT_TRUE(UpdateGraphMethod(*rig.client, {}, "wap_2", MethodUpdate{.AuthMethodID = kAm}));
  EXPECT_EQ(rig.doer->seen[4].url.path, "/api/auth-methods/" + kAm);
  // Both env name members are sent as null when unset, so here an absent value is stated and not
  // left out.
  EXPECT_EQ(rig.doer->seen[4].body, R"({"approval_id":"wap_2","env_name":null,"expected_env_name":null})");
  // The env names hold raw JSON, hence the quotes inside the raw strings: the text "TOKEN" with
  // its quotes is placed in the body as it stands.
  ASSERT_TRUE(UpdateGraphMethod(*rig.client, {}, "",
                                MethodUpdate{.AuthMethodID = kAm, .EnvName = {R"("TOKEN")"}, .ExpectedEnvName = {R"("OLD")"}}));
  EXPECT_EQ(rig.doer->seen[5].body, R"({"env_name":"TOKEN","expected_env_name":"OLD"})");

  NewCredential cred{.TargetID = kTgt, .Name = "mail", .Matchers = {{"mail.example"}},
                     .Identity = {.IdentityID = kIdn, .Name = "me", .AuthMethod = {.AuthMethodID = kAm, .Type = "totp"}}};
  ASSERT_TRUE(CreateTarget(*rig.client, {}, cred));
  EXPECT_EQ(rig.doer->seen[6].url.path, "/api/targets");
  // The nested records keep their own order too, so target_id leads instead of identity. No
  // secrets were set on this method, and the member is written as null.
  EXPECT_EQ(rig.doer->seen[6].body, R"({"target_id":")" + kTgt + R"(","name":"mail","matchers":[{"pattern":"mail.example"}],"identity":{"identity_id":")" +
                                        kIdn + R"(","name":"me","auth_method":{"auth_method_id":")" + kAm + R"(","type":"totp","secrets":null}}})");
}

TEST(ResolveCredentialLookup, SendsTheLoginOnlyWhenGiven) {
  Rig rig;
  rig.doer->script = {Answer(200, R"({"target":{"id":")" + kTgt + R"(","name":"mail","matchers":["mail.example"]},"target_wide":true,"identities":[{"id":")" +
                                      kIdn + R"(","name":"me","always_ask":false,"auth_methods":[{"id":")" + kAm +
                                      R"(","type":"password","env_name":null,"secrets":[{"id":")" + kSec +
                                      R"(","type":"password","version":3,"approval_required":true}]}]}]})")};
  auto r = ResolveCredential(*rig.client, {}, "mail", "");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->TargetWide);
  ASSERT_EQ(r->Logins.size(), 1u);
  EXPECT_EQ(r->Logins[0].AuthMethods.at(0).Secrets.at(0).Version, 3);
  // The null env_name in the answer becomes an unset value, not an empty string.
  EXPECT_FALSE(r->Logins[0].AuthMethods[0].EnvName);
  ASSERT_TRUE(ResolveCredential(*rig.client, {}, "mail", "me"));
  // An empty login leaves the parameter out of the query; the second call, with "me", appends it
  // after the name.
  EXPECT_EQ(rig.doer->seen[0].url.rawQuery, "name=mail");
  EXPECT_EQ(rig.doer->seen[1].url.rawQuery, "name=mail&login=me");
  EXPECT_EQ(rig.doer->seen[0].method, "GET");
}

TEST(VaultDeleteTable, EachKindDeletesItsOwnPathWithTheApprovalAsQuery) {
  struct Case {
    std::string kind, id, path;
  } cases[] = {
      {"secret", kSec, "/api/secrets/" + kSec},
      {"auth-method", kAm, "/api/auth-methods/" + kAm},
      {"identity", kIdn, "/api/identities/" + kIdn},
      {"target", kTgt, "/api/targets/" + kTgt},
  };
  Rig rig;
  rig.doer->script = {Answer(200, kDeletion)};
  auto deletes = VaultDeletes(*rig.client);
  // The size check makes a kind added to the table fail here until the cases above cover it.
  ASSERT_EQ(deletes.size(), 4u);
  for (const auto& c : cases) {
    // Clearing the record lets each kind read its two requests as seen[0] and seen[1].
    rig.doer->seen.clear();
    ASSERT_TRUE(deletes.at(c.kind)({}, c.id, "")) << c.kind;
    ASSERT_TRUE(deletes.at(c.kind)({}, c.id, "wap_9")) << c.kind;
    ASSERT_EQ(rig.doer->seen.size(), 2u) << c.kind;
    EXPECT_EQ(rig.doer->seen[0].method, "DELETE") << c.kind;
    EXPECT_EQ(rig.doer->seen[0].url.path, c.path) << c.kind;
    // Without an approval there is no query at all, not an empty approval_id. The body stays empty
    // as well, since the approval travels in the query.
    EXPECT_EQ(rig.doer->seen[0].url.rawQuery, "") << c.kind;
    EXPECT_TRUE(rig.doer->seen[0].body.empty()) << c.kind;
    EXPECT_EQ(rig.doer->seen[1].url.rawQuery, "approval_id=wap_9") << c.kind;
  }
  // A delete is sent once, whatever the answer.
  rig.doer->seen.clear();
  // The Rig has retry switched on by default, so the single recorded request shows that the delete
  // itself rules out a repeat. The 503 reaches the caller as UnreachableError.
  rig.doer->script = {Answer(503, "")};
  auto r = DeleteTarget(*rig.client, {}, kTgt, "");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().As<UnreachableError>(), nullptr);
  EXPECT_EQ(rig.doer->seen.size(), 1u);
}

TEST(WriteRetries, WritesAreSentOnceAndReadsMayBeRepeated) {
  using Op = std::function<bool(Client&)>;
  // The lambdas that take m by reference run inside this test, so it has to stay alive until the
  // loop is done.
  const GraphMethod m{.AuthMethodID = kAm, .Type = "password"};
  struct Case {
    std::string name;
    Op op;
    bool read;
  } cases[] = {
      {"file an Ask", [](Client& c) { return bool(RequestWriteApproval(c, {}, Organize{}, {})); }, false},
      {"read an Ask", [](Client& c) { return bool(GetWriteApproval(c, {}, kWap)); }, true},
      {"coverage", [](Client& c) { return bool(GetWriterCoverage(c, {}, kAm)); }, true},
      {"write context", [](Client& c) { return bool(SecretWriteContext(c, {}, kSec)); }, true},
      {"lookup", [](Client& c) { return bool(ResolveCredential(c, {}, "mail", "")); }, true},
      {"create Secret", [](Client& c) { return bool(CreateSecret(c, {}, kAm, {})); }, false},
      {"stage", [](Client& c) { return bool(StageSecret(c, {}, kSec, true, {})); }, false},
      {"promote", [](Client& c) { return bool(ResolveSecretStage(c, {}, kSec, true, 2)); }, false},
      {"discard", [](Client& c) { return bool(ResolveSecretStage(c, {}, kSec, false, 2)); }, false},
      {"key pair", [](Client& c) { return bool(WriteKeyPair(c, {}, kAm, false, false, {})); }, false},
      {"flag", [](Client& c) { return bool(FlagSecret(c, {}, kSec)); }, false},
      {"graph coverage", [](Client& c) { return bool(GraphWriterCoverage(c, {}, Organize{}, "")); }, false},
      {"create login", [&m](Client& c) { return bool(CreateGraphIdentity(c, {}, kTgt, kIdn, "me", m, "")); }, false},
      {"create field", [&m](Client& c) { return bool(CreateGraphMethod(c, {}, kIdn, m)); }, false},
      {"rename login", [](Client& c) { return bool(UpdateGraphIdentity(c, {}, "", {.IdentityID = kIdn})); }, false},
      {"field env name", [](Client& c) { return bool(UpdateGraphMethod(c, {}, "", {.AuthMethodID = kAm})); }, false},
      {"create Credential", [](Client& c) { return bool(CreateTarget(c, {}, {})); }, false},
      {"delete", [](Client& c) { return bool(DeleteSecret(c, {}, kSec, "")); }, false},
  };
  for (const auto& c : cases) {
    Rig rig;
    // A read gets 503, then 500, then 500 again because the last answer repeats, and gives up
    // after 3 requests. A write stops at the first 503. Graph coverage counts as a write here
    // although it only asks a question.
    rig.doer->script = {Answer(503, ""), Answer(500, "")};
    EXPECT_FALSE(c.op(*rig.client)) << c.name;
    EXPECT_EQ(rig.doer->seen.size(), c.read ? 3u : 1u) << c.name;
  }
}

TEST(WriteBodies, ABodyThatCannotBeWrittenSendsNothing) {
  Rig rig;
  // ExpiresAt is raw JSON as well, and "{not json" does not parse. The same intent must fail on
  // its own and through both calls that embed it.
  SecretWrite bad{.AuthMethodID = kAm, .Secret = {kSec, "password", 1, false}, .ExpiresAt = {"{not json"}};
  EXPECT_FALSE(MarshalWriteIntent(bad));
  EXPECT_FALSE(RequestWriteApproval(*rig.client, {}, bad, {.Note = "x"}));
  EXPECT_FALSE(GraphWriterCoverage(*rig.client, {}, bad, ""));
  // NAME without quotes is not a JSON value, so the update is refused; "[1" below fails for the
  // same reason, both as a bare record and nested in a new login.
  EXPECT_FALSE(UpdateGraphMethod(*rig.client, {}, "", {.AuthMethodID = kAm, .EnvName = {"NAME"}}));
  GraphMethod m{.AuthMethodID = kAm, .Type = "password", .EnvName = {"[1"}};
  EXPECT_FALSE(CreateGraphMethod(*rig.client, {}, kIdn, m));
  EXPECT_FALSE(CreateGraphIdentity(*rig.client, {}, kTgt, kIdn, "me", m, ""));
  // Checked once at the end, this covers each of the calls above: a failure has to come before the
  // sender is reached.
  EXPECT_TRUE(rig.doer->seen.empty());
}
