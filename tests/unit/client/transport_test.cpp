/*
 * Checks how the client sends a request: which requests it repeats, how long it waits, what
 * deadline an attempt gets and what the caller receives in the end. Most tests script the
 * transport's answers, call the client and then compare the requests seen, the waits recorded on a
 * fake clock and the retry lines printed. A script of one answer serves all attempts of a call.
 * Because scripted costs and waits move the fake clock, budgets of many seconds are tested without
 * real waiting; the cancellation test without a Sleep option is the one that waits for real. The
 * last tests call the backoff and date helpers directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/client.h"
#include "client/curl.h"
#include "fake.h"
#include "util/build_settings.h"

using namespace brev;
using namespace brev::client;
using namespace brev::client::testing;
using namespace std::chrono_literals;

namespace {

// Gives an attempt's deadline as an offset from start. The attempt must have been made, or at()
// throws, and it must carry a deadline.
util::Duration since(const Rig& rig, std::chrono::steady_clock::time_point start, std::size_t attempt) {
  return *rig.doer->seen.at(attempt).ctx.deadline - start;
}

}  // namespace

TEST(Transport, WithRetryOffEveryRequestGoesOnce) {
  // The first three statuses would be repeated with retry on, so they show that the switch works;
  // the empty lines show that no retry is announced either.
  for (int status : {503, 429, 500, 200, 404}) {
    Rig rig({}, /*retry=*/false);
    rig.doer->script = {Answer(status)};
    auto r = rig.send("GET", "/agent/self");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(rig.doer->seen.size(), 1u);
    EXPECT_TRUE(rig.lines.empty());
  }
  Rig rig({}, false);
  rig.doer->script = {Broken("connection reset")};
  EXPECT_FALSE(rig.send("GET", "/agent/self"));
  EXPECT_EQ(rig.doer->seen.size(), 1u);
}

// Three attempts mean two waits and two lines: the last 503 is followed by neither and comes back
// with its body.
TEST(Transport, RepeatsAGetOn503ThreeTimesInAll) {
  Rig rig;
  rig.doer->script = {Answer(503, "busy")};
  auto r = rig.send("GET", "/agent/self");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "busy");
  ASSERT_EQ(rig.doer->seen.size(), 3u);
  ASSERT_EQ(rig.lines.size(), 2u);
  EXPECT_TRUE(rig.lines[0].starts_with("retrying in ")) << rig.lines[0];
  EXPECT_TRUE(rig.lines[0].ends_with(": HTTP 503 (attempt 1/3)")) << rig.lines[0];
  EXPECT_TRUE(rig.lines[1].ends_with(": HTTP 503 (attempt 2/3)")) << rig.lines[1];
  ASSERT_EQ(rig.clock.slept.size(), 2u);
  // The wait before repeat n lies between half of 500 ms doubled n times and that full value,
  // upper end excluded. The ranges therefore meet at 500 ms without overlapping.
  EXPECT_GE(rig.clock.slept[0], 250ms);
  EXPECT_LT(rig.clock.slept[0], 500ms);
  EXPECT_GE(rig.clock.slept[1], 500ms);
  EXPECT_LT(rig.clock.slept[1], 1s);
}

// Transport errors and bad statuses count towards the same limit of three attempts.
TEST(Transport, StopsRepeatingAtTheFirstUsableAnswer) {
  Rig rig;
  rig.doer->script = {Broken("connection refused"), Answer(502), Answer(200, "{}")};
  auto r = rig.send("GET", "/agent/self");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(rig.doer->seen.size(), 3u);
  ASSERT_EQ(rig.lines.size(), 2u);
  EXPECT_NE(rig.lines[0].find(": connection refused (attempt 1/3)"), std::string::npos) << rig.lines[0];
  EXPECT_NE(rig.lines[1].find(": HTTP 502 (attempt 2/3)"), std::string::npos) << rig.lines[1];
}

TEST(Transport, ALastTransportErrorIsReturnedAsItIs) {
  Rig rig;
  rig.doer->script = {Broken("connection refused")};
  auto r = rig.send("GET", "/agent/self");
  ASSERT_FALSE(r);
  // The message has to match exactly, so no attempt count or other prefix may be added.
  EXPECT_EQ(r.error().Message(), "connection refused");
  EXPECT_EQ(rig.doer->seen.size(), 3u);
}

