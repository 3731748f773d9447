// Wire helpers of the board: SDRAM line fields both ways, and the number parsing that every
// control request and option goes through.
#include "sim/formatter/FormatterWire.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "sim/formatter/SimIo.h"

namespace {

TEST(SdramLines, HostSplitAndBoardSizeAgree) {
  struct Case {
    uint32_t address, size, first, last, lines;
  };
  const Case cases[] = {
      {0, 0x18000, 256, 256, 48}, {0x400, 0x1000, 128, 128, 3}, {0, 8, 1, 0, 1},    {0, 2048, 256, 0, 1},
      {2032, 32, 2, 2, 2},        {0, 4096, 256, 256, 2},       {8, 2040, 255, 0, 1}, {0x7F8, 16, 1, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.address << "/" << c.size);
    const sim::fmt::SdramLines l = sim::fmt::SplitIntoLines(c.address, c.size);
    EXPECT_EQ(l.first, c.first);
    EXPECT_EQ(l.last, c.last);
    EXPECT_EQ(l.lines, c.lines);
    const uint32_t word = sim::fmt::PackSdramLines(l);
    EXPECT_EQ(word, c.first << 23 | (c.last & 0x1FF) << 14 | c.lines);
    EXPECT_EQ(sim::fmt::SdramTransferBytes(c.address, word), c.size);
  }
  // The largest chunk a host sends.
  EXPECT_EQ(sim::fmt::SdramTransferBytes(0, sim::fmt::PackSdramLines(sim::fmt::SplitIntoLines(0, 0x1FFE800))),
            0x1FFE800u);
}

TEST(SdramLines, InconsistentFieldsDescribeNoTransfer) {
  using sim::fmt::SdramLines;
  auto bytes = [](uint32_t address, SdramLines l) {
    return sim::fmt::SdramTransferBytes(address, sim::fmt::PackSdramLines(l));
  };
  EXPECT_EQ(bytes(0, {0, 0, 1}), 0u);        // no words
  EXPECT_EQ(bytes(0, {8, 0, 0}), 0u);        // no lines
  EXPECT_EQ(bytes(0x400, {256, 0, 1}), 0u);  // more than the room left in the line
  EXPECT_EQ(bytes(0, {100, 5, 2}), 0u);      // partial first line, then more
  EXPECT_EQ(bytes(0, {256, 0, 2}), 0u);      // a second line without words
  EXPECT_EQ(bytes(0, {256, 300, 2}), 0u);    // a last line longer than a line
  EXPECT_EQ(bytes(0, {8, 3, 1}), 0u);        // a last count in a one-line transfer
}

TEST(Numbers, UnsignedAndSignedWithinTheirBounds) {
  struct U {
    const char* text;
    uint64_t max;
    bool ok;
    uint64_t value;
  };
  const U u[] = {
      {"0", 3, true, 0},         {"3", 3, true, 3},        {"4", 3, false, 0},
      {"0x1F", 255, true, 31},   {"0X10", 16, true, 16},   {"0x", 16, false, 0},
      {"", 9, false, 0},         {"12a", 999, false, 0},   {"-1", 9, false, 0},
      {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, false, 0},
      {"0xFFFFFFFF", 0xFFFFFFFF, true, 0xFFFFFFFF},     {"0x100000000", 0xFFFFFFFF, false, 0},
  };
  for (const U& c : u) {
    SCOPED_TRACE(c.text);
    uint64_t v = 0;
    EXPECT_EQ(sim::ParseUnsigned(c.text, c.max, &v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
  struct S {
    const char* text;
    int64_t min, max;
    bool ok;
    int64_t value;
  };
  const S s[] = {
      {"-128", -128, 127, true, -128}, {"-129", -128, 127, false, 0}, {"127", -128, 127, true, 127},
      {"128", -128, 127, false, 0},    {"-0", -1, 1, true, 0},        {"-1", 0, 10, false, 0},
      {"-9223372036854775808", INT64_MIN, INT64_MAX, true, INT64_MIN},
      {"-", -5, 5, false, 0},
  };
  for (const S& c : s) {
    SCOPED_TRACE(c.text);
    int64_t v = 0;
    EXPECT_EQ(sim::ParseSigned(c.text, c.min, c.max, &v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

TEST(Numbers, HexRoundTripAndRefusal) {
  std::string out;
  EXPECT_TRUE(sim::FromHex("00ffA1", &out));
  EXPECT_EQ(out, std::string("\x00\xff\xa1", 3));
  EXPECT_EQ(sim::ToHex(out), "00ffa1");
  EXPECT_FALSE(sim::FromHex("abc", &out));
  EXPECT_FALSE(sim::FromHex("0g", &out));
}

TEST(Loopback, OnlyDottedAddressesIn127Slash8) {
  for (const char* ok : {"127.0.0.1", "127.0.0.11", "127.255.255.254"}) EXPECT_TRUE(sim::ParseLoopbackIPv4(ok, nullptr)) << ok;
  for (const char* bad : {"128.0.0.1", "0.0.0.0", "127.1", "127.0.0.1 ", "localhost", "::1", "126.0.0.1"}) {
    EXPECT_FALSE(sim::ParseLoopbackIPv4(bad, nullptr)) << bad;
  }
}

}  // namespace
