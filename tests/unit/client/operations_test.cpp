// The typed operations: the request each one sends and what it makes of the answer.
#include <gtest/gtest.h>

#include <functional>

#include "api/records.h"
#include "client/client.h"
#include "client/records.h"
#include "fake.h"

using namespace brev;
using namespace brev::client;
using namespace brev::client::testing;

namespace {

// Wraps a Rig for tests that make one call and look at the request it sent. The context is a
// default one and is passed to the operations unchanged.
struct Ops {
  Rig rig;
  api::Context ctx;

  // Retry is off unless a test asks for it, so that one call leaves one request in the record even
  // when the answer is an error.
  explicit Ops(bool retry = false) : rig(Options{}, retry) {}
  // Replaces the whole script with one outcome. The sender repeats its last entry, so this answer
  // holds for later calls until answer() is called again.
  void answer(Scripted s) { rig.doer->script = {std::move(s)}; }
  // Gives the latest request, so check it before the next call is made. At least one request must
  // have been sent, because back() on an empty record is undefined.
  const api::Request& sent() const { return rig.doer->seen.back(); }
  // Path and query below the base URL.
  std::string target() const {
    const auto& u = sent().url;
    // Cuts the length of "/api" off the front without comparing it, which relies on the base URL
    // that the Rig sets. The path stays escaped: "/api/agent/grants" with the query
    // "cursor=c%2F2+x" becomes "/agent/grants?cursor=c%2F2+x".
    std::string t = u.EscapedPath().substr(std::string_view("/api").size());
    if (!u.rawQuery.empty()) t += "?" + u.rawQuery;
    return t;
  }
  Client& c() { return *rig.client; }
};

// One operation, the request it must send and the answer it gets.
struct RequestCase {
  std::string name;
  // Returns a plain Status so that operations with different result types fit into one table.
  std::function<util::Status(Client&, const api::Context&)> call;
  std::string method, target, body;  // body "" means none
  // Most rows care only about the request, so an empty object has to be enough for their decoders.
  // The rows for operations without a result set 204 instead.
  Scripted answer = Answer(200, "{}");
};

// Drops the value and keeps the error, which lets a Result<T> stand in the table.
// RevokeClaimTicket and CancelRecovery already return a Status and are used without it.
template <class T>
util::Status st(const util::Result<T>& r) {
  if (r) return {};
  return util::Fail(r.error());
}

}  // namespace

