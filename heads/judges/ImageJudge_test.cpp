// The image judge's rendezvous events: signals reach the event they name, and a reset
// drops what was signalled before it.
#include "heads/judges/ImageJudge.h"

#include <gtest/gtest.h>

#include "platform/Waitable.h"
#include "tests/support/TestEnvironment.h"

namespace {

bool Signalled(platform::Event& e) { return platform::WaitOne(e, 0, false).status == platform::WaitStatus::Object; }

TEST(ImageJudgeTest, SignalHeadSetsTheEventItNames) {
  TestEnvironment env;
  ImageJudge judge;
  judge.SignalHead(true);
  EXPECT_TRUE(Signalled(judge.ErrorEvent()));
  EXPECT_FALSE(Signalled(judge.WaitForAllPosEvent()));
  judge.SignalHead(false);
  EXPECT_TRUE(Signalled(judge.WaitForAllPosEvent()));
  EXPECT_FALSE(Signalled(judge.WaitForAllPosEvent())) << "auto-reset";
}

TEST(ImageJudgeTest, ResetsDropEarlierSignals) {
  TestEnvironment env;
  ImageJudge judge;
  for (bool full : {false, true}) {
    judge.SignalHead(true);
    judge.SignalHead(false);
    if (full)
      judge.Reset();
    else
      judge.ResetEvents();
    EXPECT_FALSE(Signalled(judge.ErrorEvent())) << full;
    EXPECT_FALSE(Signalled(judge.WaitForAllPosEvent())) << full;
  }
  EXPECT_EQ(TestEnvironment::ListEntries(1317).size(), 1u);
}

}  // namespace