TEST(Transport, OnlyStatusesAbove499And429AreRepeated) {
  for (int status : {200, 201, 202, 204, 302, 400, 401, 403, 404, 409, 422}) {
    Rig rig;
    rig.doer->script = {Answer(status)};
    auto r = rig.send("GET", "/agent/self");
    ASSERT_TRUE(r);
    EXPECT_EQ(rig.doer->seen.size(), 1u) << status;
  }
}

TEST(Transport, ARedirectIsReturnedToTheCaller) {
  Rig rig;
  rig.doer->script = {Answer(302, "", {{"Location", "https://elsewhere.example/"}})};
  auto r = rig.send("GET", "/agent/self");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(rig.doer->seen.size(), 1u);
}

// A GET is repeated. Other requests need their method and exact path in the client's table, and
// for /retrievals and /totp-codes the body counts too: a non-empty approval_id, or a body that
// does not decode, forbids the repeat. /grant-requests is repeated even with an approval_id.
TEST(Transport, RepeatsOnlyTheRequestsThatAreSafeToRepeat) {
  struct Case {
    std::string method, path, body;
    bool want;
  } cases[] = {
      {"GET", "/agent/self", "", true},
      {"GET", "/targets?name=x", "", true},
      {"POST", "/retrievals", R"({"target":"Mail"})", true},
      {"POST", "/retrievals", R"({"target":"Mail","approval_id":""})", true},
      {"POST", "/retrievals", R"({"target":"Mail","approval_id":null})", true},
      {"POST", "/retrievals", R"({"target":"Mail","approval_id":"rap_1"})", false},
      {"POST", "/retrievals", R"({"Approval_ID":"rap_1"})", false},             // names match without case
      {"POST", "/retrievals", R"({"approval_id":"rap_1","APPROVAL_ID":""})", true},  // the later one counts
      {"POST", "/retrievals", R"({"approval_id":7})", false},                   // does not decode
      {"POST", "/retrievals", R"(not json)", false},
      {"POST", "/retrievals", "", false},
      {"POST", "/retrievals", R"({"target":"x"} trailing)", true},  // the first value is what counts
      {"POST", "/totp-codes", R"({"target":"Mail"})", true},
      {"POST", "/totp-codes", R"({"approval_id":"rap_1"})", false},
      {"POST", "/grant-requests", R"({"approval_id":"rap_1"})", true},
      {"POST", "/recoveries/status", R"({"recovery_token":"t"})", true},
      {"POST", "/write-approvals", R"({})", false},
      {"POST", "/registrations/redeem", R"({})", false},
      {"PUT", "/retrievals", R"({})", false},
      {"DELETE", "/claim-ticket", "", false},
      {"POST", "/retrievals/", R"({})", false},  // compared exactly
  };
  Rig rig;
  for (const auto& c : cases) {
    auto req = rig.request(c.method, c.path, c.body);
    // retried() only gives the verdict and sends nothing, so one Rig can serve all the rows.
    EXPECT_EQ(rig.client->retried(req), c.want) << c.method << " " << c.path << " " << c.body;
  }
}

// The base path is taken off before the table is consulted: /api/recoveries/status is looked up as
// /recoveries/status.
TEST(Transport, ARouteIsFoundBelowTheBasePath) {
  Rig rig;  // base path /api
  auto req = rig.request("POST", "/recoveries/status", "{}");
  EXPECT_EQ(req.url.path, "/api/recoveries/status");
  EXPECT_TRUE(rig.client->retried(req));
  rig.doer->script = {Answer(503)};
  auto r = rig.client->Do(req);
  EXPECT_EQ(rig.doer->seen.size(), 3u);

  Options o;
  // The trailing slash is trimmed, which leaves an empty base path, so the whole request path is
  // compared.
  o.BaseURL = "https://vault.example/";
  Rig bare(o);
  EXPECT_EQ(bare.client->basePath(), "");
  api::Request q;
  q.method = "POST";
  q.url = *util::ParseURL("https://vault.example/recoveries/status");
  EXPECT_TRUE(bare.client->retried(q));
}