// The expected bodies are literal text, so they fix the order of members by name as well as which
// ones are left out. Rows in pairs show the difference an empty or zero argument makes.
TEST(Operations, SendTheirRequests) {
  // These bytes tell the two base64 alphabets apart. Split into six-bit groups, fb ff 01 gives 62,
  // 63, 60 and 1, which is "+/8B" in the standard alphabet; the URL alphabet would give "-_8B".
  std::vector<std::uint8_t> proof{0xfb, 0xff, 0x01};
  RequestCase cases[] = {
      {"StartConnectFlow",
       [&](Client& c, const api::Context& x) {
         api::Fingerprint fp;
         // Only Hostname is set, and only hostname appears in the expected fingerprint. The next
         // row passes an empty one and expects {}, so the member itself is still sent.
         fp.Hostname = "box";
         return st(c.StartConnectFlow(x, fp, "my agent", "pk", proof));
       },
       "POST", "/agent/enrollment/device",
       R"({"agent_key_proof":"+/8B","fingerprint":{"hostname":"box"},"public_key":"pk","suggested_name":"my agent"})"},
      {"StartConnectFlow without name or proof",
       [](Client& c, const api::Context& x) { return st(c.StartConnectFlow(x, {}, "", "pk", std::nullopt)); }, "POST",
       "/agent/enrollment/device", R"({"fingerprint":{},"public_key":"pk"})"},
      {"PollDeviceFlow", [](Client& c, const api::Context& x) { return st(c.PollDeviceFlow(x, "dc", "pk")); }, "POST",
       "/agent/enrollment/device/poll", R"({"device_code":"dc","public_key":"pk"})"},
      {"RetrieveWith defaults",
       [](Client& c, const api::Context& x) { return st(c.RetrieveWith(x, RetrieveOptions{.Target = "Mail"})); }, "POST",
       "/retrievals", R"({"secret_types":["password","totp","api-key","ssh-key"],"target":"Mail"})"},
      {"RetrieveWith everything",
       [](Client& c, const api::Context& x) {
         // Sets each option that the request can carry, so that none is lost on the way. The row
         // before sets only the target and shows which of them disappear when unset.
         RetrieveOptions o{.Target = "Mail", .Identity = "me", .Method = "password", .ApprovalID = "rap_1",
                           .Field = "totp", .MinValidity = 20, .Staged = true, .RunGroupID = "run_1",
                           .SecretTypes = std::vector<std::string>{"password"}, .Note = "why", .Wait = 600};
         return st(c.RetrieveWith(x, o));
       },
       "POST", "/retrievals",
       R"({"approval_id":"rap_1","field":"totp","identity":"me","method":"password","min_validity":20,"note":"why",)"
       R"("run_group_id":"run_1","secret_types":["password"],"staged":true,"target":"Mail","wait":600})"},
      {"RetrieveWith an empty type list and an empty target",
       [](Client& c, const api::Context& x) {
         // A list that is set but empty is sent as [], and the default types are used only when
         // the list is unset. The empty target is sent too, not left out.
         return st(c.RetrieveWith(x, RetrieveOptions{.SecretTypes = std::vector<std::string>{}}));
       },
       "POST", "/retrievals", R"({"secret_types":[],"target":""})"},
      {"TotpCodeWith ignores what it does not send",
       [](Client& c, const api::Context& x) {
         // Method, Field, Staged and RunGroupID are filled in and must not reach the body. The
         // empty SecretTypes is ignored as well: the request names its own six types, two more
         // than the default of a retrieval.
         RetrieveOptions o{.Target = "Mail", .Identity = "me", .Method = "password", .ApprovalID = "rap_1",
                           .Field = "totp", .MinValidity = 20, .Staged = true, .RunGroupID = "run_1",
                           .SecretTypes = std::vector<std::string>{}, .Note = "n", .Wait = 5};
         return st(c.TotpCodeWith(x, o));
       },
       "POST", "/totp-codes",
       R"({"approval_id":"rap_1","identity":"me","min_validity":20,"note":"n",)"
       R"("secret_types":["password","totp","api-key","ssh-key","pgp-key","passphrase"],"target":"Mail","wait":5})"},
      {"RetrievalApproval", [](Client& c, const api::Context& x) { return st(c.RetrievalApproval(x, "rap_1")); }, "GET",
       "/retrieval-approvals/rap_1", ""},
      {"AgentSelf", [](Client& c, const api::Context& x) { return st(c.AgentSelf(x)); }, "GET", "/agent/self", ""},
      {"SigningKeys", [](Client& c, const api::Context& x) { return st(c.SigningKeys(x)); }, "GET",
       "/vault/signing-keys", ""},
      {"AgentGrants without cursor", [](Client& c, const api::Context& x) { return st(c.AgentGrants(x, "")); }, "GET",
       "/agent/grants", ""},
      {"AgentGrants with cursor", [](Client& c, const api::Context& x) { return st(c.AgentGrants(x, "c/2 x")); }, "GET",
       "/agent/grants?cursor=c%2F2+x", ""},
      {"Discover", [](Client& c, const api::Context& x) { return st(c.Discover(x, "")); }, "GET", "/discovery?host=", ""},
      {"DiscoverGroup", [](Client& c, const api::Context& x) { return st(c.DiscoverGroup(x, "Work")); }, "GET",
       "/discovery?group=Work", ""},
      {"FileGrantRequestWith read",
       [](Client& c, const api::Context& x) { return st(c.FileGrantRequestWith(x, "Mail", "", "", "read", 0, false)); },
       "POST", "/grant-requests", R"({"note":"","target":"Mail"})"},
      {"FileGrantRequestWith write",
       [](Client& c, const api::Context& x) {
         // Access, ask_if_missing, identity and wait appear only in this row. In the row above,
         // "read", false, "" and 0 leave them out, while the empty note is still sent.
         return st(c.FileGrantRequestWith(x, "Mail", "me", "please", "write", 900, true));
       },
       "POST", "/grant-requests",
       R"({"access":"write","ask_if_missing":true,"identity":"me","note":"please","target":"Mail","wait":900})"},
      {"GrantRequest", [](Client& c, const api::Context& x) { return st(c.GrantRequest(x, "greq_1")); }, "GET",
       "/grant-requests/greq_1", ""},
      {"Organizing", [](Client& c, const api::Context& x) { return st(c.Organizing(x)); }, "GET", "/agent/organizing", ""},
      {"CreateGroup", [](Client& c, const api::Context& x) { return st(c.CreateGroup(x, "Work")); }, "POST",
       "/agent/organizing/groups", R"({"name":"Work"})"},
      {"MoveToGroup out of its group",
       [](Client& c, const api::Context& x) { return st(c.MoveToGroup(x, "tgt_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", std::nullopt)); }, "PUT",
       "/agent/organizing/targets/tgt_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/group", R"({"group_id":null})"},
      {"MintClaimTicket", [](Client& c, const api::Context& x) { return st(c.MintClaimTicket(x)); }, "POST",
       "/claim-ticket", ""},
      {"ClaimTicketStatus", [](Client& c, const api::Context& x) { return st(c.ClaimTicketStatus(x)); }, "GET",
       "/claim-ticket", ""},
      {"RevokeClaimTicket", [](Client& c, const api::Context& x) { return c.RevokeClaimTicket(x); }, "DELETE",
       "/claim-ticket", "", Answer(204)},
      {"ClaimTicketMaterial", [](Client& c, const api::Context& x) { return st(c.ClaimTicketMaterial(x)); }, "GET",
       "/claim-ticket/material", ""},
      {"RequestRecoveryCode", [](Client& c, const api::Context& x) { return st(c.RequestRecoveryCode(x, "ten_1", "de")); },
       "POST", "/recoveries", R"({"language":"de","tenant_id":"ten_1"})"},
      {"VerifyRecovery", [](Client& c, const api::Context& x) { return st(c.VerifyRecovery(x, "ten_1", "123456")); },
       "POST", "/recoveries/verify", R"({"code":"123456","tenant_id":"ten_1"})"},
      {"RecoveryStatus", [](Client& c, const api::Context& x) { return st(c.RecoveryStatus(x, "rtok_secret")); }, "POST",
       "/recoveries/status", R"({"recovery_token":"rtok_secret"})"},
      {"CompleteRecovery", [](Client& c, const api::Context& x) { return st(c.CompleteRecovery(x, "rtok", "pk")); },
       "POST", "/recoveries/complete", R"({"public_key":"pk","recovery_token":"rtok"})"},
      {"PendingRecovery", [](Client& c, const api::Context& x) { return st(c.PendingRecovery(x)); }, "GET", "/recovery",
       ""},
      {"CancelRecovery", [](Client& c, const api::Context& x) { return c.CancelRecovery(x); }, "DELETE", "/recovery", "",
       Answer(204)},
      {"RedeemRegistration", [](Client& c, const api::Context& x) { return st(c.RedeemRegistration(x, "inv", "a@b", "")); },
       "POST", "/registrations/redeem", R"({"invite_token":"inv","mailbox":"a@b"})"},
      {"VerifyRegistration", [](Client& c, const api::Context& x) { return st(c.VerifyRegistration(x, "pend", "42")); },
       "POST", "/registrations/verify", R"({"code":"42","pending_id":"pend"})"},
      {"ResendRegistration", [](Client& c, const api::Context& x) { return st(c.ResendRegistration(x, "pend")); }, "POST",
       "/registrations/resend", R"({"pending_id":"pend"})"},
      {"CollectSponsoredRegistration",
       [](Client& c, const api::Context& x) { return st(c.CollectSponsoredRegistration(x, "regpickup_x")); }, "POST",
       "/registrations/sponsored/collect", R"({"pickup_token":"regpickup_x"})"},
      {"VaultKeys", [](Client& c, const api::Context& x) { return st(c.VaultKeys(x)); }, "GET", "/vault/keys", ""},
      {"OwnerTargetByName", [](Client& c, const api::Context& x) { return st(c.OwnerTargetByName(x, "Mail Box")); },
       "GET", "/targets?name=Mail+Box", ""},
      {"RevealSecret current",
       [](Client& c, const api::Context& x) { return st(c.RevealSecret(x, "sec_cccccccccccccccccccccccccccccccc", 0)); }, "POST",
       "/secrets/sec_cccccccccccccccccccccccccccccccc/reveal", ""},
      {"RevealSecret version 3",
       [](Client& c, const api::Context& x) { return st(c.RevealSecret(x, "sec_cccccccccccccccccccccccccccccccc", 3)); }, "POST",
       "/secrets/sec_cccccccccccccccccccccccccccccccc/versions/3/reveal", ""},
      {"OwnerTotpCode plain", [](Client& c, const api::Context& x) { return st(c.OwnerTotpCode(x, "sec_cccccccccccccccccccccccccccccccc", 0, 0)); },
       "POST", "/secrets/sec_cccccccccccccccccccccccccccccccc/totp-code", "{}"},
      {"OwnerTotpCode both", [](Client& c, const api::Context& x) { return st(c.OwnerTotpCode(x, "sec_cccccccccccccccccccccccccccccccc", 2, 15)); },
       "POST", "/secrets/sec_cccccccccccccccccccccccccccccccc/totp-code", R"({"min_validity":15,"version":2})"},
      {"CreateOwnerTarget without patterns",
       [](Client& c, const api::Context& x) { return st(c.CreateOwnerTarget(x, "Mail", {})); }, "POST", "/targets",
       R"({"matchers":[],"name":"Mail"})"},
      {"CreateOwnerTarget",
       [](Client& c, const api::Context& x) { return st(c.CreateOwnerTarget(x, "<Mail>", {"a.example", "b.example"})); },
       "POST", "/targets", R"({"matchers":[{"pattern":"a.example"},{"pattern":"b.example"}],"name":"\u003cMail\u003e"})"},
      {"OwnerRenameIdentity", [](Client& c, const api::Context& x) { return st(c.OwnerRenameIdentity(x, "idn_dddddddddddddddddddddddddddddddd", "me")); },
       "PATCH", "/identities/idn_dddddddddddddddddddddddddddddddd", R"({"name":"me"})"},
      {"OwnerUpdateMethod", [](Client& c, const api::Context& x) { return st(c.OwnerUpdateMethod(x, "am_eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", R"( "MAIL_PW" )")); },
       "PATCH", "/auth-methods/am_eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", R"({"env_name":"MAIL_PW"})"},
      {"OwnerUpdateMethod clears", [](Client& c, const api::Context& x) { return st(c.OwnerUpdateMethod(x, "am_eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", "null")); },
       "PATCH", "/auth-methods/am_eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", R"({"env_name":null})"},
  };
  for (auto& c : cases) {
    // A new Ops for each row starts with an empty record, which is what makes the count of one
    // below meaningful.
    Ops ops;
    ops.answer(c.answer);
    auto result = c.call(ops.c(), ops.ctx);
    // An ASSERT ends the whole test, so the rows after a failing one are not run. The row's name
    // in the message tells which one it was.
    ASSERT_TRUE(result) << c.name << ": " << result.error().Message();
    // This has to come before the checks that use sent(), which needs a recorded request.
    ASSERT_EQ(ops.rig.doer->seen.size(), 1u) << c.name;
    EXPECT_EQ(ops.sent().method, c.method) << c.name;
    EXPECT_EQ(ops.target(), c.target) << c.name;
    EXPECT_EQ(ops.sent().body, c.body) << c.name;
    // No body means no content type either. A body of "{}" is not the same as none: OwnerTotpCode
    // without options sends it with the header, while RevealSecret sends neither.
    if (c.body.empty()) {
      EXPECT_FALSE(ops.sent().header.Has("Content-Type")) << c.name;
    } else {
      EXPECT_EQ(ops.sent().header.Get("Content-Type"), "application/json") << c.name;
    }
    // Holds for the RedeemRegistration row too, because its language is "". The next test covers
    // the case where one is given.
    EXPECT_FALSE(ops.sent().header.Has("Accept-Language")) << c.name;
  }
}

