// One job on one scrolling head: the deployer thread between a DataStrip FIFO that the
// test fills and the head's real hardware manager (its APIs idle), the image judge's
// single-head check, the job's threads in the machine's order, the strip log and the
// strip viewer's datagrams on a raw UDP socket.
// ORVIX_CONCURRENCY_TEST: the deployer, the job threads and the hardware threads run
// beside the test.
#include "heads/ScrollingExposureHead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/LogFile.h"
#include "app/RegistryAccess.h"
#include "heads/judges/ImageJudge.h"
#include "heads/judges/SetPosJudge.h"
#include "pellucidcom/CPellucidSender.h"
#include "pellucidcom/PellucidRecords.h"
#include "platform/Clock.h"
#include "platform/NamedEvents.h"
#include "strips/DataStripFifo.h"
#include "tests/support/FakeJudgeParts.h"
#include "tests/support/ReportEntries.h"
#include "tests/support/HeadJobBench.h"
#include "tests/support/HeadTestSetup.h"
#include "tests/support/StripViewerPeer.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/ThrownError.h"

namespace {

using headtest::Root;

using namespace headjob;

TEST_F(HeadJobTest, ThreeColumnsAreDeployedAsLeadInFirstMiddleAndLastStep) {
  Make();
  RunClock();
  const bool done = Expose(Job(), [](DataStripFifo& f) {
    Put(f, {Column(0, 0, 100), Column(0, 100, 100), Column(1024, 0, 200), Column(2048, 0, 150), EndStrip()});
  });
  ASSERT_TRUE(done);
  EXPECT_EQ(head->GetErrorCode(), 0);
  EXPECT_FALSE(head->IsExposing());
  const std::string log = StripLog();
  EXPECT_NE(log.find("plate.tif\tSingle head exposure: FirstHead\\"), std::string::npos) << log;
  // The viewer: the job record at the lead-in, then one record per DataStrip of each
  // strip in deployment order (the focus-fix entries between them).
  std::vector<ViewerRecord> records = ViewerRecords();
  ASSERT_GE(records.size(), 11u);
  EXPECT_EQ(records[0].type, pellucid::kTypeJob);
  EXPECT_EQ(records[0].x, 0);  // plateRect left
  std::vector<std::tuple<int, int32_t, int>> strips;  // (type, x, forward)
  for (const ViewerRecord& r : records) {
    EXPECT_EQ(r.channel, 0);
    if (r.type >= 16 && r.type <= 20) strips.emplace_back(r.type, r.x, r.flags & 1);
  }
  // Lead-in, the FIRST strip's two DataStrips, a serpentine of the next two columns,
  // and the last step back from the last column's end.
  const std::vector<std::tuple<int, int32_t, int>> expected = {
      {17, 0, 1}, {16, 15120, 1}, {16, 15120, 1}, {16, 25360, 0}, {16, 35600, 1}, {17, 35600, 0}};
  EXPECT_EQ(strips, expected);
}


TEST_F(HeadJobTest, CancelInMidJobEndsEveryWaitAndTheNextJobCompletes) {
  Make();
  RunClock();
  ScrollingExposureHead& h = *head;
  Prepare(Job());
  Put(*fifo, {Column(0, 0, 100), Column(1024, 0, 100)}, false);
  h.StartExposure();
  const auto taken = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (fifo->Count() == 2 && std::chrono::steady_clock::now() < taken)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(h.IsDeployerRunning());
  // The machine's cancel: the producers stop (the FIFO is aborted), 1000 ms, the wake-up.
  fifo->Abort();
  // The deployer takes the cancel from the FIFO and ends its job by itself.
  const auto seen = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (h.IsDeployerRunning() && std::chrono::steady_clock::now() < seen)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(h.IsDeployerRunning());
  const int64_t t0 = env.Clock().NowMs();
  while (env.Clock().NowMs() < t0 + 1000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  h.SignalWakeUp();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(platform::WaitOne(*ready, 10000, false).status, platform::WaitStatus::Object);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  h.FinishExposure();
  h.EndExposure(8);
  h.WaitForEndExposure();
  EXPECT_NE(StripLog().find("Cancel Request"), std::string::npos) << StripLog();
  EXPECT_EQ(h.GetErrorCode(), 2033);
  EXPECT_FALSE(h.IsDeployerRunning());
  EXPECT_EQ(platform::WaitOne(*ready, 0, false).status, platform::WaitStatus::Timeout) << "set once";

  ASSERT_TRUE(Expose(Job(), [](DataStripFifo& f) { Put(f, {Column(0, 0, 100), EndStrip()}); }));
  EXPECT_EQ(h.GetErrorCode(), 0) << testing::PrintToString(ReportEntries(h.GetErrorCode()));
}

TEST_F(HeadJobTest, NoDataForTheProducerTimeoutEndsTheJobWith440) {
  RegistryAccess().WriteDword(kHeads, "ProducerTimeout[sec]", 60);
  Make();
  RunClock(200);
  const int64_t t0 = env.Clock().NowMs();
  int64_t reportedAt = 0;
  ASSERT_TRUE(Expose(Job(), [&](DataStripFifo& f) {
    Put(f, {Column(0, 0, 100)}, false);
    while (TestEnvironment::ListEntries(440).empty() && env.Clock().NowMs() < t0 + 400000)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    reportedAt = env.Clock().NowMs();
  }, 30000));
  EXPECT_EQ(head->GetErrorCode(), 440);
  EXPECT_TRUE(Reported(440, "Head 1: Consumer thread", Error::FATAL));
  EXPECT_NE(StripLog().find("Error 440: Head 1: Consumer thread\n"), std::string::npos) << StripLog();
  // The bound is at least 120.01 s of machine time however short the setting.
  EXPECT_GE(reportedAt - t0, 120010);
  EXPECT_LT(reportedAt - t0, 200000);
}

// The card waited past its bound for strips the producer never delivered, and its API
// named the producer (440, reported there): the deployer ends the job with it at once,
// long before the producer time-out, and the strip log names the producer too.
TEST_F(HeadJobTest, ACardStarvedOfStripsEndsTheJobWith440InTheStripLog) {
  Make();
  RunClock();
  const int64_t t0 = env.Clock().NowMs();
  int64_t endedAt = 0;
  ASSERT_TRUE(Expose(Job(), [&](DataStripFifo& f) {
    Put(f, {Column(0, 0, 100)}, false);
    // What the trigger API does when the card waits for strips that never came.
    head->GetHwManager().GetTriggerAPI()->SetError(440);
    while (head->IsDeployerRunning() && env.Clock().NowMs() < t0 + 400000)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    endedAt = env.Clock().NowMs();
  }, 30000));
  EXPECT_EQ(head->GetErrorCode(), 440);
  EXPECT_NE(StripLog().find("Error 440: Head 1: Consumer thread\n"), std::string::npos) << StripLog();
  EXPECT_TRUE(TestEnvironment::ListEntries(440).empty()) << "reported once, by the card's API";
  EXPECT_LT(endedAt - t0, ScrollingHeadSettings::kMinProducerTimeoutMs);
}

TEST_F(HeadJobTest, DataStripBeyondTheDrivingAreaIsDroppedAndTheJobCompletes) {
  Make();
  RunClock();
  ASSERT_TRUE(Expose(Job(), [](DataStripFifo& f) {
    Put(f, {Column(0, 0, 100), Column(30000, 0, 100), Column(1024, 0, 100), EndStrip()});
  }));
  EXPECT_EQ(head->GetErrorCode(), 0);
  EXPECT_TRUE(Reported(428, "Stripdata out of driving area.", Error::WARNING));
  EXPECT_TRUE(Reported(1326, "Maximum driving area: 300000", Error::WARNING));
  std::vector<int32_t> xs;
  for (const ViewerRecord& r : ViewerRecords())
    if (r.type == pellucid::kTypeDatastrip) xs.push_back(r.x);
  EXPECT_EQ(xs, (std::vector<int32_t>{15120, 25360}));
}

TEST_F(HeadJobTest, EndOfDataWithoutTheLastDataStripGives460) {
  Make();
  RunClock();
  ASSERT_TRUE(Expose(Job(), [](DataStripFifo& f) { Put(f, {Column(0, 0, 100), Column(1024, 0, 100)}); }));
  EXPECT_EQ(head->GetErrorCode(), 460);
  EXPECT_TRUE(Reported(460));
}

TEST_F(HeadJobTest, OneDirectionJobInsertsAnIntermediateStripHalfwayAtFullSpeed) {
  Make();
  RunClock();
  EXPOSUREJOBSTRUCT job = Job();
  job.allocation.typing = 1;
  ASSERT_TRUE(Expose(job, [](DataStripFifo& f) { Put(f, {Column(0, 0, 100), Column(1024, 0, 100), EndStrip()}); }));
  EXPECT_EQ(head->GetErrorCode(), 0);
  std::vector<std::tuple<int, int32_t, int>> strips;
  for (const ViewerRecord& r : ViewerRecords())
    if (r.type >= 16 && r.type <= 20) strips.emplace_back(r.type, r.x, r.flags & 1);
  // Every image strip forward; the way back between them is the intermediate strip
  // (no image) at column 512.
  const std::vector<std::tuple<int, int32_t, int>> expected = {
      {17, 0, 1}, {16, 15120, 1}, {17, 20240, 0}, {16, 25360, 1}, {17, 25360, 0}};
  EXPECT_EQ(strips, expected);
}

TEST_F(HeadJobTest, NullImageFifoThrows404AfterTheJobIdsAreSet) {
  ScrollingExposureHead& h = Make();
  const int threads = platform::Thread::LiveCount();
  EXPECT_EQ(ThrownError([&] { h.DoPreCondition(Job(), nullptr); }).first, 404);
  EXPECT_EQ(h.GetJobID(), 31);
  EXPECT_EQ(platform::Thread::LiveCount(), threads);
  EXPECT_FALSE(h.IsExposing());
}

TEST_F(HeadJobTest, MissingDebugOptionsThrow402BeforeAnythingElse) {
  ScrollingExposureHead& h = Make();
  RegistryAccess().DeleteValue(kHeadKey, "ExposerDebugOptions");
  DataStripFifo f(10, 1000000, "Imagebuffer FIFO");
  EXPECT_EQ(ThrownError([&] { h.DoPreCondition(Job(), &f); }), std::make_pair(402, std::string("ExposerDebugOptions")));
  EXPECT_NE(h.GetJobID(), 31);
}

struct WarningCase {
  const char* name;
  uint32_t value;
  int32_t code;
  uint32_t level;
};
std::ostream& operator<<(std::ostream& out, const WarningCase& c) { return out << c.name << "=" << c.value; }

class HeadJobWarningTest : public HeadJobTest, public ::testing::WithParamInterface<WarningCase> {};

TEST_P(HeadJobWarningTest, IsReportedAndTheJobRuns) {
  const WarningCase& c = GetParam();
  RegistryAccess().WriteDword(kHeadKey, c.name, c.value);
  Make();
  RunClock();
  ASSERT_TRUE(Expose(Job(), [](DataStripFifo& f) { Put(f, {Column(0, 0, 100), EndStrip()}); }));
  EXPECT_TRUE(Reported(c.code, std::to_string(c.value), c.level));
  EXPECT_EQ(head->GetErrorCode(), 0);
  if (c.code == 468) {
    EXPECT_EQ(ExposureHead::DebugOptionsOf(0), 0x400u);
  }
}

INSTANTIATE_TEST_SUITE_P(DebugOptionsAndSlowingWaits, HeadJobWarningTest,
                         ::testing::Values(WarningCase{"ExposerDebugOptions", 0x400, 468, Error::WARNING},
                                           WarningCase{"waitAfterExpose[ms]", 500, 465, Error::WARNING},
                                           WarningCase{"waitAfterExpose[ms]", 501, 465, Error::FATAL},
                                           WarningCase{"waitAfterXStep[ms]", 7, 467, Error::WARNING}));

TEST_F(HeadJobTest, ProgressAndFeedRateOutsideAnExposure) {
  ScrollingExposureHead& h = Make();
  EXPECT_EQ(h.GetExposureFeedRate(), 0xFFFFFFFFu);
  EXPECT_FLOAT_EQ(h.GetExposureProgress(), -1.0f);
}

// ExposerDebugOptions bit 0: the ZF debug lines of each deployed DataStrip are drawn
// into its image; without it the image reaches the hardware untouched.
class JobInfoOptionTest : public HeadJobTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(JobInfoOptionTest, DrawsTheFocusFixRangesIntoTheImageOnlyWithBitZero) {
  RegistryAccess().WriteDword(kHeadKey, "ExposerDebugOptions", GetParam());
  Make();
  RunClock();
  DataStrip d = Column(0, 0, 100);
  d.imageBytes = 100 * 128;
  d.image = MakePlainStripImage(d.imageBytes);
  d.imagePrepared = true;
  // A focus-fix range inside the image (which starts at the job's bottom, 20000 um).
  d.flags.SetZFFlag(20200, FlagListEntryStruct::kZFset);
  d.flags.SetZFFlag(20800, FlagListEntryStruct::kZFreset);
  const StripImage image = d.image;
  ASSERT_TRUE(Expose(Job(), [&](DataStripFifo& f) { Put(f, {d, EndStrip()}); }));
  EXPECT_EQ(head->GetErrorCode(), 0);
  const bool drawn = std::any_of(image.get(), image.get() + 100 * 128, [](uint8_t b) { return b != 0; });
  EXPECT_EQ(Reported(2029, "Adding \"ZF\" debug-line", Error::DEBUG), (GetParam() & 1) != 0);
  EXPECT_EQ(drawn, (GetParam() & 1) != 0);
}

INSTANTIATE_TEST_SUITE_P(Options, JobInfoOptionTest, ::testing::Values(0u, 1u, 0x401u));

// A strip whose scroll direction is neither forward nor backward never reaches the
// hardware: FillActorFifos refuses it with 2029 and no actor FIFO gets it.
TEST_F(HeadJobTest, UndefinedScrollDirectionIsRefusedWith2029) {
  ScrollingExposureHead& h = Make();
  RunClock();
  Prepare(Job());
  h.StartExposure();
  const auto running = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!h.IsDeployerRunning() && std::chrono::steady_clock::now() < running)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(h.IsDeployerRunning());
  ExposureStrip& s = h.Slots().Slot(9);  // a slot the judge has not used in this job
  s.Clear();
  s.AddDataStrip(Column(0, 0, 100));
  s.positionType = ExposureStrip::MIDDLE;
  s.direction = 0;
  std::vector<int32_t> before;
  for (int i = 0; i < 4; ++i) before.push_back(h.Channels().ActorFifo(i).Count());
  const std::pair<int32_t, std::string> thrown = ThrownError([&] { h.FillActorFifos(9); });
  EXPECT_EQ(thrown.first, 2029);
  EXPECT_NE(thrown.second.find("StripIndexToUse: 9"), std::string::npos) << thrown.second;
  EXPECT_TRUE(Reported(2029, "0 is an invalid value for the Scrolldirection.", Error::FATAL));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(h.Channels().ActorFifo(i).Count(), before[static_cast<size_t>(i)]) << i;
  fifo->Abort();
  h.SignalWakeUp();
  EXPECT_EQ(platform::WaitOne(*ready, 10000, false).status, platform::WaitStatus::Object);
  h.FinishExposure();
  h.EndExposure(8);
  h.WaitForEndExposure();
}

// ---- the image judge's single-head check, on the head's own slots ----------------------------------

class SingleCheckTest : public HeadJobTest {
 protected:
  ScrollingExposureHead& Prepared(FlatbedPinsInterface* flatbed = nullptr) {
    ScrollingExposureHead& h = Make(flatbed);
    EXPOSUREJOBSTRUCT job = Job();
    job.isSbx = 0;  // no stepping widening: the ranges below stay as written
    h.InitHeadParamsForJob(job);
    h.TakeJob(job);
    return h;
  }
  // Fills slot i with one DataStrip over [y0, y1] at x.
  static void Fill(ScrollingExposureHead& h, int i, double x, double y0, double y1, int32_t positionType,
                   int32_t direction = 0) {
    ExposureStrip& s = h.Slots().Slot(i);
    s.Clear();
    DataStrip d;
    d.stepStartY = y0;
    d.stepEndY = y1;
    d.imageBytes = 8;
    s.AddDataStrip(d);
    s.xPos = x;
    s.linePitch = 10;
    s.positionType = positionType;
    s.direction = direction;
  }
};

TEST_F(SingleCheckTest, EntryChecksRefuseTheStripNamingTheHead) {
  ScrollingExposureHead& h = Prepared();
  EXPECT_EQ(ThrownError([&] { imageJudge.CheckMove(h, true); }).first, 10000);
  h.Slots().SetIndices(0, h.Slots().ConsumerIndex(), h.Slots().PositionIndex());
  EXPECT_EQ(ThrownError([&] { imageJudge.CheckMove(h, false); }),
            std::make_pair(1315, std::string("Head: FirstHead, Index: actDataStripIndex=0")));
  h.Slots().SetIndices(2, h.Slots().ConsumerIndex(), h.Slots().PositionIndex());
  Fill(h, 2, 15000, -1, 5000, ExposureStrip::MIDDLE);  // 1 um below MotorY Min
  const auto [code, info] = ThrownError([&] { imageJudge.CheckMove(h, false); });
  EXPECT_EQ(code, 1326);
  EXPECT_EQ(info.rfind("FirstHead, XPos: 15000.00, MinYPos:-1.00", 0), 0u) << info;
}

TEST_F(SingleCheckTest, StripsAreReleasedOneCheckLateWithTheMoveToTheNext) {
  ScrollingExposureHead& h = Prepared();
  EXPECT_EQ(std::make_tuple(h.Slots().DataIndex(), h.Slots().ConsumerIndex(), h.Slots().PositionIndex()),
            std::make_tuple(2, 2, 4));
  Fill(h, 2, 15000, 20000, 40000, ExposureStrip::FIRST);
  EXPECT_TRUE(imageJudge.CheckMove(h, false));
  EXPECT_EQ(std::make_tuple(h.Slots().DataIndex(), h.Slots().ConsumerIndex(), h.Slots().PositionIndex()),
            std::make_tuple(4, 2, 4));
  EXPECT_EQ(h.Slots().Slot(2).judgeState, 2);
  EXPECT_EQ(h.Slots().Slot(2).direction, ExposureStrip::kForward);
  EXPECT_EQ(h.Slots().Slot(5).judgeState, 0) << "no lead-in before the first strip is released";

  Fill(h, 4, 25000, 20000, 40000, ExposureStrip::MIDDLE);
  EXPECT_TRUE(imageJudge.CheckMove(h, false));
  EXPECT_EQ(std::make_tuple(h.Slots().DataIndex(), h.Slots().ConsumerIndex(), h.Slots().PositionIndex()),
            std::make_tuple(2, 4, 2));
  const ExposureStrip& released = h.Slots().Slot(2);
  EXPECT_EQ(released.judgeState, 3);
  EXPECT_DOUBLE_EQ(released.nextXPos, 25000);
  EXPECT_DOUBLE_EQ(released.judgeXPos, 30000);
  EXPECT_EQ(h.Slots().Slot(4).direction, ExposureStrip::kBackward) << "serpentine";
  // The lead-in runs from where the head stands to the start of the first strip.
  const ExposureStrip& lead = h.Slots().Slot(5);
  EXPECT_EQ(lead.positionType, ExposureStrip::FIRSTSTEP);
  EXPECT_EQ(lead.judgeState, 3);
  EXPECT_DOUBLE_EQ(lead.GetMaxYPos(), 20000);
  EXPECT_DOUBLE_EQ(lead.nextXPos, 15000);
  EXPECT_DOUBLE_EQ(lead.judgeXPos, 30000);
}

struct TurnCase {
  int32_t pDir;
  double pb, pt;
  int32_t cDir;
  double cb, ct;
  double pbAfter, ptAfter, cbAfter, ctAfter;
};

TEST_F(SingleCheckTest, TheTurnBetweenTwoStripsIsPlacedInsideOneOfThem) {
  ScrollingExposureHead& h = Prepared();
  const int F = ExposureStrip::kForward;
  const int B = ExposureStrip::kBackward;
  const TurnCase cases[] = {
      {F, 1000, 2000, F, 3000, 4000, 1000, 3000, 3000, 4000},
      {F, 1000, 2000, B, 500, 3000, 1000, 3000, 500, 3000},
      {F, 1000, 2000, B, 500, 1500, 1000, 2000, 500, 2000},
      {B, 1000, 2000, B, 0, 500, 500, 2000, 0, 500},
      {B, 1000, 2000, F, 500, 3000, 500, 2000, 500, 3000},
      {B, 1000, 2000, F, 1500, 3000, 1000, 2000, 1000, 3000},
  };
  for (const TurnCase& t : cases) {
    SCOPED_TRACE(testing::Message() << t.pDir << " " << t.pb << ".." << t.pt << " / " << t.cDir << " " << t.cb << ".."
                                    << t.ct);
    h.Slots().ClearAll();
    Fill(h, 2, 15000, t.pb, t.pt, ExposureStrip::MIDDLE, t.pDir);
    h.Slots().Slot(2).judgeState = 2;
    Fill(h, 4, 25000, t.cb, t.ct, ExposureStrip::MIDDLE, t.cDir);
    h.Slots().SetIndices(4, 2, 3);
    imageJudge.CheckMove(h, false);
    ASSERT_EQ(h.Slots().PositionIndex(), 2);
    EXPECT_DOUBLE_EQ(h.Slots().Slot(2).GetMinYPos(), t.pbAfter);
    EXPECT_DOUBLE_EQ(h.Slots().Slot(2).GetMaxYPos(), t.ptAfter);
    EXPECT_DOUBLE_EQ(h.Slots().Slot(4).GetMinYPos(), t.cbAfter);
    EXPECT_DOUBLE_EQ(h.Slots().Slot(4).GetMaxYPos(), t.ctAfter);
  }
}

TEST_F(SingleCheckTest, FirstStripOnAPinStartsWithABlindStripOnFreePlate) {
  FakeFlatbedPins pins;
  FlatbedPin pin;
  pin.rect = RECT{18000, 64000, 19500, 33000};
  pins.pins.push_back(pin);
  ScrollingExposureHead& h = Prepared(&pins);
  Fill(h, 2, 20000, 30000, 60000, ExposureStrip::FIRST);
  int32_t x = 20000;
  int32_t yMin = 0;
  int32_t yMax = 300000;
  ASSERT_TRUE(h.LookForNonSpecialArea(x, yMin, yMax));
  EXPECT_TRUE(imageJudge.CheckMove(h, false));
  ASSERT_EQ(h.Slots().ConsumerIndex(), 0);
  const ExposureStrip& blind = h.Slots().Slot(0);
  EXPECT_EQ(blind.positionType, ExposureStrip::FIRST);
  EXPECT_EQ(blind.direction, ExposureStrip::kBackward);
  EXPECT_EQ(blind.judgeMode, 2);
  EXPECT_DOUBLE_EQ(blind.xPos, x);
  EXPECT_DOUBLE_EQ(blind.GetMinYPos(), yMin);
  EXPECT_DOUBLE_EQ(blind.GetMaxYPos(), yMax);
  EXPECT_EQ(h.Slots().Slot(2).direction, ExposureStrip::kForward);
  EXPECT_EQ(h.Slots().Slot(2).positionType, ExposureStrip::MIDDLE);
  EXPECT_EQ(h.Slots().DataIndex(), 2) << "a blind consumer keeps the data slot";
}

TEST_F(SingleCheckTest, ASeventhBlindStripThrows1316AfterTheStripsAreLogged) {
  ScrollingExposureHead& h = Prepared();
  for (int i : {0, 1, 6, 7, 8, 9}) h.Slots().Slot(i).judgeState = 1;
  Fill(h, 2, 15000, 20000, 40000, ExposureStrip::MIDDLE);
  EXPECT_EQ(ThrownError([&] { imageJudge.FindFreeBlindStrip(h); }),
            std::make_pair(1316, std::string("No free Blindstrip for FirstHead, X-Pos: 15000")));
  for (const char* name : {"DataStrip", "ConsumerStrip", "PositionStrip"})
    EXPECT_TRUE(Reported(2029, std::string("FirstHead: Adding actual \"") + name + "\" to log-file.", Error::DEBUG))
        << name;
  h.Slots().Slot(8).judgeState = 0;
  EXPECT_EQ(imageJudge.FindFreeBlindStrip(h), 8);
}

}  // namespace
