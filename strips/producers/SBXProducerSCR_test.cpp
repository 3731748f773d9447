// The SBX producer over real SBX files, a real DataStripFifo emptied by a reader thread
// and a real MemoryManager on the manual clock.
#include "strips/producers/SBXProducerSCR.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/StringFormat.h"
#include "platform/Thread.h"
#include "tests/support/FakeTextRasterizer.h"
#include "tests/support/ProducerTestBench.h"
#include "tests/support/SbxSdfFixtures.h"

namespace {

// The file image of a strip turned back from its micromirror lines: W lines of 128
// bytes, line W-1-b holding source column b; 1024 rows of W / 8 bytes.
std::vector<uint8_t> TurnBack(const DataStrip& strip, int32_t lines) {
  std::vector<uint8_t> rows(static_cast<size_t>(lines / 8) * 1024, 0);
  for (int32_t b = 0; b < lines; ++b) {
    const uint8_t* line = strip.image.get() + static_cast<size_t>(lines - 1 - b) * 128;
    for (int r = 0; r < 1024; ++r)
      if (line[r / 8] & (0x80 >> (r % 8))) rows[static_cast<size_t>(r) * (lines / 8) + b / 8] |= 0x80 >> (b % 8);
  }
  return rows;
}

std::vector<uint8_t> FileImage(const SbxShape& shape, size_t index) {
  std::vector<uint8_t> image = shape.images[index].image;
  if (image.empty()) {
    image.resize(shape.ImageBytes());
    for (size_t at = 0; at < image.size(); ++at) image[at] = fixtures::PatternByte(index, at);
  }
  return image;
}

EXPOSUREJOBSTRUCT Job(const std::string& path) {
  EXPOSUREJOBSTRUCT job;
  std::snprintf(job.fileName, sizeof job.fileName, "%s", path.c_str());
  job.jobID = 41;
  job.headSelection = EXPOSUREJOBSTRUCT::kFirstHead;
  job.plateTypeBlock[0].lightTime = 2.0f;
  job.plateTypeBlock[0].focusValue = 100;
  job.plateTypeBlock[0].imageWidth = 1024;
  job.plateTypeBlock[0].imageHeight = 768;
  return job;
}

class SbxProducerTest : public ::testing::Test {
 protected:
  std::unique_ptr<SBXProducerSCR> Make(const SbxShape& shape, const std::string& name = "job.sbx", int32_t head = 0,
                                       EXPOSUREJOBSTRUCT* jobIn = nullptr) {
    path_ = bench_.Path(name);
    EXPECT_TRUE(WriteSbxFile(path_, shape));
    EXPOSUREJOBSTRUCT job = jobIn ? *jobIn : Job(path_);
    std::snprintf(job.fileName, sizeof job.fileName, "%s", path_.c_str());
    return std::make_unique<SBXProducerSCR>(head, ProducerSCR::Fifos{fifo_.get(), nullptr}, job, bench_.Memory(),
                                            std::make_unique<FakeTextRasterizer>());
  }