TEST(Operations, RedeemRegistrationSendsTheLanguage) {
  Ops ops;
  ops.answer(Answer(200, R"({"pending_id":"p1","code_expires_at":"2031-01-01T00:00:00Z","expires_at":"2031-01-01T01:00:00Z"})"));
  auto r = ops.c().RedeemRegistration(ops.ctx, "inv", "a@b", "pt-BR");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->PendingId, "p1");
  // The language goes into a header here, whereas RequestRecoveryCode in the table above puts it
  // into the body.
  EXPECT_EQ(ops.sent().header.Get("Accept-Language"), "pt-BR");
}

// One call has two good outcomes, and just one of Retrieval and Pending is set: a 200 fills the
// first, a 202 the second. Callers have to test which one they got, since the result itself is a
// success both times.
TEST(Operations, RetrieveWithTellsAHandOverFromAnAsk) {
  Ops ops;
  ops.answer(Answer(200, R"({"target":{"id":"tgt_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","name":"Mail"},"secrets":{"password":{"ct":"x"}}})"));
  auto got = ops.c().RetrieveWith(ops.ctx, RetrieveOptions{.Target = "Mail"});
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->Retrieval);
  EXPECT_FALSE(got->Pending);
  EXPECT_EQ(got->Retrieval->Target.Name, "Mail");
  // A secret's value is kept as the raw JSON text of its member and is not decoded at this level.
  EXPECT_EQ(got->Retrieval->Secrets->at("password").bytes, R"({"ct":"x"})");

  ops.answer(Answer(202, R"({"approval_id":"rap_9","state":"pending","expires_at":"2031-01-01T00:00:00Z"})"));
  got = ops.c().RetrieveWith(ops.ctx, RetrieveOptions{.Target = "Mail"});
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->Retrieval);
  ASSERT_TRUE(got->Pending);
  EXPECT_EQ(got->Pending->ApprovalId, "rap_9");

  // An Ask without an id could not be followed up, so this 202 is an error and not a Pending with
  // an empty id.
  ops.answer(Answer(202, R"({"state":"pending"})"));
  got = ops.c().RetrieveWith(ops.ctx, RetrieveOptions{.Target = "Mail"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "malformed server response: 202 without an approval_id");
}

