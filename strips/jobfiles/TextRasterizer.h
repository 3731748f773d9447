// TextRasterizer: what the job-information imprint needs of a font engine, in place of
// the GDI text output of a memory device context: the extent of a text at a pixel
// height, and the text drawn white on black into an 8-bit canvas. Heights are cell
// heights (ascent + descent); texts are ISO-8859-1 bytes, drawn in one line without
// kerning, each glyph advancing by its own width.
//
// An implementation is used by one thread at a time (each imprint owns its own).
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

// An 8-bit picture, row by row, 0 black; every pixel not 0 counts as drawn.
struct GrayCanvas {
  GrayCanvas() = default;
  GrayCanvas(int32_t w, int32_t h)
      : width(w), height(h), pixels(static_cast<size_t>(w) * static_cast<size_t>(h), 0) {}
  uint8_t& At(int32_t x, int32_t y) { return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + x]; }
  uint8_t At(int32_t x, int32_t y) const { return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + x]; }

  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;
};

class TextRasterizer {
 public:
  virtual ~TextRasterizer() = default;
  // The size of text at cell height pixelHeight: the sum of the advances and the cell
  // height. False when no font of that height can be made.
  virtual bool Measure(std::string_view text, int32_t pixelHeight, int32_t& width, int32_t& height) = 0;
  // Draws text with the top-left corner of its cell at (x, y), clipped to the canvas.
  // False when no font of that height can be made (the canvas is then unchanged).
  virtual bool Render(std::string_view text, int32_t pixelHeight, int32_t x, int32_t y, GrayCanvas& canvas) = 0;
};
