// A TIFF job sent over the GUI link to orvix-sim, the simulated default machine, as a real
// process started the way `make run` starts it: a GUI-protocol client initialises the
// machine (1310), queues a libtiff-written G4 job (1550) in the GUI's job text and
// starts it (1500), and polls every 200 ms until the exposure-finished event. The job
// ended well (its file moved to the first target, no error entry for it), and the plate
// orvix-sim wrote from what the boards showed where is the file clipped to the job's
// pixels at the job's rectangle, bit for bit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Directory.h"
#include "platform/Registry.h"
#include "tests/support/Polling.h"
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

// Machine time per real time: the pty peers answer in real time while the program's
// serial time-outs follow its clock, and a parallel test run loads the host.
// ORVIX_SIM_TEST_FACTOR runs them at another factor.
const std::string kFactor = simjob::TestFactor("4");
constexpr int64_t kInitBoundMs = 60000;
constexpr int64_t kExposeBoundMs = 180000;
constexpr int64_t kPlateBoundMs = 60000;
constexpr int64_t kLightBoundMs = 60000;

// What the light source last logged of its switching in Lamp.log (in the run's working
// folder) for the head of path headPath: "Lamp On.", "Lamp Off." or "" when nothing.
std::string LastLampSwitch(const std::string& lampLog, const std::string& headPath) {
  std::ifstream file(lampLog, std::ios::binary);
  std::string line, last;
  while (std::getline(file, line)) {
    if (line.find(headPath) == std::string::npos) continue;
    for (const char* what : {"Lamp On.", "Lamp Off."})
      if (line.find(what) != std::string::npos) last = what;
  }
  return last;
}

class OrvixSimJobTest : public simjob::OrvixSimRunTest {
 protected:
  // The run of machine type `type` (7: two heads, 0: one) on network 127.0.<net>.
  // configure: further values of the run's registry, written before the run starts.
  void Start(int net, int type = 7, const std::function<void(platform::RegistryStore&)>& configure = {}) {
    simjob::RunSettings settings;
    settings.machineType = static_cast<uint32_t>(type);
    settings.factor = kFactor;
    settings.configure = configure;
    OrvixSimRunTest::Start(net, settings);
  }

  // After the exposure of job: its end and its plate, compared with image. A job without
  // post-handling keeps its file where it was.
  void CheckExposed(const simjob::JobText& job, const TiffImage& image) {
    const std::string name = fs::path(job.file).filename().string();
    EXPECT_EQ(gui->Last().exposedJobs, 1);
    EXPECT_LE(gui->SlowestAnswerMs(), 1000) << "a poll took longer than the GUI waits";
    // Ended well: nothing went wrong with the job, and its file went to the first target.
    for (const std::string& entry : gui->Entries()) EXPECT_THAT(entry, Not(HasSubstr("FATAL:"))) << entry;
    for (int32_t code : {462, 2113, 2022, 2110}) EXPECT_THAT(gui->EntriesOfCode(code), IsEmpty()) << code;
    if (job.postHandling) {
      EXPECT_TRUE(Eventually([&] { return fs::exists(jobs + "/done/" + name); })) << run->Output();
      EXPECT_FALSE(fs::exists(jobs + "/failed/" + name));
    } else {
      EXPECT_TRUE(fs::exists(job.file));
    }

    // Where the job went: the plate of its image (the job text names no plate size) with
    // its top right corner at dock 0 (150 mm, 200 mm), every pixel of it.
    ASSERT_TRUE(run->WaitFor("jobRectPixel(left, right, bottom, top)", 10000)) << run->Output();
    ASSERT_TRUE(run->WaitFor("\n", 1000));
    const std::optional<RECT> rect = simjob::TracedRect(run->Output(), "jobRect");
    const std::optional<RECT> pixels = simjob::TracedRect(run->Output(), "jobRectPixel");
    ASSERT_TRUE(rect && pixels) << run->Output();
    const int32_t rows = static_cast<int32_t>(image.height), columns = static_cast<int32_t>(image.width);
    EXPECT_EQ(*pixels, (RECT{0, columns, rows, 0}));
    EXPECT_EQ(*rect, (RECT{150000 - rows * 10, 200000, 150000, 200000 - columns * 10}));

    ExpectThePlateIs(image, kPlateBoundMs);
  }
};

