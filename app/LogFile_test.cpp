#include "app/LogFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "app/RegistryAccess.h"
#include "tests/support/TestEnvironment.h"
#include "platform/Path.h"

namespace {

constexpr int64_t kDay = 86400000LL;

class LogFileTest : public ::testing::Test {
 protected:
  // A file in logs/ whose last write lies daysAgo days before the manual clock's now.
  void OldFile(const std::string& name, int64_t daysAgo) {
    const std::string path = "logs/" + name;
    TestEnvironment::WriteFile(path, "old\n");
    ASSERT_TRUE(TestEnvironment::SetWriteTimeMs(path, env.Clock().WallMs() - daysAgo * kDay));
  }
  void SetAge(uint32_t days) {
    ASSERT_TRUE(RegistryAccess().WriteDword(kRegistryRootKey, "LogFileAge[days]", days));
  }
  void OpenDaily() { LogFile log(".\\logs\\err.log", kRegistryRootKey); }
  static bool Exists(const std::string& name) { return platform::FileExists("logs/" + name); }

  TestEnvironment env;
};

TEST(LogFileNames, DayGoesIntoTheFileNameOnly) {
  EXPECT_EQ(LogFile::DailyPath(".\\logs\\err.log", 7), "logs/err07.log");
  EXPECT_EQ(LogFile::DailyPath(".\\logs\\Port.COM3.log", 31), "logs/Port31.COM3.log");
  EXPECT_EQ(LogFile::DailyPath("..\\Head.1\\trace", 1), "../Head.1/01trace");
  EXPECT_EQ(LogFile::DailyPath("..\\Head.1\\trace.log", 1), "../Head.1/trace01.log");
  EXPECT_EQ(LogFile::DailyPath("status.log", 12), "status12.log");
}

TEST_F(LogFileTest, AgeZeroDeletesMatchingFilesOlderThanADay) {
  SetAge(0);
  OldFile("err03.log", 2);
  OldFile("err04.log", 0);     // written today: not a whole day old
  OldFile("err.log", 30);      // other names stay, however old
  OldFile("errAB.log", 30);
  OldFile("err123.log", 30);
  OldFile("other03.log", 30);
  OldFile("err03.txt", 30);
  OpenDaily();
  EXPECT_FALSE(Exists("err03.log"));
  for (const char* name : {"err04.log", "err.log", "errAB.log", "err123.log", "other03.log", "err03.txt"})
    EXPECT_TRUE(Exists(name)) << name;
  EXPECT_TRUE(Exists("err01.log"));  // today's file (1 January by the manual clock)
}

TEST_F(LogFileTest, AgeAbove100ActsAs100) {
  SetAge(1000);
  OldFile("err10.log", 101);
  OldFile("err11.log", 100);
  OpenDaily();
  EXPECT_FALSE(Exists("err10.log"));
  EXPECT_TRUE(Exists("err11.log"));
}

TEST_F(LogFileTest, MissingAgeIsTenAndNotWrittenBack) {
  OldFile("err20.log", 11);
  OldFile("err21.log", 10);
  OpenDaily();
  EXPECT_FALSE(Exists("err20.log"));
  EXPECT_TRUE(Exists("err21.log"));
  uint32_t age = 0;
  EXPECT_FALSE(RegistryAccess().ReadDword(kRegistryRootKey, "LogFileAge[days]", age, false));
}

TEST_F(LogFileTest, AgeCountsFromTheLastWriteNotTheCreation) {
  SetAge(5);
  OldFile("err15.log", 3);  // created long ago would not matter: only the last write counts
  OpenDaily();
  EXPECT_TRUE(Exists("err15.log"));
}

TEST_F(LogFileTest, DailyFileIsAppendedAndFlagsNewFiles) {
  {
    LogFile log(".\\logs\\err.log", kRegistryRootKey);
    EXPECT_TRUE(log.IsNewFile());
    EXPECT_EQ(log.Path(), "logs/err01.log");
    log << "one\n";
  }
  {
    LogFile log(".\\logs\\err.log", kRegistryRootKey);
    EXPECT_FALSE(log.IsNewFile());
    log << "two\n";
  }
  EXPECT_EQ(TestEnvironment::ReadFile("logs/err01.log"), "one\ntwo\n");
}

TEST_F(LogFileTest, PlainModes) {
  TestEnvironment::WriteFile("data/a.txt", "old\n");
  { LogFile log(".\\data\\a.txt", 'a') ; EXPECT_FALSE(log.IsNewFile()); log << "more\n"; }
  EXPECT_EQ(TestEnvironment::ReadFile("data/a.txt"), "old\nmore\n");
  { LogFile log(".\\data\\a.txt", 't'); log << "new\n"; }
  EXPECT_EQ(TestEnvironment::ReadFile("data/a.txt"), "new\n");
  {
    LogFile log(".\\data\\a.txt", 'b');
    EXPECT_TRUE(log.IsBinary());
    log.write("\0\1", 2);
  }
  EXPECT_EQ(TestEnvironment::ReadFile("data/a.txt"), std::string("\0\1", 2));
}

TEST_F(LogFileTest, CreatesMissingFolders) {
  { LogFile log(".\\logs\\deep\\er\\x.csv", 't'); log << "1;2\n"; }
  EXPECT_EQ(TestEnvironment::ReadFile("logs/deep/er/x.csv"), "1;2\n");
  { LogFile log("plain.txt", 't'); EXPECT_TRUE(log.is_open()); }
  EXPECT_TRUE(platform::FileExists("plain.txt"));
}

TEST_F(LogFileTest, FileThatCannotBeOpenedWarnsToTheListOnly) {
  TestEnvironment::WriteFile("blocker", "a file where a folder should be\n");
  {
    LogFile log(".\\blocker\\x.log", 'a');
    EXPECT_FALSE(log.is_open());
    log << "ignored\n";  // writes to a failed stream do nothing
  }
  const auto reports = TestEnvironment::ListEntries(2030);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetLevel(), Error::WARNING);
  EXPECT_EQ(reports[0].GetInfo(), "Log: Can't open file: blocker/x.log");
  EXPECT_FALSE(platform::FileExists(env.ErrLogPath()));
}

TEST_F(LogFileTest, ErrorLogThatCannotBeOpenedLosesOnlyItsLine) {
  TestEnvironment::WriteFile("logs", "a file where the folder should be\n");
  Error(702, "lost line", Error::FATAL);
  const auto reports = TestEnvironment::ListEntries(2030);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetInfo(), "Log: Can't open file: logs/err01.log");
  EXPECT_EQ(TestEnvironment::ListEntries(702).size(), 1u);  // the report itself still reaches the list
}

TEST(LogFileEscape, ControlCharacters) {
  EXPECT_EQ(LogFile::EscapeControls("a\nb\rc\td\x1b" "e\x7f"), "a\\nb\\rc\\td\\x1Be\\x7F");
  EXPECT_EQ(LogFile::EscapeControls("Gr\xfc\xdf" "e \\path"), "Gr\xfc\xdf" "e \\path");
}

}  // namespace
