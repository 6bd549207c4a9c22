/*
 * Checks the requests an API client builds, without a network: a recording sender stands in for
 * HTTP, keeps a copy of each request and hands back a preset answer. An operation call turns its
 * arguments into a method, URL, headers and body, passes the request through the client's editors
 * and then the call's own, and gives it to the sender. The tests then read the newest recorded
 * request, or check that none was recorded when building failed. The last test calls the request
 * builders directly, with no client or sender.
 */
#include "api/client.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "api/records.h"

namespace brev::api {
namespace {

// Ids that pass the path check: a kind prefix, an underscore and 32 lower-case letters. Each kind
// repeats a different letter, so an id that lands in the wrong place of a URL shows up in a failed
// comparison.
const std::string kGrp = "grp_" + std::string(32, 'g');
const std::string kTgt = "tgt_" + std::string(32, 't');
const std::string kAm = "am_" + std::string(32, 'a');
const std::string kIdn = "idn_" + std::string(32, 'i');
const std::string kSec = "sec_" + std::string(32, 's');
const std::string kWap = "wap_" + std::string(32, 'w');

// Records every request it is handed and answers each with a fixed answer.
struct Recorder final : HttpRequestDoer {
  // Holds copies, so a request can still be inspected after the operation that built it has
  // returned.
  std::vector<Request> seen;
  // The default is a success with no headers and no body, enough for tests that look just at the
  // request. A test that cares about the answer assigns its own, and that value stays in force for
  // later calls until it is replaced.
  util::Result<Response> answer = Response{204, {}, {}};
  util::Result<Response> Do(Request& req) override {
    // Recording comes before answering, so a request is counted even when the preset answer is a
    // failure.
    seen.push_back(req);
    return answer;
  }
};

// Encodes a record to get the body a table row expects. Rows built this way show that the right
// record type is sent as JSON, but not how that JSON is spelled; the Builders test compares
// against literal text for that. A record that can't be encoded has no value to take here, so pass
// encodable ones.
template <class T>
std::string json(const T& record) {
  return util::EncodeJSON(record).value();
}

// Gives each test its own sender, client and context; GoogleTest builds a new fixture object per
// test, so the recorded list starts empty. The sender must stay declared before the client,
// because the client is given its address, and members are built in declaration order and
// destroyed in reverse.
struct Fixture : ::testing::Test {
  Recorder sender;
  Client c = NewClient("https://vault.example/api", {WithHTTPClient(&sender)}).value();
  // No deadline-like first value is set, and the flag is a shared pointer, so a test can compare
  // pointers to see that a request carries this very context and not a fresh one.
  Context ctx{std::nullopt, std::make_shared<std::atomic<bool>>(false)};

