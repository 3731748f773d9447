// The two-head check on two real heads, driven by two scripted deployer threads: the
// rendezvous time-out setting, both heads in step with the same driving time and one
// head height apart, the waiting blind strip of the head at the larger X, a common end,
// and the ways a pair fails (a partner's error, no partner, no wake-up confirmation, a
// third head).
// ORVIX_CONCURRENCY_TEST: two deployer threads meet before every strip.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/RegistryAccess.h"
#include "heads/StripSlotRing.h"
#include "heads/judges/ImageJudge.h"
#include "platform/Clock.h"
#include "tests/support/FakeJudgeParts.h"
#include "tests/support/TwoHeadBench.h"

namespace {

using twohead::Column;
using twohead::Deployed;
using twohead::TwoHeadTest;

const std::string kHeadsKey = std::string(kRegistryRootKey) + "Heads\\";

struct TimeoutCase {
  std::optional<uint32_t> stored;
  uint32_t used;
  uint32_t storedAfter;
};

TEST(ImageJudgeSettingTest, RendezvousTimeoutIsBoundedAndNeverBelow120010) {
  const TimeoutCase cases[] = {
      {30000, 120010, 30000}, {120000, 120010, 120000}, {200000, 200000, 200000},
      {7000000, 6000000, 7000000}, {std::nullopt, 120010, 120000},
  };
  for (const TimeoutCase& c : cases) {
    SCOPED_TRACE(c.stored ? std::to_string(*c.stored) : "missing");
    TestEnvironment env;
    RegistryAccess r;
    if (c.stored) r.WriteDword(kHeadsKey, "RendezvousTimeout[ms]", *c.stored);
    ImageJudge judge;
    EXPECT_EQ(judge.GetRendezvousTimeout(), c.used);
    uint32_t after = 0;
    ASSERT_TRUE(r.ReadDword(kHeadsKey, "RendezvousTimeout[ms]", after, false));
    EXPECT_EQ(after, c.storedAfter);
    const auto infos = TestEnvironment::ListEntries(1302);
    if (c.stored) {
      EXPECT_TRUE(infos.empty());
    } else {
      ASSERT_EQ(infos.size(), 1u);
      EXPECT_EQ(infos[0].GetInfo(), kHeadsKey + "RendezvousTimeout[ms");
      EXPECT_EQ(infos[0].GetLevel(), Error::INFO);
    }
  }
}

// Both consumers as the first head found them on waking, while the second waited.
struct RoundView {
  int32_t timeA, timeB;
  double aMin, bMin, aMax, bMax;
  double aX, bX;
  int32_t aMode, bMode;
  int32_t aDir, bDir;
};

class PairTest : public TwoHeadTest {
 protected:
  void Watch() {
    judge->onWakeUp = [this] {
      ScrollingExposureHead& a = Head(0);
      ScrollingExposureHead& b = Head(1);
      ExposureStrip& ca = a.Slots().Consumer();
      ExposureStrip& cb = b.Slots().Consumer();
      RoundView v{};
      v.timeA = a.GetDrivingTime(ca, INT32_MIN, INT32_MAX);
      v.timeB = b.GetDrivingTime(cb, INT32_MIN, INT32_MAX);
      v.aMin = ca.GetMinYPos();
      v.bMin = cb.GetMinYPos();
      v.aMax = ca.GetMaxYPos();
      v.bMax = cb.GetMaxYPos();
      v.aX = ca.xPos;
      v.bX = cb.xPos;
      v.aMode = ca.judgeMode;
      v.bMode = cb.judgeMode;
      v.aDir = ca.direction;
      v.bDir = cb.direction;
      std::lock_guard lock(mutex);
      rounds.push_back(v);
    };
  }
  // Both scripted deployers at once.
  void RunPair(const std::vector<Column>& a, const std::vector<Column>& b) {
    std::thread first([&] { Deploy(Head(0), a, runs[0]); });
    std::thread second([&] { Deploy(Head(1), b, runs[1]); });
    first.join();
    second.join();
  }
  static bool IsData(const Deployed& d) {
    return d.judgeMode == 1 && d.slot >= 2 && d.slot <= 4 && d.positionType != ExposureStrip::LASTSTEP;
  }
  static int32_t DataCount(const Run& r) {
    int32_t n = 0;
    for (const Deployed& d : r.deployed) n += IsData(d) ? 1 : 0;
    return n;
  }