TEST(Transport, AWriteOutsideTheTableIsNeverRepeated) {
  Rig rig;
  rig.doer->script = {Answer(503)};
  auto r = rig.send("POST", "/write-approvals", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(rig.doer->seen.size(), 1u);

  // A lost answer to a write is returned as it is, never sent again.
  Rig lost;
  // A reset can come after the server has already acted, so a second send could carry out the
  // write twice.
  lost.doer->script = {Broken("connection reset by peer")};
  EXPECT_FALSE(lost.send("POST", "/write-approvals", "{}"));
  EXPECT_EQ(lost.doer->seen.size(), 1u);

  // /retrievals is normally repeated; citing an approval makes it a request that is sent once.
  Rig cited;
  cited.doer->script = {Broken("connection reset by peer")};
  EXPECT_FALSE(cited.send("POST", "/retrievals", R"({"approval_id":"rap_1"})"));
  EXPECT_EQ(cited.doer->seen.size(), 1u);
}

// The body must survive the first attempt, so it cannot be moved into or used up by it.
TEST(Transport, ARepeatSendsTheSameBody) {
  Rig rig;
  rig.doer->script = {Answer(503), Answer(200)};
  ASSERT_TRUE(rig.send("POST", "/retrievals", R"({"target":"Mail"})"));
  ASSERT_EQ(rig.doer->seen.size(), 2u);
  EXPECT_EQ(rig.doer->seen[1].body, R"({"target":"Mail"})");
  EXPECT_EQ(rig.doer->seen[1].header.Get("Content-Type"), "application/json");
}

// Retry-After replaces the backoff and gets no random part, so the wait is exactly 3 s and the
// line can be compared whole.
TEST(Transport, RetryAfterDecidesTheWait) {
  Rig rig;
  rig.doer->script = {Answer(429, "", {{"Retry-After", "3"}}), Answer(200)};
  auto r = rig.send("GET", "/agent/self");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(rig.clock.slept.size(), 1u);
  EXPECT_EQ(rig.clock.slept[0], 3s);
  ASSERT_EQ(rig.lines.size(), 1u);
  EXPECT_EQ(rig.lines[0], "retrying in 3s: HTTP 429 (attempt 1/3)");
}

// Waiting 30 s would overrun the 20 s budget, so the 429 is returned right away, with no sleep and
// no retry line that would announce a repeat that never comes.
TEST(Transport, ARetryAfterThatPassesTheBudgetEndsTheLoopAtOnce) {
  Rig rig;  // default time-out: a 20-second budget
  rig.doer->script = {Answer(429, "slow down", {{"Retry-After", "30"}})};
  auto r = rig.send("GET", "/agent/self");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->body, "slow down");
  EXPECT_EQ(rig.doer->seen.size(), 1u);
  EXPECT_TRUE(rig.clock.slept.empty());
  EXPECT_TRUE(rig.lines.empty());
}

// Guards the time arithmetic against overflow. Durations are 64-bit nanosecond counts that end
// just above 9223372036 s, so adding a hold or doubling a time-out near that limit would wrap to a
// negative value unless it is capped.
TEST(Transport, AVeryLongRetryAfterOrTimeOutNeverRunsOver) {
  struct Case {
    std::string name;
    util::Duration timeout;
    std::string retryAfter;
    std::size_t attempts;
  } cases[] = {
      {"Retry-After past any clock", 0s, "99999999999", 1u},
      {"Retry-After at the largest duration", 0s, "9223372036", 1u},
      {"largest time-out", util::Duration::max(), "", 3u},
      {"largest time-out and Retry-After", util::Duration::max(), "99999999999", 1u},
  };
  for (const auto& c : cases) {
    Options o;
    o.PerRequestTimeout = c.timeout;
    Rig rig(o);
    // Added on top of the time-out, so the rows with the largest duration really do go past the
    // limit.
    rig.client->AllowServerHold(30s);
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.retryAfter.empty()) h.push_back({"Retry-After", c.retryAfter});
    rig.doer->script = {Answer(503, "", h)};
    auto r = rig.send("GET", "/agent/self");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 503) << c.name;
    EXPECT_EQ(rig.doer->seen.size(), c.attempts) << c.name;
    ASSERT_TRUE(rig.doer->seen[0].ctx.deadline) << c.name;
    // A wrapped sum would put the deadline in the past, which this comparison would catch.
    EXPECT_GT(*rig.doer->seen[0].ctx.deadline, rig.clock.t) << c.name;
  }
}

