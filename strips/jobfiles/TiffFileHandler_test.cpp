// ORVIX_CONCURRENCY_TEST: job files opened through libtiff or for a sequential read,
// with libtiff's messages reported per image (two threads open at once), also under
// ThreadSanitizer.
#include "strips/jobfiles/TiffFileHandler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "platform/Thread.h"
#include "strips/jobfiles/OpenFileList.h"
#include "tests/support/FaultyFileOps.h"
#include "tests/support/ManualPacer.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/JobFileTestSupport.h"

namespace {

int Count(int32_t code, const std::string& text, uint32_t level = 0) {
  int n = 0;
  for (const Error& e : TestEnvironment::ListEntries(code))
    if (e.GetInfo().find(text) != std::string::npos && (e.GetLevel() & level) == level) ++n;
  return n;
}

TestTiffShape Shape(uint32_t width, std::vector<uint32_t> privateTags = {}) {
  TestTiffShape shape;
  shape.width = width;
  shape.privateTags = std::move(privateTags);
  return shape;
}

int32_t OpenCode(const EXPOSUREJOBSTRUCT& job, platform::DrivePacer* pacer = nullptr) {
  try {
    TiffFileHandler handler(job, false, "r", "OpenCode", pacer);
  } catch (const Error& e) {
    return e.GetCode();
  }
  return 0;
}

class TiffFileHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Error::SetLogMask(0xF | Error::FILE);
    Error::SetGuiMask(0xF | Error::FILE);
  }
  void TearDown() override {
    EXPECT_TRUE(OpenFileList::Instance().Snapshot().empty());
    OpenFileList::Instance().Clear();
  }
  std::string Path(const std::string& name) const { return env.Dir() + "/" + name; }

  TestEnvironment env;
  ManualPacer stepping{env.Clock(), ManualPacer::Mode::Step};
};