  // Two columns on each head over a plate with one pin at rect (left, top, right, bottom).
  void RunTwoColumnsWithPin(const RECT& rect) {
    FlatbedPin pin;
    pin.rect = rect;
    pins.pins.push_back(pin);
    flatbed = &pins;
    MakeBoth();
    Watch();
    RunPair({{15000, 20000, 60000}, {16000, 20000, 60000}}, {{15000, 100000, 140000}, {16000, 100000, 140000}});
  }

  std::mutex mutex;
  std::vector<RoundView> rounds;
  Run runs[2];
  FakeFlatbedPins pins;
};

TEST_F(PairTest, ThousandStripsRunInStepWithEqualDrivingTimesAndOneHeadHeightApart) {
  MakeBoth();
  Watch();
  constexpr int kStrips = 1000;
  std::vector<Column> lower, upper;
  for (int k = 0; k < kStrips; ++k) {
    const double x = 15000 + 200.0 * k;
    lower.push_back({x, 20000, 60000});    // 40 mm
    upper.push_back({x, 100000, 150000});  // 50 mm: the first head's strips are lengthened
  }
  RunPair(lower, upper);
  ASSERT_EQ(runs[0].error, 0) << runs[0].info;
  ASSERT_EQ(runs[1].error, 0) << runs[1].info;
  EXPECT_EQ(runs[0].checks, runs[1].checks) << "one check of each head per round";
  EXPECT_EQ(judge->RendezvousRounds(), static_cast<uint64_t>(runs[0].checks));

  const int32_t height = 1000;  // the first head's size: -500 .. 500
  ASSERT_GE(rounds.size(), static_cast<size_t>(kStrips));
  for (size_t i = 0; i < rounds.size(); ++i) {
    const RoundView& v = rounds[i];
    SCOPED_TRACE(i);
    if (v.aMax - v.aMin <= 0 || v.bMax - v.bMin <= 0) continue;  // the last rounds hold no strip to drive
    EXPECT_LE(std::abs(v.timeA - v.timeB), 1);
    EXPECT_GE(v.bMin, v.aMin + height);
    EXPECT_GE(v.bMax, v.aMax + height);
    EXPECT_EQ(v.aDir, v.bDir) << "both heads scroll the same way";
    EXPECT_DOUBLE_EQ(v.aX, v.bX);
  }
  // Every column of each head was deployed once, in order, and both ended on a last step.
  for (int h : {0, 1}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(DataCount(runs[h]), kStrips);
    double lastX = -1;
    for (const Deployed& d : runs[h].deployed) {
      if (!IsData(d)) continue;
      EXPECT_GT(d.x, lastX);
      lastX = d.x;
    }
    ASSERT_FALSE(runs[h].deployed.empty());
    EXPECT_EQ(runs[h].deployed.back().positionType, ExposureStrip::LASTSTEP);
    EXPECT_EQ(runs[h].deployed.front().positionType, ExposureStrip::FIRSTSTEP) << "the lead-in comes first";
  }
}

// The first head exposes three columns, the second two of them: while the first
// exposes the column the second lacks, the second waits on a blind strip at that X.
struct WaitCase {
  const char* name;
  std::vector<Column> upper;
  double waitX;
};

class WaitingTest : public PairTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(WaitingTest, TheHeadWithoutAStripAtTheXWaitsThereAndBothEndTogether) {
  MakeBoth();
  Watch();
  RunPair({{15000, 20000, 60000}, {16000, 20000, 60000}, {17000, 20000, 60000}}, GetParam().upper);
  ASSERT_EQ(runs[0].error, 0) << runs[0].info;
  ASSERT_EQ(runs[1].error, 0) << runs[1].info;
  EXPECT_EQ(DataCount(runs[0]), 3);
  EXPECT_EQ(DataCount(runs[1]), 2);
  const double x = GetParam().waitX;
  bool waited = false;
  for (const RoundView& v : rounds)
    if (v.bMode == 2 && v.aMode != 2 && v.aX == x) {
      EXPECT_DOUBLE_EQ(v.bX, x);
      EXPECT_GE(v.bMin, v.aMin + 1000);
      EXPECT_LE(std::abs(v.timeA - v.timeB), 1);
      waited = true;
    }
  EXPECT_TRUE(waited);
  bool blindDeployed = false;
  for (const Deployed& d : runs[1].deployed) blindDeployed |= d.judgeMode == 1 && d.x == x;
  EXPECT_TRUE(blindDeployed);
  EXPECT_EQ(runs[0].checks, runs[1].checks);
  EXPECT_EQ(runs[0].deployed.back().positionType, ExposureStrip::LASTSTEP);
  EXPECT_EQ(runs[1].deployed.back().positionType, ExposureStrip::LASTSTEP);
}

INSTANTIATE_TEST_SUITE_P(
    Columns, WaitingTest,
    ::testing::Values(WaitCase{"LargerXWaitsAtThePartnersX", {{15000, 100000, 140000}, {17000, 100000, 140000}}, 16000},
                      WaitCase{"FewerColumnsWaitAtTheEnd", {{15000, 100000, 140000}, {16000, 100000, 140000}}, 17000}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

TEST_F(PairTest, FirstStripsOnAPinStartWithBlindStripsAtOneFreeX) {
  RunTwoColumnsWithPin(RECT{12000, 300000, 15000, 0});  // under both focus sensors at the first column
  ASSERT_EQ(runs[0].error, 0) << runs[0].info;
  ASSERT_EQ(runs[1].error, 0) << runs[1].info;
  ASSERT_FALSE(rounds.empty());
  const RoundView& v = rounds.front();
  EXPECT_EQ(v.aMode, 2);
  EXPECT_EQ(v.bMode, 2);
  EXPECT_DOUBLE_EQ(v.aX, v.bX) << "one X for both heads";
  EXPECT_NE(v.aX, 15000);
  EXPECT_EQ(v.aDir, ExposureStrip::kBackward);
  EXPECT_EQ(v.bDir, ExposureStrip::kBackward);
  EXPECT_GE(v.bMin, v.aMin + 1000);
  EXPECT_LE(std::abs(v.timeA - v.timeB), 1);
  EXPECT_EQ(DataCount(runs[0]), 2);
  EXPECT_EQ(DataCount(runs[1]), 2);
  EXPECT_TRUE(TestEnvironment::ListEntries(322).empty());
}

TEST_F(PairTest, WithoutAFreeXForBothFirstBlindStripsThePairStartsOnItsDataAfter322) {
  RunTwoColumnsWithPin(RECT{0, 300000, 300000, 0});  // the whole plate: no head finds free plate anywhere
  ASSERT_EQ(runs[0].error, 0) << runs[0].info;
  ASSERT_EQ(runs[1].error, 0) << runs[1].info;
  const std::vector<Error> warnings = TestEnvironment::ListEntries(322);
  ASSERT_EQ(warnings.size(), 1u) << "reported once, for the first strips only";
  EXPECT_EQ(warnings[0].GetInfo(), "Couldn't found area for first blindstrip");
  EXPECT_EQ(warnings[0].GetLevel(), Error::WARNING);
  ASSERT_FALSE(rounds.empty());
  const RoundView& v = rounds.front();
  EXPECT_NE(v.aMode, 2) << "no blind strip was made";
  EXPECT_NE(v.bMode, 2);
  EXPECT_DOUBLE_EQ(v.aX, 15000);
  EXPECT_DOUBLE_EQ(v.bX, 15000);
  EXPECT_LE(std::abs(v.timeA - v.timeB), 1);
  EXPECT_EQ(DataCount(runs[0]), 2);
  EXPECT_EQ(DataCount(runs[1]), 2);
  for (const Run& r : runs)
    for (const Deployed& d : r.deployed) EXPECT_FALSE(StripSlotRing::IsBlindSlot(d.slot)) << d.slot << " at X " << d.x;
}

TEST_F(PairTest, PartnerFailingReleasesTheWaitingHeadWith1327) {
  MakeBoth();
  std::vector<Column> upper{{15000, 100000, 140000}, {16000, 100000, 140000}, {17000, 100000, 140000}};
  std::vector<Column> lower{{15000, 20000, 60000}, {16000, -1, 60000}};  // 1 um below MotorY Min
  std::chrono::steady_clock::time_point failed{}, released{};
  std::thread second([&] {
    Deploy(Head(1), upper, runs[1]);
    released = std::chrono::steady_clock::now();
  });
  Deploy(Head(0), lower, runs[0]);
  failed = std::chrono::steady_clock::now();
  second.join();
  EXPECT_EQ(runs[0].error, 1326);
  EXPECT_EQ(runs[0].info.rfind("FirstHead, XPos: 16000, MinYPos:-1, MaxYPos: 60000", 0), 0u) << runs[0].info;
  EXPECT_EQ(runs[1].error, 1327);
  EXPECT_EQ(runs[1].info, "SecondHead");
  EXPECT_LT(released - failed, std::chrono::milliseconds(100));
  EXPECT_TRUE(TestEnvironment::ListEntries(1327).size() == 1u);
}

TEST_F(PairTest, LonePartnerTimesOutWith1303OnTheScaledClock) {
  MakeBoth();
  platform::ScaledClock fast(4000.0, 0, 0);  // 120010 ms pass in about 30 ms
  platform::SetClock(&fast);
  const auto start = std::chrono::steady_clock::now();
  Deploy(Head(1), {{15000, 100000, 140000}}, runs[1]);
  const auto took = std::chrono::steady_clock::now() - start;
  platform::SetClock(&env.Clock());
  EXPECT_EQ(runs[1].error, 1303);
  EXPECT_EQ(runs[1].info.rfind("\"ImageJudge\" Timeout waiting for Rendezvous SecondHead: ", 0), 0u) << runs[1].info;
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(judge->GetErrorFlag());
}

TEST_F(PairTest, MissingWakeUpConfirmationEndsBothJobs) {
  MakeBoth();
  judge->confirm = false;
  judge->SetRendezvousTimeout(200);
  // The first head of the round wakes late: only after its partner has given up.
  judge->onWakeUp = [this] {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (failedRuns == 0 && std::chrono::steady_clock::now() < bound)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  RunPair({{15000, 20000, 60000}, {16000, 20000, 60000}}, {{15000, 100000, 140000}, {16000, 100000, 140000}});
  const char* kNoConfirmation = "ImageJudge::CheckMoveConnected: Timeout waiting for head to confirm \"Wake-Up\" signal.";
  const bool firstJudged = runs[0].info == kNoConfirmation;
  const Run& judged = firstJudged ? runs[0] : runs[1];
  const Run& partner = firstJudged ? runs[1] : runs[0];
  EXPECT_EQ(judged.error, 1303);
  EXPECT_EQ(judged.info, kNoConfirmation);
  EXPECT_EQ(judged.checks, 1) << "no second round in step";
  // The partner learns of it at its next meeting, through the error event.
  EXPECT_EQ(partner.error, 1327);
  EXPECT_EQ(partner.checks, 2);
}

TEST_F(PairTest, ThirdSynchronisedHeadIsRefusedWith10000) {
  MakeBoth();
  // A third head registered with the same judge (its own bus, so its points do not clash).
  std::shared_ptr<MemoryFieldBus> otherBus = std::make_shared<MemoryFieldBus>("Interbus");
  IOEngine otherEngine(FieldBuses{otherBus, nullptr});
  ScrollingHeadParts parts;
  parts.seams.pacer = &pacer;
  parts.seams.can = &idleCan;
  parts.seams.installMotor = [this](const std::string& axis, const std::string&) -> MotorXYInterface* {
    return &drives[axis == "MotorX" ? 0 : 1];
  };
  parts.imageJudge = judge.get();
  auto third = std::make_unique<ScrollingExposureHead>(1, otherEngine, nullptr, nullptr, std::move(parts));
  ASSERT_EQ(judge->Heads().size(), 3u);
  RunPair({{15000, 20000, 60000}}, {{15000, 100000, 140000}});
  const int32_t codes[2] = {runs[0].error, runs[1].error};
  EXPECT_TRUE((codes[0] == 10000 && codes[1] == 1327) || (codes[0] == 1327 && codes[1] == 10000))
      << codes[0] << " " << codes[1];
  EXPECT_EQ((codes[0] == 10000 ? runs[0] : runs[1]).info, "More than 2 synchronised heads.");
  third.reset();
}

}  // namespace
