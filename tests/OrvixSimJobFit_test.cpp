// A job the head cannot reach whole, sent over the GUI link to orvix-sim as a real
// process: 20,000 lines of 10 um (200 mm along Y) on the first head, its plate's top at
// dock 0 (Y 200 mm) and so its bottom at Y 0, below the lowest line the head exposes (its
// driving area from Y 0, less half a frame and the speed-up distance). It is refused
// before any strip of it, with the judge's report naming the job, the head and the limit,
// and ends as a failed job: its file goes to the failed folder. A job behind it in the
// same list that fits is still exposed bit for bit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/OrvixSimRunTest.h"
#include "tests/support/Polling.h"
#include "tests/support/SimJobRun.h"
#include "tests/support/TiffTestFiles.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr int64_t kExposeBoundMs = 180000;
constexpr uint32_t kLongLines = 20000;  // 200 mm at 10 um

class OrvixSimJobFitTest : public simjob::OrvixSimRunTest {
 protected:
  void Start(int net) {
    simjob::RunSettings settings;
    settings.factor = simjob::TestFactor("32");
    OrvixSimRunTest::Start(net, settings);
  }

  // The long job was refused by name and handled as a failed job; no head started it.
  void ExpectRefusedAsFailed(const simjob::JobText& job) {
    const std::string name = fs::path(job.file).filename().string();
    EXPECT_THAT(gui->EntriesWith("Job: " + job.file + " with jobid: " + std::to_string(job.id) +
                                 " does not fit the reach of the first head: its bottom at Y 0 um lies outside Y "),
                Not(IsEmpty()))
        << run->Output();
    EXPECT_TRUE(Eventually([&] { return fs::exists(jobs + "/failed/" + name); })) << run->Output();
    EXPECT_FALSE(fs::exists(jobs + "/done/" + name));
    EXPECT_FALSE(fs::exists(job.file));
    EXPECT_THAT(run->Output(), Not(HasSubstr("Start exposing job " + job.file)));
  }
};

TEST_F(OrvixSimJobFitTest, ALongerJobThanTheHeadReachesIsRefusedAndEndsInTheFailedFolder) {
  ASSERT_NO_FATAL_FAILURE(Start(170));
  const simjob::JobText job = Job("long.tif", MakeTestImage(kLongLines, 1000, 81), 8101, 0);
  ASSERT_EQ(gui->Expose({simjob::Text(job)}, kExposeBoundMs), "") << run->Output();
  ExpectRefusedAsFailed(job);
  EXPECT_THAT(run->Output(), Not(HasSubstr("jobRectPixel(left, right, bottom, top)")));
  // A refusal is no fault of the machine: it stays ready and takes the next job.
  const TiffImage image = MakeTestImage(600, 1000, 82);
  const simjob::JobText next = Job("next.tif", image, 8102, 0);
  ASSERT_EQ(gui->Expose({simjob::Text(next)}, kExposeBoundMs), "") << run->Output();
  EXPECT_TRUE(Eventually([&] { return fs::exists(jobs + "/done/next.tif"); })) << run->Output();
  ExpectThePlateIs(image);
}

TEST_F(OrvixSimJobFitTest, AJobThatFitsBehindTheLongOneInItsListIsExposedBitForBit) {
  ASSERT_NO_FATAL_FAILURE(Start(171));
  const simjob::JobText longJob = Job("long.tif", MakeTestImage(kLongLines, 1000, 83), 8201, 0);
  const TiffImage image = MakeTestImage(600, 1000, 84);
  const simjob::JobText fits = Job("fits.tif", image, 8202, 0);
  ASSERT_EQ(gui->Expose({simjob::Text(longJob), simjob::Text(fits)}, kExposeBoundMs), "") << run->Output();
  ExpectRefusedAsFailed(longJob);
  EXPECT_TRUE(Eventually([&] { return fs::exists(jobs + "/done/fits.tif"); })) << run->Output();
  EXPECT_FALSE(fs::exists(jobs + "/failed/fits.tif"));
  // Only what cannot be read is "refused" and left where it was; the long job failed.
  EXPECT_THAT(gui->EntriesWith("with jobid 8201 refused"), IsEmpty());
  ExpectThePlateIs(image);
}

}  // namespace