TEST_F(OrvixSimJobTest, AGuiTiffJobForTheFirstHeadIsExposedBitForBit) {
  ASSERT_NO_FATAL_FAILURE(Start(130));
  // 1000 rows along X: one strip of the micromirror's 1024 pixels; 600 columns along Y.
  const TiffImage image = MakeTestImage(600, 1000, 57);
  const simjob::JobText job = Job("first.tif", image, 5701, 0);
  ASSERT_EQ(gui->Expose({simjob::Text(job)}, kExposeBoundMs), "") << run->Output();
  CheckExposed(job, image);
  EXPECT_THAT(run->Output(), HasSubstr("SetPosJudge::RegisterMovingObject: Second Head"));
  // The GUI was told where the job went.
  EXPECT_THAT(gui->EntriesOfCode(2101), Not(IsEmpty()));
  EXPECT_THAT(gui->EntriesWith("job 5701 names no plate size: plate of its image, 10000 x 6000 um"), Not(IsEmpty()));
}

// The default registry with machine type 0: the one-head machine exposes the job alike.
TEST_F(OrvixSimJobTest, AGuiTiffJobOnTheOneHeadMachineIsExposedBitForBit) {
  ASSERT_NO_FATAL_FAILURE(Start(133, 0));
  const TiffImage image = MakeTestImage(600, 1000, 60);
  const simjob::JobText job = Job("one.tif", image, 5705, 0);
  ASSERT_EQ(gui->Expose({simjob::Text(job)}, kExposeBoundMs), "") << run->Output();
  CheckExposed(job, image);
  EXPECT_THAT(run->Output(), Not(HasSubstr("RegisterMovingObject: Second Head")));
}

// A job whose file is missing ends its run with its error (and the run's end reaches the
// GUI); the machine stays ready and the next job is exposed bit for bit.
TEST_F(OrvixSimJobTest, AJobWithoutItsFileGetsItsErrorAndTheNextJobIsExposed) {
  ASSERT_NO_FATAL_FAILURE(Start(131));
  simjob::JobText missing = Job("missing.tif", MakeTestImage(64, 64, 1), 5703, 0);
  fs::remove(missing.file);
  ASSERT_EQ(gui->Expose({simjob::Text(missing)}, kExposeBoundMs), "") << run->Output();
  EXPECT_THAT(gui->EntriesOfCode(2110), Not(IsEmpty()));
  EXPECT_EQ(gui->Last().exposedJobs, 0);

  const TiffImage image = MakeTestImage(600, 1000, 59);
  const simjob::JobText job = Job("next.tif", image, 5704, 0);
  gui->ForgetEntries();
  ASSERT_EQ(gui->Expose({simjob::Text(job)}, kExposeBoundMs), "") << run->Output();
  CheckExposed(job, image);
}

// A new user's job below the run's job root, its file moved below the target root: the
// default registry names the roots and run-sim.sh made their folders, so no root setting
// is missing or refused.
TEST_F(OrvixSimJobTest, AJobBelowTheDefaultRootsIsTakenWithoutARootReport) {
  ASSERT_NO_FATAL_FAILURE(Start(134));
  for (const char* folder : {"hotfolders", "testpictures"}) EXPECT_TRUE(fs::is_directory(simDir + "/work/" + folder));
  const TiffImage image = MakeTestImage(600, 1000, 61);
  const simjob::JobText job = Job("rooted.tif", image, 5706, 0);
  ASSERT_EQ(gui->Expose({simjob::Text(job)}, kExposeBoundMs), "") << run->Output();
  CheckExposed(job, image);
  std::istringstream lines(run->Output());
  for (std::string line; std::getline(lines, line);)
    for (const char* setting : {"JobRoots", "TargetRoots", "HotFolderRoots", "TestPictureFolder"})
      EXPECT_THAT(line, Not(HasSubstr(setting)));
}

