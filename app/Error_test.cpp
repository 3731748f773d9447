#include "app/Error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>

#include "app/ErrorList.h"
#include "app/JobIDContainer.h"
#include "app/RegistryAccess.h"
#include "platform/Registry.h"
#include "tests/support/TestEnvironment.h"
#include "platform/LastError.h"
#include "platform/Path.h"
#include "platform/Thread.h"

namespace {

class ErrorTest : public ::testing::Test {
 protected:
  // The lines of today's err.log (none when it does not exist).
  std::vector<std::string> LogLines() { return TestEnvironment::ReadLines(env.ErrLogPath()); }
  void SetOverride(int32_t code, uint32_t level) {
    ASSERT_TRUE(RegistryAccess().WriteDword(std::string(kRegistryRootKey) + "Error\\" +
                                                std::to_string(code) + "\\",
                                            "Level", level));
  }

  TestEnvironment env;
};

struct LevelCase {
  uint32_t level;
  std::string text;
};

TEST(ErrorLevelText, NamesInFixedOrderPaddedToTheColumn) {
  const LevelCase cases[] = {
      {Error::INFO, "INFO:" + std::string(10, ' ')},
      {Error::FATAL, "FATAL:" + std::string(9, ' ')},
      {Error::WARNING, "WARNING:" + std::string(7, ' ')},
      {Error::DEBUG, "DEBUG:" + std::string(9, ' ')},
      {0, "UNKNOWN:" + std::string(7, ' ')},
      {0x800, "UNKNOWN:" + std::string(7, ' ')},  // a bit without a name
      {Error::HEADPC | Error::FATAL, "HEADPC FATAL:   "},
      {Error::FATAL | Error::HEADPC | Error::MESSAGE, "HEADPC FATAL MESSAGE:   "},
      {Error::INFO | Error::WARNING, "WARNING INFO:   "},
      {Error::DEBUG | Error::MESSAGE, "MESSAGE DEBUG:  "},
      {Error::SO_PERI | Error::POS | Error::AUTOMATION | Error::SOCKET,
       "SOCKET AUTOMATION POS SO_PERI:  "},
      {0x17FF, "HEADPC FILE JOB SOCKET AUTOMATION POS SO_PERI FATAL WARNING INFO MESSAGE DEBUG: "},
  };
  for (const LevelCase& c : cases) {
    EXPECT_EQ(Error::LevelText(c.level), c.text) << std::hex << c.level;
    // The column is at least 14 wide and, when longer, ends 3 past a multiple of 4; one blank follows.
    const size_t column = c.text.size() - 1;
    EXPECT_TRUE(column == 14 || (column > 14 && column % 4 == 3)) << c.text;
    EXPECT_EQ(c.text.back(), ' ');
  }
}

TEST_F(ErrorTest, CodeTextIsRightAlignedInFivePlaces) {
  const std::pair<int32_t, const char*> cases[] = {
      {702, "    702"}, {12345, "  12345"}, {-1, "     -1"}, {123456, "  123456"}};
  for (const auto& [code, text] : cases) EXPECT_EQ(Error(code, "", Error::INFO).GetCodeText(), text);
}

TEST_F(ErrorTest, EachConstructorSetsItsLevelIdsAndDestination) {
  struct Case {
    const char* form;
    Error error;
    uint32_t level;
    int32_t jobID;
    JobIDs jobIDs;
    bool written;
    bool listed;
  };
  Error::SetLogMask(0xF);
  Error::SetGuiMask(0xF);
  JobIDContainer container;
  container.AddJobID(17);
  container.AddJobID(18);
  // Each case runs in order; the file must have grown by one line exactly when written.
  size_t lines = 0;
  size_t listed = 0;
  auto check = [&](const Case& c) {
    SCOPED_TRACE(c.form);
    EXPECT_EQ(c.error.GetLevel(), c.level);
    EXPECT_EQ(c.error.GetJobID(), c.jobID);
    EXPECT_EQ(c.error.GetJobIDs(), c.jobIDs);
    const size_t nowLines = LogLines().size();
    EXPECT_EQ(nowLines, lines + (c.written ? 1 : 0));
    lines = nowLines;
    const size_t nowListed = ErrorList::Instance().Count();
    EXPECT_EQ(nowListed, listed + (c.listed ? 1 : 0));
    listed = nowListed;
  };
  check({"no arguments", Error(), Error::FATAL, -1, {0, 0}, false, false});
  check({"code, info, level", Error(11, "i", Error::WARNING), Error::WARNING, -1, {0, 0}, true, true});
  check({"code, job id, info, level", Error(12, 42, "i", Error::INFO, 5), Error::INFO, 42, {0, 0}, true, true});
  check({"code, job ids, info, level", Error(13, container.GetJobIDs(), "i", Error::FATAL), Error::FATAL, -1,
         {17, 18}, true, true});
  check({"fatal flag true", Error(14, true, "i"), Error::FATAL, -1, {0, 0}, true, true});
  check({"fatal flag false", Error(15, false, "i"), Error::WARNING, -1, {0, 0}, false, true});
  check({"format", Error(Error::DEBUG, 16, 7, "n=%d", 3), Error::DEBUG, 7, {0, 0}, true, true});
  EXPECT_EQ(Error(Error::DEBUG, 16, 7, "n=%d %s", 3, "x").GetInfo(), "n=3 x");
  EXPECT_EQ(Error(12, 42, "i", Error::INFO, 5).GetSystemError(), 5u);
}

TEST_F(ErrorTest, NullInfoIsEmpty) {
  const char* none = nullptr;
  EXPECT_EQ(Error(20, none, Error::INFO).GetInfo(), "");
  EXPECT_EQ(Error(Error::INFO, 20, -1, nullptr).GetInfo(), "");
}

TEST_F(ErrorTest, ReportOutsideTheLogMaskLeavesNoTrace) {
  Error::SetLogMask(Error::FATAL);
  Error::SetGuiMask(Error::WARNING | Error::FATAL);
  Error(30, "dropped", Error::WARNING);  // in the GUI mask, but not in the log mask
  Error(31, "dropped", Error::INFO);
  const uint32_t noLevel = 0;
  Error(32, "level zero", noLevel);
  EXPECT_FALSE(platform::FileExists(env.ErrLogPath()));
  EXPECT_TRUE(ErrorList::Instance().IsEmpty());
  Error(33, "kept", Error::FATAL);
  EXPECT_EQ(LogLines().size(), 1u);
  EXPECT_EQ(ErrorList::Instance().Count(), 1u);
}

TEST_F(ErrorTest, GuiMaskChoosesWhatReachesTheList) {
  Error::SetLogMask(Error::INFO | Error::DEBUG);
  Error::SetGuiMask(Error::INFO);
  Error(40, "debug", Error::DEBUG);
  Error(41, "info", Error::INFO);
  EXPECT_EQ(LogLines().size(), 2u);
  ASSERT_EQ(ErrorList::Instance().Count(), 1u);
  EXPECT_EQ(ErrorList::Instance().Snapshot()[0].GetCode(), 41);
}

TEST_F(ErrorTest, MasksFromFilters) {
  Error::SetMasksFromFilters(0, 0);
  EXPECT_EQ(Error::GetGuiMask(), 0x1006u);
  EXPECT_EQ(Error::GetLogMask(), 0x17BFu);
  Error::SetMasksFromFilters(0x40, 0x800);
  EXPECT_EQ(Error::GetGuiMask(), 0x1806u);
  EXPECT_EQ(Error::GetLogMask(), 0x17BFu | 0x40u | 0x1806u);
}

TEST_F(ErrorTest, LevelOverrideFromTheRegistry) {
  SetOverride(702, Error::WARNING);
  EXPECT_EQ(Error(702, "x", Error::FATAL).GetLevel(), Error::WARNING);
  ASSERT_EQ(LogLines().size(), 1u);
  EXPECT_THAT(LogLines()[0], ::testing::StartsWith("WARNING:"));
  // An override may silence a code: a level outside the GUI mask keeps it off the list.
  Error::SetLogMask(0xF | Error::SOCKET);
  SetOverride(703, Error::SOCKET);
  EXPECT_EQ(Error(703, "x", Error::FATAL).GetLevel(), Error::SOCKET);
  EXPECT_EQ(TestEnvironment::ListEntries(703).size(), 0u);
}

TEST_F(ErrorTest, LevelOverridesThatAreIgnored) {
  SetOverride(704, 0);                 // zero
  SetOverride(705, Error::SOCKET);     // no bit of the log mask
  SetOverride(0, Error::WARNING);      // code 0 never looks
  ASSERT_TRUE(RegistryAccess().WriteDword(std::string(kRegistryRootKey) + "Error\\706\\", "Other", 1));
  EXPECT_EQ(Error(704, "x", Error::FATAL).GetLevel(), Error::FATAL);
  EXPECT_EQ(Error(705, "x", Error::FATAL).GetLevel(), Error::FATAL);
  EXPECT_EQ(Error(0, "x", Error::FATAL).GetLevel(), Error::FATAL);
  EXPECT_EQ(Error(706, "x", Error::FATAL).GetLevel(), Error::FATAL);
  // A "Level" of the wrong type is no override either.
  ASSERT_TRUE(RegistryAccess().WriteString(std::string(kRegistryRootKey) + "Error\\707\\", "Level", "2"));
  EXPECT_EQ(Error(707, "x", Error::FATAL).GetLevel(), Error::FATAL);
  // The key is only tested, never created.
  Error(708, "x", Error::FATAL);
  EXPECT_FALSE(RegistryAccess().KeyExists(std::string(kRegistryRootKey) + "Error\\708\\"));
}

TEST_F(ErrorTest, OneReportAppendsOneLineInTheLineFormat) {
  env.Clock().SetWallMs(1767225600000LL + 6 * 86400000LL + 13 * 3600000LL + 4 * 60000 + 5000);  // 07.01.2026 13:04:05
  platform::SetLastError(0);
  Error(702, "Heads\\FirstHead\\Value[ms]", Error::FATAL);
  EXPECT_EQ(env.ErrLogPath(), "logs/err07.log");
  const std::string contents = TestEnvironment::ReadFile("logs/err07.log");
  const std::regex line(
      "FATAL: {9}\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d {4}702: Registry value missing or "
      "invalid  Info: Heads\\\\FirstHead\\\\Value\\[ms\\]\n");
  EXPECT_TRUE(std::regex_match(contents, line)) << contents;
  EXPECT_THAT(contents, ::testing::HasSubstr("07.01.2026 13:04:05"));
  // A second report appends.
  Error(702, "second", Error::WARNING);
  EXPECT_EQ(TestEnvironment::ReadLines("logs/err07.log").size(), 2u);
}

TEST_F(ErrorTest, LogWindowLineHasNoSystemErrorAndNoColonAfterTheCode) {
  const Error e(702, "info", Error::INFO, 2);
  EXPECT_EQ(e.GetLine(), "INFO:          01.01.2026 00:00:00    702Registry value missing or invalid  Info: info");
}

TEST_F(ErrorTest, SystemErrorTextComesFromTheStoredOrPendingLastError) {
  Error(50, "stored", Error::INFO, platform::ERROR_ACCESS_DENIED_CODE);
  platform::SetLastError(platform::ERROR_FILE_NOT_FOUND_CODE);  // as a failed wrapper leaves it
  Error pending(51, "pending", Error::INFO);
  EXPECT_EQ(pending.GetSystemError(), platform::ERROR_FILE_NOT_FOUND_CODE);
  platform::SetLastError(0);
  Error(52, "none", Error::INFO);
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], ::testing::EndsWith(
                            "Info: storedSystem Error Code:     5 " +
                            platform::SystemErrorText(platform::ERROR_ACCESS_DENIED_CODE)));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("Info: pendingSystem Error Code:     2 "));
  EXPECT_THAT(lines[2], ::testing::EndsWith("Info: none"));
}

