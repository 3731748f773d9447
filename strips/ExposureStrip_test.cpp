/*
 * Checks how DataStrips are copied and how ExposureStrip stores, walks, measures and prints them,
 * using small strips built by hand. Stepping and Jump make DataStrips from Y limits and a speed,
 * and Numbers reduces a strip to its sequence of numbers so that order can be compared in one
 * line. The fixture's TestEnvironment gives access to the reported errors by code and to the error
 * log, which is how the tests see warnings that the methods do not return.
 */
#include "strips/ExposureStrip.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "app/JobRecords.h"
#include "tests/support/TestEnvironment.h"

namespace {

// Sets the image limits as well as the stepping limits. That is enough for the trace to print an
// image range, although no image block is attached.
DataStrip Stepping(double from, double to, int32_t exposureSpeed, int32_t number = 0) {
  DataStrip s;
  s.stepStartY = from;
  s.stepEndY = to;
  s.imageStartY = from;
  s.imageEndY = to;
  s.exposureSpeed = exposureSpeed;
  s.number = number;
  return s;
}

// Leaves the image limits and exposureSpeed at their defaults, so GetSpeed treats the DataStrip as
// a jump and uses jumpSpeed.
DataStrip Jump(double from, double to, int32_t jumpSpeed, int32_t number = 0) {
  DataStrip s;
  s.stepStartY = from;
  s.stepEndY = to;
  s.jumpSpeed = jumpSpeed;
  s.number = number;
  return s;
}

// The settings differ from the defaults, for example 512 lines instead of 768, so a field that is
// not copied shows up. Image, number and individualSettings are filled to prove that CopySettings
// leaves them behind.
DataStrip WithSettings() {
  DataStrip s;
  s.image = MakePlainStripImage(8);
  s.imageBytes = 8;
  s.number = 9;
  s.individualSettings = true;
  s.shiftX = 3;
  s.correctionY = -7;
  s.light = 2.5f;
  s.stepMode = 2;
  s.linesPerFrame = 512;
  s.projectorPercent = 90.0f;
  s.projectorValue = 1.5;
  return s;
}

// Starts its own iteration on the strip's single cursor, so an iteration the caller has in
// progress is lost.
std::vector<int32_t> Numbers(ExposureStrip& strip) {
  std::vector<int32_t> out;
  // more is never updated inside the loop; it only skips an empty strip, and the null from GetNext
  // ends the walk.
  for (bool more = strip.StartIteration(); more;) {
    DataStrip* s = strip.GetNext();
    if (s == nullptr) break;
    out.push_back(s->number);
  }
  return out;
}

class StripTest : public ::testing::Test {
 protected:
  TestEnvironment env;
};

TEST_F(StripTest, NewDataStripHasNoImage) {
  DataStrip s;
  EXPECT_EQ(s.imageBytes, 0);
  EXPECT_FALSE(s.image);
  EXPECT_FALSE(s.HasImageData());
  EXPECT_EQ(s.kind, -1);
  EXPECT_EQ(s.linesPerFrame, 768);
  EXPECT_EQ(s.blankRowsFrom, INT32_MIN);
  // The unset limits are crossed, with the start above the end, so such a DataStrip overlaps no Y
  // range.
  EXPECT_EQ(s.stepStartY, 2147483647.0);
  EXPECT_EQ(s.stepEndY, -2147483648.0);
  EXPECT_EQ(s.projectorValue, -2.0);
  EXPECT_EQ(s.bumpImage[0].type, 2);
  EXPECT_EQ(s.bumpImage[2].type, 4);
  ExposureStrip strip;
  strip.AddDataStrip(s);
  // The trace pads "no data" to 17 characters, which gives ten spaces in addition to the one after
  // the colon.
  EXPECT_NE(strip.TraceText(false).find("Image:           no data"), std::string::npos);
}

TEST_F(StripTest, CopiesShareTheImageAndTheLastCopyFreesIt) {
  // A weak pointer observes the block without keeping it alive, so it shows exactly when the last
  // copy lets go.
  std::weak_ptr<uint8_t[]> watch;
  DataStrip copy;
  {
    DataStrip original;
    original.image = MakePlainStripImage(4096);
    original.imageBytes = 4096;
    original.image[7] = 0x5A;
    original.bumpImage[1].image = MakePlainStripImage(16);
    original.flags.SetZFFlag(12, FlagListEntryStruct::kZFset);
    watch = original.image;
    copy = original;
    EXPECT_EQ(copy.image.get(), original.image.get());  // no bytes copied
    // The original and the copy; the weak pointer does not count.
    EXPECT_EQ(watch.use_count(), 2);
  }
  // The original is gone by now, so the copy alone keeps the block.
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(copy.image[7], 0x5A);
  EXPECT_EQ(copy.flags.Count(), 1);
  EXPECT_TRUE(copy.bumpImage[1].image);
  // A reused record takes the new flags only, with no complaint about leftovers.
  DataStrip other;
  other.flags.SetZFFlag(99, FlagListEntryStruct::kZFreset);
  // other has no image, so the assignment drops the last reference to the block. The flag at 12
  // must disappear along with it.
  copy = other;
  EXPECT_TRUE(watch.expired());
  ASSERT_EQ(copy.flags.Count(), 1);
  EXPECT_EQ(copy.flags.Entries().front().yPos, 99);
  EXPECT_TRUE(TestEnvironment::ListEntries(2029).empty());
}

TEST_F(StripTest, CopySettingsTakesTheSettingsBlockOnly) {
  DataStrip first = WithSettings();
  DataStrip jump;
  // A value of its own outside the settings block, to show that CopySettings does not overwrite
  // the position.
  jump.stepStartY = 5;
  jump.CopySettings(first);
  EXPECT_EQ(jump.shiftX, 3);
  EXPECT_EQ(jump.correctionY, -7);
  EXPECT_EQ(jump.light, 2.5f);
  EXPECT_EQ(jump.stepMode, 2);
  EXPECT_EQ(jump.linesPerFrame, 512);
  EXPECT_EQ(jump.projectorPercent, 90.0f);
  EXPECT_EQ(jump.projectorValue, 1.5);
  EXPECT_FALSE(jump.individualSettings);  // outside the block
  EXPECT_EQ(jump.number, 0);
  EXPECT_EQ(jump.stepStartY, 5.0);
  EXPECT_FALSE(jump.image);
}

TEST_F(StripTest, EmptyStripQueries) {
  ExposureStrip strip;
  EXPECT_EQ(strip.GetMinYPos(), 2147483648.0);
  EXPECT_EQ(strip.GetMaxYPos(), -2147483648.0);
  EXPECT_EQ(strip.GetCoverage(), 0);
  EXPECT_EQ(strip.GetMaxStepMode(), 0);
  EXPECT_EQ(strip.GetMaxStepCount(), 0);
  // The name means one DataStrip without image bytes; a strip without any DataStrip does not
  // qualify.
  EXPECT_FALSE(strip.IsEmptyStrip());
  EXPECT_FALSE(strip.UsesImageBlock(2));
  EXPECT_FALSE(strip.HasLastStrip());
  EXPECT_EQ(strip.GetSpeed(0, 1000), 0);
  EXPECT_FALSE(strip.StartIteration());
  EXPECT_FALSE(strip.StartReverseIteration());
  EXPECT_EQ(strip.GetFirst(), nullptr);
  EXPECT_EQ(strip.GetLast(), nullptr);
  EXPECT_NE(strip.TraceText(true).find("DrivingTime: ??"), std::string::npos);
}

TEST_F(StripTest, QueriesOverSeveralDataStrips) {
  ExposureStrip strip;
  // The largest stepMode is in b and the largest stepCount in a, so each maximum has to be
  // searched for separately.
  DataStrip a = Stepping(100, 500, 1000);
  a.stepMode = 2;
  a.stepCount = 7;
  a.exposedPixels = 10;
  DataStrip b = Stepping(500, 900, 1000);
  b.stepMode = 3;
  b.stepCount = 1;
  b.exposedPixels = 32;
  b.bumpImage[2].image = MakePlainStripImage(8);
  b.lastStrip = true;
  strip.AddDataStrip(a);
  strip.AddDataStrip(b);
  EXPECT_EQ(strip.GetMinYPos(), 100.0);
  EXPECT_EQ(strip.GetMaxYPos(), 900.0);
  EXPECT_EQ(strip.GetLength(), 800);
  EXPECT_EQ(strip.GetMaxStepMode(), 3);
  EXPECT_EQ(strip.GetMaxStepCount(), 7);
  // 10 + 32, the exposed pixels of both DataStrips.
  EXPECT_EQ(strip.GetCoverage(), 42);
  EXPECT_FALSE(strip.UsesImageBlock(2));
  // bumpImage[2] belongs to type 4. Type 5 below is out of range and must give false without
  // touching the array.
  EXPECT_TRUE(strip.UsesImageBlock(4));
  EXPECT_FALSE(strip.UsesImageBlock(5));
  EXPECT_TRUE(strip.HasLastStrip());

  ExposureStrip one;
  one.AddDataStrip(Jump(0, 10, 5));
  EXPECT_TRUE(one.IsEmptyStrip());
  // A second DataStrip is enough to end the empty state, even though neither has image bytes.
  one.AddDataStrip(Jump(10, 20, 5));
  EXPECT_FALSE(one.IsEmptyStrip());
}

TEST_F(StripTest, GetSpeedAveragesOverTheRange) {
  struct Case {
    const char* what;
    int32_t from, to;
    int32_t speed;
  };
  // 0..1000 exposed at 1000 um/s (1000 ms), 1000..3000 a jump at 4000 um/s (500 ms).
  ExposureStrip strip;
  // The two speeds are far apart so that a wrong average is noticed: the plain mean would be 2500,
  // while length over time gives 2000 for the whole strip.
  strip.AddDataStrip(Stepping(0, 1000, 1000));
  strip.AddDataStrip(Jump(1000, 3000, 4000));
  for (const Case& c : std::vector<Case>{
           {"whole strip", 0, 3000, 2000},        // 3000 um in 1500 ms
           {"exposed part only", 0, 1000, 1000},
           {"jump part only", 1000, 3000, 4000},  // touching the first at its end: ignored
           {"half of each", 500, 2000, 2000},     // 1500 um in 500 + 250 ms
           {"first half of the jump", 0, 2000, 1600},  // 2000 um in 1000 + 250 ms
           {"before the strip", -500, -10, 0},
           {"after the strip", 3100, 4000, 0},
       }) {
    EXPECT_EQ(strip.GetSpeed(c.from, c.to), c.speed) << c.what;
  }
  // Both DataStrips have a usable speed, so no case may have caused a warning.
  EXPECT_TRUE(TestEnvironment::ListEntries(1323).empty());
}

TEST_F(StripTest, GetSpeedSkipsDataStripsWithoutSpeed) {
  ExposureStrip strip;
  // Appears as 12 in the reports below: positions are truncated, not rounded.
  strip.xPos = 12.7;
  strip.AddDataStrip(Stepping(0, 1000, 0));
  strip.AddDataStrip(Jump(1000, 2000, 0));
  // No time at all: the last visited DataStrip's exposure speed.
  EXPECT_EQ(strip.GetSpeed(0, 2000), 0);
  auto reports = TestEnvironment::ListEntries(1323);
  // One report for each DataStrip. The text names the speed that was missing, ExSpeed for the
  // exposed one and JumpSpeed for the jump.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].GetInfo(), "ExposureStrip::GetSpeed: Datastrip: (12,0,1000),ExSpeed");
  EXPECT_EQ(reports[1].GetInfo(), "ExposureStrip::GetSpeed: Datastrip: (12,1000,2000),JumpSpeed");
  EXPECT_EQ(reports[0].GetLevel(), Error::WARNING);

  // An overlap below one micrometre adds nothing, so the last exposure speed answers.
  ExposureStrip thin;
  thin.AddDataStrip(Stepping(0, 0.5, 700));
  EXPECT_EQ(thin.GetSpeed(0, 1), 700);
}

TEST_F(StripTest, IterationBothWaysAndPeeks) {
  ExposureStrip strip;
  for (int n = 1; n <= 3; ++n) strip.AddDataStrip(Jump(n, n + 1, 1, n));
  ASSERT_TRUE(strip.StartIteration());
  EXPECT_EQ(strip.PeekNext()->number, 1);
  EXPECT_EQ(strip.GetNext()->number, 1);
  EXPECT_EQ(strip.GetNext()->number, 2);
  EXPECT_EQ(strip.GetNext()->number, 3);
  // Further calls at the end keep returning null; they do not start again from the front.
  EXPECT_EQ(strip.GetNext(), nullptr);
  EXPECT_EQ(strip.PeekNext(), nullptr);

  // Starts from the last DataStrip although the forward walk has left the cursor at the end.
  ASSERT_TRUE(strip.StartReverseIteration());
  EXPECT_EQ(strip.PeekPrev()->number, 3);
  EXPECT_EQ(strip.GetPrev()->number, 3);
  EXPECT_EQ(strip.GetPrev()->number, 2);
  EXPECT_EQ(strip.PeekPrev(), nullptr);  // the first is next: PeekPrev already says null
  EXPECT_EQ(strip.GetPrev()->number, 1);  // GetPrev still returns it
  EXPECT_EQ(strip.GetPrev(), nullptr);
  EXPECT_EQ(strip.GetFirst()->number, 1);
  EXPECT_EQ(strip.GetLast()->number, 3);
}

TEST_F(StripTest, InsertDataStripGoesBeforeTheLastReturned) {
  ExposureStrip strip;
  // The pointer refers to the copy inside the list. Nodes of a std::list do not move, so it stays
  // valid while others are added.
  DataStrip* first = strip.InsertDataStrip(Jump(0, 1, 1, 10));  // empty: appended
  EXPECT_EQ(first->number, 10);
  strip.AddDataStrip(Jump(1, 2, 1, 20));
  strip.AddDataStrip(Jump(2, 3, 1, 30));

  ASSERT_TRUE(strip.StartIteration());
  EXPECT_EQ(strip.InsertDataStrip(Jump(0, 0, 1, 5))->number, 5);  // nothing returned yet: front
  EXPECT_EQ(strip.GetNext()->number, 5);                          // the cursor stands on it
  EXPECT_EQ(strip.GetNext()->number, 10);
  EXPECT_EQ(strip.GetNext()->number, 20);
  // The cursor stood on 30. The insertion moves it back to the new 15, which is why 20 is returned
  // a second time below.
  strip.InsertDataStrip(Jump(1, 1, 1, 15));  // before 20, the last returned
  EXPECT_EQ(strip.GetNext()->number, 15);
  EXPECT_EQ(strip.GetNext()->number, 20);
  // 30 was not reached by the walk above; the fresh iteration in Numbers shows that it is still at
  // the end.
  EXPECT_EQ(Numbers(strip), (std::vector<int32_t>{5, 10, 15, 20, 30}));
}

TEST_F(StripTest, CopyTakesFieldsAndDataStripsButNotTheCursor) {
  ExposureStrip source;
  source.positionType = ExposureStrip::LAST;
  source.direction = ExposureStrip::kBackward;
  source.xPos = 1.5;
  source.usedDMDLines = 700;
  source.dutyCycle = 0.25;
  source.waitAfterExpose = 9;
  for (int n = 1; n <= 3; ++n) source.AddDataStrip(Jump(n, n + 1, 1, n));
  // Leaves the source in the middle of an iteration, with 3 next, so the checks below can tell its
  // cursor from that of the copy.
  ASSERT_TRUE(source.StartIteration());
  source.GetNext();
  source.GetNext();

  ExposureStrip copy;
  // An old DataStrip in the target, which the assignment must replace and not keep next to the new
  // ones.
  copy.AddDataStrip(Jump(0, 1, 1, 99));
  copy = source;
  EXPECT_EQ(copy.positionType, ExposureStrip::LAST);
  EXPECT_EQ(copy.direction, ExposureStrip::kBackward);
  EXPECT_EQ(copy.usedDMDLines, 700);
  EXPECT_EQ(copy.dutyCycle, 0.25);
  EXPECT_EQ(copy.waitAfterExpose, 9);
  EXPECT_EQ(copy.PeekNext(), nullptr);  // no cursor taken over
  EXPECT_EQ(Numbers(copy), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(source.GetNext()->number, 3);  // the source's own cursor is untouched

  copy.Clear();
  EXPECT_EQ(copy.GetCount(), 0);
  EXPECT_EQ(copy.positionType, 0);
  // Clear goes back to the declared defaults, and for dutyCycle that is 1, not 0.
  EXPECT_EQ(copy.dutyCycle, 1.0);
  EXPECT_EQ(copy.xPos, 0.0);
  // The list was emptied, so the cursor must rest at the end and not on a freed node.
  EXPECT_EQ(copy.PeekNext(), nullptr);
}

TEST_F(StripTest, TraceFormat) {
  ExposureStrip strip;
  strip.xPos = 1000;
  strip.nextXPos = 2000.5;
  strip.direction = ExposureStrip::kForward;
  strip.positionType = ExposureStrip::FIRSTLAST;
  DataStrip a = Stepping(0, 1000, 1000, 1);
  a.flags.SetZFFlag(100, FlagListEntryStruct::kZFset);
  // Same Y position as the ZF flag above, so both must end up in one entry and on one line of the
  // trace. 0x31 splits into command 1 and strobe bits 0x30.
  a.flags.SetLaserTrigger(100, 0x31);  // LaserSetMin, strobe high
  a.flags.SetLaserTrigger(200, 0x14);  // LaserDec, strobe low
  strip.AddDataStrip(a);
  strip.AddDataStrip(Jump(1000, 2000, 1000, 2));
  // The driving time is 2000 um at an average of 1000 um/s. The empty line after the flags is the
  // line break that closes each DataStrip, and the second DataStrip has no flags and so no such
  // gap.
  const std::string expected =
      "\nX-Pos\t1000.00\tNextX\t2000.50\tY-MIN\t0.00\tY-MAX\t2000.00\tLength\t2000\tDirection\t->\tFIRSTLAST"
      "\tDrivingTime: 2.000 s\n"
      "Nr.:   1 Stepping:    0.00 - 1000.00 Image:    0.00 - 1000.00 \n"
      "\tY-Position: 100 \tZFset\t\tLaserSetMin LaserStrobeHigh\n"
      "\tY-Position: 200 \t\tLaserDec LaserStrobeLow\n"
      "\n"
      "Nr.:   2 Stepping: 1000.00 - 2000.00 Image:           no data\n";
  EXPECT_EQ(strip.TraceText(true), expected);
  std::ostringstream out;
  strip.Trace(out, false);
  EXPECT_EQ(out.str().find("Y-Position"), std::string::npos);

  // Neither value has a name. 3 would be FIRST and MIDDLE together, but names are looked up for
  // the whole value.
  strip.direction = 7;
  strip.positionType = 3;
  EXPECT_NE(strip.TraceText(false).find("Direction\t??\t??\tDrivingTime"), std::string::npos);
}

TEST_F(StripTest, TraceErrorWritesTheErrorLogOnlyWhenEnabled) {
  ExposureStrip strip;
  strip.AddDataStrip(Stepping(0, 10, 10, 4));
  // Disabled, the call must leave no report behind; the count of one further down depends on this
  // as well.
  strip.TraceError("not shown", false, false);
  EXPECT_TRUE(TestEnvironment::ListEntries(2029).empty());
  strip.TraceError("FirstHead\\: Actual strip", false, true);
  auto reports = TestEnvironment::ListEntries(2029);
  ASSERT_EQ(reports.size(), 1u);
  // The text comes back unchanged, including the backslash before the colon.
  EXPECT_EQ(reports[0].GetInfo(), "FirstHead\\: Actual strip");
  EXPECT_EQ(reports[0].GetLevel(), Error::DEBUG);
  const std::string log = TestEnvironment::ReadFile(env.ErrLogPath());
  // The report carries only the text passed in; the strip's own lines go to the error log.
  EXPECT_NE(log.find("Nr.:   4 Stepping:"), std::string::npos);
}

// Stores the arguments of each call by value, so the test can compare number, order and content of
// the calls afterwards.
class RecordingJobInfoWriter : public JobInfoWriterInterface {
 public:
  void DrawJobInfo(const EXPOSUREJOBSTRUCT& job, DataStrip& strip, int direction) override {
    calls.push_back({job.jobID, strip.number, direction});
  }
  struct Call {
    int32_t job, number, direction;
    // Lets EXPECT_EQ compare two vectors of calls member by member.
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls;
};

TEST_F(StripTest, AddJobInfoDrawsIntoEveryDataStrip) {
  EXPOSUREJOBSTRUCT job;
  job.jobID = 77;
  RecordingJobInfoWriter writer;
  ExposureStrip strip;
  // Without DataStrips the writer must not be called at all.
  strip.AddJobInfo(job, writer);
  EXPECT_TRUE(writer.calls.empty());
  strip.direction = ExposureStrip::kBackward;
  strip.AddDataStrip(Jump(0, 1, 1, 1));
  strip.AddDataStrip(Jump(1, 2, 1, 2));
  strip.AddJobInfo(job, writer);
  // One call per DataStrip in list order. The last value, 2, is kBackward, which comes from the
  // strip and not from the DataStrip.
  EXPECT_EQ(writer.calls, (std::vector<RecordingJobInfoWriter::Call>{{77, 1, 2}, {77, 2, 2}}));
}

}  // namespace
