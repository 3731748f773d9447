// orvix-sim's plate writer: windows of two boards rebuilt into one plate over the lit
// extent and written as a 1-bit group-4 TIFF that libtiff reads back bit for bit; nothing
// lit or a plate too large writes nothing; the quiet watch and Stop write what is left.
// ORVIX_CONCURRENCY_TEST: the hooks, the watch thread and Flush share the record.
#include "sim/world/PlateRecorder.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "tests/support/TestEnvironment.h"
#include "tests/support/TiffTestFiles.h"

namespace {

namespace fmt = sim::fmt;
using sim::world::PlateRecorder;

// columns x 1024 pixels at random, with both corners lit so the lit extent is all of it.
TiffImage Job(uint32_t columns, uint32_t seed) {
  TiffImage job{columns, 1024, std::vector<uint8_t>(static_cast<size_t>((columns + 7) / 8) * 1024, 0)};
  std::mt19937 rng(seed);
  for (uint32_t row = 0; row < 1024; ++row)
    for (uint32_t c = 0; c < columns; ++c)
      if (rng() % 3 == 0) job.Set(row, c);
  job.Set(0, 0);
  job.Set(1023, columns - 1);
  return job;
}

// Mirror line 384 of a window shows image column c with the head at Y 20000 + 10 c.
std::vector<uint8_t> LineOf(const TiffImage& job, uint32_t column) {
  std::vector<uint8_t> line(128, 0);
  for (uint32_t p = 0; p < 1024; ++p)
    if (job.Pixel(p, column)) line[p / 8] |= static_cast<uint8_t>(0x80 >> (p % 8));
  return line;
}

class PlateRecorderTest : public ::testing::Test {
 protected:
  PlateRecorder::Options Options() {
    PlateRecorder::Options o;
    o.folder = env.Dir() + "/plates";
    std::filesystem::create_directories(o.folder);
    o.quietMs = 1000;
    return o;
  }
  // Board b shows columns [from, to) of job, one window each.
  static void Show(PlateRecorder& recorder, int board, const TiffImage& job, uint32_t from, uint32_t to) {
    for (uint32_t c = from; c < to; ++c) {
      recorder.Position(board, 5000, 20000 + 10.0 * c);
      const std::vector<uint8_t> line = LineOf(job, c);
      recorder.Window(board, 384, 1, line.data());
    }
  }
  size_t Files(const std::string& folder) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
    return n;
  }

  TestEnvironment env;
};

TEST_F(PlateRecorderTest, TwoBoardsMakeOnePlateReadBackBitForBit) {
  PlateRecorder recorder(Options());
  const TiffImage job = Job(40, 7);
  Show(recorder, 0, job, 0, 20);
  // A window without a lit mirror takes its position along and votes on nothing.
  recorder.Position(1, 5000, 0);
  const std::vector<uint8_t> dark(128 * 4, 0);
  recorder.Window(1, 380, 4, dark.data());
  Show(recorder, 1, job, 20, 40);

  std::string error;
  const std::optional<PlateRecorder::Written> written = recorder.Flush(&error);
  ASSERT_TRUE(written.has_value()) << error;
  EXPECT_EQ(written->path, Options().folder + "/plate-001.tif");
  EXPECT_EQ(written->rows, 1024u);
  EXPECT_EQ(written->columns, 40u);
  EXPECT_DOUBLE_EQ(written->originX, 5000 - 512 * 10);
  EXPECT_DOUBLE_EQ(written->originY, 20000);
  const std::optional<TiffReadBack> back = ReadTiffFile(written->path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->bits, 1);
  EXPECT_EQ(back->compression, COMPRESSION_CCITTFAX4);
  EXPECT_EQ(back->photometric, PHOTOMETRIC_MINISWHITE);
  EXPECT_EQ(back->image.width, job.width);
  EXPECT_EQ(back->image.height, job.height);
  EXPECT_TRUE(back->image.rows == job.rows) << "the plate differs from the shown image";
  EXPECT_EQ(recorder.PlatesWritten(), 1);

  // The next plate starts empty and gets the next number.
  Show(recorder, 0, job, 5, 6);
  const std::optional<PlateRecorder::Written> next = recorder.Flush(&error);
  ASSERT_TRUE(next.has_value()) << error;
  EXPECT_EQ(next->path, Options().folder + "/plate-002.tif");
  EXPECT_DOUBLE_EQ(next->originY, 20050);
  EXPECT_EQ(next->columns, 1u);
}

TEST_F(PlateRecorderTest, NothingLitOrAPlateTooLargeWritesNoFile) {
  PlateRecorder::Options options = Options();
  options.maxCells = 1000;
  PlateRecorder recorder(options);
  std::string error;
  EXPECT_FALSE(recorder.Flush(&error).has_value());
  EXPECT_EQ(error, "no lit mirror was shown");

  const std::vector<uint8_t> dark(128, 0);
  recorder.Position(0, 5000, 20000);
  recorder.Window(0, 384, 1, dark.data());
  EXPECT_FALSE(recorder.Flush(&error).has_value());
  EXPECT_EQ(error, "no lit mirror was shown");

  Show(recorder, 0, Job(3, 1), 0, 3);  // 1024 x 3 cells
  EXPECT_FALSE(recorder.Flush(&error).has_value());
  EXPECT_EQ(error, "the plate of 1024 x 3 cells is too large");
  // The record was emptied: nothing is left to write.
  EXPECT_FALSE(recorder.Flush(&error).has_value());
  EXPECT_EQ(error, "no lit mirror was shown");
  EXPECT_EQ(Files(options.folder), 0u);
  EXPECT_EQ(recorder.PlatesWritten(), 0);
}

