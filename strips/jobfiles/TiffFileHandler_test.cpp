// ORVIX_CONCURRENCY_TEST: job files opened through libtiff or for a sequential read,
// with libtiff's messages reported per image (two threads open at once), also under
// ThreadSanitizer.
#include "strips/jobfiles/TiffFileHandler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <string>
#include <utility>
#include <vector>

#include "app/ErrorList.h"
#include "platform/Thread.h"
#include "strips/jobfiles/OpenFileList.h"
#include "tests/support/FaultyFileOps.h"
#include "tests/support/ManualPacer.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/JobFileTestSupport.h"
#include "tests/support/TiffTestFiles.h"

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

void Warn(TiffMessages& messages, const char* module, const char* format, ...) {
  va_list args;
  va_start(args, format);
  messages.Warning(module, format, args);
  va_end(args);
}

void Fail(TiffMessages& messages, const char* module, const char* format, ...) {
  va_list args;
  va_start(args, format);
  messages.Failure(module, format, args);
  va_end(args);
}

// The messages of one file: the first three of each kind and sixteen in all on their
// own lines, the rest in one count; the file fails on an error or past 100 warnings.
TEST_F(TiffFileHandlerTest, LibtiffMessagesOfAFileAreReportedAFewOfEachKind) {
  struct Case {
    const char* name;
    int kinds;          // distinct formats, each warned about `each` times
    int each;
    int privateTags;    // warnings about tag 32781 as well
    int errors;
    size_t singly;      // lines of their own
    uint64_t unreported;
    bool failed;
  } cases[] = {
      {"one warning", 1, 1, 0, 0, 1, 0, false},
      {"a kind again and again", 1, 100, 0, 0, 3, 97, false},
      {"past the bound", 2, 51, 0, 0, 6, 96, true},
      {"many kinds", 10, 2, 0, 0, 16, 4, false},
      {"the private tag is dropped", 1, 2, 500, 0, 2, 0, false},
      {"an error", 0, 0, 0, 1, 1, 0, true},
      {"errors again and again", 0, 0, 0, 10, 3, 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorList::Instance().Clear();
    {
      TiffMessages messages("/jobs/plate.tif");
      for (int k = 0; k < c.kinds; ++k) {
        const std::string format = "kind " + std::to_string(k) + " at line %u";
        for (int i = 0; i < c.each; ++i) Warn(messages, "Decoder", format.c_str(), static_cast<unsigned>(i));
      }
      for (int i = 0; i < c.privateTags; ++i)
        Warn(messages, "TIFFReadDirectory", "Unknown field with tag %d (0x%x)", 32781, 32781);
      errno = 5;
      for (int i = 0; i < c.errors; ++i)
        Fail(messages, "Decoder", "Bad code word at line %u", static_cast<unsigned>(i));
      EXPECT_EQ(messages.Failed(), c.failed);
      EXPECT_EQ(messages.Warnings(), static_cast<uint64_t>(c.kinds * c.each));
      EXPECT_EQ(messages.FailureText().empty(), !c.failed);
      EXPECT_EQ(TestEnvironment::ListEntries(2017).size() + TestEnvironment::ListEntries(2018).size(), c.singly);
      messages.ReportUnreported();
      messages.ReportUnreported();  // counted once
    }
    std::vector<Error> lines = TestEnvironment::ListEntries(2017);
    for (const Error& e : TestEnvironment::ListEntries(2018)) {
      EXPECT_EQ(e.GetInfo().rfind("Decoder: Bad code word at line ", 0), 0u) << e.GetInfo();
      EXPECT_EQ(e.GetLevel() & Error::FATAL, Error::FATAL);
      EXPECT_EQ(e.GetSystemError(), 5u);
      lines.push_back(e);
    }
    EXPECT_EQ(lines.size(), c.singly + (c.unreported > 0 ? 1 : 0));
    for (const Error& e : lines) {
      EXPECT_NE(e.GetInfo().find(" (File: /jobs/plate.tif)"), std::string::npos) << e.GetInfo();
      EXPECT_EQ(e.GetInfo().find("tag 32781 "), std::string::npos) << e.GetInfo();
    }
    const int closing = Count(2017, std::to_string(c.unreported) + " more libtiff messages not reported (" +
                                        std::to_string(c.kinds * c.each) + " warnings, " + std::to_string(c.errors) +
                                        " errors in all) (File: /jobs/plate.tif)",
                              Error::WARNING);
    EXPECT_EQ(closing, c.unreported > 0 ? 1 : 0);
  }
}

// An open that fails and is tried again: its complaints do not fail the image that opens.
TEST_F(TiffFileHandlerTest, AFailedOpenDoesNotFailTheNextImage) {
  TiffMessages messages("/jobs/plate.tif");
  for (int i = 0; i < 150; ++i) Warn(messages, "TIFFReadDirectory", "warning %d", i);
  Fail(messages, "TIFFOpen", "Cannot open");
  EXPECT_TRUE(messages.Failed());
  messages.NextImage();
  EXPECT_FALSE(messages.Failed());
  EXPECT_EQ(messages.FailureText(), "");
  Warn(messages, "Decoder", "again");
  EXPECT_FALSE(messages.Failed());
  Fail(messages, "Decoder", "Bad code word");
  EXPECT_TRUE(messages.Failed());
  EXPECT_EQ(messages.FailureText(), "libtiff reported an error (File: /jobs/plate.tif)");
  EXPECT_EQ(messages.Warnings(), 151u);
  EXPECT_EQ(messages.Errors(), 2u);
}

// Through a real file: the handler reports what it only counted when it closes.
TEST_F(TiffFileHandlerTest, TheCountOfAFileIsReportedAtItsClose) {
  ASSERT_TRUE(RawTiffWriter()
                  .Bilevel(1000, 2000, COMPRESSION_CCITTFAX4)
                  .Data(std::vector<uint8_t>(190, 0x55))
                  .Write(Path("damaged.tif")));
  {
    TiffFileHandler handler(JobForFile(Path("damaged.tif")), false, "r", "Damaged");
    std::vector<uint8_t> row(125);
    for (uint32_t y = 0; y < 2000; ++y) TIFFReadScanline(handler.GetTiff(), row.data(), y, 0);
    EXPECT_GT(handler.Messages().Warnings(), TiffMessages::kMaxWarnings);
    EXPECT_TRUE(handler.Messages().Failed());
    EXPECT_EQ(Count(2017, " more libtiff messages not reported "), 0);
    EXPECT_LE(TestEnvironment::ListEntries(2017).size(), static_cast<size_t>(TiffMessages::kMaxSingly));
  }
  EXPECT_EQ(Count(2017, " more libtiff messages not reported ", Error::WARNING), 1);
}

}  // namespace
