// OrvixSimRunTest: the fixture of the end-to-end tests that run orvix-sim as a real process
// (scripts/run-sim.sh, as `make run` starts it) and drive it over the GUI link: the run's
// folder and the post-handling's default job root with its done and failed folders, the
// run on a loopback network of the test's own (tests of several programs run side by
// side), initialised; at the end the run is ended by SIGTERM and, when the test failed, its
// output and the GUI's entries are shown. Skipped in sanitizer builds (the runs keep real
// time).
#pragma once
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "tests/support/SanitizedBuild.h"
#include "tests/support/SimJobRun.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TiffTestFiles.h"

namespace simjob {

// The log filter with the job traces (jobRect, focus steps) that the checks read.
constexpr uint32_t kLogWithJobTraces = 0x40F;

struct RunSettings {
  uint32_t machineType = 7;  // 7: two heads, 0: one
  uint32_t logFilter = kLogWithJobTraces;
  bool sensorNetwork = true;
  std::string factor = TestFactor("4");
  std::vector<std::string> environment;  // further variables of the run
  // Values of the run's registry, written before the run starts.
  std::function<void(platform::RegistryStore&)> configure;
  bool initialise = true;
  int64_t initBoundMs = 60000;
};

class OrvixSimRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kSanitizedBuild) GTEST_SKIP() << kRealTimeRunSkipped;
    std::filesystem::create_directories(jobs + "/done");
    std::filesystem::create_directories(jobs + "/failed");
  }

  // The run on network 127.0.<net>, its plates written to simDir/plates; initialised
  // unless settings say not.
  void Start(int net, const RunSettings& settings = {}) {
    ASSERT_EQ(ImportDefaultRegistry(simDir, settings.machineType, net, settings.logFilter, settings.sensorNetwork),
              "");
    if (settings.configure) {
      std::shared_ptr<platform::RegistryStore> store = platform::RegistryStore::Open(simDir + "/registry.db");
      ASSERT_NE(store, nullptr);
      settings.configure(*store);
    }
    std::vector<std::string> environment = {"ORVIX_SIM_PLATES=" + simDir + "/plates"};
    environment.insert(environment.end(), settings.environment.begin(), settings.environment.end());
    run = StartRun(simDir, env.Dir(), settings.factor, environment);
    ASSERT_NE(run, nullptr);
    const std::array<uint16_t, 2> ports = run->Ports();
    ASSERT_NE(ports[0], 0) << run->Output();
    std::unique_ptr<guiclient::Client> client = guiclient::Client::Connect(ports[0]);
    ASSERT_NE(client, nullptr);
    gui = std::make_unique<GuiSession>(std::move(client), [this](int64_t ms) { run->Pump(ms); });
    if (settings.initialise) {
      ASSERT_EQ(gui->Init(settings.initBoundMs), "") << run->Output();
    }
  }

  // A libtiff-written job file below the job root (G4 unless shape says otherwise) and
  // its job text with the done and failed folders.
  JobText Job(const std::string& name, const TiffImage& image, int32_t id, int32_t head = 0,
              const TiffWriteShape& shape = {COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, 0, 2540.0f}) {
    JobText job;
    job.file = jobs + "/" + name;
    job.id = id;
    job.head = head;
    job.doneFolder = jobs + "/done";
    job.failedFolder = jobs + "/failed";
    EXPECT_TRUE(WriteTiffImage(job.file, image, shape)) << job.file;
    return job;
  }

  // The one plate the run wrote, compared with image at the job rectangle the run traced.
  void ExpectThePlateIs(const TiffImage& image, int64_t boundMs = 60000) {
    ASSERT_NO_FATAL_FAILURE(ExpectPlateOfJob(image, 1, 0, boundMs));
    EXPECT_EQ(WrittenPlates(run->Output()).size(), 1u) << run->Output();
  }

  // Plate number (1 up, in the order written) compared with image at the job rectangle the
  // job traced first at or after offset from of the run's output (where its exposure began).
  void ExpectPlateOfJob(const TiffImage& image, int number, size_t from, int64_t boundMs = 60000) {
    ASSERT_TRUE(WaitForAfter("jobRectPixel(left, right, bottom, top)", from, 10000)) << run->Output();
    const size_t traced = run->Output().find("jobRectPixel(left, right, bottom, top)", from);
    ASSERT_TRUE(WaitForAfter("\n", traced, 1000));
    const std::optional<RECT> rect = TracedRect(run->Output(), "jobRect", from);
    const std::optional<RECT> pixels = TracedRect(run->Output(), "jobRectPixel", from);
    ASSERT_TRUE(rect && pixels) << run->Output();
    const std::string written = "orvix-sim: plate " + std::to_string(number) + " written to";
    ASSERT_TRUE(run->WaitFor(written, boundMs)) << run->Output();
    ASSERT_TRUE(WaitForAfter("\n", run->Output().find(written), 1000));
    const std::vector<WrittenPlate> plates = WrittenPlates(run->Output());
    ASSERT_GE(plates.size(), static_cast<size_t>(number)) << run->Output();
    const size_t at = run->Output().find(written);
    const std::string line = run->Output().substr(at, run->Output().find('\n', at) - at);
    EXPECT_NE(line.find(" 0 cells where windows disagreed"), std::string::npos) << line;
    const WrittenPlate& plate = plates[static_cast<size_t>(number - 1)];
    const std::optional<TiffImage> shown = ReadTiff(plate.path);
    ASSERT_TRUE(shown.has_value()) << plate.path;
    EXPECT_EQ(PlateDifferences(*shown, plate.originX, plate.originY, image, *rect, *pixels), "") << plate.path;
  }

  // Waits up to boundMs for part to appear in the run's output at or after offset from.
  bool WaitForAfter(const std::string& part, size_t from, int64_t boundMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (run->Output().find(part, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      run->Pump(50);
    }
    return true;
  }

  // Ends the run in order (SIGTERM) and keeps its output in `ended`; its exit code.
  int EndRun() {
    const int code = run->End(SIGTERM);
    ended = run->Output();
    run.reset();
    return code;
  }

  void TearDown() override {
    if (run) {
      EXPECT_EQ(EndRun(), 0);
    }
    if (HasFailure() && !ended.empty()) {
      std::string entries;
      if (gui)
        for (const std::string& e : gui->Entries()) entries += e;
      ADD_FAILURE() << "the run's output:\n" << ended << "\nthe GUI's entries:" << entries;
    }
  }

  TestEnvironment env;
  const std::string simDir = env.Dir() + "/sim";
  const std::string jobs = simDir + "/work/jobs";  // the post-handling's default root
  std::unique_ptr<programtest::ProgramProcess> run;
  std::unique_ptr<GuiSession> gui;
  std::string ended;  // the run's output once it ended
};

}  // namespace simjob