TEST_F(PlateRecorderTest, TheQuietWatchAndStopWriteWhatWasShown) {
  const PlateRecorder::Options options = Options();
  PlateRecorder recorder(options);
  recorder.StartWatch();
  const TiffImage job = Job(8, 3);
  Show(recorder, 0, job, 0, 8);
  // Less than the quiet time: nothing yet.
  env.Clock().Advance(options.quietMs / 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(recorder.PlatesWritten(), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (recorder.PlatesWritten() == 0 && std::chrono::steady_clock::now() < deadline) {
    env.Clock().Advance(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(recorder.PlatesWritten(), 1);
  const std::optional<TiffReadBack> first = ReadTiffFile(options.folder + "/plate-001.tif");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->image.width, job.width);
  EXPECT_EQ(first->image.height, job.height);
  EXPECT_TRUE(first->image.rows == job.rows);

  // Stop ends the watch and writes the plate that was still open.
  Show(recorder, 0, job, 0, 8);
  recorder.Stop();
  EXPECT_EQ(recorder.PlatesWritten(), 2);
  EXPECT_TRUE(ReadTiffFile(options.folder + "/plate-002.tif").has_value());
}

// A board whose window of 768 lines scrolls a line a trigger over the job's lines in its
// memory, each window given lean (a line a trigger): the plate is the job; the host then
// rewrites half of the lines and the board shows them all again after the plate's cut,
// which needs every line given anew: the second plate is what the second pass showed.
TEST_F(PlateRecorderTest, AScrollingBoardRebuildsEachPlateAcrossTheCut) {
  constexpr uint32_t kBase = 0x10000;
  constexpr uint32_t kList = 0xF0000;
  sim::FormatterBoardConfig config;
  config.memorySize = 1u << 20;
  config.hashShown = false;
  std::string error;
  ASSERT_TRUE(config.Validate(&error)) << error;
  sim::FormatterBoardModel model(config);
  auto putColumns = [&model](const TiffImage& job, uint32_t from, uint32_t to) {
    for (uint32_t c = from; c < to; ++c)
      model.CopyIn(sim::MemorySpace::Ddr, kBase + c * 128, LineOf(job, c).data(), 128);
  };
  const TiffImage job = Job(40, 11);
  putColumns(job, 0, 40);
  std::vector<uint8_t> list;
  for (int pass = 0; pass < 2; ++pass)
    for (uint32_t t = 0; t < 40; ++t) {
      list.resize(list.size() + 4);
      fmt::PutU32(list.data() + list.size() - 4, kBase + t * 128);
    }
  list.resize(list.size() + 4);
  fmt::PutU32(list.data() + list.size() - 4, fmt::kListEnd);
  model.CopyIn(sim::MemorySpace::Ddr, kList, list.data(), list.size());
  auto command = [&model](uint16_t code, uint32_t w0, uint32_t w1 = 0, uint32_t w2 = 0) {
    fmt::Frame f;
    f.command = code;
    f.word[0] = w0;
    f.word[1] = w1;
    f.word[2] = w2;
    model.HandleCommand(f);
  };
  command(fmt::cmd::kSetStripParam, 1, 768u << 16, kList);
  command(fmt::cmd::kSetRunMode, 1);
  command(fmt::cmd::kExposureRun, 0);

  PlateRecorder recorder(Options());
  recorder.Attach(0, model);
  // Mirror line k of window t shows job column t + k, at Y 20000 + 10 (t + k).
  auto pass = [&recorder, &model] {
    for (uint32_t t = 0; t < 40; ++t) {
      recorder.Position(0, 5000, 20000 + 10.0 * (t + 384));
      model.Trigger();
    }
  };
  pass();
  const std::optional<PlateRecorder::Written> first = recorder.Flush(&error);
  ASSERT_TRUE(first.has_value()) << error;
  const std::optional<TiffReadBack> firstBack = ReadTiffFile(first->path);
  ASSERT_TRUE(firstBack.has_value());
  EXPECT_TRUE(firstBack->image.rows == job.rows) << "the first plate is not the job";

  const TiffImage other = Job(40, 12);
  putColumns(other, 0, 20);
  TiffImage second = job;
  for (uint32_t row = 0; row < 1024; ++row)
    for (uint32_t c = 0; c < 20; ++c)
      if (other.Pixel(row, c) != second.Pixel(row, c)) second.Row(row)[c / 8] ^= static_cast<uint8_t>(0x80 >> (c % 8));
  pass();
  recorder.Detach(0);
  const std::optional<PlateRecorder::Written> next = recorder.Flush(&error);
  ASSERT_TRUE(next.has_value()) << error;
  const std::optional<TiffReadBack> nextBack = ReadTiffFile(next->path);
  ASSERT_TRUE(nextBack.has_value());
  EXPECT_EQ(nextBack->image.width, 40u);
  EXPECT_TRUE(nextBack->image.rows == second.rows) << "the second plate is not what the second pass showed";
}

}  // namespace
