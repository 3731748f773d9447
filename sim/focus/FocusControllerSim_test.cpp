// The simulated focus controller as a host sees it over its pty: the encoder limits it
// reports bound the targets it takes, 'p' and 's' fix and unfix the Z controller as
// function T+11 shows, a frame cut off mid-way is dropped after the time-out between its
// bytes, and after 't' it stays silent for its calibration. Time is a manual clock the
// test steps. ORVIX_CONCURRENCY_TEST: the controller's serving thread runs beside the
// test, which reads its frames and steps its clock.
#include "sim/focus/FocusControllerSim.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/FocusLine.h"

namespace {

// The controller with the default table offset (T = 20) on a manual clock, and the line.
class FocusControllerSimTest : public ::testing::Test {
 protected:
  static constexpr int kT = 20;

  explicit FocusControllerSimTest(sim::FocusSimModel model = {}) : sim(model, {}, &clock) {}

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;
    ASSERT_TRUE(line.Open(sim.SlavePath()));
  }

  // One command and its answer ("" when none came).
  std::string Ask(char letter, const std::string& data = {}) {
    if (!line.Send(letter, data)) return "send failed";
    return line.Answer().value_or("");
  }
  std::string Read(int function) { return Ask('u', std::to_string(function)); }

  platform::ManualClock clock;
  sim::FocusControllerSim sim;
  FocusLine line;
};

TEST_F(FocusControllerSimTest, EncoderTargetsAtOrBeyondTheReportedLimitsAreRefused) {
  ASSERT_EQ(Read(kT + 7), FocusLine::Value(20000));
  ASSERT_EQ(Read(kT + 8), FocusLine::Value(36000));
  struct Case {
    const char* target;
    const char* answer;
    int encoder;  // T+4 afterwards
  };
  const Case cases[] = {
      {"20001", "ok\r\n", 20001}, {"35999", "ok\r\n", 35999}, {"20000", "wv\r\n", 35999},
      {"19999", "wv\r\n", 35999}, {"36000", "wv\r\n", 35999}, {"00900", "wv\r\n", 35999},
      {"99999", "wv\r\n", 35999}, {"25000", "ok\r\n", 25000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(Ask('a', c.target), c.answer);
    EXPECT_EQ(Read(kT + 4), FocusLine::Value(c.encoder));
  }
  // The limits as written since: the controller goes by what it reports.
  ASSERT_EQ(Ask('y', "2830000"), "ok\r\n");
  EXPECT_EQ(Ask('a', "31000"), "wv\r\n");
  EXPECT_EQ(Ask('a', "29999"), "ok\r\n");
}

TEST_F(FocusControllerSimTest, FixedAndUnfixedShowInFunctionElevenAfterPAndS) {
  const std::string unfixed = FocusLine::Value(1), fixed = FocusLine::Value(0);
  EXPECT_EQ(Read(kT + 11), fixed) << "fixed until focus control starts";
  const struct {
    char command;
    const std::string& after;
  } steps[] = {{'s', unfixed}, {'p', fixed}, {'s', unfixed}, {'s', unfixed}, {'p', fixed}, {'p', fixed}};
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(1, step.command));
    ASSERT_EQ(Ask(step.command), "ok\r\n");
    EXPECT_EQ(Read(kT + 11), step.after);
  }
  // Switching focus control off leaves the fix as it was.
  ASSERT_EQ(Ask('q'), "ok\r\n");
  EXPECT_EQ(Read(kT + 11), fixed);
}

TEST_F(FocusControllerSimTest, AFrameWhoseBytesPauseTooLongIsDroppedAndTheNextAnswered) {
  const std::string frame = FocusLine::Frame('u', "30");  // the version
  struct Case {
    const char* name;
    int64_t gapMs;        // between the first three bytes and the rest
    std::string rest;     // sent after the gap
    std::string answer;   // the first answer that comes
  };
  const int64_t limit = sim::FocusControllerSim::kInterByteTimeoutMs;
  const Case cases[] = {
      {"late: the cut-off frame is dropped", limit + 1, frame, FocusLine::Value(700)},
      {"in time: the frame goes on", limit, frame.substr(3), FocusLine::Value(700)},
      // Bytes in time belong to the begun frame: the next good frame is its end, so the
      // checksum fails, and the good frame's own end remains.
      {"in time, a new frame: it is swallowed", 0, frame, "wc\r\n"},
  };
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(line.Raw(frame.substr(0, 3)));
    sent += 3;
    ASSERT_TRUE(sim.WaitForBytes(sent, 5000));
    clock.Advance(c.gapMs);
    ASSERT_TRUE(line.Raw(c.rest));
    sent += c.rest.size();
    EXPECT_EQ(line.Answer(), std::optional<std::string>(c.answer));
    ASSERT_TRUE(sim.WaitForBytes(sent, 5000));
    clock.Advance(limit + 1);  // whatever is left over is dropped before the next case
  }
}

TEST_F(FocusControllerSimTest, CalibrationIsSilentForItsDurationOnTheClock) {
  ASSERT_EQ(sim::FocusSimModel{}.calibrationMs, 30000) << "the controller's Z calibration";
  sim.SetFunction(kT + 1, 4);
  ASSERT_EQ(Ask('t'), "ok\r\n");
  clock.Advance(29999);
  ASSERT_TRUE(line.Send('u', "30"));  // not answered: still calibrating
  ASSERT_TRUE(sim.WaitForFrames(2, 5000));
  clock.Advance(1);
  // The first answer that comes is the one to the read after the calibration.
  EXPECT_EQ(Read(kT + 1), FocusLine::Value(4));
  EXPECT_EQ(sim.Frames().size(), 3u);
}

class ShortCalibrationTest : public FocusControllerSimTest {
 protected:
  ShortCalibrationTest() : FocusControllerSimTest(Model()) {}
  static sim::FocusSimModel Model() {
    sim::FocusSimModel m;
    m.calibrationMs = 500;
    return m;
  }
};

TEST_F(ShortCalibrationTest, ASetCalibrationTimeIsTheSilence) {
  ASSERT_EQ(Ask('t'), "ok\r\n");
  clock.Advance(499);
  ASSERT_TRUE(line.Send('u', "30"));
  ASSERT_TRUE(sim.WaitForFrames(2, 5000));
  clock.Advance(1);
  EXPECT_EQ(Read(kT + 10), FocusLine::Value(700));
}

}  // namespace