TEST_F(ErrorTest, ControlCharactersInInfoCannotForgeLines) {
  const std::string forged = "user text\nFATAL:          01.01.2026 00:00:00    999: forged\r\tend\x01";
  const Error e(60, forged, Error::INFO);
  EXPECT_EQ(e.GetInfo(), forged);  // the value keeps the text as given
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::EndsWith(
                            "Info: user text\\nFATAL:          01.01.2026 00:00:00    999: forged\\r\\tend\\x01"));
}

TEST_F(ErrorTest, InfoIsCutAtItsBound) {
  const std::string longText(3000, 'a');
  EXPECT_EQ(Error(70, longText, Error::INFO).GetInfo(), std::string(2047, 'a'));
  EXPECT_EQ(Error(Error::INFO, 71, -1, "%s", longText.c_str()).GetInfo(), std::string(1023, 'a'));
  EXPECT_EQ(Error(Error::INFO, 72, -1, "%s%d", std::string(1022, 'b').c_str(), 12).GetInfo(),
            std::string(1022, 'b') + "1");
  EXPECT_EQ(Error(Error::INFO, 73, -1, "a%cb", '\0').GetInfo(), "a");  // a formatted NUL ends the text
}

TEST_F(ErrorTest, MissingLanguageTextGivesAnEmptyText) {
  const Error e(9998, "x", Error::INFO);
  EXPECT_EQ(e.GetText(), "");
  EXPECT_THAT(LogLines().at(0), ::testing::EndsWith("   9998:   Info: x"));
}