  ProducerTestBench bench_;
  std::unique_ptr<DataStripFifo> fifo_ = ProducerTestBench::MakeFifo();
  std::string path_;
};

TEST_F(SbxProducerTest, Kz1FileReachesTheFifoAsDataStripsThenTheEndStrip) {
  SbxShape shape;
  shape.lines = 2000;
  shape.images = SbxImages(3);
  shape.images[1].column = 2;
  shape.images[1].row = 5;
  shape.pixelsY = 3 * 2000;  // the job image the records place their images in
  shape.pixelsX = 6 * 1024;
  auto producer = Make(shape);
  FifoReader reader(*fifo_);
  EXPECT_EQ(RunProduce(*producer, 0), 0);
  ASSERT_TRUE(reader.Join());
  const auto& strips = reader.Strips();
  ASSERT_EQ(strips.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(strips[i].validLines, 2000);
    EXPECT_EQ(strips[i].imageBytes, 256000);
    EXPECT_TRUE(strips[i].imagePrepared);
    EXPECT_EQ(strips[i].correctionX, 0);
    EXPECT_FALSE(strips[i].lastStrip);
    EXPECT_EQ(TurnBack(strips[i], 2000), FileImage(shape, i));
  }
  EXPECT_EQ(strips[0].focus, 0);  // no settings of its own
  EXPECT_FALSE(strips[0].individualSettings);
  EXPECT_EQ(strips[1].firstImagePixel.x, 4000);
  EXPECT_EQ(strips[1].firstImagePixel.y, 5120);
  EXPECT_EQ(strips[2].shiftY, 20);
  EXPECT_TRUE(strips[3].lastStrip);
  EXPECT_TRUE(strips[3].hasCorrection);
  EXPECT_EQ(strips[3].imageBytes, 0);
  EXPECT_EQ(reader.LastResult(), fifo::kEndOfData);
  EXPECT_EQ(producer->ProducedStrips(0), 3);
  EXPECT_EQ(producer->InsertedLines(), 6000);
}

TEST_F(SbxProducerTest, Kz2RecordsSetLightFocusAndCorrections) {
  struct Case {
    int32_t lightCode, relative, absolute;
    float light;
    int32_t focus;
  };
  const Case cases[] = {
      {-1500, 0, 0, 1.0f, 100},  // halves the head's light
      {-2001, 0, 0, 2.0f, 100},  // just outside: unchanged
      {-999, 0, 0, 2.0f, 100},
      {-2000, 7, 0, 0.0f, 107},  // relative focus on the head's
      {-1000, 7, 55, 2.0f, 55},  // absolute after relative
  };
  SbxShape shape;
  shape.magic = "KZ2";
  shape.lines = 16;
  shape.images = SbxImages(std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    shape.images[i].lightCorrection = cases[i].lightCode;
    shape.images[i].focusOffset = cases[i].relative;
    shape.images[i].focusValue = cases[i].absolute;
    shape.images[i].correctionX = 11 + static_cast<int32_t>(i);
    shape.images[i].correctionY = -12;
  }
  auto producer = Make(shape);
  FifoReader reader(*fifo_);
  EXPECT_EQ(RunProduce(*producer, 0), 0);
  ASSERT_TRUE(reader.Join());
  ASSERT_EQ(reader.Strips().size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const DataStrip& s = reader.Strips()[i];
    EXPECT_FLOAT_EQ(s.light, cases[i].light);
    EXPECT_EQ(s.focus, cases[i].focus);
    EXPECT_EQ(s.correctionX, 11 + static_cast<int32_t>(i));
    EXPECT_EQ(s.correctionY, -12);
    EXPECT_TRUE(s.individualSettings);
    EXPECT_EQ(TurnBack(s, 16), FileImage(shape, i));
  }
  EXPECT_TRUE(reader.Strips().back().lastStrip);
}

TEST_F(SbxProducerTest, StripWidthOtherThan1024IsRefusedWith903AfterTheEndStrip) {
  SbxShape shape;
  shape.lines = 16;
  shape.pixels = 1000;
  shape.images = SbxImages(2);
  auto producer = Make(shape);
  FifoReader reader(*fifo_);
  EXPECT_EQ(RunProduce(*producer, 0), 903);
  ASSERT_TRUE(reader.Join());
  ASSERT_EQ(reader.Strips().size(), 1u);
  EXPECT_TRUE(reader.Strips()[0].lastStrip);
  EXPECT_EQ(reader.LastResult(), fifo::kEndOfData);
  ASSERT_FALSE(TestEnvironment::ListEntries(903).empty());
  EXPECT_NE(TestEnvironment::ListEntries(903)[0].GetInfo().find("Parameter 1000 for \"stepY\""), std::string::npos);
}

TEST_F(SbxProducerTest, BothHeadsAreRefusedWithoutStripOrEndStrip) {
  SbxShape shape;
  shape.lines = 16;
  shape.images = SbxImages(2);
  auto producer = Make(shape, "job.sbx", ProducerSCR::kBothHeads);
  FifoReader reader(*fifo_);
  EXPECT_EQ(RunProduce(*producer, 0), 0);
  ASSERT_TRUE(reader.Join());
  EXPECT_TRUE(reader.Strips().empty());
  EXPECT_EQ(reader.LastResult(), fifo::kEndOfData);
  bool reported = false;
  for (const Error& e : TestEnvironment::ListEntries(2029))
    reported |= e.GetInfo() == "SBX-Exposure for two heads not supported";
  EXPECT_TRUE(reported);
}

TEST_F(SbxProducerTest, SpecialJobWithoutStepsLabelsStripOneWithTheHeadsSettings) {
  int64_t wall = 0;
  ASSERT_TRUE(platform::FromLocal({2024, 3, 5, 14, 7, 0, 0, 0}, wall));
  bench_.Env().Clock().SetWallMs(wall);
  SbxShape shape;
  shape.magic = "KZ2";
  shape.lines = 768;
  shape.images = SbxImages(3);
  for (auto& image : shape.images) {
    image.image.assign(shape.ImageBytes(), 0);
    image.focusValue = 33;
  }
  auto producer = Make(shape, "x_FOCUSTEST.sbx");
  FifoReader reader(*fifo_);
  EXPECT_EQ(RunProduce(*producer, 0), 0);
  ASSERT_TRUE(reader.Join());
  ASSERT_EQ(reader.Strips().size(), 4u);
  const auto& texts = producer->InfoGenerator().Texts();
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0].text, "   Focus:  100");
  EXPECT_EQ(texts[1].text, "   Light: 2.00");
  EXPECT_EQ(texts[2].text, platform::StringPrintf("%8s Head 1", ProducerComputerName().c_str()));
  EXPECT_EQ(texts[3].text, "05.03.2024 14:07");
  for (const JobInfoText& t : texts) {
    EXPECT_EQ(t.angle, 90);
    EXPECT_GE(t.x, 768);
    EXPECT_LT(t.x, 2 * 768);
  }
  const DataStrip& special = reader.Strips()[1];
  EXPECT_FLOAT_EQ(special.light, 2.0f);
  EXPECT_EQ(special.focus, 100);
  EXPECT_EQ(reader.Strips()[0].focus, 33);
  EXPECT_EQ(reader.Strips()[2].focus, 33);
  // Only strip 1 carries ink: the file's images are blank.
  auto inked = [](const DataStrip& s) {
    for (int32_t at = 0; at < s.imageBytes; ++at)
      if (s.image[at] != 0) return true;
    return false;
  };
  EXPECT_FALSE(inked(reader.Strips()[0]));
  EXPECT_TRUE(inked(special));
}