TEST(Operations, TotpCodeWithTellsACodeFromAnAsk) {
  Ops ops;
  ops.answer(Answer(200, R"({"code":"123456","expires_in":17,"grant_id":null})"));
  auto got = ops.c().TotpCodeWith(ops.ctx, RetrieveOptions{.Target = "Mail"});
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->Code);
  EXPECT_EQ(got->Code->Code, "123456");
  EXPECT_EQ(got->Code->ExpiresIn, 17);
  // The null grant_id is read as an unset value.
  EXPECT_FALSE(got->Code->GrantId);
  // The approval id alone makes a usable Pending; the state and the expiry time are not required.
  ops.answer(Answer(202, R"({"approval_id":"rap_2"})"));
  got = ops.c().TotpCodeWith(ops.ctx, RetrieveOptions{.Target = "Mail"});
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->Code);
  EXPECT_EQ(got->Pending->ApprovalId, "rap_2");
}

TEST(Operations, FileGrantRequestWithSaysWhetherAnAskWasFiled) {
  const std::string body = R"({"id":"greq_1","status":"pending","target":"Mail","agent_id":"agt_1","created_at":"2031-01-01T00:00:00Z"})";
  // Both rounds use the same body, so Created can only come from the status: 201 means a new Ask
  // was filed, and 200 with the same request means that none was.
  for (auto [status, created] : {std::pair{201, true}, std::pair{200, false}}) {
    Ops ops;
    ops.answer(Answer(status, body));
    auto r = ops.c().FileGrantRequestWith(ops.ctx, "Mail", "", "", "", 0, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Created, created);
    EXPECT_EQ(r->Request.Id, "greq_1");
  }
  Ops refused;
  // A refusal is an error and not a result with Created false, so the two cannot be mixed up.
  refused.answer(Problem(403, R"({"code":"grant_denied","title":"no"})"));
  auto r = refused.c().FileGrantRequestWith(refused.ctx, "Mail", "", "", "", 0, false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().As<APIError>(), nullptr);
}

