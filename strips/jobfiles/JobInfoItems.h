// The items of the job-information imprint (JobInfoCreator): a text and a line, in
// job-image pixels (x counts micromirror lines, y pixels along a line). Plain values;
// copying copies every field and the text.
#pragma once
#include <cstdint>
#include <string>

struct JobInfoText {
  int32_t x = 0;               // image line at which the text starts
  int32_t y = 0;               // image row (pixel along the line) at which it starts
  int32_t boxWidth = 768 * 50; // extent allowed across the lines
  int32_t boxHeight = 1024;    // extent allowed along the lines
  int32_t angle = 0;           // 0, 90, 180 or 270 degrees; the strip texts use 90
  std::string text = " ";      // ISO-8859-1 bytes
  int32_t reserved = 0;
  bool fitCommonHeight = false;  // takes the one height that fits all such texts
  int32_t fontHeight = 64;       // cell height in pixels
  int32_t extentX = 0;           // rendered size, filled by the imprint
  int32_t extentY = 0;
  bool prepared = false;         // measured and at most 5000 pixels wide
  bool flag2 = false;
};

struct JobInfoLine {
  int32_t x = 0;          // start line
  int32_t y = 0;          // first pixel
  int32_t thickness = 20;
  int32_t length = 0;     // in lines
  bool zfBar = false;     // set for ZF bars; kept by splitting
  bool prepared = false;  // at most 5000 lines long
};
