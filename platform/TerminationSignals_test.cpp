#include "platform/TerminationSignals.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace {

// Each case blocks the signals first, so a signal raised on this thread stays pending
// for the descriptor instead of ending the test program.
TEST(TerminationSignals, PendingSignalIsTakenOnceWithItsNumber) {
  ASSERT_TRUE(platform::TerminationSignals::BlockInProcess());
  platform::TerminationSignals signals;
  ASSERT_TRUE(signals.Valid());
  EXPECT_EQ(signals.Take(), 0);
  EXPECT_EQ(signals.Wait(0), 0);

  for (int sig : {SIGTERM, SIGINT}) {
    ASSERT_EQ(::raise(sig), 0);
    EXPECT_EQ(signals.Wait(2000), sig);
    EXPECT_EQ(signals.Take(), 0) << "a signal is taken only once";
  }
}

TEST(TerminationSignals, WaitTimesOutWithoutSignal) {
  ASSERT_TRUE(platform::TerminationSignals::BlockInProcess());
  platform::TerminationSignals signals;
  EXPECT_EQ(signals.Wait(20), 0);
}

// Without the descriptor the blocked signals are waited for directly, bounded or not.
TEST(TerminationSignals, BlockedSignalsAreTakenWithoutTheDescriptor) {
  ASSERT_TRUE(platform::TerminationSignals::BlockInProcess());
  EXPECT_EQ(platform::TerminationSignals::WaitBlocked(0), 0);
  EXPECT_EQ(platform::TerminationSignals::WaitBlocked(20), 0);
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_EQ(platform::TerminationSignals::WaitBlocked(2000), SIGINT);
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(platform::TerminationSignals::WaitBlocked(-1), SIGTERM);
  EXPECT_EQ(platform::TerminationSignals::WaitBlocked(0), 0) << "a signal is taken only once";
}

}  // namespace