TEST_F(ErrorTest, DailyFilesRepeatTheirNamesEveryMonth) {
  constexpr int64_t kJan5 = 1767225600000LL + 4 * 86400000LL;
  constexpr int64_t kFeb5 = kJan5 + 31 * 86400000LL;
  constexpr int64_t kMar5 = kFeb5 + 28 * 86400000LL;
  env.Clock().SetWallMs(kJan5);
  Error(80, "january", Error::INFO);
  ASSERT_TRUE(TestEnvironment::SetWriteTimeMs("logs/err05.log", kJan5));
  // Kept long enough, the file of the 5th is appended to a month later.
  ASSERT_TRUE(RegistryAccess().WriteDword(kRegistryRootKey, "LogFileAge[days]", 40));
  env.Clock().SetWallMs(kFeb5);
  Error(81, "february", Error::INFO);
  EXPECT_EQ(TestEnvironment::ReadLines("logs/err05.log").size(), 2u);
  ASSERT_TRUE(TestEnvironment::SetWriteTimeMs("logs/err05.log", kFeb5));
  // With the default age of 10 days it is deleted as old and begun anew.
  ASSERT_TRUE(RegistryAccess().DeleteValue(kRegistryRootKey, "LogFileAge[days]"));
  env.Clock().SetWallMs(kMar5);
  Error(82, "march", Error::INFO);
  const auto lines = TestEnvironment::ReadLines("logs/err05.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("Info: march"));
}

// The overrides are cached; a change made by another process (the editor program, which
// shares this test's registry file) must still reach the very next report.
TEST_F(ErrorTest, LevelOverrideFromAnotherProcessTakesEffectOnTheNextReport) {
  RegistryAccess::SetEditorCommand({ORVIX_BINARY_DIR "/tools/regedit/orvix-regedit"});
  const auto import = [&](const std::string& value) {
    const std::string file = env.Dir() + "/level.reg";
    TestEnvironment::WriteFile(file,
                               "Windows Registry Editor Version 5.00\r\n\r\n"
                               "[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Halvane\\Error\\702]\r\n"
                               "\"Level\"=" + value + "\r\n");
    return RegistryAccess().RestoreKey("", file);
  };
  EXPECT_EQ(Error(702, "x", Error::FATAL).GetLevel(), Error::FATAL);  // cached: no override
  ASSERT_TRUE(import("dword:00000002"));
  EXPECT_EQ(Error(702, "x", Error::FATAL).GetLevel(), Error::WARNING);
  ASSERT_TRUE(import("dword:00000001"));
  EXPECT_EQ(Error(702, "x", Error::FATAL).GetLevel(), Error::INFO);
  ASSERT_TRUE(import("-"));  // value deleted
  EXPECT_EQ(Error(702, "x", Error::FATAL).GetLevel(), Error::FATAL);
  // A write of this process reaches the next report as well.
  SetOverride(702, Error::WARNING);
  EXPECT_EQ(Error(702, "x", Error::FATAL).GetLevel(), Error::WARNING);
  RegistryAccess::SetEditorCommand({});
}

// A second store on the same file stands for another process: each of its writes of the
// override, made between two reports of this thread (which keeps its own copy of the value
// read for the first), must reach the second one.
TEST_F(ErrorTest, LevelOverrideWrittenThroughAnotherStoreReachesTheNextReport) {
  const auto other = platform::RegistryStore::Open(env.RegistryPath());
  ASSERT_TRUE(other);
  const std::string key = std::string(kRegistryRootKey) + "Error\\702";
  using Write = std::function<bool()>;
  const auto dword = [&](uint32_t v) {
    return Write([&, v] { return other->SetValue(platform::Hive::LocalMachine, key, "Level", platform::REG_DWORD, platform::DwordBytes(v)); });
  };
  struct Step {
    const char* what;
    Write write;
    uint32_t expected;
  };
  const Step steps[] = {
      {"set", dword(Error::WARNING), Error::WARNING},
      {"changed", dword(Error::INFO), Error::INFO},
      {"outside the log mask", dword(Error::SOCKET), Error::FATAL},
      {"back in it", dword(Error::WARNING), Error::WARNING},
      {"deleted", [&] { return other->DeleteValue(platform::Hive::LocalMachine, key, "Level"); }, Error::FATAL},
      {"set again", dword(Error::INFO), Error::INFO},
      {"key deleted", [&] { return other->DeleteKey(platform::Hive::LocalMachine, key); }, Error::FATAL},
  };
  EXPECT_EQ(Error(702, "x", Error::FATAL).GetLevel(), Error::FATAL);  // read once: nothing there
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(step.write());
    EXPECT_EQ(Error(702, "x", Error::FATAL).GetLevel(), step.expected);
  }
}