  // Needs at least one recorded request, since back() on an empty vector is undefined. The
  // reference points into the vector, so don't keep it across another operation: the next
  // push_back may move the elements.
  const Request& last() { return sender.seen.back(); }
};

using Operations = Fixture;

// Every operation builds the method, path, query and body of its endpoint.
TEST_F(Operations, EveryOperationBuildsItsRequest) {
  // One row per operation. The call is a closure, so nothing runs until the loop reaches the row,
  // and it captures the fixture by reference. The string_view fields point at string literals; url
  // and body are owned strings because many rows build them by concatenation, and a view of such a
  // temporary would dangle.
  struct Case {
    std::string_view op;
    std::function<util::Result<Response>()> call;
    std::string_view method;
    std::string url;
    std::string_view contentType;  // empty: no body
    std::string body;
  } cases[] = {
      {"GetAgentCredential",
       [&] {
         // The parameter record lives inside the closure and is passed by pointer, so it is valid
         // just for the length of the call. Query escaping is form style: "a b/c" becomes
         // "a+b%2Fc", with a plus for the space.
         GetAgentCredentialParams p{"a b/c", "me"};
         return c.GetAgentCredential(ctx, &p);
       },
       "GET", "https://vault.example/api/agent/credential?name=a+b%2Fc&login=me", "", ""},
      {"PostAgentEnrollmentDevice", [&] { return c.PostAgentEnrollmentDevice(ctx, {}); }, "POST",
       "https://vault.example/api/agent/enrollment/device", "application/json",
       json(PostAgentEnrollmentDeviceJSONRequestBody{})},
      {"PostAgentEnrollmentDevicePoll", [&] { return c.PostAgentEnrollmentDevicePoll(ctx, {}); }, "POST",
       "https://vault.example/api/agent/enrollment/device/poll", "application/json",
       json(PostAgentEnrollmentDevicePollJSONRequestBody{})},
      {"GetAgentGrants",
       [&] {
         GetAgentGrantsParams p{50, "c1"};
         return c.GetAgentGrants(ctx, &p);
       },
       "GET", "https://vault.example/api/agent/grants?limit=50&cursor=c1", "", ""},
      {"GetAgentOrganizing", [&] { return c.GetAgentOrganizing(ctx); }, "GET",
       "https://vault.example/api/agent/organizing", "", ""},
      {"PostAgentOrganizingGroups", [&] { return c.PostAgentOrganizingGroups(ctx, {}); }, "POST",
       "https://vault.example/api/agent/organizing/groups", "application/json",
       json(PostAgentOrganizingGroupsJSONRequestBody{})},
      {"DeleteAgentOrganizingGroupsGrp", [&] { return c.DeleteAgentOrganizingGroupsGrp(ctx, kGrp); }, "DELETE",
       "https://vault.example/api/agent/organizing/groups/" + kGrp, "", ""},
      {"PatchAgentOrganizingGroupsGrp", [&] { return c.PatchAgentOrganizingGroupsGrp(ctx, kGrp, {}); }, "PATCH",
       "https://vault.example/api/agent/organizing/groups/" + kGrp, "application/json",
       json(PatchAgentOrganizingGroupsGrpJSONRequestBody{})},
      {"PutAgentOrganizingTargetsTgtGroup", [&] { return c.PutAgentOrganizingTargetsTgtGroup(ctx, kTgt, {}); }, "PUT",
       "https://vault.example/api/agent/organizing/targets/" + kTgt + "/group", "application/json",
       json(PutAgentOrganizingTargetsTgtGroupJSONRequestBody{})},
      {"GetAgentSelf", [&] { return c.GetAgentSelf(ctx); }, "GET", "https://vault.example/api/agent/self", "", ""},
      {"DeleteAuthMethodsAm",
       [&] {
         ApprovalIdParams p{"x y"};
         return c.DeleteAuthMethodsAm(ctx, kAm, &p);
       },
       "DELETE", "https://vault.example/api/auth-methods/" + kAm + "?approval_id=x+y", "", ""},
      {"PatchAuthMethodsAmWithBody",
       [&] { return c.PatchAuthMethodsAmWithBody(ctx, kAm, "application/json", R"({"k":1})"); }, "PATCH",
       "https://vault.example/api/auth-methods/" + kAm, "application/json", R"({"k":1})"},
      {"GetAuthMethodsAmCoverage",
       [&] {
         ApprovalIdParams p{"x y"};
         return c.GetAuthMethodsAmCoverage(ctx, kAm, &p);
       },
       "GET", "https://vault.example/api/auth-methods/" + kAm + "/coverage?approval_id=x+y", "", ""},
      {"PostAuthMethodsAmKeyPairWithBody",
       [&] { return c.PostAuthMethodsAmKeyPairWithBody(ctx, kAm, "application/json", R"({"k":1})"); }, "POST",
       "https://vault.example/api/auth-methods/" + kAm + "/key-pair", "application/json", R"({"k":1})"},
      {"PostAuthMethodsAmKeyPairStagedVersionWithBody",
       [&] { return c.PostAuthMethodsAmKeyPairStagedVersionWithBody(ctx, kAm, "application/json", R"({"k":1})"); },
       "POST", "https://vault.example/api/auth-methods/" + kAm + "/key-pair/staged-version", "application/json",
       R"({"k":1})"},
      {"PostAuthMethodsAmSecrets", [&] { return c.PostAuthMethodsAmSecrets(ctx, kAm, {}); }, "POST",
       "https://vault.example/api/auth-methods/" + kAm + "/secrets", "application/json",
       json(PostAuthMethodsAmSecretsJSONRequestBody{})},
      {"DeleteClaimTicket", [&] { return c.DeleteClaimTicket(ctx); }, "DELETE",
       "https://vault.example/api/claim-ticket", "", ""},
      {"GetClaimTicket", [&] { return c.GetClaimTicket(ctx); }, "GET", "https://vault.example/api/claim-ticket", "",
       ""},
      {"PostClaimTicket", [&] { return c.PostClaimTicket(ctx); }, "POST", "https://vault.example/api/claim-ticket", "",
       ""},
      {"PostClaimTicketComplete", [&] { return c.PostClaimTicketComplete(ctx, {}); }, "POST",
       "https://vault.example/api/claim-ticket/complete", "application/json",
       json(PostClaimTicketCompleteJSONRequestBody{})},
      {"GetClaimTicketMaterial", [&] { return c.GetClaimTicketMaterial(ctx); }, "GET",
       "https://vault.example/api/claim-ticket/material", "", ""},
      {"GetDiscovery",
       [&] {
         // The first field is unset and leaves no trace in the query. The ampersand in "Work &
         // Home" has to become %26, or the server would read the group as "Work " and start a new
         // parameter after it.
         GetDiscoveryParams p{std::nullopt, "Work & Home"};
         return c.GetDiscovery(ctx, &p);
       },
       "GET", "https://vault.example/api/discovery?group=Work+%26+Home", "", ""},
      {"PostGrantRequests", [&] { return c.PostGrantRequests(ctx, {}); }, "POST",
       "https://vault.example/api/grant-requests", "application/json", json(PostGrantRequestsJSONRequestBody{})},
      {"GetGrantRequestsGreq", [&] { return c.GetGrantRequestsGreq(ctx, "greq_7"); }, "GET",
       "https://vault.example/api/grant-requests/greq_7", "", ""},
      {"DeleteIdentitiesIdn",
       [&] {
         ApprovalIdParams p{"x y"};
         return c.DeleteIdentitiesIdn(ctx, kIdn, &p);
       },
       "DELETE", "https://vault.example/api/identities/" + kIdn + "?approval_id=x+y", "", ""},
      {"PatchIdentitiesIdnWithBody",
       [&] { return c.PatchIdentitiesIdnWithBody(ctx, kIdn, "application/json", R"({"k":1})"); }, "PATCH",
       "https://vault.example/api/identities/" + kIdn, "application/json", R"({"k":1})"},
      {"PostIdentitiesIdnAuthMethodsWithBody",
       [&] { return c.PostIdentitiesIdnAuthMethodsWithBody(ctx, kIdn, "application/json", R"({"k":1})"); }, "POST",
       "https://vault.example/api/identities/" + kIdn + "/auth-methods", "application/json", R"({"k":1})"},
      {"PostRecoveries", [&] { return c.PostRecoveries(ctx, {}); }, "POST", "https://vault.example/api/recoveries",
       "application/json", json(PostRecoveriesJSONRequestBody{})},
      {"PostRecoveriesComplete", [&] { return c.PostRecoveriesComplete(ctx, {}); }, "POST",
       "https://vault.example/api/recoveries/complete", "application/json",
       json(PostRecoveriesCompleteJSONRequestBody{})},
      {"PostRecoveriesRequest", [&] { return c.PostRecoveriesRequest(ctx, {}); }, "POST",
       "https://vault.example/api/recoveries/request", "application/json",
       json(PostRecoveriesRequestJSONRequestBody{})},
      {"PostRecoveriesStatus", [&] { return c.PostRecoveriesStatus(ctx, {}); }, "POST",
       "https://vault.example/api/recoveries/status", "application/json", json(PostRecoveriesStatusJSONRequestBody{})},
      {"PostRecoveriesVerify", [&] { return c.PostRecoveriesVerify(ctx, {}); }, "POST",
       "https://vault.example/api/recoveries/verify", "application/json", json(PostRecoveriesVerifyJSONRequestBody{})},
      {"DeleteRecovery", [&] { return c.DeleteRecovery(ctx); }, "DELETE", "https://vault.example/api/recovery", "", ""},
      {"GetRecovery", [&] { return c.GetRecovery(ctx); }, "GET", "https://vault.example/api/recovery", "", ""},
      {"PostRegistrations", [&] { return c.PostRegistrations(ctx, {}); }, "POST",
       "https://vault.example/api/registrations", "application/json", json(PostRegistrationsJSONRequestBody{})},
      {"PostRegistrationsRedeem", [&] { return c.PostRegistrationsRedeem(ctx, {}); }, "POST",
       "https://vault.example/api/registrations/redeem", "application/json",
       json(PostRegistrationsRedeemJSONRequestBody{})},
      {"PostRegistrationsResend", [&] { return c.PostRegistrationsResend(ctx, {}); }, "POST",
       "https://vault.example/api/registrations/resend", "application/json",
       json(PostRegistrationsResendJSONRequestBody{})},
      {"PostRegistrationsSponsored", [&] { return c.PostRegistrationsSponsored(ctx, {}); }, "POST",
       "https://vault.example/api/registrations/sponsored", "application/json",
       json(PostRegistrationsSponsoredJSONRequestBody{})},
      {"PostRegistrationsSponsoredCollect", [&] { return c.PostRegistrationsSponsoredCollect(ctx, {}); }, "POST",
       "https://vault.example/api/registrations/sponsored/collect", "application/json",
       json(PostRegistrationsSponsoredCollectJSONRequestBody{})},
      {"PostRegistrationsVerify", [&] { return c.PostRegistrationsVerify(ctx, {}); }, "POST",
       "https://vault.example/api/registrations/verify", "application/json",
       json(PostRegistrationsVerifyJSONRequestBody{})},
      {"GetRetrievalApprovalsRap", [&] { return c.GetRetrievalApprovalsRap(ctx, "rap_9"); }, "GET",
       "https://vault.example/api/retrieval-approvals/rap_9", "", ""},
      {"PostRetrievals", [&] { return c.PostRetrievals(ctx, {}); }, "POST", "https://vault.example/api/retrievals",
       "application/json", json(PostRetrievalsJSONRequestBody{})},
      {"DeleteSecretsSec",
       [&] {
         ApprovalIdParams p{"x y"};
         return c.DeleteSecretsSec(ctx, kSec, &p);
       },
       "DELETE", "https://vault.example/api/secrets/" + kSec + "?approval_id=x+y", "", ""},
      {"PatchSecretsSec", [&] { return c.PatchSecretsSec(ctx, kSec, {}); }, "PATCH",
       "https://vault.example/api/secrets/" + kSec, "application/json", json(PatchSecretsSecJSONRequestBody{})},
      {"PostSecretsSecReveal", [&] { return c.PostSecretsSecReveal(ctx, kSec); }, "POST",
       "https://vault.example/api/secrets/" + kSec + "/reveal", "", ""},
      {"DeleteSecretsSecStagedVersion",
       [&] {
         // Zero is a value here, not a sign for unset: the query must still say staged_version=0.
         StagedVersionParams p{0};
         return c.DeleteSecretsSecStagedVersion(ctx, kSec, &p);
       },
       "DELETE", "https://vault.example/api/secrets/" + kSec + "/staged-version?staged_version=0", "", ""},
      {"PostSecretsSecStagedVersionWithBody",
       [&] { return c.PostSecretsSecStagedVersionWithBody(ctx, kSec, "application/json", R"({"k":1})"); }, "POST",
       "https://vault.example/api/secrets/" + kSec + "/staged-version", "application/json", R"({"k":1})"},
      {"PostSecretsSecStagedVersion", [&] { return c.PostSecretsSecStagedVersion(ctx, kSec, {}); }, "POST",
       "https://vault.example/api/secrets/" + kSec + "/staged-version", "application/json", json(StageSecretRequest{})},
      {"PostSecretsSecStagedVersionPromote",
       [&] {
         // A POST whose argument travels in the query: the body stays empty and no Content-Type
         // header may be set.
         StagedVersionParams p{0};
         return c.PostSecretsSecStagedVersionPromote(ctx, kSec, &p);
       },
       "POST", "https://vault.example/api/secrets/" + kSec + "/staged-version/promote?staged_version=0", "", ""},
      {"PostSecretsSecTotpCode", [&] { return c.PostSecretsSecTotpCode(ctx, kSec, {}); }, "POST",
       "https://vault.example/api/secrets/" + kSec + "/totp-code", "application/json",
       json(PostSecretsSecTotpCodeJSONRequestBody{})},
      {"PostSecretsSecVersionsVersionReveal", [&] { return c.PostSecretsSecVersionsVersionReveal(ctx, kSec, 3); },
       "POST", "https://vault.example/api/secrets/" + kSec + "/versions/3/reveal", "", ""},
      {"GetSecretsSecWriteContext", [&] { return c.GetSecretsSecWriteContext(ctx, kSec); }, "GET",
       "https://vault.example/api/secrets/" + kSec + "/write-context", "", ""},
      {"GetTargets",
       [&] {
         // Fields are given in the order limit, cursor, deleted, name, group. With three of them
         // unset, the query joins limit=50 and deleted=true directly, with no empty cursor between
         // them.
         GetTargetsParams p{50, std::nullopt, true, std::nullopt, std::nullopt};
         return c.GetTargets(ctx, &p);
       },
       "GET", "https://vault.example/api/targets?limit=50&deleted=true", "", ""},
      {"PostTargetsWithBody", [&] { return c.PostTargetsWithBody(ctx, "application/json", R"({"k":1})"); }, "POST",
       "https://vault.example/api/targets", "application/json", R"({"k":1})"},
      {"DeleteTargetsTgt",
       [&] {
         ApprovalIdParams p{"x y"};
         return c.DeleteTargetsTgt(ctx, kTgt, &p);
       },
       "DELETE", "https://vault.example/api/targets/" + kTgt + "?approval_id=x+y", "", ""},
      {"PostTargetsTgtIdentitiesWithBody",
       [&] { return c.PostTargetsTgtIdentitiesWithBody(ctx, kTgt, "application/json", R"({"k":1})"); }, "POST",
       "https://vault.example/api/targets/" + kTgt + "/identities", "application/json", R"({"k":1})"},
      {"PostTotpCodes", [&] { return c.PostTotpCodes(ctx, {}); }, "POST", "https://vault.example/api/totp-codes",
       "application/json", json(PostTotpCodesJSONRequestBody{})},
      {"GetVaultKeys", [&] { return c.GetVaultKeys(ctx); }, "GET", "https://vault.example/api/vault/keys", "", ""},
      {"GetVaultSigningKeys", [&] { return c.GetVaultSigningKeys(ctx); }, "GET",
       "https://vault.example/api/vault/signing-keys", "", ""},
      {"PostWriteApprovalsWithBody",
       [&] { return c.PostWriteApprovalsWithBody(ctx, "application/json", R"({"k":1})"); }, "POST",
       "https://vault.example/api/write-approvals", "application/json", R"({"k":1})"},
      {"GetWriteApprovalsWap", [&] { return c.GetWriteApprovalsWap(ctx, kWap); }, "GET",
       "https://vault.example/api/write-approvals/" + kWap, "", ""},
      {"PostWriteCoverageWithBody", [&] { return c.PostWriteCoverageWithBody(ctx, "application/json", R"({"k":1})"); },
       "POST", "https://vault.example/api/write-coverage", "application/json", R"({"k":1})"},
  };
  // Collects the row labels without duplicates, for the count after the loop.
  std::set<std::string_view> names;
  for (const auto& k : cases) {
    names.insert(k.op);
    // Taken before the call so the check below can prove that the operation sent exactly one
    // request, neither none nor a repeat.
    std::size_t before = sender.seen.size();
    auto answer = k.call();
    // These two checks are ASSERTs because the comparisons below read the newest request. If the
    // call had sent nothing, they would examine the previous row's request, or none at all on the
    // first row.
    ASSERT_TRUE(answer) << k.op << ": " << answer.error().Message();
    ASSERT_EQ(sender.seen.size(), before + 1) << k.op;
    const Request& req = last();
    EXPECT_EQ(req.method, k.method) << k.op;
    EXPECT_EQ(req.url.String(), k.url) << k.op;
    EXPECT_EQ(req.header.Get("Content-Type"), k.contentType) << k.op;
    // Checks presence apart from the value, so a bodiless request with an empty Content-Type
    // header fails as well as one with a real type.
    EXPECT_EQ(req.header.Has("Content-Type"), !k.contentType.empty()) << k.op;
    EXPECT_EQ(req.body, k.body) << k.op;
    // Compares shared pointers, so it passes just when the request holds the same cancellation
    // flag as the caller. A copied flag with an equal value would fail, since cancelling the
    // caller's context would no longer reach the request.
    EXPECT_EQ(req.ctx.cancelled, ctx.cancelled) << k.op;
  }
  // Guards the table itself: a dropped row, or a label pasted twice, brings the number of distinct
  // names below 62. Raise it when adding an operation.
  EXPECT_EQ(names.size(), 62u);
}

// A slash is added when the base URL lacks one and not doubled when it is there, so operation
// paths can be joined on without a leading slash. An empty base is accepted and becomes "/".
TEST(NewClient, ServerEndsInOneSlash) {
  EXPECT_EQ(NewClient("https://h/api")->Server, "https://h/api/");
  EXPECT_EQ(NewClient("https://h/api/")->Server, "https://h/api/");
  EXPECT_EQ(NewClient("https://h")->Server, "https://h/");
  EXPECT_EQ(NewClient("")->Server, "/");

  // With a bare host as base, the joined path must be "/agent/self", without a doubled or lost
  // slash.
  Recorder sender;
  auto root = NewClient("https://h", {WithHTTPClient(&sender)}).value();
  ASSERT_TRUE(root.GetAgentSelf({}));
  EXPECT_EQ(sender.seen.back().url.String(), "https://h/agent/self");
  EXPECT_EQ(sender.seen.back().url.path, "/agent/self");

  // the base URL's query and fragment do not reach an operation
  auto odd = NewClient("https://h:8443/api/?x=1#f", {WithHTTPClient(&sender)}).value();
  // The port and the /api path survive the join, while ?x=1 and #f are dropped.
  ASSERT_TRUE(odd.GetAgentSelf({}));
  EXPECT_EQ(sender.seen.back().url.String(), "https://h:8443/api/agent/self");
}

// Options run in list order and the first failure becomes NewClient's result. The counter in the
// second option stays at 0, which shows that later options are not run.
TEST(NewClient, AFailingOptionEndsTheCall) {
  int later = 0;
  auto c = NewClient("https://h/api", {[](Client&) -> util::Status { return util::Fail(std::string("bad option")); },
                                       [&](Client&) -> util::Status {
                                         ++later;
                                         return {};
                                       }});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "bad option");
  EXPECT_EQ(later, 0);

