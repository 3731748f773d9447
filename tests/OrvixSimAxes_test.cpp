// The heads' axes of orvix-sim are servo drives on the simulated Interbus ring, commanded
// by Orvix's own motors through the IO engine. A drive the run leaves without its power
// stage's enable, or without its reference, refuses what it is told with its own error:
// the job ends with that error and no plate is exposed, and the machine says which drive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/SanitizedBuild.h"
#include "tests/support/OrvixSimRunTest.h"
#include "tests/support/SimJobRun.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TiffTestFiles.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kFactor = simjob::TestFactor("4");
constexpr int64_t kExposeBoundMs = 180000;

class OrvixSimAxesTest : public simjob::OrvixSimRunTest {
 protected:
  // The two-head run on network 127.0.<net>, its drives as drives says
  // (ORVIX_SIM_DRIVES); the machine initialised.
  void Start(int net, const std::string& drives) {
    simjob::RunSettings settings;
    settings.factor = kFactor;
    if (!drives.empty()) settings.environment.push_back("ORVIX_SIM_DRIVES=" + drives);
    OrvixSimRunTest::Start(net, settings);
  }

  void ExpectTheJobEndsWithTheDrivesError(int net, const std::string& drives, const std::string& driveError);
};

// The run's drives as drives says; a job for the first head: the job ends with the drive's
// error, named by its axis and code, nothing is exposed and no plate is written.
void OrvixSimAxesTest::ExpectTheJobEndsWithTheDrivesError(int net, const std::string& drives,
                                                        const std::string& driveError) {
  ASSERT_NO_FATAL_FAILURE(Start(net, drives));
  const TiffImage image = MakeTestImage(600, 1000, 71);
  const simjob::JobText job = Job("axes.tif", image, 5800 + net, 0);
  ASSERT_EQ(gui->Expose({simjob::Text(job)}, kExposeBoundMs), "") << run->Output();
  EXPECT_EQ(gui->Last().exposedJobs, 0);
  EXPECT_THAT(gui->EntriesWith(driveError), Not(IsEmpty()));
  EXPECT_THAT(gui->EntriesOfCode(2022), Not(IsEmpty()));  // the exposure was cancelled
  // Not taken as exposed (where a failed job's file goes is the post-handling's).
  EXPECT_FALSE(fs::exists(jobs + "/done/axes.tif"));
  // Ended: whatever the boards showed was written by now.
  ASSERT_EQ(EndRun(), 0);
  EXPECT_THAT(ended, Not(HasSubstr("orvix-sim: plate 1 written to")));
}

// The power stage without its enable: Orvix switches it on, and the drive answers the
// first move with its own error (10).
TEST_F(OrvixSimAxesTest, AnUnpoweredYDriveEndsTheJobWithItsErrorAndNoPlate) {
  ExpectTheJobEndsWithTheDrivesError(150, "FirstHead.MotorY=unpowered",
                                     "Drive Heads\\FirstHead\\MotorY reports error 10: ");
}

// Without its reference: Orvix runs the reference before it switches the power stage on,
// which the drive refuses with its error; the axis stays unreferenced.
TEST_F(OrvixSimAxesTest, AnUnreferencedXDriveEndsTheJobWithItsErrorAndNoPlate) {
  ExpectTheJobEndsWithTheDrivesError(151, "FirstHead.MotorX=unreferenced",
                                     "Drive Heads\\FirstHead\\MotorX reports error 10: ");
}

}  // namespace