TEST_F(SbxProducerTest, FileCutAfterItsCheckEndsWith908AfterTheStripsBeforeTheCut) {
  SbxShape shape;
  shape.lines = 16;
  shape.images = SbxImages(4);
  auto producer = Make(shape);
  // Cut inside the third image.
  std::filesystem::resize_file(path_, 92 + 2 * (16 + shape.ImageBytes()) + 16 + 100);
  FifoReader reader(*fifo_);
  EXPECT_EQ(RunProduce(*producer, 0), 908);
  ASSERT_TRUE(reader.Join());
  ASSERT_EQ(reader.Strips().size(), 3u);
  EXPECT_EQ(TurnBack(reader.Strips()[1], 16), FileImage(shape, 1));
  EXPECT_TRUE(reader.Strips()[2].lastStrip);
  EXPECT_EQ(reader.LastResult(), fifo::kEndOfData);
}

// The job image is 2304 lines (3 × 768) by 1024 pixels; the second record is the one
// placed by the case, and only the first strip reaches the head.
TEST_F(SbxProducerTest, RecordOutsideTheJobImageEndsWith908BeforeItsStripIsMade) {
  struct Case {
    const char* name;
    int32_t column, row;
    bool inside;
  };
  const Case cases[] = {
      {"column whose first line does not fit 32 bits", 1414350399, 0, false},
      {"row whose first pixel does not fit 32 bits", 0, 2097153, false},
      {"most negative column", INT32_MIN, 0, false},
      {"negative row", 0, -1, false},
      {"column at the image's width", 3, 0, false},
      {"row at the image's height", 0, 1, false},
      {"last column inside", 2, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fifo_ = ProducerTestBench::MakeFifo();
    SbxShape shape;
    shape.images = SbxImages(3);
    shape.images[1].column = c.column;
    shape.images[1].row = c.row;
    auto producer = Make(shape);
    FifoReader reader(*fifo_);
    EXPECT_EQ(RunProduce(*producer, 0), c.inside ? 0 : 908);
    ASSERT_TRUE(reader.Join());
    const auto& strips = reader.Strips();
    ASSERT_EQ(strips.size(), c.inside ? 4u : 2u);
    EXPECT_TRUE(strips.back().lastStrip);
    if (c.inside) {
      EXPECT_EQ(strips[1].firstImagePixel.x, 2 * 768);
      EXPECT_EQ(TurnBack(strips[1], 768), FileImage(shape, 1));
    }
    EXPECT_EQ(producer->ProducedStrips(0), c.inside ? 3 : 1);
  }
}

TEST_F(SbxProducerTest, AbortedFifoHasTheFileReadAndNoEndStrip) {
  SbxShape shape;
  shape.lines = 16;
  shape.images = SbxImages(3);
  auto producer = Make(shape);
  fifo_->Abort();
  EXPECT_EQ(RunProduce(*producer, 0), 0);
  EXPECT_EQ(producer->ProducedStrips(0), 0);
  EXPECT_EQ(fifo_->Count(), 0);
  EXPECT_TRUE(fifo_->IsEndOfData());
}

TEST_F(SbxProducerTest, LabelledStripsRawRowsAreDumpedUnderTheJobHeadsDebugBit) {
  struct Case {
    const char* name;
    std::array<uint32_t, 2> words;
    bool dumped;
  };
  const Case cases[] = {
      {"bit on the job's head", {0x400, 0}, true},
      {"bit on the other head only", {0, 0x400}, false},
      {"other bits", {0x3FF, 0xFFFFFBFF}, false},
  };
  SbxShape shape;
  shape.lines = 768;
  shape.images = SbxImages(3);
  const std::filesystem::path logs = std::filesystem::path(bench_.Env().Dir()) / "logs";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove_all(logs);
    fifo_ = ProducerTestBench::MakeFifo();
    auto producer = Make(shape, "x_FOCUSTEST.sbx");
    producer->SetExposerDebugOptions(k.words);
    FifoReader reader(*fifo_);
    EXPECT_EQ(RunProduce(*producer, 0), 0);
    ASSERT_TRUE(reader.Join());
    // Only strip 1 is labelled (the special-job texts): its file rows, 96 bytes each,
    // in six bands of 16 bytes a row.
    const std::vector<uint8_t> rows = FileImage(shape, 1);
    for (int band = 0; band < 6; ++band) {
      const std::string path =
          (logs / platform::StringPrintf("ProducerData_%05i-%05i.txt", 128 * band, 128 * band + 128)).string();
      ASSERT_EQ(std::filesystem::exists(path), k.dumped) << path;
      if (!k.dumped) continue;
      const std::string dump = TestEnvironment::ReadFile(path);
      ASSERT_EQ(dump.size(), 1024u * 16);
      std::string expected(1024 * 16, '\0');
      for (size_t r = 0; r < 1024; ++r)
        for (size_t i = 0; i < 16; ++i) expected[r * 16 + i] = static_cast<char>(rows[r * 96 + 16 * band + i]);
      EXPECT_TRUE(dump == expected) << "band " << band;
    }
    EXPECT_FALSE(std::filesystem::exists(logs / "ProducerData_00768-00896.txt"));
  }
}

}  // namespace
