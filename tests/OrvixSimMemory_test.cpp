// orvix-sim's memory over a run of jobs: a GUI client exposes one small TIFF job after
// another on the simulated default machine (a real process started the way `make run`
// starts it), each file moved to the first target. The resident size swings by a job's
// working buffers depending on when it is read, so the run compares low-water marks: the
// lowest size over the last ten jobs against the lowest over the ten before them (the first
// ten warm the caches and the threads' heaps). Whatever a job leaves behind for good raises
// the low-water mark.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "tests/support/ResidentMemory.h"
#include "tests/support/SanitizedBuild.h"
#include "tests/support/OrvixSimRunTest.h"
#include "tests/support/SimJobRun.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TiffTestFiles.h"

namespace {

namespace fs = std::filesystem;

const std::string kFactor = simjob::TestFactor("16");
constexpr int64_t kExposeBoundMs = 180000;
constexpr int kJobs = 30;
constexpr int kWindow = 10;
constexpr uint64_t kMarginKb = 3072;

class OrvixSimMemoryTest : public simjob::OrvixSimRunTest {
 protected:
  void Start(int net) {
    simjob::RunSettings settings;
    settings.logFilter = 0xF;
    settings.sensorNetwork = false;
    settings.factor = kFactor;
    OrvixSimRunTest::Start(net, settings);
  }

  // Exposes job number n (its own file) and waits until its file is in the first target.
  void ExposeJob(int n, const TiffImage& image) {
    const std::string name = "job" + std::to_string(n) + ".tif";
    const simjob::JobText job = Job(name, image, 6400 + n);
    ASSERT_EQ(gui->Expose({simjob::Text(job)}, kExposeBoundMs), "") << run->Output();
    ASSERT_EQ(gui->PollUntil([&](const simjob::Status&) { return fs::exists(job.doneFolder + "/" + name); },
                             kExposeBoundMs, "the job's file in its target"),
              "");
    ASSERT_THAT(gui->EntriesWith("FATAL:"), ::testing::IsEmpty());
    gui->ForgetEntries();
  }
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
  const uint64_t earlier = *std::min_element(sizes.end() - 2 * kWindow, sizes.end() - kWindow);
  const uint64_t late = *std::min_element(sizes.end() - kWindow, sizes.end());
  EXPECT_LE(late, earlier + kMarginKb) << "resident kB after each job:" << series;
}

}  // namespace