TEST(Operations, EmptyAnswersSucceedOnAny2xx) {
  // The second answer is text that is not JSON. It must not matter, because these operations
  // return no value and have no use for the body.
  for (auto a : {Answer(204), Answer(200, "whatever this is")}) {
    Ops ops;
    // The one answer serves the three calls below. The method and target checks have to stand
    // right after DeleteGroup, since sent() moves on with the next call.
    ops.answer(a);
    EXPECT_TRUE(ops.c().DeleteGroup(ops.ctx, "grp_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"));
    EXPECT_EQ(ops.sent().method, "DELETE");
    EXPECT_EQ(ops.target(), "/agent/organizing/groups/grp_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
    EXPECT_TRUE(ops.c().RevokeClaimTicket(ops.ctx));
    EXPECT_TRUE(ops.c().CancelRecovery(ops.ctx));
  }
}

// Works through several answers on one client, so each answer() applies to the calls after it up
// to the next one.
TEST(Operations, ResultsAreDecoded) {
  Ops ops;
  ops.answer(Answer(200, R"({"signing_keys":[{"version":2},{"version":3}]})"));
  auto keys = ops.c().SigningKeys(ops.ctx);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 2u);
  // The bound form needs only a context. It is called while the answer with the signing keys is
  // still in place, so it has to stay above the next answer().
  auto bound = ops.c().SigningKeysFunc();
  ASSERT_TRUE(bound(ops.ctx));

  ops.answer(Answer(200, R"({"agent":{"id":"agt_1","display_name":"box","status":"active"},"tenant":{"id":"ten_1","display_name":"Home"},)"
                         R"("pending_recovery":{"id":"rec_1","status":"pending","requested_at":"2031-01-01T00:00:00Z",)"
                         R"("completable_at":"2031-01-02T00:00:00Z","expires_at":"2031-01-03T00:00:00Z"}})"));
  auto self = ops.c().AgentSelf(ops.ctx);
  ASSERT_TRUE(self);
  EXPECT_EQ(self->Agent.Id, "agt_1");
  EXPECT_EQ(self->Tenant.DisplayName, "Home");
  ASSERT_TRUE(self->PendingRecovery);
  EXPECT_EQ(self->PendingRecovery->Id, "rec_1");

  // Leaves out pending_recovery altogether. Reusing self also shows that the result of the earlier
  // answer does not linger.
  ops.answer(Answer(200, R"({"agent":{"id":"agt_1"},"tenant":{"id":"ten_1"}})"));
  self = ops.c().AgentSelf(ops.ctx);
  ASSERT_TRUE(self);
  EXPECT_FALSE(self->PendingRecovery);

  // Covers both ways to say nothing: human is null and the staging mode is missing, and both come
  // out unset.
  ops.answer(Answer(200, R"({"ticket_id":"t","status":"staged","expires_at":"2031-01-01T00:00:00Z","human":null})"));
  auto claim = ops.c().ClaimTicketStatus(ops.ctx);
  ASSERT_TRUE(claim);
  EXPECT_FALSE(claim->Human);
  EXPECT_FALSE(claim->StagingMode);

  ops.answer(Answer(200, R"({"type":"password","version":4,"ciphertext":"Y3Q=","dek_wrap":null,"value":null})"));
  // Version 0 asks for the current version, and the answer tells which one that was, here 4.
  auto rev = ops.c().RevealSecret(ops.ctx, "sec_cccccccccccccccccccccccccccccccc", 0);
  ASSERT_TRUE(rev);
  EXPECT_EQ(rev->Version, 4);
  EXPECT_EQ(rev->Ciphertext, "Y3Q=");
  // Null in the answer leaves the wrap unset, while the ciphertext is passed on as the base64 text
  // it arrived as.
  EXPECT_FALSE(rev->DekWrap);
}