  // No sender option is given here. Creating the client still succeeds; it is the operation that
  // returns an error.
  auto none = NewClient("https://h/api").value();
  auto answer = none.GetAgentSelf({});
  EXPECT_FALSE(answer);
}

TEST_F(Operations, QueriesFollowTheirRecords) {
  // A null parameter pointer and a record with nothing set must give the same URL. The forceQuery
  // check makes sure that no bare question mark is left at the end.
  ASSERT_TRUE(c.GetTargets(ctx, nullptr));
  EXPECT_EQ(last().url.String(), "https://vault.example/api/targets");
  GetTargetsParams none;
  ASSERT_TRUE(c.GetTargets(ctx, &none));
  EXPECT_EQ(last().url.String(), "https://vault.example/api/targets");
  EXPECT_FALSE(last().url.forceQuery);

  GetAgentCredentialParams name{"a b/c", std::nullopt};
  ASSERT_TRUE(c.GetAgentCredential(ctx, &name));
  EXPECT_EQ(last().url.rawQuery, "name=a+b%2Fc");

  // With all fields set, the order is fixed by the record and not by the alphabet. deleted=false
  // is sent because the field is set, unlike an unset one, and the & and = inside values are
  // escaped so they can't split the query.
  GetTargetsParams all{1, "c d", false, "n&m", "g=h"};
  ASSERT_TRUE(c.GetTargets(ctx, &all));
  EXPECT_EQ(last().url.rawQuery, "limit=1&cursor=c+d&deleted=false&name=n%26m&group=g%3Dh");
}

TEST_F(Operations, PathParametersAreSingleEscapedSegments) {
  // A path segment is escaped differently from a query: the space becomes %20 rather than a plus.
  // The slash, question mark and hash must be escaped, or the id would spill into further
  // segments, the query or the fragment. The next case shows the characters that stay as they are.
  ASSERT_TRUE(c.GetGrantRequestsGreq(ctx, "a/b c;d,e?f#g%"));
  EXPECT_EQ(last().url.String(), "https://vault.example/api/grant-requests/a%2Fb%20c%3Bd%2Ce%3Ff%23g%25");
  ASSERT_TRUE(c.GetRetrievalApprovalsRap(ctx, "x$&+:=@~y"));
  EXPECT_EQ(last().url.String(), "https://vault.example/api/retrieval-approvals/x$&+:=@~y");
  ASSERT_TRUE(c.PostSecretsSecVersionsVersionReveal(ctx, kSec, 3));
  // The version number is written in decimal as its own segment, here "3".
  EXPECT_EQ(last().url.path, "/api/secrets/" + kSec + "/versions/3/reveal");
}

TEST_F(Operations, IdsThatCannotNameTheirResourceAreRefused) {
  // Ids fail in two ways. Grant Request and retrieval approval ids are otherwise free text, but an
  // empty one names no resource, and "." or ".." would be resolved away as a path step. The others
  // need their own prefix and a body of the right length and alphabet: upper-case letters and the
  // digit 1 are refused even at 32 characters.
  struct Case {
    std::string_view what;
    std::function<util::Result<Response>()> call;
  } cases[] = {
      {"empty Grant Request id", [&] { return c.GetGrantRequestsGreq(ctx, ""); }},
      {"dot", [&] { return c.GetGrantRequestsGreq(ctx, "."); }},
      {"dot dot", [&] { return c.GetRetrievalApprovalsRap(ctx, ".."); }},
      {"short Target id", [&] { return c.DeleteTargetsTgt(ctx, "tgt_abc", nullptr); }},
      {"upper-case Secret id", [&] { return c.PostSecretsSecReveal(ctx, "sec_" + std::string(32, 'S')); }},
      {"id of another kind", [&] { return c.DeleteIdentitiesIdn(ctx, kTgt, nullptr); }},
      {"Write Approval id with a dot segment", [&] { return c.GetWriteApprovalsWap(ctx, ".."); }},
      {"group id", [&] { return c.PatchAgentOrganizingGroupsGrp(ctx, "grp_" + std::string(32, '1'), {}); }},
  };
  for (const auto& k : cases) {
    auto answer = k.call();
    ASSERT_FALSE(answer) << k.what;
    // Tests the kind of error as well as the failure, so a row can't pass because something
    // unrelated went wrong.
    EXPECT_TRUE(answer.error().Is(ErrInvalidPathParameter)) << k.what << ": " << answer.error().Message();
  }
  // The refusal comes while the request is being built, so the sender was never reached by any
  // row.
  EXPECT_TRUE(sender.seen.empty());
  auto answer = c.DeleteTargetsTgt(ctx, "tgt_abc", nullptr);
  EXPECT_EQ(answer.error().Message(), R"(path parameter tgt: "tgt_abc" is not a canonical tgt id)");
}

TEST_F(Operations, EditorsRunInOrderAndAFailureSendsNothing) {
  std::vector<std::string> order;
  // Makes an editor that logs its name and stamps the header. The name is captured by value
  // because the editor outlives this call's argument; the log is shared by reference so that all
  // editors write to one list.
  auto mark = [&](std::string name) {
    return [&order, name](const Context&, Request& req) -> util::Status {
      order.push_back(name);
      req.header.Set("X-Last", name);
      return {};
    };
  };
  // Client-wide editors run before those passed to a call. Since Set replaces the header, the last
  // editor wins and X-Last ends as "second". The assignment lasts, so the client editor runs again
  // in the second half.
  c.RequestEditors = {mark("client")};
  ASSERT_TRUE(c.PostRegistrationsRedeem(ctx, {}, {mark("first"), mark("second")}));
  EXPECT_EQ(order, (std::vector<std::string>{"client", "first", "second"}));
  EXPECT_EQ(last().header.Get("X-Last"), "second");

  order.clear();
  auto fail = [](const Context&, Request&) -> util::Status { return util::Fail(std::string("no language")); };
  auto answer = c.PostRegistrationsRedeem(ctx, {}, {fail, mark("after")});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Message(), "no language");
  // The client editor had already run when the failing one stopped the chain, and "after" was not
  // reached. The sender's count stays at 1, which is the successful call from the first half.
  EXPECT_EQ(order, (std::vector<std::string>{"client"}));
  EXPECT_EQ(sender.seen.size(), 1u);
}