// Zero, a negative number, a plain word and a date already past all yield no wait of their own, so
// the usual first backoff range applies.
TEST(Transport, AnUnusableRetryAfterFallsBackToBackoff) {
  for (std::string v : {"0", "-5", "soon", "Sun, 06 Nov 1994 08:49:37 GMT"}) {
    Rig rig;
    rig.doer->script = {Answer(503, "", {{"Retry-After", v}}), Answer(200)};
    ASSERT_TRUE(rig.send("GET", "/agent/self"));
    ASSERT_EQ(rig.clock.slept.size(), 1u) << v;
    EXPECT_GE(rig.clock.slept[0], 250ms) << v;
    EXPECT_LT(rig.clock.slept[0], 500ms) << v;
  }
}

TEST(Transport, TheRetryLineRoundsTheWaitToTheMillisecond) {
  Options o;
  // Doubles to a 120 s budget. Under the default 20 s the 65 s wait would end the loop before a
  // line was printed.
  o.PerRequestTimeout = 60s;
  Rig slow(o);
  slow.doer->script = {Answer(503, "", {{"Retry-After", "65"}}), Answer(200)};
  ASSERT_TRUE(slow.send("GET", "/agent/self"));
  ASSERT_EQ(slow.lines.size(), 1u);
  EXPECT_EQ(slow.lines[0], "retrying in 1m5s: HTTP 503 (attempt 1/3)");

  // A wait from backoff is shown in milliseconds, as 437ms.
  Rig b;
  b.doer->script = {Answer(503), Answer(200)};
  ASSERT_TRUE(b.send("GET", "/agent/self"));
  ASSERT_EQ(b.lines.size(), 1u);
  // "retrying in " is 12 characters long. For "retrying in 437ms: HTTP 503" the colon is at 17, so
  // the 5 characters "437ms" are cut out.
  std::string shown = b.lines[0].substr(12, b.lines[0].find(':') - 12);
  EXPECT_TRUE(shown.ends_with("ms")) << shown;
  EXPECT_EQ(shown.find('.'), std::string::npos) << shown;
}

TEST(Transport, TheBudgetFollowsThePerRequestTimeout) {
  // Every attempt takes 9.8 s of the clock. Under the default 10-second time-out the budget is 20 s: after
  // two attempts the next wait would pass it. A 15-second time-out gives 30 s: room for three.
  for (auto [timeout, attempts] : {std::pair{0s, 2u}, std::pair{15s, 3u}}) {
    Options o;
    o.PerRequestTimeout = timeout;
    Rig rig(o);
    Scripted slow = Answer(503);
    // The waits are 250 to 500 ms, then 500 ms to 1 s. Two attempts end at 19.85 s or later, so
    // the next wait would reach at least 20.35 s, past the 20 s budget. With 30 s, the third
    // attempt starts by 21.1 s at the latest.
    slow.cost = 9800ms;
    rig.doer->script = {slow};
    auto start = rig.clock.t;
    auto r = rig.send("GET", "/agent/self");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(rig.doer->seen.size(), attempts) << timeout.count();
    // A time-out of zero in the options stands for the default of 10 s.
    EXPECT_EQ(since(rig, start, 0), timeout == 0s ? 10s : timeout);
  }
}

// The second attempt starts between 10.15 s and 10.4 s. Its own time-out would end at 20.15 s or
// later, so the deadline is cut back to 20 s.
TEST(Transport, EachAttemptGetsItsTimeOutWithinTheBudget) {
  Rig rig;
  Scripted slow = Answer(503);
  slow.cost = 9900ms;
  rig.doer->script = {slow};
  auto start = rig.clock.t;
  ASSERT_TRUE(rig.send("GET", "/agent/self"));
  ASSERT_EQ(rig.doer->seen.size(), 2u);
  EXPECT_EQ(since(rig, start, 0), 10s);
  // The second attempt starts after 9.9 s and a wait; its own 10 s would pass the 20-second budget.
  EXPECT_EQ(since(rig, start, 1), 20s);
}

TEST(Transport, AServerHoldLengthensAttemptsAndBudget) {
  Rig rig;
  rig.client->AllowServerHold(30s);
  // Zero and negative holds must neither clear nor shorten the 30 s already allowed: 10 s plus 30
  // s still gives 40 s per attempt.
  rig.client->AllowServerHold(0s);
  rig.client->AllowServerHold(-5s);
  Scripted slow = Answer(503);
  slow.cost = 40s;
  rig.doer->script = {slow};
  auto start = rig.clock.t;
  ASSERT_TRUE(rig.send("GET", "/agent/self"));
  // 40 s per attempt, 80 s budget: two slow attempts fit, the third would not.
  ASSERT_GE(rig.doer->seen.size(), 2u);
  EXPECT_EQ(since(rig, start, 0), 40s);
  EXPECT_EQ(rig.doer->seen.size(), 2u);
}

