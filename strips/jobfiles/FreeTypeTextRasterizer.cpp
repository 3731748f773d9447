/*
 * Loads a scalable font into memory, then measures text and draws it onto a grey canvas at a given
 * cell height. The constructor sets face_ only after every loading step has succeeded, so a null
 * face_ marks the object as unusable. Measure and Render both go through SelectHeight, which
 * rejects bad heights and keeps the last size set in the face. Both advance the pen with the same
 * rounding, so measured widths agree with what is drawn.
 */
#include "strips/jobfiles/FreeTypeTextRasterizer.h"

#include <fcntl.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <cmath>

#include "platform/FileOps.h"

namespace {

// Accepts only a non-empty file of at most 64 MiB, and only if as many bytes arrive as the status
// promised; a file that shrinks meanwhile fails.
bool ReadWholeFile(const std::string& path, std::vector<unsigned char>& bytes) {
  platform::FileStatus status;
  if (!platform::GetFileStatus(path, status) || status.isDirectory || status.size == 0 || status.size > (64u << 20))
    return false;
  platform::FileOps& ops = platform::GetFileOps();
  const int fd = ops.Open(path, O_RDONLY, 0);
  if (fd < 0) return false;
  bytes.resize(static_cast<size_t>(status.size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ops.Read(fd, bytes.data() + done, bytes.size() - done);
    // Short reads continue the loop; end of file or an error ends it, and the size check below
    // decides.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ops.Close(fd);
  bytes.resize(done);
  return done == static_cast<size_t>(status.size);
}

}  // namespace

struct FreeTypeTextRasterizer::Face {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  int32_t cellUnits = 0;    // ascent + descent in font units
  int32_t ascentUnits = 0;
  int32_t height = 0;       // the cell height selected
  int32_t ascentPixels = 0;
  // The face goes first, because FT_Done_FreeType also destroys the faces of its library.
  ~Face() {
    if (face != nullptr) FT_Done_Face(face);
    if (library != nullptr) FT_Done_FreeType(library);
  }
};

FreeTypeTextRasterizer::FreeTypeTextRasterizer(const std::string& fontPath) {
  if (!ReadWholeFile(fontPath, fontBytes_)) return;
  auto face = std::make_unique<Face>();
  if (FT_Init_FreeType(&face->library) != 0) return;
  // FreeType does not copy the buffer, so fontBytes_ must stay unchanged while the face lives. It
  // is declared before face_ and therefore destroyed after it.
  if (FT_New_Memory_Face(face->library, fontBytes_.data(), static_cast<FT_Long>(fontBytes_.size()), 0, &face->face) != 0)
    return;
  if (!FT_IS_SCALABLE(face->face)) return;
  const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face->face, FT_SFNT_OS2));
  if (os2 != nullptr && os2->usWinAscent + os2->usWinDescent > 0) {
    face->ascentUnits = os2->usWinAscent;
    face->cellUnits = os2->usWinAscent + os2->usWinDescent;
  } else {
    face->ascentUnits = face->face->ascender;
    // The descender is normally negative, so subtracting adds it: 1800 and -400 give 2200.
    face->cellUnits = face->face->ascender - face->face->descender;
  }
  // SelectHeight divides by cellUnits, so it must be positive.
  if (face->cellUnits <= 0) return;
  face_ = std::move(face);
}

// Defined here because unique_ptr needs the complete Face to delete it.
FreeTypeTextRasterizer::~FreeTypeTextRasterizer() = default;

bool FreeTypeTextRasterizer::Usable() const { return face_ != nullptr; }

bool FreeTypeTextRasterizer::SelectHeight(int32_t pixelHeight) {
  if (!face_ || pixelHeight <= 0 || pixelHeight > kMaxPixelHeight) return false;
  if (face_->height == pixelHeight) return true;
  // The em size that makes ascent + descent the cell height, in 26.6 pixels.
  const double em = static_cast<double>(pixelHeight) * face_->face->units_per_EM / face_->cellUnits;
  // At 72 dpi a point equals a pixel. With 2048 units per em and a cell of 2288, height 100 gives
  // an em of 89.51 pixels, passed as 5729 sixty-fourths.
  if (FT_Set_Char_Size(face_->face, 0, static_cast<FT_F26Dot6>(std::lround(em * 64.0)), 72, 72) != 0) return false;
  // Recorded only after success, so a failed height is not taken as already selected next time.
  face_->height = pixelHeight;
  face_->ascentPixels =
      static_cast<int32_t>(std::lround(static_cast<double>(pixelHeight) * face_->ascentUnits / face_->cellUnits));
  return true;
}

bool FreeTypeTextRasterizer::Measure(std::string_view text, int32_t pixelHeight, int32_t& width, int32_t& height) {
  if (!SelectHeight(pixelHeight)) return false;
  int64_t pen = 0;
  for (unsigned char c : text) {
    // Each byte is looked up as one character code; unsigned char keeps bytes above 127 from
    // turning negative.
    const FT_UInt glyph = FT_Get_Char_Index(face_->face, c);
    if (FT_Load_Glyph(face_->face, glyph, FT_LOAD_TARGET_MONO) != 0) continue;
    // Rounds 26.6 units to whole pixels: 618 becomes (618 + 32) >> 6 = 10. A glyph that fails to
    // load adds no width, as in Render.
    pen += (face_->face->glyph->advance.x + 32) >> 6;
  }
  width = static_cast<int32_t>(std::min<int64_t>(pen, INT32_MAX));
  height = pixelHeight;
  return true;
}

bool FreeTypeTextRasterizer::Render(std::string_view text, int32_t pixelHeight, int32_t x, int32_t y,
                                    GrayCanvas& canvas) {
  if (!SelectHeight(pixelHeight)) return false;
  int64_t pen = x;
  // y is the top of the cell, so the baseline lies the ascent below it.
  const int64_t baseline = static_cast<int64_t>(y) + face_->ascentPixels;
  for (unsigned char c : text) {
    const FT_UInt glyph = FT_Get_Char_Index(face_->face, c);
    if (FT_Load_Glyph(face_->face, glyph, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO) != 0) continue;
    const FT_GlyphSlot slot = face_->face->glyph;
    if (slot->format == FT_GLYPH_FORMAT_BITMAP && slot->bitmap.pixel_mode == FT_PIXEL_MODE_MONO) {
      const FT_Bitmap& bitmap = slot->bitmap;
      const int64_t left = pen + slot->bitmap_left, top = baseline - slot->bitmap_top;
      for (unsigned row = 0; row < bitmap.rows; ++row) {
        const int64_t cy = top + row;
        // Clips row by row and column by column, so text may start or end outside the canvas.
        if (cy < 0 || cy >= canvas.height) continue;
        const unsigned char* bits = bitmap.buffer + static_cast<int64_t>(row) * bitmap.pitch;
        for (unsigned col = 0; col < bitmap.width; ++col) {
          const int64_t cx = left + col;
          if (cx < 0 || cx >= canvas.width) continue;
          // The leftmost pixel is the highest bit: column 10 is mask 0x20 of byte 1. Clear bits
          // leave the canvas as it was.
          if (bits[col / 8] & (0x80 >> (col % 8))) canvas.At(static_cast<int32_t>(cx), static_cast<int32_t>(cy)) = 255;
        }
      }
    }
    // Outside the bitmap check, so a loaded glyph without a one-bit image still moves the pen.
    pen += (slot->advance.x + 32) >> 6;
  }
  return true;
}
