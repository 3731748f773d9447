// ORVIX_CONCURRENCY_TEST: the SBX header checks of two producers at once, each on its own
// file, also under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/Thread.h"
#include "strips/jobfiles/OpenFileList.h"
#include "strips/jobfiles/SBXSource.h"
#include "tests/support/JobFileTestSupport.h"
#include "tests/support/SbxSdfFixtures.h"
#include "tests/support/TestEnvironment.h"

namespace {

// The two threads have separate files, so what they meet in is process-wide state such as the one
// OpenFileList instance.
TEST(SBXSourceConcurrencyTest, TwoThreadsCheckTheirFilesAtOnce) {
  TestEnvironment env;
  constexpr int kOpens = 1000;
  std::atomic<int> failures{0};
  auto opener = [&](const std::string& name, const char* magic, int32_t resolution) {
    SbxShape shape;
    shape.magic = magic;
    shape.lines = 16;
    shape.pixels = 8;
    // A middle line of 1 has to come out of each open as 0, so the loop can tell a processed
    // header from a skipped one.
    shape.middleLine = 1;
    shape.resolutionX = shape.resolutionY = resolution;
    shape.images = SbxImages(2);
    const std::string path = env.Dir() + "/" + name;
    EXPECT_TRUE(WriteSbxFile(path, shape));
    // The path and resolution are copied because opener's locals are gone when the thread runs.
    // The file is already written by then, as opener runs before its thread is constructed.
    return [&failures, path, resolution] {
      for (int i = 0; i < kOpens; ++i) {
        EXPOSUREJOBSTRUCT job = JobForFile(path);
        try {
          SBXSource source(&job, true);
          if (job.fileResolutionX != resolution || job.allocation.middleLine != 0) ++failures;
        } catch (const Error&) {
          ++failures;
        }
      }
      return 0;
    };
  };
  platform::Thread first("first producer", opener("first.sbx", "KZ1", 1200));
  platform::Thread second("second producer", opener("second.sbx", "KZ2", 2400));
  ASSERT_TRUE(first.Join(120000));
  ASSERT_TRUE(second.Join(120000));
  EXPECT_EQ(failures.load(), 0);
  // Read only after both joins, since a source still alive would hold an entry.
  EXPECT_TRUE(OpenFileList::Instance().Snapshot().empty());
}

}  // namespace
