#include "cli/core/askoptions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "../testapp.h"

namespace brev::cli {
namespace {

using namespace std::chrono_literals;

util::Time at(const char* text) { return *util::ParseRFC3339(text); }

struct OptionsCase {
  const char* name;
  std::string reason;
  std::string wait;
  bool waitGiven;
  bool noWait;
  std::string refusal;        // empty: accepted
  util::Duration wait_ = 0s;  // the wait when accepted
};

TEST(AskOptions, ReasonAndWaitAreReadAndRefusedByTheirRules) {
  std::string max(2000, 'x');
  std::string maxWide;
  for (int i = 0; i < 2000; ++i) maxWide += "\u00e9";
  const OptionsCase cases[] = {
      {"2000 characters", max, "", false, false, "", 15min},
      {"2000 two-byte characters", maxWide, "", false, false, "", 15min},
      {"2001 characters", max + "y", "", false, false, "get: --reason is at most 2000 characters"},
      {"a line break", "one\ntwo", "", false, false,
       "get: --reason is one line: say in a sentence why you need the Credential"},
      {"a carriage return", "one\rtwo", "", false, false,
       "get: --reason is one line: say in a sentence why you need the Credential"},
      {"a trailing line break is trimmed", "why\n", "", false, false, "", 15min},
      {"empty --wait", "", "", true, false,
       "get: --wait wants a duration from 1s up to 1h, like 2m or 1h, got \"\""},
      {"999ms", "", "999ms", true, false, "get: --wait wants a duration from 1s up to 1h, like 2m or 1h, got \"999ms\""},
      {"0", "", "0", true, false, "get: --wait wants a duration from 1s up to 1h, like 2m or 1h, got \"0\""},
      {"negative", "", "-5m", true, false, "get: --wait wants a duration from 1s up to 1h, like 2m or 1h, got \"-5m\""},
      {"no unit", "", "5", true, false, "get: --wait wants a duration from 1s up to 1h, like 2m or 1h, got \"5\""},
      {"61m", "", "61m", true, false, "get: --wait 61m is longer than the longest wait, 1h"},
      {"1s", "", "1s", true, false, "", 1s},
      {"1h", "", "1h", true, false, "", 1h},
      {"1m30s", "", "1m30s", true, false, "", 90s},
      {"--wait with --no-wait", "", "2m", true, true, "get: --wait and --no-wait cannot be combined"},
      {"--no-wait alone", "", "", false, true, "", 15min},
  };
  testing::Captured cap;
  util::Time now = at("2026-03-01T12:00:00Z");
  cap.app.Now = [now] { return now; };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    parsedAsk got = parseAskOptions(cap.app, "get", tc.reason, tc.wait, tc.waitGiven, tc.noWait);
    EXPECT_EQ(got.refusal, tc.refusal);
    if (!tc.refusal.empty()) continue;
    EXPECT_EQ(got.options.wait, tc.wait_);
    ASSERT_TRUE(got.options.deadline);
    EXPECT_TRUE(got.options.deadline->Equal(now.Add(tc.wait_)));
  }
}

TEST(AskOptions, ABlankReasonBecomesEmpty) {
  testing::Captured cap;
  auto got = parseAskOptions(cap.app, "run", " \t\u00a0 ", "", false, false);
  EXPECT_EQ(got.refusal, "");
  EXPECT_EQ(got.options.reason, "");
  got = parseAskOptions(cap.app, "run", "  deploy the site  ", "", false, false);
  EXPECT_EQ(got.options.reason, "deploy the site");
}

TEST(AskOptions, WaitSecondsRoundsUpWithinOneAndAnHour) {
  util::Time now = at("2026-03-01T12:00:00Z");
  struct {
    util::Duration left;
    std::int64_t seconds;
  } cases[] = {{200ms, 1}, {1200ms, 2}, {1s, 1}, {2s, 2}, {2001ms, 3}, {0s, 1}, {-5s, 1}, {3600s, 3600},
               {3600s + 1ms, 3600}, {2h, 3600}};
  for (const auto& tc : cases) {
    askOptions o;
    o.deadline = now.Add(tc.left);
    EXPECT_EQ(o.waitSeconds(now), tc.seconds) << util::FormatDuration(tc.left);
  }
  askOptions none;
  EXPECT_EQ(none.waitSeconds(now), 0);
  EXPECT_FALSE(none.over(now));
}

TEST(AskOptions, OverFromTheDeadlineOn) {
  util::Time now = at("2026-03-01T12:00:00Z");
  askOptions o;
  o.deadline = now.Add(1s);
  EXPECT_FALSE(o.over(now));
  EXPECT_TRUE(o.over(now.Add(1s)));
  EXPECT_TRUE(o.over(now.Add(2s)));
}

TEST(AskOptions, RoundWaitPicksHoursMinutesOrSeconds) {
  struct {
    util::Duration d;
    const char* text;
  } cases[] = {{45s, "45 s"},       {90s, "2 min"},        {15min, "15 min"},       {59min + 45s, "60 min"},
               {1h, "1 h"},         {2h, "2 h"},           {61min, "61 min"},       {1s, "1 s"},
               {1500ms, "2 s"},     {59s + 600ms, "60 s"}, {60s, "1 min"},          {150s, "3 min"}};
  for (const auto& tc : cases) EXPECT_EQ(roundWait(tc.d), tc.text) << util::FormatDuration(tc.d);
}

TEST(AskOptions, ClockShowsLocalTimeAndTheDateWhenNotToday) {
  setenv("TZ", "Asia/Kolkata", 1);  // UTC+05:30, no daylight saving
  tzset();
  util::Time now = at("2026-03-01T12:00:00Z");  // 17:30 local
  EXPECT_EQ(askClock(now, at("2026-03-01T12:15:00Z")), "17:45");
  EXPECT_EQ(askClock(now, at("2026-03-01T04:00:00+00:00")), "09:30");
  // 19:00 UTC is past local midnight: another local day.
  EXPECT_EQ(askClock(now, at("2026-03-01T19:00:00Z")), "00:30 on 2026-03-02");
  EXPECT_EQ(askClock(now, at("2027-03-01T12:15:00Z")), "17:45 on 2027-03-01");
  unsetenv("TZ");
  tzset();
}

TEST(AskOptions, JSONTimesAreUTCWithWholeSecondsAndZ) {
  EXPECT_EQ(utcSeconds(at("2026-03-01T14:05:00.75+02:00")), "2026-03-01T12:05:00Z");
}

}  // namespace
}  // namespace brev::cli
