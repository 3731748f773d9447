#include "app/LanguageDll.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <regex>

#include "app/FileVersion.h"
#include "tests/support/TestEnvironment.h"

namespace {

TEST(LanguageDll, TextsByNumberCutTo299) {
  TestEnvironment env;
  const std::string file = env.Dir() + "/texts.txt";
  TestEnvironment::WriteFile(file, "# note\n702\tValue missing\r\n\n1\t" + std::string(500, 'x') +
                                       "\n2\tfirst\n2\tsecond\nno tab here\n12x\tbad number\n"
                                       "3\tGr\xfc\xdf" "e\n4\t\n");
  const LanguageDll texts(file);
  ASSERT_TRUE(texts.IsLoaded());
  EXPECT_EQ(texts.LoadText(702), "Value missing");
  EXPECT_EQ(texts.GetString(702), "Value missing");
  EXPECT_EQ(texts.LoadText(1), std::string(299, 'x'));
  EXPECT_EQ(texts.LoadText(2), "first");
  EXPECT_EQ(texts.LoadText(3), "Gr\xfc\xdf" "e");  // ISO-8859-1 bytes as they are
  EXPECT_EQ(texts.LoadText(4), "");
  EXPECT_EQ(texts.LoadText(5), "");
  int bad = 0;
  LanguageDll::Parse(TestEnvironment::ReadFile(file), file, &bad);
  EXPECT_EQ(bad, 2);  // the two malformed lines are skipped, the rest kept
}

TEST(LanguageDll, MissingLibraryGivesEmptyTexts) {
  const LanguageDll texts("/nonexistent/mrlang.dll");
  EXPECT_FALSE(texts.IsLoaded());
  EXPECT_EQ(texts.LoadText(702), "");
}

TEST(LanguageDll, TheInstalledTextsCoverTheReportedCodes) {
  const std::string file = ORVIX_SOURCE_DIR "/resources/mrlang.txt";
  const std::string contents = TestEnvironment::ReadFile(file);
  int bad = -1;
  const auto table = LanguageDll::Parse(contents, file, &bad);
  EXPECT_EQ(bad, 0);
  for (const unsigned char c : contents) EXPECT_TRUE(c == '\n' || c == '\t' || c >= 0x20) << int(c);
  for (const int32_t code : {602, 702, 736, 2003, 2004, 2005, 2009, 2010, 2011, 2029, 2030, 4500, 10001})
    EXPECT_FALSE(table.count(code) == 0 || table.at(code).empty()) << code;
  // Each code has one text: branches merge this file line by line, so a code can come twice.
  std::map<std::string, int> seen;
  size_t start = 0;
  while (start < contents.size()) {
    const size_t end = std::min(contents.find('\n', start), contents.size());
    const std::string line = contents.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    EXPECT_EQ(++seen[line.substr(0, line.find('\t'))], 1) << line;
  }
  // The process's texts are these (found in the source tree from a build folder).
  EXPECT_EQ(LanguageDll::Instance().LoadText(702), table.at(702));
}

TEST(LanguageDll, EnvironmentVariableChoosesTheFolder) {
  TestEnvironment env;
  TestEnvironment::WriteFile(env.Dir() + "/res/mrlang.txt", "702\tfrom the variable\n");
  ::setenv("ORVIX_RESOURCES", (env.Dir() + "/res").c_str(), 1);
  const LanguageDll texts("mrlang.dll");
  ::unsetenv("ORVIX_RESOURCES");
  EXPECT_EQ(texts.LoadText(702), "from the variable");
}

TEST(FileVersion, Texts) {
  const FileVersion explicitVersion(1, 2, 3, 4);
  EXPECT_EQ(explicitVersion.GetVersionText(), "1.02.03 Build 0004");
  EXPECT_EQ(explicitVersion.GetMajorVersionText(), "1");
  EXPECT_EQ(FileVersion(3, 5, 1, 12).GetVersionText(), "3.05.01 Build 0012");
  const FileVersion own;
  EXPECT_TRUE(own.HasVersion());
  EXPECT_TRUE(std::regex_match(own.GetVersionText(), std::regex("\\d+\\.\\d\\d\\.\\d\\d Build \\d{4}")))
      << own.GetVersionText();
  const FileVersion missing("/nonexistent/program");
  EXPECT_FALSE(missing.HasVersion());
  EXPECT_EQ(missing.GetVersionText(), "");
}

}  // namespace