// The daily log stays open; only a new day opens the next file, and the old files are
// cleaned once a day, not for every line.
TEST_F(ErrorTest, DayChangeOpensTheNextFileAndCleansOnce) {
  constexpr int64_t kDay = 86400000LL;
  const int64_t jan1 = env.Clock().WallMs();
  const auto oldFile = [&](const std::string& name) {
    TestEnvironment::WriteFile("logs/" + name, "old\n");
    ASSERT_TRUE(TestEnvironment::SetWriteTimeMs("logs/" + name, jan1 - 30 * kDay));
  };
  Error(80, "first", Error::INFO);
  oldFile("err20.log");
  Error(81, "same day", Error::INFO);
  EXPECT_TRUE(platform::FileExists("logs/err20.log"));  // cleaned at the day's first line only
  EXPECT_EQ(TestEnvironment::ReadLines("logs/err01.log").size(), 2u);

  env.Clock().SetWallMs(jan1 + kDay + 1000);
  Error(82, "next day", Error::INFO);
  EXPECT_FALSE(platform::FileExists("logs/err20.log"));
  const auto lines = TestEnvironment::ReadLines("logs/err02.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("Info: next day"));
  EXPECT_EQ(TestEnvironment::ReadLines("logs/err01.log").size(), 2u);

  oldFile("err21.log");
  Error(83, "again", Error::INFO);
  EXPECT_TRUE(platform::FileExists("logs/err21.log"));
  EXPECT_EQ(TestEnvironment::ReadLines("logs/err02.log").size(), 2u);
}

// A log file deleted while open is begun anew, so later lines are not lost in it.
TEST_F(ErrorTest, DeletedLogIsOpenedAgain) {
  Error(80, "first", Error::INFO);
  ASSERT_TRUE(std::filesystem::remove("logs/err01.log"));
  Error(81, "second", Error::INFO);
  const auto lines = TestEnvironment::ReadLines("logs/err01.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("Info: second"));
}

TEST_F(ErrorTest, ThrownAndCaughtByValue) {
  try {
    throw Error(90, 3, "thrown", Error::FATAL);
  } catch (Error e) {
    EXPECT_EQ(e.GetCode(), 90);
    EXPECT_EQ(e.GetJobID(), 3);
    EXPECT_EQ(e.GetInfo(), "thrown");
  }
  // Constructing reported once; copying and throwing report nothing more.
  EXPECT_EQ(LogLines().size(), 1u);
}

// What a "catch everything and report" handler learns of each kind of exception.
TEST_F(ErrorTest, CaughtErrorCodeSortsTheExceptionBeingHandled) {
  struct Case {
    const char* kind;
    std::function<void()> raise;
    std::optional<int32_t> code;
  };
  const Case cases[] = {
      {"Error", [] { throw Error(4711, "raised", Error::WARNING); }, 4711},
      {"Error without a report", [] { throw Error(); }, 0},
      {"std::exception", [] { throw std::runtime_error("broken"); }, std::nullopt},
      {"unknown object", [] { throw 5; }, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<int32_t> code = -1;
    try {
      c.raise();
    } catch (...) {
      code = CaughtErrorCode();
    }
    EXPECT_EQ(code, c.code) << c.kind;
  }
  EXPECT_EQ(CaughtErrorCode(), std::nullopt);  // outside a handler
  // Sorting reports nothing: only the raised Error wrote its line.
  EXPECT_EQ(LogLines().size(), 1u);
}

TEST_F(ErrorTest, CaughtErrorCodeLetsAThreadsEndPass) {
  bool reported = false;
  bool passed = false;
  try {
    try {
      throw platform::ThreadExit{};
    } catch (...) {
      (void)CaughtErrorCode();
      reported = true;
    }
  } catch (const platform::ThreadExit&) {
    passed = true;
  }
  EXPECT_TRUE(passed);
  EXPECT_FALSE(reported);
}

// A handler inside a handler sorts its own exception; the outer one is still there after.
TEST_F(ErrorTest, CaughtErrorCodeOfNestedHandlers) {
  try {
    throw Error(12, "outer", Error::WARNING);
  } catch (...) {
    try {
      throw std::runtime_error("inner");
    } catch (...) {
      EXPECT_EQ(CaughtErrorCode(), std::nullopt);
    }
    EXPECT_EQ(CaughtErrorCode(), 12);
  }
}

}  // namespace
