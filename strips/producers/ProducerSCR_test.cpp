// The producer base (settings, priority, inserting and ending) and the test-series texts.
#include "strips/producers/ProducerSCR.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "app/RegistryAccess.h"
#include "platform/Clock.h"
#include "platform/StringFormat.h"
#include "platform/Thread.h"
#include "strips/jobfiles/JobInfoCreator.h"
#include "tests/support/FakeTextRasterizer.h"
#include "tests/support/ProducerTestBench.h"

namespace {

const std::string kScrolling = std::string(kRegistryRootKey) + "Heads\\Screening\\Scrolling";
const std::string kSbx = std::string(kRegistryRootKey) + "Heads\\Screening\\SBX";

// A producer whose loop is given by the test.
class LoopProducer : public ProducerSCR {
 public:
  LoopProducer(const Fifos& fifos, MemoryManager& memory, std::function<void(LoopProducer&)> loop)
      : ProducerSCR(0, fifos, memory), loop_(std::move(loop)) {}
  int32_t produce(int32_t head) override { return RunProduction(head, [this] { loop_(*this); }, 0); }

 private:
  std::function<void(LoopProducer&)> loop_;
};

class ProducerBaseTest : public ::testing::Test {
 protected:
  ProducerTestBench bench_;
  std::unique_ptr<DataStripFifo> fifo_ = ProducerTestBench::MakeFifo();
};

TEST_F(ProducerBaseTest, MissingSettingsAreWrittenWithTheirDefaults) {
  RegistryAccess registry;
  ASSERT_TRUE(registry.WriteString(kSbx, "SpecialJobKey1", "MyFOCUS"));
  ProducerSCR producer(0, {fifo_.get(), nullptr}, bench_.Memory());
  std::string value;
  ASSERT_TRUE(registry.ReadString(kScrolling, "ProducerPriority", value, false));
  EXPECT_EQ(value, "1");
  EXPECT_EQ(producer.ThreadPriority(), 1);
  EXPECT_EQ(producer.SpecialJobKey1(), "myfocus");
  EXPECT_EQ(producer.SpecialJobKey2(), "blacktest");
  int infos = 0;
  for (const Error& e : TestEnvironment::ListEntries(702))
    if (e.GetInfo() == kScrolling + "\\ProducerPriority" && e.GetLevel() == Error::INFO) ++infos;
  EXPECT_EQ(infos, 1);
  EXPECT_TRUE(producer.IsSpecialJob("C:\\jobs\\x_myFocus.sbx"));
  EXPECT_TRUE(producer.IsSpecialJob("BLACKTEST.tif"));
  EXPECT_FALSE(producer.IsSpecialJob("plain.sbx"));
}

TEST_F(ProducerBaseTest, BothSpecialKeysEmptyMakeNoSpecialJob) {
  RegistryAccess registry;
  ASSERT_TRUE(registry.WriteString(kSbx, "SpecialJobKey1", ""));
  ASSERT_TRUE(registry.WriteString(kSbx, "SpecialJobKey2", ""));
  ProducerSCR producer(0, {fifo_.get(), nullptr}, bench_.Memory());
  EXPECT_FALSE(producer.IsSpecialJob("focustest.sbx"));
  EXPECT_FALSE(producer.IsSpecialJob(""));
}

TEST_F(ProducerBaseTest, PriorityTwoRunsAtHighestAndAnUnknownNumberIs912) {
  RegistryAccess registry;
  struct Case {
    const char* stored;
    bool ok;
  } cases[] = {{"2", true}, {"7", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(registry.WriteString(kScrolling, "ProducerPriority", c.stored));
    auto fifo = ProducerTestBench::MakeFifo();
    LoopProducer producer({fifo.get(), nullptr}, bench_.Memory(), [](LoopProducer&) {});
    int32_t code = -1;
    int32_t thrown = 0;
    platform::Thread thread("produce", [&] {
      try {
        code = producer.produce(0);
      } catch (const Error& e) {
        thrown = e.GetCode();
      }
      return 0;
    });
    ASSERT_TRUE(thread.Join(10000));
    if (c.ok) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(thread.GetPriority(), platform::Priority::Highest);
    } else {
      EXPECT_EQ(thrown, 912);
    }
    EXPECT_TRUE(fifo->IsEndOfData());
  }
}

TEST_F(ProducerBaseTest, InsertAfterTheEndOfDataAbortsTheFifo) {
  ProducerSCR producer(0, {fifo_.get(), nullptr}, bench_.Memory());
  fifo_->SetEndOfData();
  DataStrip strip;
  strip.validLines = 5;
  EXPECT_FALSE(producer.InsertDataStrip(0, strip));
  EXPECT_TRUE(fifo_->IsAborted());
  EXPECT_EQ(producer.ProducedStrips(0), 0);
}

TEST_F(ProducerBaseTest, AnErrorInTheLoopIsTheResultAfterTheEndOfData) {
  LoopProducer producer({fifo_.get(), nullptr}, bench_.Memory(), [](LoopProducer& p) {
    DataStrip strip;
    strip.validLines = 7;
    p.InsertDataStrip(0, strip);
    p.InsertEndStrip(0);
    throw Error(4242, "test", Error::INFO);
  });
  FifoReader reader(*fifo_);
  int32_t code = -1;
  platform::Thread thread("produce", [&] {
    code = producer.produce(0);
    return 0;
  });
  ASSERT_TRUE(thread.Join(10000));
  ASSERT_TRUE(reader.Join());
  EXPECT_EQ(code, 4242);
  ASSERT_EQ(reader.Strips().size(), 2u);
  EXPECT_TRUE(reader.Strips()[1].lastStrip);
  EXPECT_EQ(producer.InsertedLines(), 7);
}

// ---- Test series and strip texts ----

class TestSeriesTest : public ProducerBaseTest {
 protected:
  TestSeriesTest() {
    job_.frameLines = 1000;
    job_.framePixels = 1024;
    job_.pixelsX = 4096;
    job_.headSelection = EXPOSUREJOBSTRUCT::kFirstHead;
    job_.plateTypeBlock[0].lightTime = 2.0f;
    job_.plateTypeBlock[0].focusValue = 100;
    job_.plateTypeBlock[0].imageWidth = 1024;
    job_.plateTypeBlock[0].imageHeight = 1000;
    int64_t wall = 0;
    EXPECT_TRUE(platform::FromLocal({2024, 3, 5, 14, 7, 0, 0, 0}, wall));
    bench_.Env().Clock().SetWallMs(wall);
  }
  DataStrip Strip(int32_t n) {
    DataStrip s;
    s.firstImagePixel.x = n * 1000;
    return s;
  }
  EXPOSUREJOBSTRUCT job_;
  ProducerSCR producer_{0, {fifo_.get(), nullptr}, bench_.Memory()};
  JobInfoCreator info_{job_, std::make_unique<FakeTextRasterizer>()};
};

TEST_F(TestSeriesTest, ThreeStripsPerStepStepAndLabelEveryThirdStrip) {
  job_.alternative.stripsPerStep = 3;
  job_.alternative.focusStep = 5;
  job_.alternative.lightStep = 0.5f;
  std::vector<size_t> textsAfter;
  for (int32_t n = 0; n < 10; ++n) {
    DataStrip s = Strip(n);
    producer_.SetTestStepParameters(n, job_, info_, s);
    EXPECT_TRUE(s.individualSettings);
    EXPECT_EQ(s.focus, 100 + 5 * (n / 3)) << n;
    EXPECT_FLOAT_EQ(s.light, 2.0f + 0.5f * static_cast<float>(n / 3)) << n;
    textsAfter.push_back(info_.Texts().size());
  }
  // Strip, focus and date on 3; strip and focus on 6 and 9.
  EXPECT_EQ(textsAfter, (std::vector<size_t>{0, 0, 0, 3, 3, 3, 5, 5, 5, 7}));
  const auto& t = info_.Texts();
  EXPECT_EQ(t[0].text, "  Strip:    3   Light: 2.50");
  EXPECT_EQ(t[1].text, "  Focus:  105 ");
  EXPECT_EQ(t[2].text, platform::StringPrintf("05.03.2024 14:07   %8s", ProducerComputerName().c_str()));
  int dates = 0;
  for (const JobInfoText& text : t) dates += text.text.find("05.03.2024") != std::string::npos;
  EXPECT_EQ(dates, 1);
  // Placed on strip 3: lines 3000 + j * 200, fitted to a box of 1024 x 200.
  EXPECT_EQ(t[0].x, 3000 + 3 * 200);
  EXPECT_EQ(t[1].x, 3000 + 1 * 200);
  EXPECT_EQ(t[0].boxWidth, 1024);
  EXPECT_EQ(t[0].boxHeight, 200);
  EXPECT_EQ(t[0].angle, 90);
  EXPECT_TRUE(t[0].fitCommonHeight);
}

TEST_F(TestSeriesTest, OneStripPerStepLabelsShiftsOnStripOneOnly) {
  job_.alternative.stripsPerStep = 1;
  DataStrip s1 = Strip(1);
  producer_.SetTestStepParameters(1, job_, info_, s1);
  ASSERT_EQ(info_.Texts().size(), 4u);
  EXPECT_EQ(info_.Texts()[0].text, "  Strip:    1   Light: 2.00");
  EXPECT_EQ(info_.Texts()[1].text, "um-ShiftX:    0 um-ShiftY:    0");
  EXPECT_EQ(info_.Texts()[2].text, "  Focus:  100 ");
  DataStrip s2 = Strip(2);
  producer_.SetTestStepParameters(2, job_, info_, s2);
  ASSERT_EQ(info_.Texts().size(), 5u);
  EXPECT_EQ(info_.Texts()[4].text, "  Strip:    2 ");
}

TEST_F(TestSeriesTest, OutsideASeriesOnlyChangedSettingsAreIndividual) {
  struct Case {
    double projectorValue;
    int32_t shiftX;
    bool individual;
  } cases[] = {{-2.0, 0, false}, {-1.0, 0, true}, {-2.0, 3, true}};
  for (const Case& c : cases) {
    DataStrip s = Strip(0);
    s.light = 2.0f;
    s.focus = 100;
    s.projectorValue = c.projectorValue;
    s.shiftX = c.shiftX;
    producer_.SetTestStepParameters(0, job_, info_, s);
    EXPECT_EQ(s.individualSettings, c.individual) << c.projectorValue << " " << c.shiftX;
    EXPECT_EQ(s.linesPerFrame, 768);
  }
  EXPECT_TRUE(info_.Texts().empty());
}

TEST_F(TestSeriesTest, HeaderLineNamesTheFileWithoutItsFolder) {
  std::snprintf(job_.userName, sizeof job_.userName, "%s", "anna");
  std::snprintf(job_.plText, sizeof job_.plText, "%s", "  pl%s");
  std::snprintf(job_.plateTypeName, sizeof job_.plateTypeName, "%s", " plate");
  for (const char* name : {"C:\\jobs\\a.tif", "/jobs/a.tif", "a.tif"}) {
    std::snprintf(job_.fileName, sizeof job_.fileName, "%s", name);
    const JobInfoText t = producer_.CreateJobInfoText(job_, true);
    EXPECT_EQ(t.text, platform::StringPrintf("05.03.2024 14:07   Job: a.tif   Veltrum: %s   Firsthead   User: anna   "
                                             "PL: pl%%s   PT: plate",
                                             ProducerComputerName().c_str()));
    EXPECT_EQ(t.x, 10);
    EXPECT_EQ(t.boxWidth, 4096);
    EXPECT_EQ(t.boxHeight, 250);
  }
  job_.alternative.overlayAmplitude = 3;
  job_.floats.plateTemperature = 21.25f;
  job_.plateTypeBlock[0].usedDMDLines = 700;
  std::snprintf(job_.plateTypeBlock[0].overlayName, sizeof job_.plateTypeBlock[0].overlayName, "%s", "ov1");
  EXPECT_EQ(producer_.CreateJobInfoText(job_, false).text,
            "Exposuretime: 2.00    Used Lines: 700    PlateTemp: 21.2    Overlay: ov1    Overlay Amplitude: 3");
}

}  // namespace
