// FreeTypeTextRasterizer: TextRasterizer over FreeType with Liberation Sans Bold, which
// has the metrics of the bold sans-serif face the job information was laid out for, so
// text widths and the 5000-pixel splits come out the same. Glyphs are rendered one bit
// deep (no grey edges), so every drawn pixel is a whole pixel, as the one-bit strip
// images take them. The cell height maps to the font's Windows ascent + descent.
//
// The font file is read once through the platform's file operations; a font that cannot
// be read or loaded leaves the rasteriser unusable (every call answers false).
// One object per thread (FreeType libraries are not shared).
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "strips/jobfiles/TextRasterizer.h"

class FreeTypeTextRasterizer final : public TextRasterizer {
 public:
  static constexpr const char* kDefaultFontPath = "/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf";
  static constexpr int32_t kMaxPixelHeight = 8192;

  explicit FreeTypeTextRasterizer(const std::string& fontPath = kDefaultFontPath);
  ~FreeTypeTextRasterizer() override;
  FreeTypeTextRasterizer(const FreeTypeTextRasterizer&) = delete;
  FreeTypeTextRasterizer& operator=(const FreeTypeTextRasterizer&) = delete;

  bool Usable() const;
  bool Measure(std::string_view text, int32_t pixelHeight, int32_t& width, int32_t& height) override;
  bool Render(std::string_view text, int32_t pixelHeight, int32_t x, int32_t y, GrayCanvas& canvas) override;

 private:
  struct Face;
  bool SelectHeight(int32_t pixelHeight);

  std::vector<unsigned char> fontBytes_;  // FreeType reads the face from here
  std::unique_ptr<Face> face_;
};
