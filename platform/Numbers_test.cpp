/*
 * Pins down the number parsers with tables of inputs and exact results. The ato family wraps on
 * overflow and the strto family clamps, so similar digits give different answers in the two
 * groups. The consumed counts and the shift helpers are checked too.
 */
#include "platform/Numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace platform {
namespace {

struct IntCase {
  const char* text;
  int32_t expected;
};

// Digits accumulate in an unsigned 32-bit word that is then read as signed: 2147483648 is
// 0x80000000 and so becomes the minimum. For "-4294967297" the magnitude wraps to 1 before the
// sign is applied, giving -1.
TEST(NumbersTest, AtolWrapsLikeThe32BitRuntime) {
  const IntCase cases[] = {
      {"", 0},
      {"abc", 0},
      {"  -12abc", -12},
      {"+42", 42},
      {"\t\n\v\f\r 7", 7},
      {"- 5", 0},               // sign must touch the digits
      {"--5", 0},
      {"2147483647", 2147483647},
      {"2147483648", -2147483647 - 1},
      {"-2147483648", -2147483647 - 1},
      {"4294967295", -1},
      {"4294967296", 0},        // 2^32 wraps to 0
      {"4294967297", 1},
      {"-4294967297", -1},
      {"0x1F", 0},              // decimal only
      {"007", 7},
      {"12 34", 12},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WinAtol(c.text), c.expected) << '"' << c.text << '"';
    EXPECT_EQ(WinAtoi(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(NumbersTest, AtolStopsAtEmbeddedNul) {
  // The literal is in two pieces because "\034" would be read as a single octal escape. The
  // explicit length 5 keeps the characters after the NUL in the view.
  EXPECT_EQ(WinAtol(std::string_view("12\0" "34", 5)), 12);
}

TEST(NumbersTest, Atoi64WrapsAt64Bits) {
  EXPECT_EQ(WinAtoi64("  -9000000000x"), -9000000000LL);
  // 2^63 has just the top bit set, which reads as INT64_MIN; 2^64 on the next line wraps to 0.
  EXPECT_EQ(WinAtoi64("9223372036854775808"), INT64_MIN);
  EXPECT_EQ(WinAtoi64("18446744073709551616"), 0);
}

struct UlCase {
  const char* text;
  int base;
  uint32_t expected;
  size_t consumed;
};

// A minus sign negates modulo 2^32, so "-2" gives 4294967294. Consumed counts blanks and sign as
// well: "  +123xyz" uses 2 + 1 + 3 = 6 characters.
TEST(NumbersTest, StrtoulClampsAndNegates) {
  const UlCase cases[] = {
      {"", 10, 0, 0},
      {"   ", 10, 0, 0},
      {"-", 10, 0, 0},
      {"123", 10, 123, 3},
      {"  +123xyz", 10, 123, 6},
      {"4294967295", 10, 4294967295u, 10},
      {"4294967296", 10, 4294967295u, 10},
      {"99999999999", 10, 4294967295u, 11},   // overflow still consumes every digit
      {"-99999999999", 10, 4294967295u, 12},  // overflow clamps whatever the sign
      {"-1", 10, 4294967295u, 2},
      {"-2", 10, 4294967294u, 2},
      {"0x1F", 0, 31, 4},
      {"0X1f", 16, 31, 4},
      {"1F", 16, 31, 2},
      {"017", 0, 15, 3},
      {"0", 0, 0, 1},
      {"09", 0, 0, 1},       // octal stops at 9
      {"0x", 16, 0, 0},      // a prefix without a digit is no number
      {"0xg", 0, 0, 0},
      {"zz", 36, 35 * 36 + 35, 2},
      {"101", 2, 5, 3},
      {"12", 1, 0, 0},       // invalid base
      {"12", 37, 0, 0},
      {"0x1F", 10, 0, 1},
  };
  for (const auto& c : cases) {
    // No case expects 999, so a call that failed to write consumed would be noticed.
    size_t consumed = 999;
    EXPECT_EQ(WinStrtoul(c.text, c.base, &consumed), c.expected) << '"' << c.text << "\" base " << c.base;
    EXPECT_EQ(consumed, c.consumed) << '"' << c.text << "\" base " << c.base;
  }
}

// The negative side reaches one further than the positive: "-2147483648" fits exactly, while
// "-2147483649" is clamped to the same value. Base 0 lets " -0x10" be read as hexadecimal after
// its sign.
TEST(NumbersTest, StrtolClampsToSignedBounds) {
  struct Case {
    const char* text;
    int32_t expected;
  } const cases[] = {
      {"2147483647", 2147483647},
      {"2147483648", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"-2147483649", -2147483647 - 1},
      {" -0x10", -16},
      {"junk", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(WinStrtol(c.text, 0), c.expected) << c.text;
}

TEST(NumbersTest, Strtoui64ClampsAt64Bits) {
  size_t consumed = 0;
  EXPECT_EQ(WinStrtoui64("18446744073709551615", 10, &consumed), UINT64_MAX);
  EXPECT_EQ(consumed, 20u);
  // One above the maximum clamps here, where the wrapping WinAtoi64 gives 0 for the same text.
  EXPECT_EQ(WinStrtoui64("18446744073709551616"), UINT64_MAX);
  EXPECT_EQ(WinStrtoui64("-1"), UINT64_MAX);
  EXPECT_EQ(WinStrtoui64("0xFFFFFFFFFF", 0), 0xFFFFFFFFFFull);
}

TEST(NumbersTest, AtofParsesTheLeadingPart) {
  EXPECT_DOUBLE_EQ(WinAtof("  3.25mm"), 3.25);
  EXPECT_DOUBLE_EQ(WinAtof("-1e3"), -1000.0);
  EXPECT_DOUBLE_EQ(WinAtof(".5"), 0.5);
  EXPECT_DOUBLE_EQ(WinAtof("1,5"), 1.0);  // comma is never a decimal point
  EXPECT_DOUBLE_EQ(WinAtof(""), 0.0);
  EXPECT_DOUBLE_EQ(WinAtof("x1"), 0.0);
  // A value beyond the range of double comes back as infinity.
  EXPECT_TRUE(std::isinf(WinAtof("1e999")));
}

// Shifting a 32-bit value by a negative count or by 32 and more is undefined in C++, so these
// counts must be caught before the shift.
TEST(NumbersTest, ShiftsOutsideTheWordGiveZero) {
  EXPECT_EQ(ShiftLeft32(1, 31), 0x80000000u);
  EXPECT_EQ(ShiftLeft32(1, 32), 0u);
  EXPECT_EQ(ShiftLeft32(1, -1), 0u);
  EXPECT_EQ(ShiftRight32(0x80000000u, 31), 1u);
  EXPECT_EQ(ShiftRight32(0x80000000u, 40), 0u);
}

}  // namespace
}  // namespace platform