TEST(Operations, OwnerTargetByNameTakesTheFirstItem) {
  Ops ops;
  // Finding nothing is a success that holds no value, so a caller has two things to check: the
  // result first and then the optional inside it.
  ops.answer(Answer(200, R"({"items":[],"next_cursor":null})"));
  auto none = ops.c().OwnerTargetByName(ops.ctx, "Mail");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Two items share the name and a cursor points to more. The first item is returned, and neither
  // the duplicate nor the cursor turns the answer into an error.
  ops.answer(Answer(200, R"({"items":[{"id":"tgt_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","name":"Mail"},{"id":"tgt_2","name":"Mail"}],"next_cursor":"c"})"));
  auto first = ops.c().OwnerTargetByName(ops.ctx, "Mail");
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->Id, "tgt_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
}

// Another call with two good outcomes. A 202 fills Waiting, so the caller can ask again with the
// same pickup token; a 200 fills Success with the agent token; a refusal such as 410 is an error.
TEST(Operations, CollectSponsoredRegistrationWaitsOrSucceeds) {
  Ops ops;
  ops.answer(Answer(202, R"({"status":"waiting","expires_at":"2031-01-01T00:00:00Z"})"));
  auto r = ops.c().CollectSponsoredRegistration(ops.ctx, "regpickup_x");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Waiting);
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->Waiting->Status, "waiting");
  ops.answer(Answer(200, R"({"agent_token":"tok","agent":{"id":"agt_1"},"tenant":{"id":"ten_1","display_name":"T"}})"));
  r = ops.c().CollectSponsoredRegistration(ops.ctx, "regpickup_x");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Success);
  EXPECT_FALSE(r->Waiting);
  EXPECT_EQ(r->Success->AgentToken, "tok");
  ops.answer(Problem(410, R"({"code":"sponsor_expired","title":"gone"})"));
  r = ops.c().CollectSponsoredRegistration(ops.ctx, "regpickup_x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().As<APIError>(), nullptr);
}

