// A TIFF job for the second head alone (head selection 1) sent over the GUI link to
// orvix-sim, the simulated default machine, as a real process: the second head's card
// takes its software triggers, the job ends well (its file in the done folder, no FATAL
// entry) and the plate orvix-sim wrote from what the second head's board showed is the
// file, bit for bit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/OrvixSimRunTest.h"
#include "tests/support/Polling.h"
#include "tests/support/SimJobRun.h"
#include "tests/support/TiffTestFiles.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kFactor = simjob::TestFactor("16");
constexpr int64_t kExposeBoundMs = 180000;
constexpr int64_t kPlateBoundMs = 60000;

class OrvixSimSecondHeadTest : public simjob::OrvixSimRunTest {};

TEST_F(OrvixSimSecondHeadTest, AGuiTiffJobForTheSecondHeadAloneIsExposedBitForBit) {
  simjob::RunSettings settings;
  settings.factor = kFactor;
  ASSERT_NO_FATAL_FAILURE(Start(210, settings));
  // 1000 rows along X: one strip of the micromirror's pixels; 600 columns along Y.
  const TiffImage image = MakeTestImage(600, 1000, 67);
  const simjob::JobText job = Job("second.tif", image, 6710, 1);
  ASSERT_EQ(gui->Expose({simjob::Text(job)}, kExposeBoundMs), "") << run->Output();

  EXPECT_EQ(gui->Last().exposedJobs, 1);
  for (const std::string& entry : gui->Entries()) EXPECT_THAT(entry, Not(HasSubstr("FATAL:"))) << entry;
  // 4108: the card did not take its software trigger.
  for (int32_t code : {4108, 462, 2113, 2022, 2110}) EXPECT_THAT(gui->EntriesOfCode(code), IsEmpty()) << code;
  const std::string name = fs::path(job.file).filename().string();
  EXPECT_TRUE(Eventually([&] { return fs::exists(jobs + "/done/" + name); })) << run->Output();
  EXPECT_FALSE(fs::exists(jobs + "/failed/" + name));
  ExpectThePlateIs(image, kPlateBoundMs);
}

}  // namespace
