// A strip's trigger list: built by the trigger API on a simulated TR8 card in the
// simulated world, uploaded and run while the world's Y servo moves the head, and
// read back slot by slot: the lines' formatter edges, the line multiplier, the line
// offsets, the focus-fix flags and the strips that are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "exposure_hw/ExposerDebugOptionsInterface.h"
#include "exposure_hw/PosConvertInterface.h"
#include "sim/world/SimWorld.h"
#include "tests/support/FakeExposureStripFifo.h"
#include "tests/support/FakeHwManagerApis.h"
#include "tests/support/DrivenWorld.h"
#include "tests/support/SimWorldTestSupport.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TriggerAPITestSupport.h"
#include "trigger_focus/TriggerAPI.h"

namespace {

using sim::trigger::OutputEdge;
using sim::world::SimWorld;
using testworld::DrivenWorld;
using triggercard::Tr8Instruction;

const std::string& kKey = trigtest::kTriggerKey;
constexpr int32_t kMotorShiftY = 500;  // motor Y = head Y + 500
constexpr double kPitch = 10.0;
constexpr uint32_t kZf = 0x80;
constexpr uint32_t kFormatter = 0x1;

class ShiftedConverter : public PosConvertInterface {
 public:
  void ToHeadCoordinates(int32_t x, int32_t y, int32_t& hx, int32_t& hy) override {
    hx = x;
    hy = y - kMotorShiftY;
  }
  void ToMotorCoordinates(double x, double y, double& mx, double& my) override {
    mx = x;
    my = y + kMotorShiftY;
  }
  void ToMotorCoordinates(int32_t x, int32_t y, int32_t& mx, int32_t& my) override {
    mx = x;
    my = y + kMotorShiftY;
  }
};

// The head-Y start of a strip's first line upwards: imageStartY - (384 - first) x pitch + pitch.
double UpStart(double imageStartY) { return imageStartY - 384 * kPitch + kPitch; }

DataStrip ImageStrip(double imageStartY, int32_t validLines, double stepStart, double stepEnd) {
  DataStrip ds;
  ds.image = MakePlainStripImage(16);
  ds.imageBytes = 16;
  ds.validLines = validLines;
  ds.imageStartY = imageStartY;
  ds.imageEndY = imageStartY + validLines * kPitch;
  ds.stepStartY = stepStart;
  ds.stepEndY = stepEnd;
  ds.exposureSpeed = 50'000;
  return ds;
}

DataStrip JumpStrip(double stepStart, double stepEnd) {
  DataStrip ds;
  ds.stepStartY = stepStart;
  ds.stepEndY = stepEnd;
  ds.exposureSpeed = 50'000;
  return ds;
}

ExposureStrip StripOf(std::vector<DataStrip*> parts, int32_t direction, uint16_t usedDMDLines = 512) {
  ExposureStrip s;
  s.direction = direction;
  s.linePitch = kPitch;
  s.xPos = 1000;
  s.usedDMDLines = usedDMDLines;
  s.firstDMDLine = 0;
  s.dutyCycle = 1.0;
  s.positionType = ExposureStrip::MIDDLE;
  for (DataStrip* d : parts) s.AddDataStrip(*d);
  return s;
}

using trigtest::JobOf;

int64_t Tenths(double y) { return static_cast<int64_t>(std::floor(y * 10.0 + 0.5)); }

class TriggerStripListTest : public ::testing::Test {
 protected:
  TriggerStripListTest() {
    trigtest::WriteCardSettings(trigtest::Card::Tr8, true);
    world = std::make_unique<DrivenWorld>(testworld::WorldOf(SimWorld::Cards::Tr8, 1));
  }
  ~TriggerStripListTest() override { api.reset(); }