// The value is raw JSON and is checked before anything is sent. A string without its closing quote
// is refused, and the record stays empty.
TEST(Operations, OwnerUpdateMethodRefusesABadRawValue) {
  Ops ops;
  auto r = ops.c().OwnerUpdateMethod(ops.ctx, "am_eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", "\"unterminated");
  ASSERT_FALSE(r);
  EXPECT_TRUE(ops.rig.doer->seen.empty());
  // An empty raw value counts as null and clears the name, the same request as for the text "null"
  // in the table above.
  r = ops.c().OwnerUpdateMethod(ops.ctx, "am_eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(ops.sent().body, R"({"env_name":null})");
}

TEST(Operations, ARequestThatCannotBeBuiltIsUnreachable) {
  Ops ops;
  // The id becomes a segment of the path, and ".." cannot stand there. The caller sees the same
  // error kind as for a server that did not answer, although the sender was never reached.
  auto r = ops.c().GrantRequest(ops.ctx, "..");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().As<UnreachableError>(), nullptr) << r.error().Message();
  EXPECT_TRUE(ops.rig.doer->seen.empty());
}

// With retry on and a 503 each time, the number of recorded requests shows what the client is
// willing to repeat. The method does not decide it: several POSTs are sent 3 times and others
// once. An approval id turns a retrieval from 3 attempts into 1.
TEST(Operations, TheTransportRepeatsOnlyWhatTheTableAllows) {
  struct Case {
    std::string name;
    // Returns nothing because the outcome is known: the 503 never goes away, and only the attempts
    // count.
    std::function<void(Client&, const api::Context&)> call;
    std::size_t attempts;
  } cases[] = {
      {"GET", [](Client& c, const api::Context& x) { (void)c.AgentSelf(x); }, 3},
      {"grant requests", [](Client& c, const api::Context& x) { (void)c.FileGrantRequestWith(x, "M", "", "", "", 0, false); }, 3},
      {"recovery status", [](Client& c, const api::Context& x) { (void)c.RecoveryStatus(x, "t"); }, 3},
      {"retrieval", [](Client& c, const api::Context& x) { (void)c.RetrieveWith(x, RetrieveOptions{.Target = "M"}); }, 3},
      {"retrieval with approval",
       [](Client& c, const api::Context& x) { (void)c.RetrieveWith(x, RetrieveOptions{.Target = "M", .ApprovalID = "rap_1"}); }, 1},
      {"totp with approval",
       [](Client& c, const api::Context& x) { (void)c.TotpCodeWith(x, RetrieveOptions{.Target = "M", .ApprovalID = "rap_1"}); }, 1},
      {"recovery complete", [](Client& c, const api::Context& x) { (void)c.CompleteRecovery(x, "t", "pk"); }, 1},
      {"create group", [](Client& c, const api::Context& x) { (void)c.CreateGroup(x, "g"); }, 1},
      {"delete group", [](Client& c, const api::Context& x) { (void)c.DeleteGroup(x, "grp_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"); }, 1},
  };
  for (auto& c : cases) {
    // The waits between attempts go to the fake clock, so the repeated rows take no real time.
    Ops ops(/*retry=*/true);
    ops.answer(Answer(503));
    c.call(ops.c(), ops.ctx);
    EXPECT_EQ(ops.rig.doer->seen.size(), c.attempts) << c.name;
  }
}

