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
#include "tests/support/SimJobRun.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TiffTestFiles.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kFactor = "4";
constexpr int64_t kInitBoundMs = 60000;
constexpr int64_t kExposeBoundMs = 180000;
constexpr int32_t kLogWithJobTraces = 0x40F;

class OrvixSimAxesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kSanitizedBuild) GTEST_SKIP() << kRealTimeRunSkipped;
    simDir = env.Dir() + "/sim";
    jobs = simDir + "/work/jobs";
    fs::create_directories(jobs + "/done");
    fs::create_directories(jobs + "/failed");
  }

  // The two-head run on network 127.0.<net>, its drives as drives says
  // (ORVIX_SIM_DRIVES); the machine initialised.
  void Start(int net, const std::string& drives) {
    ASSERT_EQ(simjob::ImportDefaultRegistry(simDir, 7, net, kLogWithJobTraces), "");
    std::vector<std::string> extra = {"ORVIX_SIM_PLATES=" + simDir + "/plates"};
    if (!drives.empty()) extra.push_back("ORVIX_SIM_DRIVES=" + drives);
    run = simjob::StartRun(simDir, env.Dir(), kFactor, extra);
    ASSERT_NE(run, nullptr);
    const std::array<uint16_t, 2> ports = run->Ports();
    ASSERT_NE(ports[0], 0) << run->Output();
    std::unique_ptr<guiclient::Client> client = guiclient::Client::Connect(ports[0]);
    ASSERT_NE(client, nullptr);
    gui = std::make_unique<simjob::GuiSession>(std::move(client), [this](int64_t ms) { run->Pump(ms); });
    initError = gui->Init(kInitBoundMs);
  }

  void ExpectTheJobEndsWithTheDrivesError(int net, const std::string& drives, const std::string& driveError);

  simjob::JobText Job(const std::string& name, const TiffImage& image, int32_t id) {
    const std::string path = jobs + "/" + name;
    EXPECT_TRUE(WriteTiffImage(path, image, {COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, 0, 2540.0f}));
    simjob::JobText job;
    job.file = path;
    job.id = id;
    job.head = 0;
    job.doneFolder = jobs + "/done";
    job.failedFolder = jobs + "/failed";
    return job;
  }

  void TearDown() override {
    if (run) {
      EXPECT_EQ(run->End(SIGTERM), 0);
      ended = run->Output();
    }
    if (HasFailure() && !ended.empty()) {
      std::string entries;
      if (gui)
        for (const std::string& e : gui->Entries()) entries += e;
      ADD_FAILURE() << "the run's output:\n" << ended << "\nthe GUI's entries:" << entries;
    }
  }

  TestEnvironment env;
  std::string simDir, jobs;
  std::string initError;
  std::string ended;  // the run's output once it ended
  std::unique_ptr<programtest::ProgramProcess> run;
  std::unique_ptr<simjob::GuiSession> gui;
};

// The run's drives as drives says; a job for the first head: the job ends with the drive's
// error, named by its axis and code, nothing is exposed and no plate is written.
void OrvixSimAxesTest::ExpectTheJobEndsWithTheDrivesError(int net, const std::string& drives,
                                                        const std::string& driveError) {
  ASSERT_NO_FATAL_FAILURE(Start(net, drives));
  ASSERT_EQ(initError, "") << run->Output();
  const TiffImage image = MakeTestImage(600, 1000, 71);
  const simjob::JobText job = Job("axes.tif", image, 5800 + net);
  ASSERT_EQ(gui->Expose({simjob::Text(job)}, kExposeBoundMs), "") << run->Output();
  EXPECT_EQ(gui->Last().exposedJobs, 0);
  EXPECT_THAT(gui->EntriesWith(driveError), Not(IsEmpty()));
  EXPECT_THAT(gui->EntriesOfCode(2022), Not(IsEmpty()));  // the exposure was cancelled
  // Not taken as exposed (where a failed job's file goes is the post-handling's).
  EXPECT_FALSE(fs::exists(jobs + "/done/axes.tif"));
  // Ended: whatever the boards showed was written by now.
  ASSERT_EQ(run->End(SIGTERM), 0);
  ended = run->Output();
  run.reset();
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
