#include "platform/StringFormat.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

std::string Forward(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Forward(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = StringVPrintf(format, args);
  va_end(args);
  return out;
}

TEST(StringPrintfTest, FormatsLikePrintf) {
  EXPECT_EQ(StringPrintf("%s %5i|%-3d|%.2f|0x%04X", "head", 42, 7, 2.345, 0xBEEFu), "head    42|7  |2.35|0xBEEF");
  EXPECT_EQ(StringPrintf("%s", ""), "");
  EXPECT_EQ(Forward("%d;%s", -1, "x"), "-1;x");
}

// The helpers it replaced cut at 512 or 1024 bytes; no length is cut here.
TEST(StringPrintfTest, LongTextsAreNotCut) {
  for (size_t length : {511u, 512u, 1024u, 70000u}) {
    const std::string long_text(length, 'a');
    const std::string out = StringPrintf("<%s>%d", long_text.c_str(), 9);
    ASSERT_EQ(out.size(), length + 3) << length;
    EXPECT_EQ(out.front(), '<');
    EXPECT_EQ(out.substr(out.size() - 2), ">9");
    EXPECT_EQ(Forward("%s", long_text.c_str()), long_text);
  }
}

TEST(StringPrintfTest, KeepsBytesAboveAscii) {
  // Texts are bytes: the degree sign of the log's code page stays one byte 0xB0.
  EXPECT_EQ(StringPrintf("%d\xB0" "C", 31), "31\xB0" "C");
}

}  // namespace
}  // namespace platform
