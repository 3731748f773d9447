// SBX job files written byte by byte into the test's folder: the header and length
// checks, what reaches the job record, and refused files that leave nothing open.
#include "strips/jobfiles/SBXSource.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/LastError.h"
#include "strips/jobfiles/OpenFileList.h"
#include "tests/support/FaultyFileOps.h"
#include "tests/support/JobFileTestSupport.h"
#include "tests/support/ManualPacer.h"
#include "tests/support/SbxSdfFixtures.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/ThrownError.h"

namespace {

// Reads that fail on request.
class FailingReads : public FaultyFileOps {
 public:
  bool failReads = false;
  // Acts like a failing read(2): the last error is set from EIO before -1 is returned.
  ssize_t Read(int fd, void* buffer, size_t bytes) override {
    if (failReads) {
      platform::SetLastErrorFromErrno(EIO);
      return -1;
    }
    return FileOps::Read(fd, buffer, bytes);
  }
};

// The iterator's own descriptor is counted too. It is there in each call, so two counts can be
// compared, but a single count is one too high.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

SbxShape Shape(const char* magic, size_t images) {
  SbxShape shape;
  shape.magic = magic;
  shape.images = SbxImages(images);
  return shape;
}

class SBXSourceTest : public ::testing::Test {
 protected:
  // Runs after the test body, when the sources declared there are destroyed and should have left
  // the list. Clear keeps an entry left by one failing test from failing the next.
  void TearDown() override {
    EXPECT_TRUE(OpenFileList::Instance().Snapshot().empty());
    OpenFileList::Instance().Clear();
  }
  // Calls without a name share one path, so a test has one job.sbx at a time.
  std::string Write(const SbxShape& shape, const std::string& name = "job.sbx") {
    const std::string path = env.Dir() + "/" + name;
    EXPECT_TRUE(WriteSbxFile(path, shape));
    return path;
  }
  // The code a construction threw, 0 when the file passed.
  int32_t Code(EXPOSUREJOBSTRUCT& job) {
    // The source is local to the lambda, so a file that passes is closed again before the code is
    // returned.
    const std::optional<Error> e = Thrown([&] { SBXSource source(&job, true, &stepping); });
    return e ? e->GetCode() : 0;
  }
  int32_t Code(const SbxShape& shape) {
    EXPOSUREJOBSTRUCT job = JobForFile(Write(shape));
    return Code(job);
  }

