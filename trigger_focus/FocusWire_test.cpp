// Frames, answer forms, allowed answers and the switched-off controller's table.
#include "trigger_focus/FocusWire.h"

#include <gtest/gtest.h>

TEST(FocusWireTest, FramesCarryLengthDigitAndLowerCaseChecksum) {
  struct Case {
    char letter;
    const char* data;
    const char* frame;
  };
  for (const Case& c : {Case{'u', "21", "u221f6"}, Case{'m', "1", "m1131"}, Case{'y', "0300250", "y70300250f6"},
                        Case{'a', "25000", "a52500073"}, Case{'s', "", "s05d"}}) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(FocusWire::BuildFrame(c.letter, c.data), c.frame);
  }
}

TEST(FocusWireTest, ExamineTellsFormLengthAndChecksum) {
  struct Case {
    const char* bytes;
    FocusWire::Parse parse;
    size_t need;
    bool checksumOk;
  };
  using P = FocusWire::Parse;
  for (const Case& c : {
           Case{"ok\r\n", P::Complete, 4, true}, Case{"wv\r\n", P::Complete, 4, true},
           Case{"000040c\r\n", P::Complete, 9, true}, Case{"000040C\r\n", P::Complete, 9, true},
           Case{"12345aa\r\n", P::Complete, 9, true}, Case{"000040d\r\n", P::Complete, 9, false},
           Case{"0000", P::NeedMore, 9, false}, Case{"00004x0c\r", P::Malformed, 9, false},
           Case{"000040c\n\r", P::Malformed, 9, false}, Case{"ok", P::NeedMore, 4, false},
           Case{"xyz\x01", P::Malformed, 4, false},  // a length digit that is no hex digit
           Case{"Ca00", P::NeedMore, 16, false}, Case{"Cf0123456789abcde", P::NeedMore, 21, false},
       }) {
    SCOPED_TRACE(c.bytes);
    const FocusWire::Examined e = FocusWire::Examine(c.bytes);
    EXPECT_EQ(e.parse, c.parse);
    EXPECT_EQ(e.need, c.need);
    if (c.parse == P::Complete) {
      EXPECT_EQ(e.checksumOk, c.checksumOk);
    }
  }
}

TEST(FocusWireTest, AnswersAllowedPerLetter) {
  struct Case {
    char letter;
    const char* answer;
    FocusWire::Allowed allowed;
    bool bad;
  };
  using A = FocusWire::Allowed;
  const std::string ca = "Ca0000000031";
  const std::string caFrame = ca + "00\r\n";
  for (const Case& c : {
           Case{'m', "ok\r\n", A::Yes, false}, Case{'s', "wv\r\n", A::No, false}, Case{'s', "wc\r\n", A::Yes, false},
           Case{'u', "ok\r\n", A::No, false}, Case{'u', "000040c\r\n", A::Yes, false},
           Case{'u', "000040d\r\n", A::Yes, true}, Case{'e', "12345aa\r\n", A::Yes, false},
           Case{'m', "000040c\r\n", A::No, false}, Case{'k', "ok\r\n", A::No, false},
           Case{'z', "ok\r\n", A::UnknownLetter, false},
       }) {
    SCOPED_TRACE(std::string(1, c.letter) + " " + c.answer);
    bool bad = false;
    EXPECT_EQ(FocusWire::CheckAnswer(c.letter, c.answer, &bad), c.allowed);
    EXPECT_EQ(bad, c.bad);
  }
  std::string good = ca;
  char sum[3];
  std::snprintf(sum, sizeof sum, "%02x", FocusWire::Checksum(ca));
  good += sum;
  good += "\r\n";
  bool bad = true;
  EXPECT_EQ(FocusWire::CheckAnswer('c', good, &bad), A::Yes);
  EXPECT_FALSE(bad);
  EXPECT_EQ(FocusWire::CheckAnswer('u', good, &bad), A::No);
}

TEST(FocusWireTest, PayloadAndMessages) {
  std::string p;
  EXPECT_TRUE(FocusWire::Payload("000040c\r\n", p));
  EXPECT_EQ(p, "00004");
  EXPECT_TRUE(FocusWire::Payload("WC", p));
  EXPECT_EQ(p, "WC");
  EXPECT_TRUE(FocusWire::Payload("Ca0000000000", p));
  EXPECT_EQ(p, "0000000000");
  EXPECT_FALSE(FocusWire::Payload("", p));
  EXPECT_FALSE(FocusWire::Payload("Cf12", p));  // shorter than its digit says
  EXPECT_FALSE(FocusWire::Payload("123", p));
  EXPECT_TRUE(FocusWire::IsAsyncMessage("E512345"));
  EXPECT_TRUE(FocusWire::IsAsyncMessage("K2g1"));
  EXPECT_TRUE(FocusWire::IsAsyncMessage("F1x"));
  EXPECT_FALSE(FocusWire::IsAsyncMessage("K220"));
  EXPECT_FALSE(FocusWire::IsAsyncMessage("Ca0000000000"));
}

TEST(FocusWireTest, StopPayloadCheck) {
  EXPECT_TRUE(FocusWire::GoodStopPayload("0000000031"));
  EXPECT_TRUE(FocusWire::GoodStopPayload("0000000000"));
  EXPECT_FALSE(FocusWire::GoodStopPayload("0000000041"));  // state above 3
  EXPECT_FALSE(FocusWire::GoodStopPayload("0000000032"));  // flag above 1
  EXPECT_FALSE(FocusWire::GoodStopPayload("000000003"));   // nine characters
  EXPECT_FALSE(FocusWire::GoodStopPayload("00000a0031"));
}

TEST(FocusWireTest, SimulationTable) {
  struct Case {
    const char* frame;
    const char* answer;
  };
  for (const Case& c : {Case{"c10", "Ca0000000000"}, Case{"c11", "ok"}, Case{"c12", ""}, Case{"e11", "00000"},
                        Case{"k12", "K220"}, Case{"k15", "K25h"}, Case{"k19", "K293"}, Case{"k17", "K27e"},
                        Case{"u221", "00004"}, Case{"u225", "00005"}, Case{"u227", "20000"}, Case{"u228", "36000"},
                        Case{"u230", "00700"}, Case{"u232", "00001"}, Case{"u244", "02000"}, Case{"s0", "ok"},
                        Case{"", ""}}) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(FocusWire::SimulatedAnswer(c.frame), c.answer);
  }
}
