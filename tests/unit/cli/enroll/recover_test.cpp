// The wait of a recovery completion on a fake clock: at most 60 seconds per pause, and no pause past the
// deadline.
#include "cli/enroll/recover.h"

#include <gtest/gtest.h>

#include "../testapp.h"

using namespace brev;
using namespace brev::cli;

namespace {

// The clock moves only through Sleep, and wait() takes the due time as seconds from the clock's
// present value.
struct Clock {
  cli::testing::Captured cap;
  util::Time now = util::Time::FromUnixMilli(1'700'000'000'000);
  std::vector<std::int64_t> slept;
  Clock() {
    cap.app.Now = [this] { return now; };
    cap.app.Sleep = [this](util::Duration d) {
      slept.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      now = now.Add(d);
    };
  }
  int wait(std::int64_t dueIn, std::int64_t wait) {
    return waitUntilCompletable(cap.app, output{&cap.app, true}, now.Add(std::chrono::seconds(dueIn)),
                                std::chrono::seconds(wait));
  }
};

}  // namespace

// The 100 seconds are tested between pauses: at 60 they are not used up, so another full minute
// follows, and at 120 the wait gives up with exit code 3, long before 7200.
TEST(RecoverWait, AShortWaitSleepsInMinutesThenGivesUpBeforeTheRequestIsDue) {
  Clock c;
  EXPECT_EQ(c.wait(7200, 100), 3);
  EXPECT_EQ(c.slept, (std::vector<std::int64_t>{60, 60}));
  EXPECT_NE(c.cap.err->data.find("recovery_not_due"), std::string::npos);
}

TEST(RecoverWait, AWaitThatCoversTheDelayReturnsWhenDue) {
  Clock c;
  // The last pause is cut to what remains until the due time: 150 - 60 - 60 = 30.
  EXPECT_EQ(c.wait(150, 129600), 0);
  EXPECT_EQ(c.slept, (std::vector<std::int64_t>{60, 60, 30}));
  EXPECT_EQ(c.cap.err->data, "");
}

// A wait of zero returns 0 at once, although the request is not due for two hours; the due time is
// not judged here.
TEST(RecoverWait, NoWaitTestsNothing) {
  Clock c;
  EXPECT_EQ(c.wait(7200, 0), 0);
  EXPECT_TRUE(c.slept.empty());
}