TEST(Transport, TheCallersDeadlineIsKeptWhenItIsSooner) {
  Rig rig;
  auto r = rig.request("GET", "/agent/self");
  // The client's own deadline would be 10 s away, so the caller's 3 s wins.
  r.ctx.deadline = rig.clock.t + 3s;
  ASSERT_TRUE(rig.client->Do(r));
  EXPECT_EQ(*rig.doer->seen[0].ctx.deadline - rig.clock.t, 3s);
}

TEST(Transport, ACancelledContextEndsThePause) {
  Options o;
  Rig rig(o);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto inner = rig.clock.sleep();
  // Cancel while the client waits before its second attempt.
  Options o2;
  o2.BaseURL = "https://vault.example/api";
  o2.Retry = true;
  o2.Transport = rig.doer;
  o2.Now = rig.clock.now();
  // The client under test is wired by hand because its Sleep has to set the flag. The flag goes up
  // once the wait is over, so the client must look at it again before sending the second attempt.
  o2.Sleep = [&](util::Duration d) {
    inner(d);
    flag->store(true);
  };
  auto c = Client::New(o2);
  ASSERT_TRUE(c);
  rig.doer->script = {Answer(503)};
  auto req = rig.request("GET", "/agent/self");
  req.ctx.cancelled = flag;
  auto r = (*c)->Do(req);
  ASSERT_FALSE(r);
  // Cancellation takes precedence over the 503 already received, which is not returned.
  EXPECT_TRUE(r.error().Is(ErrCanceled));
  EXPECT_EQ(rig.doer->seen.size(), 1u);
}

TEST(Transport, AWaitWithoutSleepHonoursCancellation) {
  auto doer = std::make_shared<FakeDoer>();
  // A 10 s wait fits the default budget, so without cancellation the call would really pause that
  // long. The flag is set after 50 ms, and the 5 s limit below lies well between the two.
  doer->script = {Answer(503, "", {{"Retry-After", "10"}})};
  Options o;
  o.BaseURL = "https://vault.example/api";
  o.Retry = true;
  o.Transport = doer;
  auto c = Client::New(o);
  ASSERT_TRUE(c);
  api::Request req;
  req.method = "GET";
  req.url = *util::ParseURL("https://vault.example/api/agent/self");
  req.ctx.cancelled = std::make_shared<std::atomic<bool>>(false);
  auto flag = req.ctx.cancelled;
  std::thread canceller([flag] {
    std::this_thread::sleep_for(50ms);
    flag->store(true);
  });
  auto start = std::chrono::steady_clock::now();
  auto r = (*c)->Do(req);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Transport, SetsTheUserAgent) {
  Rig rig;
  auto req = rig.request("GET", "/agent/self");
  req.header.Set("User-Agent", "something else");
  ASSERT_TRUE(rig.client->Do(req));
  EXPECT_EQ(rig.doer->seen[0].header.Get("User-Agent"), std::string("brevane-cli/") + util::kBuildVersion);
  int n = 0;
  // Get alone would not reveal a second field of the same name, so the fields are counted to show
  // that the caller's value was replaced, not added to.
  for (auto& f : rig.doer->seen[0].header.fields) n += f.first == "User-Agent";
  EXPECT_EQ(n, 1);
}

// All trailing slashes are trimmed for the path in use, while options() keeps BaseURL as it was
// given. The unset time-out, however, reads back there as the default.
TEST(Transport, NewTrimsTheBaseURLAndRefusesOneThatDoesNotParse) {
  Options o;
  o.BaseURL = "https://vault.example:8443/api///";
  auto c = Client::New(o);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->basePath(), "/api");
  EXPECT_EQ((*c)->origin(), "https://vault.example:8443");
  EXPECT_EQ((*c)->options().BaseURL, "https://vault.example:8443/api///");
  EXPECT_EQ((*c)->options().PerRequestTimeout, 10s);

  Options bad;
  bad.BaseURL = "https://vault.example:port/api";
  EXPECT_FALSE(Client::New(bad));
}

