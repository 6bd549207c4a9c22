// The Ask loop driven in-process against the HTTP double: what it sends, how often it reads, and how each
// way through it ends.
#include "api/retrievalrecords.h"
#include "cli/agent/approval.h"

#include <gtest/gtest.h>

#include "../askrig.h"
#include "client/records.h"
#include "driven.h"

namespace brev::cli {
namespace {

using namespace std::chrono_literals;
using testing::approvalReply;
using testing::AskRig;
using testing::json;
using testing::pendingReply;
using testing::problemReply;
using testing::retrievalReply;

using testing::drive;
using testing::Driven;
using testing::exitCodeOf;

// The first call already brings the value, so there is no Ask to announce and both outputs stay
// empty. The wait of 900 seconds is sent all the same, and a blank reason is left out of the body
// instead of being sent empty.
TEST(ApprovalLoop, AValueHandedOverAtOnceEndsTheLoopWithoutAnAsk) {
  AskRig rig;
  rig.dbl.script("POST", "/retrievals", retrievalReply());
  auto loop = rig.loop("  ");  // a blank reason is no reason
  loop.noWait = true;          // --no-wait changes nothing when no Ask is filed
  Driven r = drive(loop);
  EXPECT_TRUE(r.d.has_value());
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->Target.Name, "Mail");
  auto bodies = rig.bodies("POST", "/retrievals");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_FALSE(bodies[0].contains("note"));
  EXPECT_EQ(bodies[0]["wait"], 900);
  EXPECT_EQ(rig.err(), "");
  EXPECT_EQ(rig.out(), "");
}

TEST(ApprovalLoop, APendingAskIsReadEveryFiveSecondsAndItsYesIsSpentOnce) {
  AskRig rig;
  // A scripted array is used up in order, one reply per request: the first POST files the Ask and
  // the second spends the yes. A single reply given without an array serves repeated requests.
  rig.dbl.script("POST", "/retrievals", json::array({pendingReply("rap_1"), retrievalReply()}));
  rig.dbl.script("GET", "/retrieval-approvals/rap_1",
                 json::array({approvalReply("rap_1", "pending"), approvalReply("rap_1", "approved")}));
  auto loop = rig.loop("deploy the site");
  Driven r = drive(loop);
  ASSERT_TRUE(r.d.has_value()) << rig.err();
  auto bodies = rig.bodies("POST", "/retrievals");
  ASSERT_EQ(bodies.size(), 2u);
  // Only the call that files the Ask carries the reason and the seconds left.
  EXPECT_EQ(bodies[0]["note"], "deploy the site");
  EXPECT_EQ(bodies[0]["wait"], 900);
  EXPECT_FALSE(bodies[0].contains("approval_id"));
  // The spending call names the Ask by its id and nothing else. A note or a wait belongs to filing
  // a new one.
  EXPECT_EQ(bodies[1]["approval_id"], "rap_1");
  EXPECT_FALSE(bodies[1].contains("note"));
  EXPECT_FALSE(bodies[1].contains("wait"));
  EXPECT_EQ(rig.sent("GET", "/retrieval-approvals/rap_1").size(), 2u);
  // There are as many pauses as reads, so the loop never reads twice in a row without waiting.
  EXPECT_EQ(rig.sleeps, 2);
  EXPECT_EQ(rig.err(), "Ask rap_1 requested: waiting for the answer until 12:15\n");
}

// Even a wait of one second gets one read before the loop gives up. waitOver is set because the
// loop's own deadline ended it, while the Ask stays open at the service and can still be answered.
TEST(ApprovalLoop, AOneSecondWaitReadsThePendingAskOnceAndEndsOnItsOwnDeadline) {
  AskRig rig;
  rig.dbl.script("POST", "/retrievals", pendingReply("rap_1"));
  rig.dbl.script("GET", "/retrieval-approvals/rap_1", approvalReply("rap_1", "pending"));
  auto loop = rig.loop("why", "1s");
  Driven r = drive(loop);
  EXPECT_FALSE(r.d.has_value());
  EXPECT_EQ(exitCodeOf(r.d), 5);
  EXPECT_TRUE(loop.waitOver);
  EXPECT_EQ(rig.sent("GET", "/retrieval-approvals/rap_1").size(), 1u);
  EXPECT_EQ(rig.bodies("POST", "/retrievals")[0]["wait"], 1);
  EXPECT_NE(rig.err().find("error: The Ask rap_1 got no answer within 1 s. It stays open for a while: answering it "
                           "lets the next try through.\n"),
            std::string::npos)
      << rig.err();
  EXPECT_NE(rig.err().find("reason: no_answer"), std::string::npos);
}

TEST(ApprovalLoop, AFilingCallThatOutlastsTheWaitIsNeverRead) {
  AskRig rig;
  rig.dbl.script("POST", "/retrievals", pendingReply("rap_1"));
  auto loop = rig.loop("why", "1s");
  // The filing call takes longer than the whole wait.
  auto call = [&](const api::Context& ctx, const std::string& id) {
    // The wait is counted from before the filing call. Two seconds spent in that call use up the
    // whole second allowed, so the loop ends with exit code 5 and sends no read.
    rig.clock = rig.clock.Add(2s);
    std::optional<api::Retrieval> ignored;
    return retrieveCall(loop, {}, ignored)(ctx, id);
  };
  dispensed d = dispense(loop, call);
  EXPECT_EQ(exitCodeOf(d), 5);
  EXPECT_EQ(rig.sent("GET", "/retrieval-approvals/rap_1").size(), 0u);
}

// With resume set, the loop reads the Ask before it posts anything, and its state decides the
// rest. An approved one is spent silently, a pending one is announced and polled, and a used one
// leads to a new Ask.
TEST(ApprovalLoop, AResumedAskIsTakenUpByItsState) {
  struct Case {
    const char* name;
    json reads;
    std::string err;
    std::size_t posts;
  } cases[] = {
      {"approved: handed over at once", json::array({approvalReply("rap_9", "approved")}), "", 1},
      {"pending: announced and waited for",
       json::array({approvalReply("rap_9", "pending"), approvalReply("rap_9", "approved")}),
       "Ask rap_9 pending: waiting for the answer until 12:15\n", 1},
      {"used: asked again", json::array({approvalReply("rap_9", "consumed")}),
       "Ask rap_9 was already used; asking again\n", 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    AskRig rig;
    rig.dbl.script("GET", "/retrieval-approvals/rap_9", tc.reads);
    rig.dbl.script("POST", "/retrievals", retrievalReply());
    auto loop = rig.loop("why");
    loop.resume = "rap_9";
    Driven r = drive(loop);
    EXPECT_TRUE(r.d.has_value()) << rig.err();
    EXPECT_EQ(rig.err(), tc.err);
    auto bodies = rig.bodies("POST", "/retrievals");
    // One POST is enough in each row. It either spends the resumed Ask or, for the used one, files
    // a new one that is answered with the value at once.
    ASSERT_EQ(bodies.size(), tc.posts);
    if (std::string(tc.name).starts_with("used")) {
      // The new Ask is filed with the reason and the wait again.
      EXPECT_FALSE(bodies[0].contains("approval_id"));
      EXPECT_EQ(bodies[0]["note"], "why");
    } else {
      EXPECT_EQ(bodies[0]["approval_id"], "rap_9");
      EXPECT_FALSE(bodies[0].contains("note"));
    }
    // No reply in these rows reports a newly filed Ask as pending, so filedAt stays unset, even
    // where the loop asks again.
    EXPECT_TRUE(loop.filedAt.IsZero());
  }
}

TEST(ApprovalLoop, NoWaitWithAResumedPendingAskPrintsItsIdAgain) {
  for (bool asJSON : {false, true}) {
    SCOPED_TRACE(asJSON);
    // The zone is set for the whole process, so it has to be cleared again at the end of the
    // round. The checks in between use EXPECT, which carries on after a failure and still reaches
    // that cleanup.
    setenv("TZ", "America/New_York", 1);
    tzset();
    AskRig rig;
    // The deadline 14:05:00.5 UTC is shown to people in local time, 09:05 in New York on that day.
    // The JSON output keeps UTC and drops the fraction, giving 14:05:00Z.
    rig.dbl.script("GET", "/retrieval-approvals/rap_9", approvalReply("rap_9", "pending", "2026-03-01T14:05:00.5Z"));
    auto loop = rig.loop("why", "", asJSON);
    loop.resume = "rap_9";
    loop.noWait = true;
    Driven r = drive(loop);
    EXPECT_FALSE(r.d.has_value());
    // Not waiting counts as success, so the exit code is 0 although no value was handed over. A
    // caller has to look at the output to tell the two apart.
    EXPECT_EQ(exitCodeOf(r.d), 0);
    EXPECT_EQ(rig.err(),
              "Ask rap_9 pending: not waiting; it can be answered until 09:05, resume with --ask rap_9\n");
    // Standard output carries only the id or the JSON object, so a script can read it. The
    // sentence for people goes to standard error.
    EXPECT_EQ(rig.out(), asJSON ? "{\"ask_id\":\"rap_9\",\"state\":\"pending\",\"deadline\":\"2026-03-01T14:05:00Z\"}\n"
                                : "rap_9\n");
    EXPECT_EQ(rig.sent("POST", "/retrievals").size(), 0u);
    unsetenv("TZ");
    tzset();
  }
}

// The read says approved while the spending call still answers approval_pending. The loop reads
// and spends once more, which makes three POSTs with the filing one and two reads, and then gives
// up with exit code 1 instead of polling on.
TEST(ApprovalLoop, AYesStillPendingIsPolledOnceMoreThenGivenUp) {
  AskRig rig;
  rig.dbl.script("POST", "/retrievals",
                 json::array({pendingReply("rap_1"), problemReply(409, "approval_pending"),
                              problemReply(409, "approval_pending")}));
  rig.dbl.script("GET", "/retrieval-approvals/rap_1", approvalReply("rap_1", "approved"));
  auto loop = rig.loop("why");
  Driven r = drive(loop);
  EXPECT_EQ(exitCodeOf(r.d), 1);
  EXPECT_EQ(rig.sent("POST", "/retrievals").size(), 3u);
  EXPECT_EQ(rig.sent("GET", "/retrieval-approvals/rap_1").size(), 2u);
  // One announcement only: the extra poll prints no new line.
  EXPECT_EQ(rig.err(),
            "Ask rap_1 requested: waiting for the answer until 12:15\n"
            "error: Ask rap_1 was answered yes but the server keeps answering approval_pending; giving up\n"
            "reason: unexpected\n");
}

// The same refusal once is harmless: the loop reads the Ask again and spends the same id, without
// filing a second Ask.
TEST(ApprovalLoop, AYesPendingOnceIsSpentOnTheNextYes) {
  AskRig rig;
  rig.dbl.script("POST", "/retrievals",
                 json::array({pendingReply("rap_1"), problemReply(409, "approval_pending"), retrievalReply()}));
  rig.dbl.script("GET", "/retrieval-approvals/rap_1", approvalReply("rap_1", "approved"));
  auto loop = rig.loop("why");
  EXPECT_TRUE(drive(loop).d.has_value()) << rig.err();
  auto bodies = rig.bodies("POST", "/retrievals");
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[2]["approval_id"], "rap_1");
}

TEST(ApprovalLoop, ATimeOutByTheServiceNamesItsSpan) {
  // The second block expects a clock time in its message, so the zone has to be fixed for the
  // result not to depend on the machine.
  setenv("TZ", "UTC", 1);
  tzset();
  {
    AskRig rig;  // filed by this run: the span from filing to the expiry
    // Because this run filed the Ask, it knows when the span began and can say 15 min for an
    // expiry at 12:15.
    rig.dbl.script("POST", "/retrievals", pendingReply("rap_1"));
    rig.dbl.script("GET", "/retrieval-approvals/rap_1", approvalReply("rap_1", "timed_out", "2026-03-01T12:15:00Z"));
    auto loop = rig.loop("why");
    EXPECT_EQ(exitCodeOf(drive(loop).d), 5);
    EXPECT_NE(rig.err().find("error: The Ask rap_1 got no answer within 15 min, so nothing was handed over.\n"),
              std::string::npos)
        << rig.err();
  }
  {
    AskRig rig;  // resumed: the clock of its expiry
    // A run that only resumed the Ask does not know when it was filed. It therefore names the
    // expiry time, 11:40, instead of a span.
    rig.dbl.script("GET", "/retrieval-approvals/rap_9", approvalReply("rap_9", "timed_out", "2026-03-01T11:40:00Z"));
    auto loop = rig.loop("why", "", true);
    loop.resume = "rap_9";
    EXPECT_EQ(exitCodeOf(drive(loop).d), 5);
    // The whole error output parses as one JSON line, because a resumed Ask that has already timed
    // out is never announced.
    auto line = json::parse(rig.err());
    EXPECT_EQ(line["message"], "The Ask rap_9 got no answer by 11:40, so nothing was handed over.");
    EXPECT_EQ(line["error"], "approval_timeout");
    EXPECT_EQ(line["ask_id"], "rap_9");
    EXPECT_EQ(line["hint"], "tell the person you work for, or run the same command again to ask once more");
  }
  {
    AskRig rig;  // the spending call refused as timed out: the refusal's request id is shown
    // Here the Ask is read as approved and runs out before the yes is spent. The 410 on the
    // spending call must end like a timeout seen while reading, with exit code 5.
    rig.dbl.script("POST", "/retrievals",
                   json::array({pendingReply("rap_1"), problemReply(410, "approval_timeout", {{"request_id", "req_7"}})}));
    rig.dbl.script("GET", "/retrieval-approvals/rap_1", approvalReply("rap_1", "approved"));
    auto loop = rig.loop("why");
    EXPECT_EQ(exitCodeOf(drive(loop).d), 5);
    EXPECT_NE(rig.err().find("got no answer within 15 min"), std::string::npos) << rig.err();
    EXPECT_NE(rig.err().find("request id: req_7\n"), std::string::npos);
  }
  unsetenv("TZ");
  tzset();
}

// A No can arrive through the read or through a refused spending call, and both must end the same
// way. A reason given with it means the service closed the Ask itself, which changes the message
// and fills the detail.
TEST(ApprovalLoop, ANoEndsTheCommandWithTheDeniedEnding) {
  struct Case {
    const char* name;
    json post;
    json read;
    std::string message;
    std::string detail;
    std::string requestID;
  } cases[] = {
      {"answered No", pendingReply("rap_1"), approvalReply("rap_1", "denied"),
       "The Ask rap_1 was answered No, so nothing was handed over.", "", ""},
      {"closed by the service", pendingReply("rap_1"),
       approvalReply("rap_1", "denied", "2026-03-01T12:15:00Z", "agent_paused"),
       "brevane closed the Ask rap_1 before it was answered, so nothing was handed over.",
       "denied by the system (agent_paused)", ""},
      {"spending call refused", json::array({pendingReply("rap_1"), problemReply(403, "approval_denied",
                                                                                 {{"request_id", "req_2"}})}),
       approvalReply("rap_1", "approved"), "The Ask rap_1 was answered No, so nothing was handed over.", "", "req_2"},
      {"spending call refused with a reason",
       json::array({pendingReply("rap_1"), problemReply(403, "approval_denied", {{"reason", "quiet_hours"}})}),
       approvalReply("rap_1", "approved"),
       "brevane closed the Ask rap_1 before it was answered, so nothing was handed over.",
       "denied by the system (quiet_hours)", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    AskRig rig;
    rig.dbl.script("POST", "/retrievals", tc.post);
    rig.dbl.script("GET", "/retrieval-approvals/rap_1", tc.read);
    auto loop = rig.loop("why", "", true);
    EXPECT_EQ(exitCodeOf(drive(loop).d), 5);
    std::string err = rig.err();
    // The announcement of the filed Ask comes before the JSON line as plain text, so parsing
    // starts at the first brace.
    auto line = json::parse(err.substr(err.find('{')));
    EXPECT_EQ(line["reason"], "denied");
    EXPECT_EQ(line["error"], "approval_denied");
    EXPECT_EQ(line["message"], tc.message);
    // The default makes an absent member equal to an empty one, so a row with an empty expectation
    // also covers output that leaves the member out.
    EXPECT_EQ(line.value("detail", ""), tc.detail);
    EXPECT_EQ(line.value("request_id", ""), tc.requestID);
    EXPECT_EQ(line["ask_id"], "rap_1");
  }
}

// The hint has to match how far the run got. While reading, the Ask is still open; once the yes is
// seen, it is approved and only has to be spent. Both keep the id, so a new run need not ask the
// person again.
TEST(ApprovalLoop, ALostServiceEndsWithTheAdviceToResume) {
  struct Case {
    const char* name;
    std::string where;
    bool rejoin;
    bool lostOnSpend;
    std::string hint;
  } cases[] = {
      {"get while reading", "", false, false,
       "retry later: Ask rap_1 is still open; run the same command again with --ask rap_1"},
      {"run while reading", "before the --", false, false,
       "retry later: Ask rap_1 is still open; run the same command again with --ask rap_1 before the --"},
      {"one of several", "", true, false,
       "retry later: Ask rap_1 is still open; run the same command again \u2014 it rejoins the approvals still "
       "pending"},
      {"spending the yes", "", false, true,
       "retry later: Ask rap_1 was approved; run the same command again with --ask rap_1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    AskRig rig;
    json lost = {{"status", 503}};
    rig.dbl.script("POST", "/retrievals", tc.lostOnSpend ? json::array({pendingReply("rap_1"), lost}) : pendingReply("rap_1"));
    rig.dbl.script("GET", "/retrieval-approvals/rap_1", tc.lostOnSpend ? approvalReply("rap_1", "approved") : lost);
    auto loop = rig.loop("why", "", true);
    // This text is put behind the id in the hint, for commands where the position of --ask
    // matters. With rejoin the hint gives no id to pass, since running the same command again
    // finds the pending Asks.
    loop.resumeWhere = tc.where;
    loop.rejoin = tc.rejoin;
    EXPECT_EQ(exitCodeOf(drive(loop).d), 3);
    std::string err = rig.err();
    auto line = json::parse(err.substr(err.find('{')));
    EXPECT_EQ(line["reason"], "unreachable");
    EXPECT_EQ(line["error"], "server_unreachable");
    EXPECT_EQ(line["hint"], tc.hint);
    EXPECT_EQ(line["ask_id"], "rap_1");
  }
}

// A plain 404 page does not come in the service's own problem format, so the loop takes it as a
// sign of a wrong address and not of a missing Ask. The id is still given, as the Ask was filed
// and remains open.
TEST(ApprovalLoop, AnotherServerInTheServicesPlaceIsNamedWithTheResumeAdvice) {
  AskRig rig;
  rig.dbl.script("POST", "/retrievals", pendingReply("rap_1"));
  // GET /retrieval-approvals/rap_1 is not scripted: the double answers a plain 404 page.
  auto loop = rig.loop("why");
  EXPECT_EQ(exitCodeOf(drive(loop).d), 3);
  EXPECT_NE(rig.err().find("BREVANE_SERVER"), std::string::npos) << rig.err();
  EXPECT_NE(rig.err().find("hint: Ask rap_1 is still open; once BREVANE_SERVER is right, run the same command again "
                           "with --ask rap_1\n"),
            std::string::npos)
      << rig.err();
}

TEST(ApprovalLoop, AUsedAskIsAskedForOnceMoreAndNeverTwice) {
  {
    AskRig rig;  // used once: a new Ask is filed and its yes spent
    // The four replies in order are the filing of rap_1, the refusal to spend it, the filing of
    // rap_2 and the value.
    rig.dbl.script("POST", "/retrievals",
                   json::array({pendingReply("rap_1"), problemReply(409, "approval_consumed"), pendingReply("rap_2"),
                                retrievalReply()}));
    rig.dbl.script("GET", "/retrieval-approvals/rap_1", approvalReply("rap_1", "approved"));
    rig.dbl.script("GET", "/retrieval-approvals/rap_2", approvalReply("rap_2", "approved"));
    auto loop = rig.loop("why");
    EXPECT_TRUE(drive(loop).d.has_value()) << rig.err();
    auto bodies = rig.bodies("POST", "/retrievals");
    ASSERT_EQ(bodies.size(), 4u);
    // The replacement is a full new Ask and carries the reason again. Without it the person would
    // see a request with no explanation.
    EXPECT_EQ(bodies[2]["note"], "why");
    EXPECT_FALSE(bodies[2].contains("approval_id"));
    EXPECT_EQ(bodies[3]["approval_id"], "rap_2");
    EXPECT_NE(rig.err().find("Ask rap_1 was already used; asking again\n"), std::string::npos);
  }
  {
    AskRig rig;  // used twice: stop
    // The second use is noticed in the read and not in a spending call, and it counts just the
    // same. Only three POSTs are sent, since no third Ask is filed.
    rig.dbl.script("POST", "/retrievals",
                   json::array({pendingReply("rap_1"), problemReply(409, "approval_consumed"), pendingReply("rap_2")}));
    rig.dbl.script("GET", "/retrieval-approvals/rap_1", approvalReply("rap_1", "approved"));
    rig.dbl.script("GET", "/retrieval-approvals/rap_2", approvalReply("rap_2", "consumed"));
    auto loop = rig.loop("why");
    EXPECT_EQ(exitCodeOf(drive(loop).d), 1);
    EXPECT_NE(rig.err().find("error: Ask rap_2 was already used, and so was the one asked for in its place \u2014 not "
                             "asking again\n"),
              std::string::npos)
        << rig.err();
    EXPECT_NE(rig.err().find("reason: conflict"), std::string::npos);
    EXPECT_EQ(rig.sent("POST", "/retrievals").size(), 3u);
  }
}

// The state comes from the service and is printed in quotes with its line feed escaped, so it
// cannot split the error over two lines. An unknown state ends the loop at once instead of being
// polled like a pending one.
TEST(ApprovalLoop, AnUnknownStateEndsTheCommand) {
  AskRig rig;
  rig.dbl.script("POST", "/retrievals", pendingReply("rap_1"));
  rig.dbl.script("GET", "/retrieval-approvals/rap_1", approvalReply("rap_1", "weird\n"));
  auto loop = rig.loop("why");
  EXPECT_EQ(exitCodeOf(drive(loop).d), 1);
  EXPECT_NE(rig.err().find("error: Ask rap_1 is in unknown state \"weird\\n\"\n"), std::string::npos) << rig.err();
}

// The call is replaced by one that returns this error directly, so nothing is scripted. The loop
// treats it as an ending without a message and with exit code 0, and any explanation has to come
// from elsewhere.
TEST(ApprovalLoop, SeveralMethodsEndTheLoopSilently) {
  AskRig rig;
  auto loop = rig.loop("why");
  dispensed d = dispense(loop, [](const api::Context&, const std::string&)
                                   -> util::Result<std::optional<api::RetrievalApprovalPending>> {
    return util::Fail(errSeveralMethods);
  });
  EXPECT_FALSE(d.has_value());
  EXPECT_EQ(exitCodeOf(d), 0);
  EXPECT_EQ(rig.err(), "");
}

// This 404 is in the service's problem format, so it means that the Ask itself was not found and
// gives exit code 2, unlike the plain page above. Advice to use --ask with the same id would only
// lead to the same failure.
TEST(ApprovalLoop, AFailedReadOfAResumedAskEndsWithoutResumeAdvice) {
  AskRig rig;
  rig.dbl.script("GET", "/retrieval-approvals/rap_9", problemReply(404, "not_found", {{"resource", "retrieval_approval"}}));
  auto loop = rig.loop("why");
  loop.resume = "rap_9";
  EXPECT_EQ(exitCodeOf(drive(loop).d), 2);
  EXPECT_EQ(rig.err().find("--ask"), std::string::npos) << rig.err();
}

}  // namespace
}  // namespace brev::cli
