// Grant Requests driven through the Ask loop in-process against the HTTP double.
#include <gtest/gtest.h>

#include "../askrig.h"
#include "api/retrievalrecords.h"
#include "cli/agent/approval.h"
#include "client/records.h"
#include "driven.h"

namespace brev::cli {
namespace {

using testing::AskRig;
using testing::grantRequestReply;
using testing::json;
using testing::jsonReply;
using testing::problemReply;
using testing::retrievalReply;

using testing::drive;
using testing::Driven;
using testing::exitCodeOf;

// A refusal for want of a Grant. Its request_id has to survive into the JSON error line when the
// command ends on it, as ARefusalAfterTheYesEndsWithoutAnotherRequest checks.
json noGrant() { return problemReply(403, "no_grant", {{"request_id", "req_1"}}); }
// A 404 sends the loop to discovery, where the name is tried as an address. Tests that script it
// therefore script GET /discovery as well.
json missing() { return problemReply(404, "not_found", {{"resource", "target"}}); }
// A discovery reply with one entry for each name given, duplicates kept: matches({"GitHub",
// "GitHub"}) holds two entries for one Credential. The list starts as json::array(), so no names
// give an empty array rather than null.
json matches(std::initializer_list<const char*> names) {
  json list = json::array();
  for (const char* n : names) list.push_back({{"granted", false}, {"target", {{"name", n}}}});
  return jsonReply(200, {{"matches", list}});
}

// Drops the progress lines printed before the JSON object. Nothing but whitespace may follow the
// object, or json::parse throws. Without a '{' substr throws std::out_of_range, which fails the
// test instead of comparing against nothing.
std::string jsonLine(const std::string& err) { return err.substr(err.find('{')); }

// The empty first argument of rig.loop is the missing reason. In the last case discovery answers
// 500, yet the result is the same as with no match: a failed lookup must not hide the original
// not_found.
TEST(GrantRequests, NothingIsAskedWithoutAReason) {
  struct Case {
    const char* name;
    json refusal;
    json discovery;
    std::string reason, code, message;
    int exit;
  } cases[] = {
      {"no Grant", noGrant(), matches({}), "no_access", "no_grant",
       "get: this Agent may not use \"Mail\" yet, and brev asks only with a reason; nothing was asked", 2},
      {"no such Credential", missing(), matches({}), "not_found", "not_found",
       "get: no Credential is named \"Mail\"; nothing was asked", 2},
      {"no such Credential, discovery failing", missing(), json{{"status", 500}}, "not_found", "not_found",
       "get: no Credential is named \"Mail\"; nothing was asked", 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    AskRig rig;
    rig.dbl.script("POST", "/retrievals", tc.refusal);
    rig.dbl.script("GET", "/discovery", tc.discovery);
    auto loop = rig.loop("", "", true);
    EXPECT_EQ(exitCodeOf(drive(loop).d), tc.exit);
    auto line = json::parse(jsonLine(rig.err()));
    EXPECT_EQ(line["reason"], tc.reason);
    EXPECT_EQ(line["error"], tc.code);
    EXPECT_EQ(line["message"], tc.message);
    // One retrieval and no Grant Request: the refusal ends the command with neither a retry nor an
    // Ask.
    EXPECT_EQ(rig.sent("POST", "/grant-requests").size(), 0u);
    EXPECT_EQ(rig.sent("POST", "/retrievals").size(), 1u);
  }
}

TEST(GrantRequests, AMissingNameThatIsTheAddressOfOneCredentialIsRetrievedUnderItsName) {
  AskRig rig;
  // An array scripts successive answers, so the first POST gets the 404 and the second gets the
  // Credential. A single object is repeated for as many calls as come.
  rig.dbl.script("POST", "/retrievals", json::array({missing(), retrievalReply("GitHub")}));
  // Two entries with the same name count as one Credential. Counting entries instead of distinct
  // names would make this address ambiguous.
  rig.dbl.script("GET", "/discovery", matches({"GitHub", "GitHub"}));
  auto loop = rig.loop("");
  // The fields are target and identity. The lookup replaces the target with the Credential's name
  // but keeps the identity "me" for the second retrieval.
  loop.access = {"github.com", "me"};
  Driven r = drive(loop);
  ASSERT_TRUE(r.d.has_value()) << rig.err();
  // The found name is written back into the loop, so code that runs after the dispense sees GitHub
  // and not github.com.
  EXPECT_EQ(loop.access.target, "GitHub");
  auto bodies = rig.bodies("POST", "/retrievals");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1]["target"], "GitHub");
  EXPECT_EQ(bodies[1]["identity"], "me");
  EXPECT_EQ(rig.sent("GET", "/discovery")[0].target, "/api/discovery?host=github.com");
  EXPECT_EQ(rig.sent("POST", "/grant-requests").size(), 0u);
}

TEST(GrantRequests, AnAddressOfSeveralCredentialsIsAmbiguous) {
  AskRig rig;
  rig.dbl.script("POST", "/retrievals", missing());
  // Three entries but two distinct names, so the message says 2 Credentials and lists them in
  // order of first appearance. 'Work mail' is quoted because of its space, which lets the hint be
  // pasted into a shell; Home needs no quotes.
  rig.dbl.script("GET", "/discovery", matches({"Work mail", "Home", "Work mail"}));
  auto loop = rig.loop("why");
  loop.access = {"mail.example.com", ""};
  // A reason is given here, so the loop could have asked. It must still stop, because a request
  // for an ambiguous address would not say which Credential is meant.
  EXPECT_EQ(exitCodeOf(drive(loop).d), 2);
  EXPECT_EQ(rig.err(),
            "error: get: mail.example.com is an address of 2 Credentials, so brev cannot tell which one you mean; "
            "nothing was asked: 'Work mail', Home\n"
            "hint: name one: brev get 'Work mail'\n"
            "reason: ambiguous\n");
  EXPECT_EQ(rig.sent("POST", "/grant-requests").size(), 0u);
}

TEST(GrantRequests, AYesLetsTheRetrievalThroughAndNoSecondRequestIsFiled) {
  AskRig rig;
  rig.dbl.script("POST", "/retrievals", json::array({noGrant(), retrievalReply()}));
  rig.dbl.script("POST", "/grant-requests", grantRequestReply(201, "greq_1", "pending"));
  // The first poll finds the request still pending and the second finds it approved, so the wait
  // has to survive one unchanged answer.
  rig.dbl.script("GET", "/grant-requests/greq_1",
                 json::array({grantRequestReply(200, "greq_1", "pending"), grantRequestReply(200, "greq_1", "approved")}));
  auto loop = rig.loop("deploy", "10m");
  loop.access = {"Mail", "me"};
  Driven r = drive(loop);
  ASSERT_TRUE(r.d.has_value()) << rig.err();
  auto filed = rig.bodies("POST", "/grant-requests");
  ASSERT_EQ(filed.size(), 1u);
  // The wait "10m" is sent as 600 seconds. The whole body is compared, so an additional field such
  // as ask_if_missing would fail here, where the Credential exists.
  EXPECT_EQ(filed[0], (json{{"identity", "me"}, {"note", "deploy"}, {"target", "Mail"}, {"wait", 600}}));
  EXPECT_EQ(rig.sent("GET", "/grant-requests/greq_1").size(), 2u);
  // Two polls cost two sleeps. A loop that paused only between polls would count one.
  EXPECT_EQ(rig.sleeps, 2);
  // The ten-minute wait ends at 12:10, while the tests that pass no wait show 12:15. The default
  // is thus fifteen minutes on the same clock.
  EXPECT_EQ(rig.err(),
            "asked for Mail (ask greq_1); waiting for the answer until 12:10\n"
            "the answer for Mail is yes\n");
  // The retrieval after the yes files no Ask of its own here, so it carries the reason again.
  auto bodies = rig.bodies("POST", "/retrievals");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1]["note"], "deploy");
}