TEST_F(Operations, BuildFailuresSendNothing) {
  // A port that isn't a number doesn't stop NewClient; the error appears when an operation builds
  // its URL.
  auto bad = NewClient("http://h:port/api", {WithHTTPClient(&sender)}).value();
  EXPECT_FALSE(bad.GetAgentSelf(ctx));

  PatchSecretsSecJSONRequestBody far;
  // This is the first second after 9999-12-31T23:59:59Z, so the year needs five digits and the
  // record can't be encoded.
  far.ExpiresAt = util::Time{253402300800, 0, 0};  // year 10000
  auto answer = c.PatchSecretsSec(ctx, kSec, far);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(sender.seen.empty());
  // Calling the builder alone gives the same failure, which places it in building the request and
  // not in the client's send step.
  EXPECT_FALSE(NewPatchSecretsSecRequest("https://h/", kSec, far));
}

TEST_F(Operations, TheSendersAnswerComesBackUnchanged) {
  // An HTTP error status is still a successful result: the operation returns the response and
  // leaves it to the caller to look at the status. Just a failure of the sender itself, as in the
  // second half, becomes an error, and its message is passed on as it was.
  sender.answer = Response{500, {}, "oops"};
  auto answer = c.GetVaultKeys(ctx);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(answer->body, "oops");
  sender.answer = util::Fail(std::string("connection refused"));
  answer = c.GetVaultKeys(ctx);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Message(), "connection refused");
}

TEST(Builders, JSONBodiesAreTheRecordsCompactJSON) {
  // An unset group is written as an explicit null instead of being left out, so the body is never
  // just {}.
  auto move = NewPutAgentOrganizingTargetsTgtGroupRequest("https://h/api/", kTgt, {});
  ASSERT_TRUE(move);
  EXPECT_EQ(move->body, R"({"group_id":null})");
  EXPECT_EQ(move->header.Get("Content-Type"), "application/json");
  PostRetrievalsJSONRequestBody r;
  r.Target = "mail <work>";
  auto get = NewPostRetrievalsRequest("https://h/api/", r);
  EXPECT_EQ(get->body, R"({"target":"mail \u003cwork\u003e"})");
  EXPECT_EQ(get->url.String(), "https://h/api/retrievals");
  // The WithBody form takes the content type and bytes from the caller as they are; "x" is not
  // JSON and still goes through.
  auto raw = NewPostWriteApprovalsRequestWithBody("https://h/api/", "text/plain", "x");
  EXPECT_EQ(raw->header.Get("Content-Type"), "text/plain");
  EXPECT_EQ(raw->body, "x");
}

}  // namespace
}  // namespace brev::api
