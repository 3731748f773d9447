// ProjectorFrames: the DMD frames the projector builds itself (overlay masks, still
// pictures, the scroll upload's pattern frames), all in the frame buffer's order: 768
// lines of 128 bytes, line 0 at the top, the first pixel of each group of 8 in bit 7.
// Pure functions of their arguments; any thread.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

class ProjectorFrames {
 public:
  static constexpr int kLines = 768;
  static constexpr int kPixels = 1024;
  static constexpr int kLineBytes = 128;
  static constexpr uint32_t kFrameBytes = 98304;
  static constexpr int kPatternLines = 3072;  // the scroll pattern: four frames
  static constexpr uint32_t kPatternBytes = kPatternLines * kLineBytes;

  // Every mirror on.
  static std::vector<uint8_t> AllOn();
  // Column c keeps its bottom columns[c] lines on (values above 768 count as 768, below 0
  // as 0): line k is on where columns[c] >= 768 - k.
  static std::vector<uint8_t> FromColumns(const std::array<int, kPixels>& columns);
  // The top n lines of column x off, n = (right x (1023 - x) + left x x) / 1023 rounded
  // half up, taken modulo 768: the margin runs from right at column 0 to left at 1023.
  static std::vector<uint8_t> Margins(int left, int right);
  // Lines switched off at the top of column x by Margins(left, right).
  static int MarginLines(int left, int right, int x);
  // 768 lines of 1024 grey pixels, top line first; a pixel above 128 is on.
  // REQUIRES: picture holds 768 x 1024 bytes.
  static std::vector<uint8_t> FromGreyPicture(const uint8_t* picture);
  // The pattern frames of the scroll upload: source columns of 3072 bits, all set but for
  // bytes 192-287 of the first 512 columns and bytes 0-95 of the last 512, turned into
  // DMD lines (column bit b becomes line 3071 - b). Frame 0 and 2 all on, frame 1 off in
  // the left half, frame 3 off in the right half; rotate180 mirrors the halves.
  static std::vector<uint8_t> ScrollPattern(bool rotate180);

  static bool IsOn(const std::vector<uint8_t>& frame, int line, int pixel);
  static void Set(std::vector<uint8_t>& frame, int line, int pixel, bool on);
};