  TriggerAPI& Api(const char* lineOffset = "0", const char* signalDelay = "0") {
    RegistryAccess r;
    r.WriteString(kKey, "LineOffset[um]", std::string_view(lineOffset));
    r.WriteString(kKey, "SignalDelay[ms]", std::string_view(signalDelay));
    api.reset();
    api = std::make_unique<TriggerAPI>(0, &fifo, std::make_shared<HwEventSet>("FirstHead\\triggerAPI\\"), &converter,
                                       &options, &world->Pacer());
    return *api;
  }
  // Builds the list; the instructions appended, -1 when the strip was refused.
  int32_t Build(ExposureStrip& strip, int32_t fileKind = 3) {
    int32_t appended = 0;
    return api->BuildStripList(strip, JobOf(fileKind), appended) ? appended : -1;
  }
  std::vector<Tr8Instruction> Slots() {
    std::vector<Tr8Instruction> slots;
    for (int32_t i = 0; i < api->Commands().GetCount(); ++i) slots.push_back(*api->Commands().Tr8Slot(i));
    return slots;
  }
  // The position waits' targets whose output raises FORMATTER (one per trigger).
  std::vector<int64_t> TriggerTargets() {
    std::vector<int64_t> t;
    for (const Tr8Instruction& s : Slots())
      if ((s.trigger == triggercard::kCommandPositionGE || s.trigger == triggercard::kCommandPositionLE) &&
          (s.output & kFormatter) != 0)
        t.push_back(static_cast<int32_t>(s.sollPos));
    return t;
  }
  // Uploads the whole list while the world runs the card.
  void UploadAll() {
    for (int guard = 0; guard < 100'000; ++guard) {
      const int32_t n = api->Commands().UploadInstructions(false);
      if (n < 0) return;
      if (n == 0) world->Advance(1000);
    }
    FAIL() << "the list never went over";
  }
  std::vector<OutputEdge> FormatterRises() {
    std::vector<OutputEdge> rises;
    for (const OutputEdge& e : testworld::EdgesOf(world->Card(0).Edges(world->EngineOf(0)), 0))
      if (e.rising) rises.push_back(e);
    return rises;
  }
  static bool Reported(int32_t code, const std::string& text) {
    for (const Error& e : TestEnvironment::ListEntries(code))
      if (e.GetInfo().find(text) != std::string::npos) return true;
    return false;
  }