// Either head (9999): the job is split at its middle line and both heads expose a part.
TEST_F(OrvixSimJobTest, AGuiTiffJobForEitherHeadIsSplitAndExposedBitForBit) {
  ASSERT_NO_FATAL_FAILURE(Start(132));
  // 80 mm along Y, wider than the band one head reaches alone.
  const TiffImage image = MakeTestImage(8000, 900, 58);
  const simjob::JobText job = Job("split.tif", image, 5702, 9999);
  const std::string exposed = gui->Expose({simjob::Text(job)}, kExposeBoundMs);
  ASSERT_EQ(exposed, "") << run->Output();
  CheckExposed(job, image);
  EXPECT_THAT(run->Output(), Not(HasSubstr("middleLine at SBX: 0,"))) << "the job was not split";
}

// A lamp head's light burns from the warm-up on; the exposure only opens the shutter.
// The status shows each head's light as its light source switched it: off before the
// warm-up, on in every poll of an exposure of both heads, off after the lamp-off command.
TEST_F(OrvixSimJobTest, TheStatusShowsTheExposingHeadsLightAsItsLightSourceSwitchedIt) {
  ASSERT_NO_FATAL_FAILURE(Start(136));
  const std::string lampLog = simDir + "/work/Lamp.log";
  const char* const heads[2] = {"Heads\\FirstHead\\", "Heads\\SecondHead\\"};
  ASSERT_TRUE(gui->Poll().has_value());
  for (size_t h = 0; h < 2; ++h) {
    EXPECT_FALSE(gui->Last().lampOn[h]) << h;
    EXPECT_EQ(LastLampSwitch(lampLog, heads[h]), "") << h;
  }

  ASSERT_EQ(gui->Warmup(2, kLightBoundMs), "") << run->Output();
  for (size_t h = 0; h < 2; ++h) EXPECT_EQ(LastLampSwitch(lampLog, heads[h]), "Lamp On.") << h;

  const TiffImage image = MakeTestImage(8000, 900, 61);
  const simjob::JobText job = Job("lit.tif", image, 5706, 9999);
  int exposingPolls = 0;
  std::array<int, 2> lit{};
  ASSERT_EQ(gui->Expose({simjob::Text(job)}, kExposeBoundMs,
                        [&](const simjob::Status& s) {
                          if (!s.exposing) return;
                          ++exposingPolls;
                          for (size_t h = 0; h < 2; ++h) lit[h] += s.lampOn[h] ? 1 : 0;
                        }),
            "")
      << run->Output();
  EXPECT_GT(exposingPolls, 0);
  EXPECT_EQ(lit, (std::array<int, 2>{exposingPolls, exposingPolls}));
  // The light did not switch meanwhile, and the plate is the job's.
  for (size_t h = 0; h < 2; ++h) EXPECT_EQ(LastLampSwitch(lampLog, heads[h]), "Lamp On.") << h;
  CheckExposed(job, image);

  ASSERT_TRUE(gui->Send(1003, {"1080"}).has_value());
  EXPECT_EQ(gui->PollUntil([](const simjob::Status& s) { return !s.lampOn[0] && !s.lampOn[1]; }, kLightBoundMs,
                           "dark lamps"),
            "");
  for (size_t h = 0; h < 2; ++h) EXPECT_EQ(LastLampSwitch(lampLog, heads[h]), "Lamp Off.") << h;
}


