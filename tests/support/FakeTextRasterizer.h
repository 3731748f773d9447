// FakeTextRasterizer: a TextRasterizer with a fixed advance per character and the cell
// height as asked; each character is drawn as a filled box of its advance less a gap of
// two pixels, over the whole cell height. Heights listed in failHeights cannot be made.
// Records every measured height. Header-only, for tests.
#pragma once
#include <algorithm>
#include <set>
#include <vector>

#include "strips/jobfiles/TextRasterizer.h"

class FakeTextRasterizer final : public TextRasterizer {
 public:
  explicit FakeTextRasterizer(int32_t advance = 100) : advance_(advance) {}

  bool Measure(std::string_view text, int32_t pixelHeight, int32_t& width, int32_t& height) override {
    measured.push_back(pixelHeight);
    if (failHeights.count(pixelHeight) != 0 || pixelHeight <= 0) return false;
    width = static_cast<int32_t>(text.size()) * advance_;
    height = pixelHeight;
    return true;
  }
  bool Render(std::string_view text, int32_t pixelHeight, int32_t x, int32_t y, GrayCanvas& canvas) override {
    if (failHeights.count(pixelHeight) != 0 || pixelHeight <= 0) return false;
    for (size_t i = 0; i < text.size(); ++i)
      for (int32_t cy = std::max(0, y); cy < std::min(canvas.height, y + pixelHeight); ++cy)
        for (int32_t cx = x + static_cast<int32_t>(i) * advance_;
             cx < x + static_cast<int32_t>(i + 1) * advance_ - 2; ++cx)
          if (cx >= 0 && cx < canvas.width) canvas.At(cx, cy) = 255;
    return true;
  }
  // Whether the fake draws pixel (x, y) of a text of n characters at (0, 0).
  bool Drawn(int32_t x, int32_t y, int32_t pixelHeight, size_t n) const {
    return x >= 0 && y >= 0 && y < pixelHeight && x < static_cast<int32_t>(n) * advance_ && x % advance_ < advance_ - 2;
  }

  std::set<int32_t> failHeights;
  std::vector<int32_t> measured;

 private:
  int32_t advance_;
};
