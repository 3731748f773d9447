// orvix-sim's memory over a run of jobs: a GUI client exposes one small TIFF job after
// another on the simulated default machine (a real process started the way `make run`
// starts it), each file moved to the first target, and the program's resident size after
// the last job is within a small margin of its size after the first. Whatever a job
// leaves behind for good shows here as growth per job.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "tests/support/ResidentMemory.h"
#include "tests/support/SanitizedBuild.h"
#include "tests/support/SimJobRun.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TiffTestFiles.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kFactor = "4";
constexpr int64_t kInitBoundMs = 60000;
constexpr int64_t kExposeBoundMs = 180000;
constexpr int kJobs = 30;
constexpr uint64_t kMarginKb = 2048;

class OrvixSimMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kSanitizedBuild) GTEST_SKIP() << kRealTimeRunSkipped;
    simDir = env.Dir() + "/sim";
    jobs = simDir + "/work/jobs";
    fs::create_directories(jobs + "/done");
    fs::create_directories(jobs + "/failed");
  }

  void Start(int net) {
    ASSERT_EQ(simjob::ImportDefaultRegistry(simDir, 7, net, 0xF, false), "");
    run = simjob::StartRun(simDir, env.Dir(), kFactor, {"ORVIX_SIM_PLATES=" + simDir + "/plates"});
    ASSERT_NE(run, nullptr);
    const std::array<uint16_t, 2> ports = run->Ports();
    ASSERT_NE(ports[0], 0) << run->Output();
    std::unique_ptr<guiclient::Client> client = guiclient::Client::Connect(ports[0]);
    ASSERT_NE(client, nullptr);
    gui = std::make_unique<simjob::GuiSession>(std::move(client), [this](int64_t ms) { run->Pump(ms); });
    ASSERT_EQ(gui->Init(kInitBoundMs), "") << run->Output();
  }

  // Exposes job number n (its own file) and waits until its file is in the first target.
  void ExposeJob(int n, const TiffImage& image) {
    const std::string name = "job" + std::to_string(n) + ".tif";
    simjob::JobText job;
    job.file = jobs + "/" + name;
    job.id = 6400 + n;
    job.doneFolder = jobs + "/done";
    job.failedFolder = jobs + "/failed";
    ASSERT_TRUE(WriteTiffImage(job.file, image, {COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, 0, 2540.0f}));
    ASSERT_EQ(gui->Expose({simjob::Text(job)}, kExposeBoundMs), "") << run->Output();
    ASSERT_EQ(gui->PollUntil([&](const simjob::Status&) { return fs::exists(job.doneFolder + "/" + name); },
                             kExposeBoundMs, "the job's file in its target"),
              "");
    ASSERT_THAT(gui->EntriesWith("FATAL:"), ::testing::IsEmpty());
    gui->ForgetEntries();
  }

  void TearDown() override {
    if (!run) return;
    EXPECT_EQ(run->End(SIGTERM), 0);
    if (HasFailure()) ADD_FAILURE() << "the run's output:\n" << run->Output().substr(0, 20000);
  }

  TestEnvironment env;
  std::string simDir, jobs;
  std::unique_ptr<programtest::ProgramProcess> run;
  std::unique_ptr<simjob::GuiSession> gui;
};

TEST_F(OrvixSimMemoryTest, ThirtyJobsLeaveTheResidentSizeWhereTheFirstLeftIt) {
  ASSERT_NO_FATAL_FAILURE(Start(164));
  const TiffImage image = MakeTestImage(600, 1000, 64);
  std::vector<uint64_t> sizes;
  for (int n = 1; n <= kJobs; ++n) {
    ASSERT_NO_FATAL_FAILURE(ExposeJob(n, image));
    const std::optional<uint64_t> kb = residentmemory::ResidentKilobytes(run->Pid());
    ASSERT_TRUE(kb.has_value());
    sizes.push_back(*kb);
  }
  std::string series;
  for (uint64_t kb : sizes) series += " " + std::to_string(kb);
  RecordProperty("resident_kb_after_each_job", series);
  EXPECT_LE(sizes.back(), sizes.front() + kMarginKb) << "resident kB after each job:" << series;
}

}  // namespace