TEST(GrantRequests, ARefusalAfterTheYesEndsWithoutAnotherRequest) {
  AskRig rig;
  // One scripted refusal answers both retrievals, the one before the yes and the one after it.
  rig.dbl.script("POST", "/retrievals", noGrant());
  // The filing itself comes back approved, so the loop goes straight to the second retrieval and
  // no poll needs scripting.
  rig.dbl.script("POST", "/grant-requests", grantRequestReply(200, "greq_1", "approved"));
  auto loop = rig.loop("deploy", "", true);
  EXPECT_EQ(exitCodeOf(drive(loop).d), 2);
  // Without this limit a service that says yes and keeps refusing would have the loop file
  // requests again and again.
  EXPECT_EQ(rig.sent("POST", "/grant-requests").size(), 1u);
  EXPECT_EQ(rig.sent("POST", "/retrievals").size(), 2u);
  auto line = json::parse(jsonLine(rig.err()));
  EXPECT_EQ(line["error"], "no_grant");
  EXPECT_EQ(line["request_id"], "req_1");
}

TEST(GrantRequests, WhatThePersonAddedReplacesCredentialAndLogin) {
  AskRig rig;
  rig.dbl.script("POST", "/retrievals", json::array({missing(), retrievalReply("Build server")}));
  rig.dbl.script("GET", "/discovery", matches({}));
  // No Credential matches the address, so the request asks for one to be added. The reply's
  // "missing" flag goes with the different progress text, which speaks of a login added in the
  // browser.
  rig.dbl.script("POST", "/grant-requests",
                 grantRequestReply(201, "greq_1", "pending", {{"missing", true}}));
  // The approval names what was added. That name, not the address typed, is what the second
  // retrieval must use.
  rig.dbl.script("GET", "/grant-requests/greq_1",
                 grantRequestReply(200, "greq_1", "approved", {{"added", {{"target", "Build server"}}}}));
  auto loop = rig.loop("build it");
  loop.access = {"build.example.com", "deploy"};
  ASSERT_TRUE(drive(loop).d.has_value()) << rig.err();
  EXPECT_EQ(rig.bodies("POST", "/grant-requests")[0]["ask_if_missing"], true);
  auto bodies = rig.bodies("POST", "/retrievals");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1]["target"], "Build server");
  // The login "deploy" went with the address typed. It is dropped for the added Credential, since
  // sending it along could name an identity that Credential does not have.
  EXPECT_FALSE(bodies[1].contains("identity"));
  EXPECT_EQ(rig.err(),
            "asked for a login for build.example.com, which is added in the browser (ask greq_1); waiting for the "
            "answer until 12:15\n"
            "Build server was added, and the answer is yes\n");
}

