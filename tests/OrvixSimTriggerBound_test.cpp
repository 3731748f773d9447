// The software-trigger bound on orvix-sim, the simulated default machine run as a real
// process: at twenty times real time a job split over both heads, whose cards meet at
// every strip, is exposed bit for bit. The cards' waits for the moves and for each other
// are machine time; a fixed bound of a few seconds would be a fraction of a second of
// real time there, and a late partner would end the exposure with 4108.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/OrvixSimRunTest.h"
#include "tests/support/SimJobRun.h"
#include "tests/support/TiffTestFiles.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kFactor = simjob::TestFactor("20");
constexpr int64_t kExposeBoundMs = 180000;

class OrvixSimTriggerBoundTest : public simjob::OrvixSimRunTest {};

TEST_F(OrvixSimTriggerBoundTest, ASplitJobOfBothHeadsIsExposedAtTwentyTimesRealTime) {
  simjob::RunSettings settings;
  settings.factor = kFactor;
  ASSERT_NO_FATAL_FAILURE(Start(185, settings));
  const TiffImage image = MakeTestImage(8000, 900, 61);
  const simjob::JobText job = Job("pair.tif", image, 5801, 9999);
  ASSERT_EQ(gui->Expose({simjob::Text(job)}, kExposeBoundMs), "") << run->Output();
  EXPECT_EQ(gui->Last().exposedJobs, 1);
  // Neither card was taken for one that never takes its trigger, nor a head for a
  // starving one.
  for (int32_t code : {4108, 440}) EXPECT_THAT(gui->EntriesOfCode(code), IsEmpty()) << code;
  for (const std::string& entry : gui->Entries()) EXPECT_THAT(entry, Not(HasSubstr("FATAL:"))) << entry;
  ExpectThePlateIs(image);
}

}  // namespace