// The workflow's export on the real machine: a hot folder (XML rule) holds the TIFF, the
// job is sent as the GUI sends it. The export follows it through the machine's job-state
// list into its ticket beside the file, shows the spooler running while the machine's
// heads expose and ready after, and writes the dock's file; the plate is the job's.
TEST_F(OrvixSimJobTest, AHotFolderJobIsFollowedByItsTicketTheDeviceStateAndTheDockFile) {
  const std::string work = simDir + "/work";
  const std::string status = work + "/status";
  std::string hot = work + "/hotfolders/xml";
  fs::create_directories(status);
  fs::create_directories(hot);
  ASSERT_TRUE(platform::CanonicalPath(hot, hot));
  const std::string root = "Software\\Corvane\\Halvane\\Workflow";
  ASSERT_NO_FATAL_FAILURE(Start(135, 7, [&](platform::RegistryStore& store) {
    auto dword = [&](const std::string& key, const char* name, uint32_t value) {
      EXPECT_TRUE(store.SetValue(platform::Hive::LocalMachine, key, name, platform::REG_DWORD, simjob::Dword(value)));
    };
    auto text = [&](const std::string& key, const char* name, const std::string& value) {
      EXPECT_TRUE(store.SetValue(platform::Hive::LocalMachine, key, name, platform::REG_SZ, value));
    };
    const std::string jxf = root + "\\JXF";
    dword(jxf, "IsActive[bool]", 1);
    text(jxf, "DeviceStatusPath", status);
    dword(jxf, "DeviceStatusUpdateIntervall[s]", 1);
    dword(jxf, "JobStatusUpdateIntervall[s]", 1);
    text(jxf, "JobStatusPath", "");  // the ticket beside the job's file
    dword(jxf, "LogDockStatus[bool]", 1);
    dword(jxf, "LogJobStatus[bool]", 1);
  }));
  auto read = [](const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
  };
  const std::string ticket = hot + "/hot.xml";
  const std::string device = status + "/DeviceState.xml";

  const TiffImage image = MakeTestImage(600, 1000, 62);
  simjob::JobText job = Job("hot.tif", image, 5707, 0);
  fs::rename(job.file, hot + "/hot.tif");
  job.file = hot + "/hot.tif";
  job.postHandling = false;  // the file stays in the hot folder, followed to its end
  ASSERT_TRUE(gui->Send(2200, {hot, "tif", "2", "XML"}).has_value());
  ASSERT_EQ(gui->PollUntil([&](const simjob::Status&) { return read(ticket).find("JobState =\"not_started\"") !=
                                                                 std::string::npos; },
                           kInitBoundMs, "ticket of the hot folder's job"),
            "")
      << run->Output();

  int exposingPolls = 0, spoolerRunning = 0;
  ASSERT_EQ(gui->Expose({simjob::Text(job)}, kExposeBoundMs,
                        [&](const simjob::Status& s) {
                          if (!s.exposing) return;
                          ++exposingPolls;
                          spoolerRunning += read(device).find("SpoolerState=\"running\"") != std::string::npos;
                        }),
            "")
      << run->Output();
  EXPECT_GT(exposingPolls, 0);
  EXPECT_GT(spoolerRunning, 0) << "the spooler runs while the head exposes";
  EXPECT_EQ(gui->PollUntil([&](const simjob::Status&) {
              const std::string t = read(ticket);
              return t.find("JobState =\"completed\"") != std::string::npos &&
                     t.find("JobStateInfo =\"exposure sucessful\"") != std::string::npos &&
                     t.find("ProcessStep =\"exposing\"") != std::string::npos;
            },
                            kInitBoundMs, "ticket of the exposed job"),
            "")
      << read(ticket);
  EXPECT_EQ(gui->PollUntil([&](const simjob::Status&) { return read(device).find("SpoolerState=\"ready\"") !=
                                                                std::string::npos; },
                           kInitBoundMs, "ready spooler"),
            "")
      << read(device);
  const std::string dock = read(status + "/Dockpoint0.xml");
  EXPECT_THAT(dock, HasSubstr("<Dockpoint Version =\"1.0\""));
  // The ticket found the job's record in every cycle until it finished with it.
  EXPECT_THAT(gui->EntriesOfCode(3515), IsEmpty());
  CheckExposed(job, image);
}

}  // namespace
