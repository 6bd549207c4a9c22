/*
 * Raises real signals in the test process and reads them back from a queue with room for four.
 * Leaving the inner scope destroys the queue, and the test then checks that the default action is
 * back.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <array>

#include "platform/signals.h"

namespace brev::platform {
namespace {

TEST(SignalQueue, QueuesFourSignalsInOrderAndRestoresTheFormerActions) {
  constexpr std::array<int, 2> sigs = {SIGUSR1, SIGUSR2};
  {
    auto q = SignalQueue::Start(sigs);
    ASSERT_TRUE(q.has_value()) << q.error().Message();
    EXPECT_FALSE(SignalQueue::Start(sigs).has_value());  // one at a time
    for (int s : {SIGUSR1, SIGUSR2, SIGUSR1, SIGUSR1, SIGUSR2, SIGUSR1}) ::raise(s);
    EXPECT_EQ((*q)->Next(), SIGUSR1);
    EXPECT_EQ((*q)->Next(), SIGUSR2);
    EXPECT_EQ((*q)->Next(), SIGUSR1);
    EXPECT_EQ((*q)->Next(), SIGUSR1);
    // An empty queue answers 0, which is no signal number, instead of blocking.
    EXPECT_EQ((*q)->Next(), 0);  // the fifth and sixth found the queue full
    ::raise(SIGUSR2);            // room again
    EXPECT_EQ((*q)->Next(), SIGUSR2);
  }
  // Must stay outside the scope above: the former action returns only once q is gone.
  struct sigaction now {};
  ::sigaction(SIGUSR1, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace brev::platform