// The status decides the wording: 201 gives "asked for", 200 gives "already asked for". The result
// goes to stdout and the sentence to stderr, so a script can capture the id alone. The deadline is
// normalised to UTC: 14:15 at +02:00 is printed as 12:15Z.
TEST(GrantRequests, NoWaitReportsTheFiledRequest) {
  struct Case {
    const char* name;
    bool asJSON;
    int status;
    json extra;
    std::string out, err;
  } cases[] = {
      {"new, text", false, 201, json::object(), "greq_1\n",
       "asked for Mail (ask greq_1); not waiting. Run the same command again to wait for the answer\n"},
      {"joined, JSON with deadline", true, 200, {{"deadline", "2026-03-01T14:15:00+02:00"}},
       "{\"ask_id\":\"greq_1\",\"state\":\"pending\",\"deadline\":\"2026-03-01T12:15:00Z\"}\n",
       "already asked for Mail (ask greq_1); not waiting. Run the same command again to wait for the answer\n"},
      {"JSON without deadline", true, 201, json::object(), "{\"ask_id\":\"greq_1\",\"state\":\"pending\"}\n",
       "asked for Mail (ask greq_1); not waiting. Run the same command again to wait for the answer\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    AskRig rig;
    rig.dbl.script("POST", "/retrievals", noGrant());
    rig.dbl.script("POST", "/grant-requests", grantRequestReply(tc.status, "greq_1", "pending", tc.extra));
    auto loop = rig.loop("why", "", tc.asJSON);
    loop.noWait = true;
    Driven r = drive(loop);
    // The dispense holds no result, yet its exit code is 0. A caller must not take a missing value
    // for a failure; the code in the error decides that.
    EXPECT_FALSE(r.d.has_value());
    EXPECT_EQ(exitCodeOf(r.d), 0);
    EXPECT_EQ(rig.out(), tc.out);
    EXPECT_EQ(rig.err(), tc.err);
    ASSERT_TRUE(loop.filedAsk);
    // With noWait the command ends right after filing, before a single poll.
    EXPECT_EQ(rig.sent("GET", "/grant-requests/greq_1").size(), 0u);
  }
  AskRig rig;  // a caller that reports the request itself
  rig.dbl.script("POST", "/retrievals", noGrant());
  rig.dbl.script("POST", "/grant-requests", grantRequestReply(201, "greq_1", "pending"));
  auto loop = rig.loop("why");
  loop.noWait = true;
  // With deferAskEmit the loop leaves stdout to its caller. The exit code is still 0, so the
  // caller has to look at the loop to learn that an Ask was filed.
  loop.deferAskEmit = true;
  EXPECT_EQ(exitCodeOf(drive(loop).d), 0);
  EXPECT_EQ(rig.out(), "");
}

TEST(GrantRequests, ARequestStillPendingAtTheDeadlineEndsWithNoAnswer) {
  AskRig rig;
  rig.dbl.script("POST", "/retrievals", noGrant());
  rig.dbl.script("POST", "/grant-requests", grantRequestReply(201, "greq_1", "pending"));
  rig.dbl.script("GET", "/grant-requests/greq_1", grantRequestReply(200, "greq_1", "pending"));
  auto loop = rig.loop("why", "3s");
  EXPECT_EQ(exitCodeOf(drive(loop).d), 5);
  // Only one poll fits into the 3 seconds before the deadline ends the wait.
  EXPECT_EQ(rig.sent("GET", "/grant-requests/greq_1").size(), 1u);
  // The text is searched for rather than compared whole, because the "asked for" progress line
  // comes before it on stderr.
  EXPECT_NE(rig.err().find("error: The Ask greq_1 to use Mail got no answer within 3 s. It stays open for a while: "
                           "answering it lets the next try through.\n"
                           "hint: the Ask stays open: run the same command again to keep waiting, or tell the person "
                           "you work for\n"
                           "reason: no_answer\n"),
            std::string::npos)
      << rig.err();
}

TEST(GrantRequests, ADeadlinePassedBeforeFilingAsksNothing) {
  AskRig rig;
  rig.dbl.script("POST", "/retrievals", noGrant());
  auto loop = rig.loop("why", "1s");
  // Wraps the real call and moves the clock 2 seconds on before each try. When the refusal arrives
  // the 1 second wait is already over, so the deadline has to be checked before filing and not
  // just between polls.
  auto call = [&](const api::Context& ctx, const std::string& id) {
    rig.clock = rig.clock.Add(std::chrono::seconds(2));
    std::optional<api::Retrieval> ignored;
    // The callable is run at once, while the local it was given for the result is still alive.
    return retrieveCall(loop, {}, ignored)(ctx, id);
  };
  EXPECT_EQ(exitCodeOf(dispense(loop, call)), 5);
  EXPECT_NE(rig.err().find("error: No answer came within 1 s, so Mail was not asked for yet.\n"), std::string::npos)
      << rig.err();
  EXPECT_EQ(rig.sent("POST", "/grant-requests").size(), 0u);
}

TEST(GrantRequests, ALostServiceWhileWaitingSaysTheRequestStaysOpen) {
  AskRig rig;
  rig.dbl.script("POST", "/retrievals", noGrant());
  rig.dbl.script("POST", "/grant-requests", grantRequestReply(201, "greq_1", "pending"));
  // The request was filed before the service failed, so the error must not read as if nothing had
  // been asked.
  rig.dbl.script("GET", "/grant-requests/greq_1", json{{"status", 502}});
  auto loop = rig.loop("why", "", true);
  EXPECT_EQ(exitCodeOf(drive(loop).d), 3);
  auto line = json::parse(jsonLine(rig.err()));
  EXPECT_EQ(line["error"], "server_unreachable");
  // The id is kept in the error, which lets a later run or a person find the Ask that is still
  // open.
  EXPECT_EQ(line["ask_id"], "greq_1");
  EXPECT_EQ(line["hint"], "retry later: ask greq_1 is still open, and running the same command again joins it");
}

// The denial comes in the filing reply, so no poll is scripted. Known deny reasons choose their
// own message, and a revoked Agent also its own exit code, 4 instead of 5. Other text falls back
// to the plain No and is quoted in the detail with its inner quotes escaped.
TEST(GrantRequests, ANoEndsByItsDenyReason) {
  struct Case {
    json denyReason;
    std::string reason, message, detail;
    int exit;
  } cases[] = {
      {nullptr, "denied", "The Ask greq_1 was answered No.", "", 5},
      {"agent_locked", "paused", "The Ask greq_1 ended: this Agent was paused.", "", 5},
      {"agent_revoked", "removed", "The Ask greq_1 ended: this Agent was removed.", "", 4},
      {"target_deleted", "denied", "The Ask greq_1 ended: the Credential it named was deleted while it waited.", "",
       5},
      {"identity_deleted", "denied", "The Ask greq_1 ended: the Credential it named was deleted while it waited.",
       "", 5},
      {"too \"risky\"", "denied", "The Ask greq_1 was answered No.", "the reason given: \"too \\\"risky\\\"\"", 5},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.denyReason.dump());
    AskRig rig;
    rig.dbl.script("POST", "/retrievals", noGrant());
    json extra = json::object();
    // A null case leaves the key out of the reply altogether, which stands for a No without a
    // reason.
    if (!tc.denyReason.is_null()) extra["deny_reason"] = tc.denyReason;
    rig.dbl.script("POST", "/grant-requests", grantRequestReply(201, "greq_1", "denied", extra));
    auto loop = rig.loop("why", "", true);
    EXPECT_EQ(exitCodeOf(drive(loop).d), tc.exit);
    auto line = json::parse(jsonLine(rig.err()));
    EXPECT_EQ(line["reason"], tc.reason);
    EXPECT_EQ(line["error"], "request_denied");
    EXPECT_EQ(line["message"], tc.message);
    // value() with a default accepts an absent key, so a case without detail passes whether the
    // key is missing or empty.
    EXPECT_EQ(line.value("detail", ""), tc.detail);
    // The reason is also passed on unchanged in its own field, even where the message words it
    // differently.
    EXPECT_EQ(line.value("deny_reason", ""), tc.denyReason.is_null() ? "" : tc.denyReason.get<std::string>());
  }
}

TEST(GrantRequests, AnUnknownStatusEndsTheCommand) {
  AskRig rig;
  rig.dbl.script("POST", "/retrievals", noGrant());
  // A status the loop does not know must end the command. Treated as pending it would be polled
  // until the deadline, and treated as approved it would lead to another retrieval.
  rig.dbl.script("POST", "/grant-requests", grantRequestReply(201, "greq_1", "withdrawn"));
  auto loop = rig.loop("why");
  EXPECT_EQ(exitCodeOf(drive(loop).d), 1);
  EXPECT_NE(rig.err().find("error: ask greq_1 ended in unknown status \"withdrawn\"\n"), std::string::npos);
}

}  // namespace
}  // namespace brev::cli