  TestEnvironment env;
  // Must stay behind env: members are built in declaration order, and this initializer uses
  // env.Clock().
  ManualPacer stepping{env.Clock(), ManualPacer::Mode::Step};
};

TEST_F(SBXSourceTest, TheLengthMustMatchTheHeaderExactly) {
  struct Case {
    const char* magic;
    // 92 header bytes and three records. A KZ1 record is 16 + 98304 bytes, so 92 + 3 * 98320 =
    // 295052; a KZ2 record is 188 + 98304, so 92 + 3 * 98492 = 295568. The image part is 768 *
    // 1024 / 8 = 98304.
    size_t length;
  } cases[] = {{"KZ1", 295052}, {"KZ2", 295568}};
  for (const Case& c : cases) {
    SbxShape shape = Shape(c.magic, 3);
    ASSERT_EQ(shape.ValidLength(), c.length);
    // The exact length comes first to show that the file is otherwise valid; then one byte too
    // many and one too few must both give 910.
    for (int64_t change : {0, 1, -1}) {
      SCOPED_TRACE(std::string(c.magic) + " " + std::to_string(change));
      shape.sizeChange = change;
      EXPECT_EQ(Code(shape), change == 0 ? 0 : 910);
    }
  }
}

TEST_F(SBXSourceTest, HeadersThatAreRefused) {
  // Starts from a valid header without images, a file of 92 bytes, so that each case differs from
  // a good file in just its magic or the one change it names.
  auto with = [](const char* magic, auto change) {
    SbxShape shape = Shape(magic, 0);
    change(shape);
    return shape;
  };
  auto same = [](SbxShape&) {};
  struct Case {
    const char* name;
    SbxShape shape;
    int32_t code;
  } cases[] = {
      {"valid, no images", with("KZ1", same), 0},
      {"lower case magic", with("kz1", same), 909},
      {"version 3", with("KZ3", same), 909},
      {"neither KZ nor kz", with("Kz1", same), 908},
      {"not an SBX file", with("MM*", same), 908},
      {"91 bytes", with("KZ1", [](SbxShape& s) { s.sizeChange = -1; }), 908},
      // W x H / 8 = 2^35 is 0 in 32 bits, where 108 bytes would have matched.
      {"32-bit wrap of the image size", with("KZ1", [](SbxShape& s) {
         s.lines = 1 << 28;
         s.imageCount = 1;
         // The file becomes 92 + 16 = 108 bytes: a header and the fixed part of one KZ1 record,
         // without image bytes. That is the length a product cut to 32 bits would ask for.
         s.sizeChange = 16;
       }),
       910},
      {"W not a multiple of 8", with("KZ1", [](SbxShape& s) { s.lines = 12; }), 910},
      {"W 0", with("KZ1", [](SbxShape& s) { s.lines = 0; }), 910},
      {"H 0", with("KZ2", [](SbxShape& s) { s.pixels = 0; }), 910},
      {"N negative", with("KZ2", [](SbxShape& s) { s.imageCount = -1; }), 910},
      {"N beyond the images", with("KZ1", [](SbxShape& s) { s.imageCount = 1; }), 910},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The list is shared by the whole process; without this, entries of an earlier case with the
    // same code would be counted below.
    ErrorList::Instance().Clear();
    EXPOSUREJOBSTRUCT job = JobForFile(Write(c.shape));
    const EXPOSUREJOBSTRUCT before = job;
    EXPECT_EQ(Code(job), c.code);
    if (c.code != 0) {
      EXPECT_EQ(std::memcmp(&job, &before, sizeof job), 0);  // the job record is not touched
      const std::vector<Error> reported = TestEnvironment::ListEntries(c.code);
      ASSERT_EQ(reported.size(), 1u);
      EXPECT_EQ(reported[0].GetLevel(), Error::FATAL);
      EXPECT_EQ(reported[0].GetJobID(), -1);
    }
    // Checked per case, so that an entry left behind is traced to its case and not found only in
    // TearDown.
    EXPECT_TRUE(OpenFileList::Instance().Snapshot().empty());
  }
}

// A file 4 GiB longer than its header says has the header's length in its low 32 bits.
TEST_F(SBXSourceTest, TheWholeFileSizeCounts) {
  const std::string path = Write(Shape("KZ1", 0));
  std::error_code ec;
  // The new size has 92 in its low 32 bits, so only a comparison in 64 bits gives 910 here.
  std::filesystem::resize_file(path, 92 + (uint64_t{1} << 32), ec);  // sparse
  // Not every file system can hold such a file, and that says nothing about the reader, so the
  // test is skipped.
  if (ec) GTEST_SKIP() << "no sparse file here: " << ec.message();
  EXPOSUREJOBSTRUCT job = JobForFile(path);
  EXPECT_EQ(Code(job), 910);
}

TEST_F(SBXSourceTest, TheHeaderGoesIntoTheJobAndTheFileStandsAtTheFirstRecord) {
  // The values differ from each other where fields could be mixed up, such as X and Y, so a
  // swapped pair shows.
  SbxShape shape = Shape("KZ2", 2);
  shape.resolutionX = 2400;
  shape.resolutionY = 1200;
  shape.pixelsY = 1536;
  shape.pixelsX = 1024;
  shape.displacementX = -3;
  shape.displacementY = 7;
  shape.secondHeadFirstImage = 1;
  shape.typing = 2;
  // Four different bytes, placed where the first record begins: the read from the descriptor below
  // must see 0x04 first and 0x01 last, which proves both the position and the little-endian order.
  shape.images[0].column = 0x01020304;
  EXPOSUREJOBSTRUCT job = JobForFile(Write(shape));
  SBXSource source(&job, false);
  EXPECT_EQ(source.GetHeaderVersion(), SBXSource::kHeaderVersion2);
  EXPECT_EQ(source.GetImageWidth(), 1536);
  EXPECT_EQ(source.GetImageHeight(), 1024);
  // The KZ2 record's 188 bytes in front of the image, then 768 * 1024 / 8 = 98304 bytes of image.
  EXPECT_EQ(source.GetRecordBytes(), 188 + 98304);
  // Asserted before the read below, which moves the position.
  EXPECT_EQ(::lseek(source.GetFileHandle(), 0, SEEK_CUR), 92);
  uint8_t column[4] = {};
  ASSERT_EQ(::read(source.GetFileHandle(), column, 4), 4);
  EXPECT_EQ(column[0], 0x04);
  EXPECT_EQ(column[3], 0x01);

  EXPECT_EQ(std::memcmp(job.headerTag, "KZ2", 3), 0);
  EXPECT_EQ(job.fileResolutionX, 2400);
  EXPECT_EQ(job.fileResolutionY, 1200);
  EXPECT_EQ(job.pixelsY, 1536);
  EXPECT_EQ(job.pixelsX, 1024);
  EXPECT_EQ(job.displacement, (PixelPoint{-3, 7}));
  EXPECT_EQ(job.headerWords[0], 0x11111111);
  EXPECT_EQ(job.headerWords[1], 0x22222222);
  EXPECT_EQ(job.frameLines, 768);
  EXPECT_EQ(job.framePixels, 1024);
  EXPECT_EQ(job.allocation.imageCount, 2);
  EXPECT_EQ(job.allocation.secondHeadFirstImage, 0);  // offset 52 is cleared
  EXPECT_EQ(job.allocation.typing, 2);
  EXPECT_EQ(job.headerTail[2], 0x72);
  EXPECT_EQ(job.headerTail[6], 0x88);
  // The source's own header words show the cleared value too, so job record and source agree.
  EXPECT_EQ(source.HeaderWord(SBXSource::kSecondHeadImageOffset), 0);
  // Clearing the second head's first image is silent, unlike clearing a middle line, which reports
  // 810.
  EXPECT_TRUE(TestEnvironment::ListEntries(810).empty());

  // Opened while the first source is still alive, so the list must hold one entry counted twice,
  // not two entries. Both go at the end of the body, before TearDown looks.
  SBXSource second(&job, true);  // a second reader shares the file
  EXPECT_EQ(second.GetHeaderVersion(), SBXSource::kHeaderVersion2);
  ASSERT_EQ(OpenFileList::Instance().Snapshot().size(), 1u);
  EXPECT_EQ(OpenFileList::Instance().Snapshot()[0].fileCounter, 2);
}

TEST_F(SBXSourceTest, AMissingResolutionIs1500Dpi) {
  struct Case {
    // One missing value replaces both: 0 x 600 becomes 1500 x 1500, not 1500 x 600. Only a pair
    // without a 0 is taken as it stands.
    int32_t x, y, wantX, wantY;
  } cases[] = {{0, 0, 1500, 1500}, {0, 600, 1500, 1500}, {600, 0, 1500, 1500}, {600, 1200, 600, 1200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + " x " + std::to_string(c.y));
    SbxShape shape = Shape("KZ1", 1);
    shape.resolutionX = c.x;
    shape.resolutionY = c.y;
    EXPOSUREJOBSTRUCT job = JobForFile(Write(shape));
    SBXSource source(&job, true);
    EXPECT_EQ(job.fileResolutionX, c.wantX);
    EXPECT_EQ(job.fileResolutionY, c.wantY);
  }
}

// A middle line does not refuse the file: the source is built, the value reads 0 in the job and in
// the header words, and one INFO entry tells the operator.
TEST_F(SBXSourceTest, AMiddleLineIsIgnoredWithAMessage) {
  SbxShape shape = Shape("KZ1", 1);
  shape.middleLine = 5;
  EXPOSUREJOBSTRUCT job = JobForFile(Write(shape));
  SBXSource source(&job, true);
  EXPECT_EQ(job.allocation.middleLine, 0);
  EXPECT_EQ(source.HeaderWord(SBXSource::kMiddleLineOffset), 0);
  const std::vector<Error> info = TestEnvironment::ListEntries(810);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].GetInfo(), "Middleline parameter in sbx-file ignored. Sbx-files can only be exposed by a single head.");
  EXPECT_EQ(info[0].GetLevel(), Error::INFO);
}