  TestEnvironment env;
  std::unique_ptr<DrivenWorld> world;
  ShiftedConverter converter;
  FakeDebugOptions options;
  FakeExposureStripFifo fifo;
  std::unique_ptr<TriggerAPI> api;
};

// Each case runs one strip on the card: the formatter rises once for the opening pulse
// and then at every trigger's motor position, within one count.
TEST_F(TriggerStripListTest, LinesRiseAtTheirMotorPositionsOnTheCard) {
  struct Case {
    const char* name;
    int32_t direction;
    int32_t fileKind;
    uint32_t options;
    const char* signalDelay;
    int triggersPerLine;
    double firstTrigger;  // head Y
    double step;          // between triggers, head micrometres
  };
  // 50 mm/s: 50 um/ms of signal delay, divided by 3 with the multiplier.
  const Case cases[] = {
      {"fileKind 3 upwards", 1, 3, 0, "0", 1, UpStart(10'000), kPitch},
      {"fileKind 3 downwards", 2, 3, 0, "0", 1, 10'000 + 1000 * kPitch + 128 * kPitch, -kPitch},
      {"fileKind 2, three triggers a line", 1, 2, 0x8, "1", 3, UpStart(10'000) - 50.0 / 3, kPitch / 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options.word = c.options;
    Api("0", c.signalDelay);
    DataStrip ds = ImageStrip(10'000, 1000, 0, 40'000);
    ExposureStrip strip = StripOf({&ds}, c.direction);
    const int32_t lines = 512 + 1000;
    ASSERT_GT(Build(strip, c.fileKind), 2 * lines * c.triggersPerLine);
    EXPECT_EQ(TriggerTargets().size(), size_t(lines * c.triggersPerLine)) << "two waits a trigger";

    // Down strips start above their first line.
    world->DriveY(0).SetPosition(c.direction == 1 ? 0 : 40'000, testworld::AxisSpeed(400'000), 0);
    world->AdvanceInSteps(200'000, 1000);
    world->Card(0).ClearEdges(world->EngineOf(0));
    UploadAll();
    world->Advance(10'000);
    world->DriveY(0).SetPosition(c.direction == 1 ? 40'000 : 0, testworld::AxisSpeed(100'000), 0);
    world->AdvanceInSteps(600'000, 1000);

    const std::vector<OutputEdge> rises = FormatterRises();
    ASSERT_EQ(rises.size(), size_t(1 + lines * c.triggersPerLine));
    const double motorStart = std::trunc(c.firstTrigger) + kMotorShiftY;
    for (int i = 0; i < lines; ++i)
      for (int k = 0; k < c.triggersPerLine; ++k) {
        const size_t at = 1 + size_t(i * c.triggersPerLine + k);
        const int64_t expected = Tenths(motorStart + i * c.triggersPerLine * c.step + k * c.step);
        ASSERT_LE(std::abs(rises[at].position - expected), 1) << "line " << i << " trigger " << k;
      }
    EXPECT_GT(rises[1].us, rises[0].us) << "the opening pulse comes first";
  }
}

// The last strip of a pass waits for nothing before its lines: its opening pulse must
// not rise before the start's software triggers, or it reaches the board before the
// host has started the strip's run. Its two pulses (the board's two instructions) both
// follow the first software trigger; a middle strip opens before it.
TEST_F(TriggerStripListTest, TheLastStripsPulsesFollowTheStartsSoftwareTriggers) {
  struct Case {
    const char* name;
    int32_t positionType;
    int32_t direction;
    size_t risesBeforeSoft;
  };
  const Case cases[] = {
      {"last step upwards", ExposureStrip::LASTSTEP, 1, 0},
      {"last step downwards", ExposureStrip::LASTSTEP, 2, 0},
      {"middle strip", ExposureStrip::MIDDLE, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Api();
    DataStrip ds = JumpStrip(10'000, 20'000);
    ExposureStrip strip = StripOf({&ds}, c.direction);
    strip.positionType = c.positionType;
    ASSERT_GT(Build(strip), 0);
    size_t before = 0, total = 0;
    bool softSeen = false;
    const std::vector<Tr8Instruction> slots = Slots();
    ASSERT_FALSE(slots.empty());
    uint32_t last = slots.front().output;  // the hand-over's first instruction is no pulse
    for (const Tr8Instruction& s : slots) {
      if (s.trigger == triggercard::kCommandSoftTR) softSeen = true;
      const bool rises = (s.output & kFormatter) != 0 && (last & kFormatter) == 0;
      if (rises) ++total;
      if (rises && !softSeen) ++before;
      last = s.output;
    }
    EXPECT_EQ(before, c.risesBeforeSoft);
    EXPECT_EQ(total, 2u) << "two formatter pulses for the board's two instructions";
  }
}

TEST_F(TriggerStripListTest, ScrollParametersFollowDutyDirectionAndMultiplier) {
  Api();
  TriggerCommands& c = api->Commands();
  const uint32_t period = c.GetTicks(0.2);  // 10 um at 50 mm/s
  struct Case {
    double duty;
    int32_t direction;
    int32_t fileKind;
    uint32_t options;
    double lead, trail;
    uint32_t divisor;
  };
  const Case cases[] = {
      {1.0, 1, 3, 0, -5.0, 0.0, 1},
      {0.5, 1, 3, 0, -2.5, 2.5, 1},
      {0.5, 2, 3, 0, 2.5, -2.5, 1},
      {0.5, 1, 2, 0x8, -2.5 / 3, 2.5 / 3, 3},
      {0.5, 1, 3, 0x8, -2.5, 2.5, 1},  // the multiplier is for fileKind 2 only
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "duty " << k.duty << " direction " << k.direction << " fileKind "
                                    << k.fileKind);
    options.word = k.options;
    ASSERT_TRUE(c.SetScrollParam(k.duty, 10.0, 50'000, k.direction, k.fileKind));
    EXPECT_DOUBLE_EQ(c.GetLeadOffset(), k.lead);
    EXPECT_DOUBLE_EQ(c.GetTrailOffset(), k.trail);
    EXPECT_DOUBLE_EQ(c.GetLinePitch(), 10.0 / k.divisor);
    const bool full = k.duty > 0.999;
    EXPECT_EQ(c.GetOnTicks(), std::max(period / 2, full ? 0u : c.GetMinPulseTicks()) / k.divisor);
    EXPECT_EQ(c.GetOffTicks(), std::max(period / 2, full ? 0u : c.GetMinPauseTicks()) / k.divisor);
  }
  EXPECT_FALSE(c.SetScrollParam(1.0, 10.0, 0, 1, 3)) << "no line period";
  try {
    c.SetScrollParam(1.0, 10.0, 50'000, 0, 3);
    ADD_FAILURE() << "direction 0 must throw";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 2029);
    EXPECT_EQ(e.GetInfo(), "Scrolling direction undefined in function \"TriggerCommands::SetScrollParam\".");
  }
}

// A strip's scroll is what its card waits for before the strip's software triggers: the
// list notes it at the drive's speed (slower by the line multiplier of a scroll job), and
// the software-trigger bound grows by its time, a tenth over.
TEST_F(TriggerStripListTest, AStripsScrollWidensTheSoftwareTriggerBound) {
  struct Case {
    int32_t fileKind;
    uint32_t options;
    double divisor;
  };
  const Case cases[] = {
      {3, 0, 1},
      {2, ExposerDebugOptionsInterface::kLineMultiplier2, 2},
      {2, ExposerDebugOptionsInterface::kLineMultiplier4, 4},
      {3, ExposerDebugOptionsInterface::kLineMultiplier4, 1},  // the multiplier is for fileKind 2 only
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "fileKind " << k.fileKind << " options " << k.options);
    options.word = k.options;
    Api();
    TriggerCommands& c = api->Commands();
    c.AddTriggersForPreCondition(1);
    c.DiscardList();
    EXPECT_EQ(c.SoftwareTriggerBoundMs(), TriggerCommands::kSoftwareTriggerMarginMs) << "no machine, no strip yet";
    DataStrip d = ImageStrip(10'000, 100, 0, 1'000'000);
    ExposureStrip strip = StripOf({&d}, 1);
    ASSERT_GE(Build(strip, k.fileKind), 0);
    const double length = strip.GetMaxYPos() - strip.GetMinYPos();
    ASSERT_GE(length, 990'000.0);
    const double speed = 50'000 / k.divisor;
    EXPECT_EQ(c.SoftwareTriggerBoundMs(),
              TriggerCommands::kSoftwareTriggerMarginMs + static_cast<int64_t>(std::ceil(length * 1100.0 / speed)));
  }
}

TEST_F(TriggerStripListTest, LineOffsetShiftsOneDirectionBySign) {
  auto firstTarget = [&](int32_t direction, const char* offset) {
    Api(offset);
    DataStrip ds = ImageStrip(10'000, 100, 0, 40'000);
    ExposureStrip strip = StripOf({&ds}, direction);
    EXPECT_GT(Build(strip), 0);
    const std::vector<int64_t> t = TriggerTargets();
    api->Commands().DiscardList();
    return t.empty() ? int64_t{0} : t.front();
  };
  const int64_t up = firstTarget(1, "0");
  const int64_t down = firstTarget(2, "0");
  EXPECT_EQ(firstTarget(1, "-20") - up, -200) << "-20 um upwards";
  EXPECT_EQ(firstTarget(2, "-20"), down) << "a negative offset leaves downward strips";
  EXPECT_EQ(firstTarget(2, "20") - down, -200) << "+20 moves downward starts by -20 um";
  EXPECT_EQ(firstTarget(1, "20"), up);
  EXPECT_EQ(api->GetSettings().lineOffsetDown, 20.0);
  EXPECT_EQ(api->GetSettings().lineOffsetUp, 0.0);
}

TEST_F(TriggerStripListTest, FlagsBecomeOutputChangesAndWaits) {
  Api();
  // Without flags: the reference count.
  DataStrip plain = ImageStrip(10'000, 100, 0, 25'000);
  DataStrip tail = JumpStrip(25'000, 50'000);
  ExposureStrip reference = StripOf({&plain, &tail}, 1);
  const int32_t plainCount = Build(reference);
  ASSERT_GT(plainCount, 0);
  api->Commands().DiscardList();

  {
    SCOPED_TRACE("a flag at the strip's minimum Y: applied before the hand-over, no wait");
    DataStrip ds = ImageStrip(10'000, 100, 0, 25'000);
    ds.flags.SetZFFlag(0, FlagListEntryStruct::kZFreset);
    ExposureStrip strip = StripOf({&ds, &tail}, 1);
    EXPECT_EQ(Build(strip), plainCount);
    EXPECT_EQ(Slots().front().output & kZf, 0u);
    api->Commands().DiscardList();
    api->Commands().SetLastOutputBits(kZf, kZf);
  }
  {
    SCOPED_TRACE("a flag beyond the next DataStrip's step start is not used");
    DataStrip ds = ImageStrip(10'000, 100, 0, 25'000);
    ds.flags.SetZFFlag(30'000, FlagListEntryStruct::kZFreset);
    ExposureStrip strip = StripOf({&ds, &tail}, 1);
    EXPECT_EQ(Build(strip), plainCount);
    for (const Tr8Instruction& s : Slots()) EXPECT_NE(s.output & kZf, 0u);
    api->Commands().DiscardList();
  }
  {
    SCOPED_TRACE("a DataStrip without image gives its flags as waits");
    DataStrip ds = JumpStrip(0, 5000);
    ds.flags.SetZFFlag(1000, FlagListEntryStruct::kZFreset);
    ds.flags.SetZFFlag(2000, FlagListEntryStruct::kZFset);
    ExposureStrip strip = StripOf({&ds}, 1);
    ASSERT_GT(Build(strip), 0);
    std::vector<Tr8Instruction> waits;
    for (const Tr8Instruction& s : Slots())
      if (s.trigger == triggercard::kCommandPositionGE) waits.push_back(s);
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_EQ(waits[0].sollPos, uint32_t{(1000 + kMotorShiftY) * 10});
    EXPECT_EQ(waits[0].output & kZf, 0u);
    EXPECT_EQ(waits[1].sollPos, uint32_t{(2000 + kMotorShiftY) * 10});
    EXPECT_NE(waits[1].output & kZf, 0u);
    api->Commands().DiscardList();
  }
  {
    SCOPED_TRACE("a flag between two lines rides on the next line's triggers");
    DataStrip ds = ImageStrip(10'000, 100, 0, 25'000);
    const double line10 = UpStart(10'000) + 10 * kPitch;
    ds.flags.SetZFFlag(static_cast<int32_t>(line10) + 5, FlagListEntryStruct::kZFreset);
    ExposureStrip strip = StripOf({&ds, &tail}, 1);
    EXPECT_EQ(Build(strip), plainCount) << "no instruction of its own";
    std::vector<Tr8Instruction> lineWaits;
    for (const Tr8Instruction& s : Slots())
      if (s.trigger == triggercard::kCommandPositionGE) lineWaits.push_back(s);
    ASSERT_GE(lineWaits.size(), 24u);
    EXPECT_NE(lineWaits[21].output & kZf, 0u) << "line 10's rising wait";
    EXPECT_EQ(lineWaits[22].output & kZf, 0u) << "line 11's first wait";
    EXPECT_TRUE(TestEnvironment::ListEntries(4114).empty());
    api->Commands().DiscardList();
  }
}

TEST_F(TriggerStripListTest, MisplacedFlagIsCountedAndTheListStays) {
  Api();
  // The first DataStrip's trailing flag is held at its image end (motor 11,500); the
  // second DataStrip's first line lies 5 um below it.
  DataStrip first = ImageStrip(10'000, 100, 0, 25'000);
  first.flags.SetZFFlag(20'000, FlagListEntryStruct::kZFreset);
  DataStrip second = ImageStrip(10'995 + 384 * kPitch - kPitch, 100, 25'000, 50'000);
  ExposureStrip strip = StripOf({&first, &second}, 1);
  EXPECT_GT(Build(strip), 0);
  EXPECT_TRUE(Reported(4114, "Wrong order for triggercard instructions. Error count: 1"));
  EXPECT_GT(api->Commands().GetCount(), 0) << "the list is still uploaded";
}

TEST_F(TriggerStripListTest, StripsThatCannotBeExposedWhole) {
  struct Case {
    const char* name;
    int32_t validLines;
    int32_t speed;
    double imageStart;
    const char* text;
  };
  const Case cases[] = {
      {"70,000 lines on a TR8 card", 70'000 - 512, 50'000, 10'000, "does not fit the triggercard's instruction list"},
      {"speed 0", 100, 0, 10'000, "has no line period (speed 0)"},
      {"a start beyond 32-bit tenths", 100, 50'000, 3.0e8, "has a trigger position outside the triggercard's range"},
      {"a start that is not finite", 100, 50'000, std::numeric_limits<double>::quiet_NaN(),
       "has a trigger position outside the triggercard's range"},
  };
  Api();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorList::Instance().Clear();
    DataStrip ds = ImageStrip(c.imageStart, c.validLines, 0, 1.0e9);
    ds.exposureSpeed = c.speed;
    ExposureStrip strip = StripOf({&ds}, 1);
    EXPECT_EQ(Build(strip), -1);
    EXPECT_TRUE(Reported(4114, "FirstHead\\ TriggerAPI: strip 1 (X 1000.0) " + std::string(c.text)));
    EXPECT_EQ(api->Commands().GetCount(), 0) << "nothing of it reaches the card";
    EXPECT_EQ(api->GetErrorCode(), 4114);
  }
}

}  // namespace