TEST(Backoff, HalfFixedHalfRandom) {
  // The result is random, so one draw would prove little about the bounds.
  for (int i = 0; i < 200; ++i) {
    auto a = backoff(0);
    EXPECT_GE(a, 250ms);
    EXPECT_LT(a, 500ms);
    auto b = backoff(1);
    EXPECT_GE(b, 500ms);
    EXPECT_LT(b, 1s);
  }
  // Large repeat numbers must not give a negative wait. 500 ms doubled 40 times is about 5.5e20
  // ns, past the 9.2e18 a 64-bit count can hold, so only the sign is checked there; 64 doublings
  // must give zero.
  EXPECT_EQ(backoff(64), 0s);
  EXPECT_GE(backoff(40), util::Duration(0));
}

// Zero means that there is no usable wait. The dates are measured from 08:49:07, so 08:49:37 gives
// 30 s in each of the three forms. 9223372036 is the largest whole number of seconds that fits;
// one more is capped at the largest duration instead of wrapping.
TEST(RetryAfter, SecondsAndTheThreeDateForms) {
  util::Time now = *util::ParseRFC3339("1994-11-06T08:49:07Z");
  struct Case {
    // One row splits its literal around the 7 because a hex escape takes in any hex digit that
    // follows it.
    std::string value;
    util::Duration want;
  } cases[] = {
      {"", 0s},
      {"   ", 0s},
      {"5", 5s},
      {" 7 ", 7s},
      {"\t7\v", 7s},  // any white space around the value
      {"\xc2\xa0" "7" "\xc2\xa0", 7s},
      {"+8", 8s},
      {"0", 0s},
      {"-1", 0s},
      {"9223372036", std::chrono::seconds(9223372036LL)},
      {"9223372037", util::Duration::max()},
      {"99999999999999999999999", util::Duration::max()},
      {"1.5", 0s},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 30s},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 30s},
      {"Sun Nov  6 08:49:37 1994", 30s},
      {"Sun, 06 Nov 1994 08:49:07 GMT", 0s},  // not in the future
      {"Sun, 06 Nov 1994 08:48:00 GMT", 0s},
      {"Sun, 06 Nov 1994 08:49:37 UTC", 0s},
      {"06 Nov 1994 08:49:37 GMT", 0s},
      {"Sun, 31 Nov 1994 08:49:37 GMT", 0s},
  };
  for (const auto& c : cases) {
    api::Response r;
    // The empty row leaves the header out altogether, so it covers a response without Retry-After.
    if (!c.value.empty()) r.header.Set("Retry-After", c.value);
    EXPECT_EQ(retryAfter(r, now), c.want) << "'" << c.value << "'";
  }
}

TEST(HTTPDate, ReadsEachForm) {
  auto want = util::ParseRFC3339("2031-03-04T05:06:07Z");
  for (std::string s : {"Tue, 04 Mar 2031 05:06:07 GMT", "Tuesday, 04-Mar-31 05:06:07 GMT", "Tue Mar  4 05:06:07 2031"}) {
    auto t = ParseHTTPDate(s);
    ASSERT_TRUE(t) << s;
    EXPECT_TRUE(t->Equal(*want)) << s;
  }
  // Two-digit years are placed in a century: 31 above is read as 2031, 70 here as 1970, which
  // makes this one second after the Unix epoch.
  auto old = ParseHTTPDate("Thursday, 01-Jan-70 00:00:01 GMT");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->sec, 1);
  // This form needs a two-digit day, so a bare 4 is refused; so is hour 25.
  EXPECT_FALSE(ParseHTTPDate("Tue, 4 Mar 2031 05:06:07 GMT"));
  EXPECT_FALSE(ParseHTTPDate("Tue, 04 Mar 2031 25:06:07 GMT"));
}

// A date can only be compared with calendar time, so the wait comes from the Wall option and not
// from the steady clock used for deadlines: 05:06:04 less 05:06:00 is 4 s.
TEST(Transport, ARetryAfterDateIsReadAgainstTheWallClock) {
  Options o;
  o.Wall = [] { return *util::ParseRFC3339("2031-03-04T05:06:00Z"); };
  Rig rig(o);
  rig.doer->script = {Answer(503, "", {{"Retry-After", "Tue, 04 Mar 2031 05:06:04 GMT"}}), Answer(200)};
  ASSERT_TRUE(rig.send("GET", "/agent/self"));
  ASSERT_EQ(rig.clock.slept.size(), 1u);
  EXPECT_EQ(rig.clock.slept[0], 4s);
}
