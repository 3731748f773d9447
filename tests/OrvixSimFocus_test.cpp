// The focus controllers of orvix-sim, the simulated default machine started the way
// `make run` starts it: their peers on pseudo-terminals run on the machine's clock, and a
// job's heads reach theirs when the job switches them on. The run's log then holds the
// controller's version as the power-on reports it ("Head: ...: focusversion: 700", an
// INFO of code 305) and the focus steps done, and nothing of a controller that was not
// reached: no connect failure, no first-connection retries, no answer waited for in vain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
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
using ::testing::StartsWith;


// The run's log lines (its standard output) that hold part.
std::vector<std::string> LinesWith(const std::string& output, const std::string& part) {
  std::vector<std::string> found;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (line.find(part) != std::string::npos) found.push_back(line);
  return found;
}

class OrvixSimFocusTest : public simjob::OrvixSimRunTest {
 protected:
  // The two-head machine on network 127.0.<net>; the 1-Wire network off (the focus does
  // not need it), initialised.
  void Start(int net) {
    simjob::RunSettings settings;
    settings.sensorNetwork = false;
    OrvixSimRunTest::Start(net, settings);
  }

  // A G4 job of image for head (0 first, 9999 either), exposed to its end.
  void Expose(const std::string& name, const TiffImage& image, int32_t id, int32_t head) {
    const simjob::JobText job = Job(name, image, id, head);
    ASSERT_EQ(gui->Expose({simjob::Text(job)}, 180000), "") << run->Output();
    ASSERT_TRUE(run->WaitFor("orvix-sim: plate 1 written to", 60000)) << run->Output();
  }

  // Head name ("FirstHead", "SecondHead") reached its controller: the power-on's version
  // report, the step to the pre-position and the focus at the first strip done.
  void ExpectReached(const std::string& head) {
    SCOPED_TRACE(head);
    const std::string& out = run->Output();
    const std::vector<std::string> version = LinesWith(out, "Head: " + head + "\\: focusversion: 700");
    ASSERT_FALSE(version.empty()) << out;
    for (const std::string& line : version) EXPECT_THAT(line, StartsWith("INFO:")) << line;
    EXPECT_THAT(LinesWith(out, "StepToEncoderValue completed after"), Not(IsEmpty()));
    EXPECT_THAT(LinesWith(out, "WaitForFocusReached (head " + head + "\\): Focus reached after"), Not(IsEmpty()));
  }

  // Nothing of a controller not reached, for any head.
  void ExpectNothingUnreached() {
    const std::string& out = run->Output();
    // Code 305 only as the version report; its connect failure is a FATAL.
    for (const std::string& line : LinesWith(out, "    305:")) {
      EXPECT_THAT(line, StartsWith("INFO:")) << line;
      EXPECT_THAT(line, HasSubstr(": focusversion: 700")) << line;
    }
    for (const char* part : {"Could not connect to Focus Controller", "too many retries for first connection",
                             "timeout at waiting for answer", "COM-port isn't available", "couldn't open COM-Port",
                             "set flags for autocontroller", "couldn't receive errorvalue"})
      EXPECT_THAT(LinesWith(out, part), IsEmpty()) << part;
    for (const std::string& entry : gui->Entries()) EXPECT_THAT(entry, Not(HasSubstr("FATAL:"))) << entry;
  }
};

TEST_F(OrvixSimFocusTest, AJobsHeadReachesItsFocusControllerAtTheJobsStart) {
  ASSERT_NO_FATAL_FAILURE(Start(162));
  ASSERT_NO_FATAL_FAILURE(Expose("first.tif", MakeTestImage(600, 1000, 71), 5801, 0));
  ExpectReached("FirstHead");
  ExpectNothingUnreached();
  EXPECT_TRUE(fs::exists(jobs + "/done/first.tif"));
}

// Either head: the job is split, and each head reaches its own controller.
TEST_F(OrvixSimFocusTest, BothHeadsOfASplitJobReachTheirFocusControllers) {
  ASSERT_NO_FATAL_FAILURE(Start(163));
  ASSERT_NO_FATAL_FAILURE(Expose("split.tif", MakeTestImage(8000, 900, 72), 5802, 9999));
  ExpectReached("FirstHead");
  ExpectReached("SecondHead");
  ExpectNothingUnreached();
  EXPECT_TRUE(fs::exists(jobs + "/done/split.tif"));
}

}  // namespace