TEST_F(TiffFileHandlerTest, TiffJobsAndBumpImagesOpenThroughLibtiff) {
  ASSERT_TRUE(WriteTestTiff(Path("job.tif"), Shape(96)));
  ASSERT_TRUE(WriteTestTiff(Path("b.img"), Shape(40)));
  ASSERT_TRUE(WriteTestTiff(Path("c.img")));
  EXPOSUREJOBSTRUCT job = JobForFile(Path("job.tif"));
  SetText(job.headBump[1].entries[2].bumpFileName, Path("B.IMG"));
  struct Case {
    std::string name;
    uint32_t width;  // 0: only locked
  } cases[] = {{Path("job.tif"), 96}, {Path("b.img"), 40}, {Path("c.img"), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorList::Instance().Clear();
    SetText(job.fileName, c.name);
    {
      TiffFileHandler handler(job, false, "rm", "TiffFileHandlerTest");
      EXPECT_EQ(handler.GetFileHandle(), -1);
      if (c.width == 0) {
        EXPECT_EQ(handler.GetTiff(), nullptr);
      } else {
        ASSERT_NE(handler.GetTiff(), nullptr);
        uint32_t width = 0;
        EXPECT_EQ(TIFFGetField(handler.GetTiff(), TIFFTAG_IMAGEWIDTH, &width), 1);
        EXPECT_EQ(width, c.width);
      }
      ASSERT_EQ(OpenFileList::Instance().Snapshot().size(), 1u);
      EXPECT_EQ(Count(2200,
                      ": Open TIFF-File " + c.name +
                          " with JobID: 42, lock exclusive: no, debugmessage: TiffFileHandlerTest",
                      Error::FILE),
                1);
    }
    EXPECT_TRUE(OpenFileList::Instance().Snapshot().empty());
    EXPECT_EQ(Count(2200, ": Close TIFF-File: " + c.name + " with JobID: 42,debugmessage: TiffFileHandlerTest"), 1);
  }
}

TEST_F(TiffFileHandlerTest, SbxAndSdfJobsOpenForOneSequentialRead) {
  for (const char* name : {"job.sbx", "job.SDF"}) {
    TestEnvironment::WriteFile(Path(name), "KZ2 header");
    TiffFileHandler handler(JobForFile(Path(name)), false, "r", "SbxReader");
    ASSERT_GE(handler.GetFileHandle(), 0) << name;
    EXPECT_EQ(handler.GetTiff(), nullptr);
    char bytes[3] = {};
    EXPECT_EQ(::pread(handler.GetFileHandle(), bytes, 3, 0), 3);
    EXPECT_EQ(std::string(bytes, 3), "KZ2");
  }
}

TEST_F(TiffFileHandlerTest, ThePrivateTagIsNoWarningOtherUnknownTagsAre) {
  ASSERT_TRUE(WriteTestTiff(Path("private.tif"), Shape(64, {32781})));
  ASSERT_TRUE(WriteTestTiff(Path("unknown.tif"), Shape(64, {40001})));
  EXPECT_EQ(OpenCode(JobForFile(Path("private.tif"))), 0);
  EXPECT_EQ(TestEnvironment::ListEntries(2017).size(), 0u);
  EXPECT_EQ(OpenCode(JobForFile(Path("unknown.tif"))), 0);
  ASSERT_EQ(TestEnvironment::ListEntries(2017).size(), 1u);
  const Error warning = TestEnvironment::ListEntries(2017)[0];
  EXPECT_NE(warning.GetInfo().find("tag 40001 "), std::string::npos) << warning.GetInfo();
  EXPECT_EQ(warning.GetInfo().rfind("TIFFReadDirectory: ", 0), 0u) << warning.GetInfo();  // the module prefix
  EXPECT_NE(warning.GetLevel() & Error::WARNING, 0u);
}

TEST_F(TiffFileHandlerTest, AJobFileThatCannotBeOpenedIsTriedTwiceThen904) {
  TestEnvironment::WriteFile(Path("garbage.tif"), "not a tiff at all");
  struct stat st {};
  ASSERT_EQ(::stat(Path("garbage.tif").c_str(), &st), 0);
  char mode[16];
  std::snprintf(mode, sizeof mode, "0x%x", static_cast<unsigned>(st.st_mode));
  struct Case {
    std::string name;
    const char* report;  // the 2018 report after the second try, or null
    uint32_t level;
    std::string libtiff;  // how libtiff's own complaint begins (module prefix)
  } cases[] = {
      {Path("missing.SBX"), nullptr, 0, ""},
      {Path("missing.sdf"), nullptr, 0, ""},
      {Path("missing.tif"), "File not found: ", Error::FATAL, "TIFFOpen: " + Path("missing.tif") + ": "},
      {Path("garbage.tif"), "Error while opening existing file ", Error::WARNING,
       Path("garbage.tif") + ": Not a TIFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorList::Instance().Clear();
    FaultyFileOps ops;
    const int64_t start = env.Clock().NowMs();
    try {
      TiffFileHandler handler(JobForFile(c.name, 77), false, "r", "Opener", &stepping);
      FAIL() << "opened";
    } catch (const Error& e) {
      EXPECT_EQ(e.GetCode(), 904);
      EXPECT_EQ(e.GetInfo(), "Filename: " + c.name + " JobID: 77");
      EXPECT_EQ(e.GetLevel() & (Error::FILE | Error::FATAL), Error::FILE | Error::FATAL);
      EXPECT_EQ(e.GetJobID(), 77);
    }
    EXPECT_EQ(env.Clock().NowMs() - start, 500);  // 500 ms between the two tries
    EXPECT_TRUE(OpenFileList::Instance().Snapshot().empty());
    if (c.report == nullptr) {
      EXPECT_EQ(ops.Calls("open " + c.name), 2);
    } else {
      const std::string expected =
          c.level == Error::FATAL
              ? "File not found: " + c.name + ". Check file exist in Input-Folder. (TiffFileHandler)"
              : "Error while opening existing file " + c.name + ". File attributes: " + mode;
      EXPECT_EQ(Count(2018, expected, c.level), 1);
      // libtiff's own complaint, once per try, through the handler of the open.
      int fromLibtiff = 0;
      for (const Error& e : TestEnvironment::ListEntries(2018))
        if (e.GetInfo().rfind(c.libtiff, 0) == 0 && (e.GetLevel() & Error::FATAL) != 0) ++fromLibtiff;
      EXPECT_EQ(fromLibtiff, 2);
    }
  }
}

TEST_F(TiffFileHandlerTest, AnExclusiveReaderKeepsOthersOut) {
  TestEnvironment::WriteFile(Path("job.sbx"), "KZ1");
  TiffFileHandler alone(JobForFile(Path("job.sbx")), true, "r", "Exclusive");
  EXPECT_EQ(OpenCode(JobForFile(Path("job.sbx"))), 2201);
  EXPECT_EQ(Count(2201, ": Filename: " + Path("job.sbx"), Error::FATAL), 1);
  ASSERT_EQ(OpenFileList::Instance().Snapshot().size(), 1u);
  EXPECT_TRUE(OpenFileList::Instance().Snapshot()[0].exclusive);
}

// Each open installs the handlers on its own image, so producers of two heads that
// open files at the same time both get every warning.
TEST_F(TiffFileHandlerTest, TwoThreadsOpeningAtOnceEachReportTheirWarnings) {
  Error::SetLogMask(0xF);
  Error::SetGuiMask(0xF);
  ASSERT_TRUE(WriteTestTiff(Path("first.tif"), Shape(64, {40001, 32781})));
  ASSERT_TRUE(WriteTestTiff(Path("second.tif"), Shape(64, {40002})));
  constexpr int kOpens = 20;
  std::atomic<int> failures{0};
  auto opener = [&](const std::string& name) {
    return [&failures, name] {
      for (int i = 0; i < kOpens; ++i)
        if (OpenCode(JobForFile(name)) != 0) ++failures;
      return 0;
    };
  };
  platform::Thread first("first producer", opener(Path("first.tif")));
  platform::Thread second("second producer", opener(Path("second.tif")));
  ASSERT_TRUE(first.Join(30000));
  ASSERT_TRUE(second.Join(30000));
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count(2017, "tag 40001 "), kOpens);
  EXPECT_EQ(Count(2017, "tag 40002 "), kOpens);
  EXPECT_EQ(Count(2017, "tag 32781 "), 0);
}

}  // namespace
