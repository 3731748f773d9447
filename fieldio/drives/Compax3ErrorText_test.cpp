// The Compax3 error texts: known, empty, user and unknown codes.
#include "fieldio/drives/Compax3ErrorText.h"

#include <gtest/gtest.h>

namespace {

// A code listed with an empty text must give that empty text, not the "undocumented" message. The
// cases also cover both ends of the user errors, 0xFFF0 and 0xFFFF, and an unlisted code, 0xFFEE,
// close below them.
TEST(Compax3ErrorText, CodesOfTheTableAndOthers) {
  struct Case {
    uint16_t code;
    const char* text;
  } cases[] = {
      {0x0001, "No Error"},
      {0x5491, "Power Stage Off / Low voltage on ENA_in (X4/3)"},
      {0x4210, "Power output stage / device temperature > 85\xB0" "C"},
      {0xFF4B, "Nicht gen\xFCgend Speicher f\xFCr IEC Programm"},
      {0x81F0, "Bus off  (CAN)"},
      {0xFFED, "FBK system error 4"},
      {0x7322, ""},
      {0xFF4A, ""},
      {0xFFF0, "User Error 0"},
      {0xFFFF, "User Error 15"},
      {0x0000, "undocumented error occured. Error ID: 0 (0x0)"},
      {0x1234, "undocumented error occured. Error ID: 4660 (0x1234)"},
      {0xFFEE, "undocumented error occured. Error ID: 65518 (0xFFEE)"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetCompax3ErrorText(c.code), c.text) << std::hex << c.code;
}

TEST(Compax3ErrorText, TheTableHas267Codes) {
  int known = 0;
  // The counter is wider than the code: a 16-bit one would wrap from 0xFFFF to 0 and the loop
  // would not end.
  for (uint32_t code = 0; code <= 0xFFFF; ++code) known += IsCompax3ErrorCodeKnown(static_cast<uint16_t>(code));
  EXPECT_EQ(known, 267);
}

}  // namespace