// A refused file is closed once (a second close would report 602), and nothing stays open.
TEST_F(SBXSourceTest, ARefusedFileIsClosedOnceAndLeavesNothingOpen) {
  struct Case {
    const char* name;
    SbxShape shape;
    bool failReads;
    int32_t code;
  } cases[] = {
      {"length", Shape("KZ1", 1), false, 0},
      {"failing read", Shape("KZ1", 1), true, 908},
      {"version", Shape("KZ9", 1), false, 909},
  };
  // The table entry starts as a valid shape; three surplus bytes make it fail the length check.
  cases[0].shape.sizeChange = 3;
  cases[0].code = 910;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPOSUREJOBSTRUCT job = JobForFile(Write(c.shape));
    // Constructed after the file is written and gone at the end of the pass, so a failing read can
    // only hit the reader of this case.
    FailingReads ops;
    ops.failReads = c.failReads;
    Error(2029, "before counting", Error::DEBUG);  // the daily error log stays open once written
    const size_t open = OpenDescriptors();
    EXPECT_EQ(Code(job), c.code);
    // The thrown constructor must have given back its descriptor by now; a count above the first
    // one is a leak, a count below it means a foreign descriptor was closed.
    EXPECT_EQ(OpenDescriptors(), open);
    EXPECT_TRUE(TestEnvironment::ListEntries(602).empty());
  }
}

TEST_F(SBXSourceTest, AFileTheHandlerDoesNotOpenIsNotOpen) {
  // The content is a valid KZ1 file; only the name job.dat differs from the cases that pass.
  EXPOSUREJOBSTRUCT job = JobForFile(Write(Shape("KZ1", 0), "job.dat"));
  EXPECT_EQ(Code(job), 907);
  job = JobForFile(env.Dir() + "/missing.sbx");
  // Drops what the job.dat attempt reported, so the list holds only entries of the missing file.
  ErrorList::Instance().Clear();
  EXPECT_EQ(Code(job), 904);  // from the handler, after its second try
}

}  // namespace