// Takes one operation through the four ways it can fail, with retry off so that each answer is met
// once. The kind is found with As<>(), which gives null when the error is of another kind.
TEST(Operations, TheFourKindsReachTheCaller) {
  Ops ops;
  ops.answer(Broken("connection refused"));
  auto r = ops.c().AgentSelf(ops.ctx);
  ASSERT_FALSE(r);
  // The transport's own text is kept and gets a prefix that names the kind.
  EXPECT_EQ(r.error().Message(), "server unreachable: connection refused");
  // An error status with an HTML body did not come from the API in its problem format, so it is
  // reported by status and origin. The origin leaves out the "/api" of the base URL and helps to
  // spot a wrong address.
  ops.answer(Answer(404, "<html></html>", {{"Content-Type", "text/html"}}));
  r = ops.c().AgentSelf(ops.ctx);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().As<UnexpectedStatusError>(), nullptr);
  EXPECT_EQ(r.error().As<UnexpectedStatusError>()->Origin, "https://vault.example");
  // The status is fine but the JSON is cut off, which makes it a malformed response and not an API
  // error.
  ops.answer(Answer(200, "{\"agent\":"));
  r = ops.c().AgentSelf(ops.ctx);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().As<MalformedResponseError>(), nullptr);
  ops.answer(Problem(401, R"({"code":"token_revoked","title":"Revoked","detail":"this token was revoked"})"));
  r = ops.c().AgentSelf(ops.ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().As<APIError>()->Code(), "token_revoked");
  // The message is the detail and not the shorter title "Revoked"; the code stays available for
  // programs to test.
  EXPECT_EQ(r.error().Message(), "this token was revoked");
}
