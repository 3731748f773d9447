/*
 * Burns job information, texts and white bars, into the image data of a strip. AddText and AddLine
 * only queue items; InsertJobInfo fits and splits them, keeps those that meet the strip's
 * rectangle, draws each on a gray canvas and merges it into the data. The merge has two paths
 * chosen by strip.imagePrepared: a turned image is masked line by line, while raw rows get packed
 * bytes copied in. Positions are in pixels, x along the lines and y across the frame, and the
 * scales from SetJob convert the strip's shifts to them, so a job has to be set first. AddZFLines
 * queues markers from the strip's flags and then runs the same insertion.
 */
#include "strips/jobfiles/JobInfoCreator.h"

#include <fcntl.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "app/Error.h"
#include "platform/FileOps.h"
#include "platform/LastError.h"
#include "platform/Path.h"
#include "platform/StringFormat.h"
#include "strips/FlagList.h"
#include "strips/jobfiles/FreeTypeTextRasterizer.h"

namespace {

// value / scale, 0 when the scale is unknown (an empty job record).
double PerScale(double value, double scale) { return scale > 0.0 ? value / scale : 0.0; }

// Cuts toward zero (-2.7 gives -2) and clamps to the int32 range first, because casting a double
// outside that range is undefined. NaN is the one value not equal to itself and becomes 0.
int32_t Truncate(double value) {
  if (!(value == value)) return 0;
  return static_cast<int32_t>(std::clamp(value, -2147483648.0, 2147483647.0));
}

// Right and bottom edges are exclusive, so 0..10 and 10..20 do not meet. The arguments are 64 bit
// so that callers can add an extent to a position without overflow.
bool Meets(int64_t left, int64_t top, int64_t right, int64_t bottom, int64_t l2, int64_t t2, int64_t r2, int64_t b2) {
  return left < r2 && l2 < right && top < b2 && t2 < bottom;
}

// Rounds toward minus infinity where plain division rounds toward zero: -1 gives -1, -8 gives -1
// and -9 gives -2. This keeps v - 8 * result within 0..7 for negative columns too, as the bit
// shift of the raw path needs.
int64_t FloorDiv8(int64_t v) { return v >= 0 ? v / 8 : -((-v + 7) / 8); }

}  // namespace

// A null rasterizer selects FreeType, and without a rotate180 value the setting is read.
JobInfoCreator::JobInfoCreator(std::unique_ptr<TextRasterizer> rasterizer, std::optional<bool> rotate180)
    : rasterizer_(rasterizer ? std::move(rasterizer) : std::make_unique<FreeTypeTextRasterizer>()),
      preProcessor_(rotate180 ? *rotate180 : ReadRotate180Setting()) {
  job_.Clear();
}

// Delegates first, so the record is already cleared and the rasterizer in place when SetJob takes
// over the job.
JobInfoCreator::JobInfoCreator(const EXPOSUREJOBSTRUCT& job, std::unique_ptr<TextRasterizer> rasterizer,
                               std::optional<bool> rotate180)
    : JobInfoCreator(std::move(rasterizer), rotate180) {
  SetJob(job);
}

JobInfoCreator::~JobInfoCreator() = default;

// The result is 0 or 1 and serves directly as an index, into the plate type blocks here and into
// the debug options in DumpProducerData.
int JobInfoCreator::HeadOf(const EXPOSUREJOBSTRUCT& job) {
  return job.allocatedHeads == EXPOSUREJOBSTRUCT::kSecondHeadPart || job.headSelection == 1 ||
                 job.headSelection == EXPOSUREJOBSTRUCT::kSecondHead
             ? 1
             : 0;
}

// The scales are plate units per pixel: an image width of 1000 over 500 frame pixels gives 2.0,
// and a shift of 10 units is then 5 pixels. A missing pixel count leaves the scale at 0, which
// PerScale turns into a shift of 0. Queued texts and lines stay as they are.
void JobInfoCreator::SetJob(const EXPOSUREJOBSTRUCT& job) {
  job_ = job;
  const PLATETYPEBLOCK& head = job.plateTypeBlock[HeadOf(job)];
  scaleX_ = job.framePixels > 0 ? static_cast<double>(head.imageWidth) / job.framePixels : 0.0;
  scaleY_ = job.frameLines > 0 ? static_cast<double>(head.imageHeight) / job.frameLines : 0.0;
}

// Nothing is measured yet; the extents are only valid after PrepareTexts.
bool JobInfoCreator::AddText(const JobInfoText& text) {
  texts_.push_back(text);
  return true;
}

void JobInfoCreator::AddLine(const JobInfoLine& line) { lines_.push_back(line); }

// Tries growing heights and keeps the last whose width and height both stay strictly below the
// box. The default height is the floor: it is returned even when it does not fit, when the box is
// lower than it, or when measuring fails at once.
int32_t JobInfoCreator::FitFontHeight(const std::string& text, int32_t boxWidth, int32_t boxHeight) {
  int32_t best = kDefaultFontHeight;
  for (int32_t h = kDefaultFontHeight; h <= boxHeight; h += kFontHeightStep) {
    int32_t w = 0, extent = 0;
    if (!rasterizer_->Measure(text, h, w, extent)) break;
    if (w >= boxWidth || extent >= boxHeight) break;
    best = h;
  }
  return best;
}

// Gives every new text its font height and extents and cuts overlong ones into pieces. Prepared
// texts pass through untouched, so repeated calls are cheap and do not split twice. A text that
// cannot be measured is reported and dropped from the list, yet the result is still true.
bool JobInfoCreator::PrepareTexts() {
  if (std::all_of(texts_.begin(), texts_.end(), [](const JobInfoText& t) { return t.prepared; })) return true;
  // INT32_MAX stands for no text with a common height seen so far; it is replaced by the default
  // height after the loop.
  int32_t common = INT32_MAX;
  for (auto it = texts_.rbegin(); it != texts_.rend(); ++it) {
    if (it->prepared) continue;
    if (!it->fitCommonHeight) {
      it->fontHeight = FitFontHeight(it->text, it->boxWidth, it->boxHeight);
    } else if (it->boxWidth < 0 || it->boxHeight < 0) {
      // A negative box forces the smallest height on the whole group. FitFontHeight does not
      // return less than the default, so the minimum taken for the other texts cannot change it
      // again, whatever their order.
      common = kDefaultFontHeight;
    } else {
      common = std::min(common, FitFontHeight(it->text, it->boxWidth, it->boxHeight));
    }
  }
  common = std::max(common == INT32_MAX ? kDefaultFontHeight : common, kDefaultFontHeight);

  std::vector<JobInfoText> prepared;
  std::vector<JobInfoText> added;
  auto measure = [&](JobInfoText& t) {
    if (rasterizer_->Measure(t.text, t.fontHeight, t.extentX, t.extentY)) return true;
    Error(Error::WARNING, 2029, job_.jobID, "Unable to create Font for textoutput %s", t.text.c_str());
    return false;
  };
  for (JobInfoText& original : texts_) {
    if (original.prepared) {
      prepared.push_back(original);
      continue;
    }
    JobInfoText rest = original;
    if (rest.fitCommonHeight) rest.fontHeight = common;
    if (!measure(rest)) continue;
    // Pieces under 5000 pixels, each placed behind the one before.
    while (rest.extentX > kMaxItemLength && rest.text.size() > 1) {
      // The search ends at size - 1 so that at least one character remains for the rest, and it
      // starts at 1 so that each round removes something and the loop ends.
      size_t lo = 1, hi = rest.text.size() - 1;  // the longest prefix below the limit
      JobInfoText piece = rest;
      while (lo < hi) {
        // Rounded up on purpose: with lo 4 and hi 5 the middle is 5, so either branch narrows the
        // range. Rounded down it would be 4, and lo = mid would repeat forever.
        const size_t mid = (lo + hi + 1) / 2;
        int32_t w = 0, h = 0;
        rasterizer_->Measure(std::string_view(rest.text).substr(0, mid), rest.fontHeight, w, h);
        if (w < kMaxItemLength)
          lo = mid;
        else
          hi = mid - 1;
      }
      piece.text = rest.text.substr(0, lo);
      if (!measure(piece)) break;
      piece.prepared = true;
      added.push_back(piece);
      // The rest loses the piece's characters and moves on by its width: after a piece 4990 wide
      // at x 100 it continues at x 5090. It is measured again below because the loop condition
      // needs its new extent.
      rest.text.erase(0, lo);
      rest.x += piece.extentX;
      rest.boxWidth -= piece.extentX;
      if (!measure(rest)) break;
    }
    // A single character is kept even when it is wider than the limit, since it cannot be cut
    // further. A rest that is still too long with more characters gets here only after a failed
    // measurement and is dropped; the pieces already cut stay.
    if (rest.extentX <= kMaxItemLength || rest.text.size() <= 1) {
      rest.prepared = true;
      added.push_back(rest);
    }
  }
  // New pieces go behind the texts prepared earlier and keep their left-to-right order, which
  // ExtendStripArea relies on to follow a split text.
  prepared.insert(prepared.end(), added.begin(), added.end());
  texts_ = std::move(prepared);
  return true;
}

// Cuts bars into pieces of at most kMaxItemLength: with a limit of 5000, a length of 12000 becomes
// 5000, 5000 and 2000, each starting where the one before ends. Pieces already within the limit
// are copied unchanged, so calling this for each strip is harmless.
void JobInfoCreator::SplitLongLines() {
  std::vector<JobInfoLine> split;
  for (const JobInfoLine& line : lines_) {
    if (line.length <= kMaxItemLength) {
      JobInfoLine kept = line;
      kept.prepared = true;
      split.push_back(kept);
      continue;
    }
    for (int64_t start = 0; start < line.length; start += kMaxItemLength) {
      JobInfoLine piece = line;
      piece.x = static_cast<int32_t>(line.x + start);
      piece.length = static_cast<int32_t>(std::min<int64_t>(kMaxItemLength, line.length - start));
      piece.prepared = true;
      split.push_back(piece);
    }
  }
  lines_ = std::move(split);
}

// Widens the area along x so that texts beginning in it are not cut off, and returns true only if
// it changed. Texts outside its vertical range are ignored, and the left edge never moves below
// minLeft.
bool JobInfoCreator::ExtendStripArea(int minLeft, RECT& area) {
  if (HasNoInfo() || !PrepareTexts()) return false;
  const RECT before = area;
  for (const JobInfoText& t : texts_) {
    const int64_t x = t.x, y = t.y;
    if (!(area.top < y + t.extentY && y < area.bottom)) continue;
    // The start may equal the right edge so that adjoining pieces chain: with right at 1000, a
    // piece at 990 of width 50 moves it to 1040, and the next piece, starting at 1040, extends it
    // again.
    if (x <= area.right && area.right < x + t.extentX) area.right = static_cast<int32_t>(x + t.extentX);
    if (minLeft <= x && x < area.left) area.left = static_cast<int32_t>(x);
  }
  return !(area == before);
}

// Returns null for an empty or oversized canvas or when memory runs out, after reporting it;
// InsertJobInfo then stops with what it has merged so far. forLine only selects the wording of the
// warning.
std::unique_ptr<GrayCanvas> JobInfoCreator::CreateJobInfoDC(int32_t width, int32_t height, bool forLine) {
  std::unique_ptr<GrayCanvas> canvas;
  if (width > 0 && height > 0 && width <= kMaxCanvasSide && height <= kMaxCanvasSide) {
    try {
      canvas = std::make_unique<GrayCanvas>(width, height);
    } catch (const std::bad_alloc&) {
      canvas.reset();
    }
  }
  if (canvas) return canvas;
  Error(2029, job_.jobID, "Unable to expose additional job information. (Failed to create compatible bitmap for JobInfo.)",
        Error::FATAL, platform::GetLastError());
  Error(2029, job_.jobID,
        forLine ? "Function 'CreateJobInfoDC' failed. Adding line to image skipped."
                : "Function 'CreateJobInfoDC' failed. Adding text to image skipped.",
        Error::WARNING);
  return nullptr;
}

// Packs the canvas to one bit per pixel, any nonzero gray becoming 1, and turns it by angle on the
// way. The shift moves every row by 0 to 7 bits so that it can be copied to a byte boundary.
JobInfoCreator::PackedBitmap JobInfoCreator::InsertBitmapInUnrotatedData(const GrayCanvas& canvas, int32_t shift,
                                                                         int32_t angle, bool lowBitFirst) {
  const int32_t w = canvas.width, h = canvas.height;
  const bool swapped = angle == 90 || angle == 270;
  PackedBitmap out;
  out.width = swapped ? h : w;
  out.rows = swapped ? w : h;
  // The extra byte takes the bits pushed out by the shift: 16 pixels shifted by 3 end at bit 18,
  // which lies in byte 2, the third byte.
  out.bytesPerRow = (out.width + 7) / 8 + (shift != 0 ? 1 : 0);
  out.bits.assign(static_cast<size_t>(out.bytesPerRow) * static_cast<size_t>(out.rows), 0);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      if (canvas.At(x, y) == 0) continue;
      int32_t column = x, row = y;
      switch (angle) {
        // For 90 degrees a canvas 3 wide and 2 high becomes 2 wide with 3 rows, and its pixel (2,
        // 0) lands in column 1 of row 2.
        case 90: column = h - 1 - y; row = x; break;
        case 270: column = y; row = w - 1 - x; break;
        case 180: column = w - 1 - x; break;  // a mirror of each row
        default: break;
      }
      const int32_t bit = column + shift;
      out.bits[static_cast<size_t>(row) * out.bytesPerRow + bit / 8] |=
          static_cast<uint8_t>(lowBitFirst ? 1 << (bit % 8) : 0x80 >> (bit % 8));
    }
  }
  return out;
}

// Merges a canvas into an image that is already turned, where each canvas column becomes one image
// line of kLineBytes. boxFrom and boxTo bound the canvas rows that are blanked before the text is
// set, boxTo exclusive. Success means the merge ran, even if all its lines fell outside the image.
bool JobInfoCreator::AddBitmapToPreparedImageData(const GrayCanvas& canvas, int32_t lineOffset, int32_t boxFrom,
                                                  int32_t boxTo, const DataStrip& strip) {
  if (!strip.imagePrepared || !strip.image) {
    Error(2029, job_.jobID, "Unable to add job information to imagedata. (\"imagedata\" in strip is not prepared.)",
          Error::FATAL);
    return false;
  }
  // Rotated, the turn reads column b from bit 1 << (b % 8) (rows of reversed bytes);
  // packing the text that way keeps its columns in order instead of mirrored per byte.
  const PackedBitmap text = InsertBitmapInUnrotatedData(canvas, 0, 0, preProcessor_.Rotate180());
  // The turn works on a whole strip width, so the canvas has to be exactly framePixels high;
  // InsertJobInfo creates it that way for prepared strips.
  if (text.rows != job_.framePixels || !preProcessor_.IsValidStripWidth(text.rows)) {
    Error(2029, job_.jobID, "Unable to add job information to imagedata. (Bitmap has an invalid height.)", Error::FATAL);
    return false;
  }
  // Ones in the mask keep the image and zeros clear it. Only the box rows are zeroed, clipped to
  // the bitmap: a box from -5 to 20 clears rows 0 to 19.
  PackedBitmap mask = text;
  std::fill(mask.bits.begin(), mask.bits.end(), 0xFF);
  for (int32_t row = std::max(0, boxFrom); row < std::min(boxTo, text.rows); ++row)
    std::memset(mask.bits.data() + static_cast<size_t>(row) * mask.bytesPerRow, 0, static_cast<size_t>(mask.bytesPerRow));
  constexpr int kLineBytes = DataPreProcessor::kLineBytes;
  // Text and mask go through the same turn, so their bits still match each other in the image
  // lines.
  std::vector<uint8_t> turnedText(static_cast<size_t>(text.width) * kLineBytes);
  std::vector<uint8_t> turnedMask(turnedText.size());
  if (!preProcessor_.turn90_clockwise_and_flip_vertical_768x1024(turnedText.data(), text.bits.data(), text.bytesPerRow,
                                                                 text.width, 0) ||
      !preProcessor_.turn90_clockwise_and_flip_vertical_768x1024(turnedMask.data(), mask.bits.data(), mask.bytesPerRow,
                                                                 mask.width, 0)) {
    Error(2029, job_.jobID, "Unable to add job information to imagedata. (Error while processing bitmap data.)",
          Error::FATAL);
    return false;
  }
  // Lines before the strip's first and behind its image bytes are left out.
  uint8_t* image = strip.image.get();
  // Integer division leaves an incomplete last line out, and a negative byte count yields no
  // lines.
  const int64_t imageLines = std::max<int32_t>(0, strip.imageBytes) / kLineBytes;
  for (int64_t k = 0; k < text.width; ++k) {
    const int64_t line = static_cast<int64_t>(lineOffset) + k;
    // Line numbers rise with k, so leading lines are skipped one by one (an offset of -3 starts at
    // k = 3), while the first line behind the image ends the loop.
    if (line < 0) continue;
    if (line >= imageLines) break;
    uint8_t* dst = image + line * kLineBytes;
    const uint8_t* m = turnedMask.data() + k * kLineBytes;
    const uint8_t* t = turnedText.data() + k * kLineBytes;
    // An image byte 0xFF with mask 0xF0 and text 0x05 becomes 0xF5: the masked bits are cleared,
    // then the text bits are set.
    for (int i = 0; i < kLineBytes; ++i) dst[i] = static_cast<uint8_t>((dst[i] & m[i]) | t[i]);
  }
  return true;
}

// Copies the packed canvas into raw rows, in which a row is one pixel position and its bits run
// along the lines. Whole bytes are replaced, so there is no mask, and the unused bits at both ends
// of a bitmap row overwrite the image with 0. An item lying fully outside the rows still counts as
// success.
bool JobInfoCreator::AddBitmapToNonRotatedImageData(const GrayCanvas& canvas, int32_t lineOffset, int32_t pixelOffset,
                                                    int32_t angle, const DataStrip& strip, uint8_t* rawRows,
                                                    int32_t rowWidth, int32_t rowCount) {
  if (strip.imagePrepared) {
    Error(2029, job_.jobID,
          "JobInfoCreator::AddBitmapToNonRotatedImageData: Unable to add job information to imagedata. (\"imagedata\" "
          "is already prepared.)",
          Error::FATAL);
    return false;
  }
  if (rawRows == nullptr || rowWidth <= 0 || rowCount <= 0) {
    Error(2029, job_.jobID,
          "JobInfoCreator::AddBitmapToNonRotatedImageData: Unable to add job information to imagedata. (\"data\" not "
          "initialized.)",
          Error::FATAL);
    return false;
  }
  const int64_t column = static_cast<int64_t>(lineOffset) + strip.firstImagePixel.x;
  const int64_t c = FloorDiv8(column);
  // The column splits into a byte and a shift: 13 gives byte 1 and shift 5, and -3 gives byte -1
  // and shift 5.
  const PackedBitmap bitmap = InsertBitmapInUnrotatedData(canvas, static_cast<int32_t>(column - c * 8), angle);
  const int64_t stride = (static_cast<int64_t>(rowWidth) + 7) / 8;
  const int64_t rows = std::min<int64_t>(rowCount, std::max(0, job_.framePixels));
  // Every copy is clipped to the rows and to each row's bytes, at both ends.
  const int64_t from = std::max<int64_t>(0, -c);
  // With a stride of 10, a start byte of 8 and 5 bitmap bytes, only 2 bytes are copied. At the
  // other end, a start byte of -2 makes from 2, so the first copied byte lands at row byte 0.
  const int64_t to = std::min<int64_t>(bitmap.bytesPerRow, stride - c);
  if (from >= to) return true;
  for (int64_t i = 0; i < bitmap.rows; ++i) {
    const int64_t target = pixelOffset + i;
    if (target < 0 || target >= rows) continue;
    std::memcpy(rawRows + target * stride + c + from, bitmap.bits.data() + i * bitmap.bytesPerRow + from,
                static_cast<size_t>(to - from));
  }
  return true;
}

// Returns true if at least one item was merged, false when there is nothing to insert. The raw row
// arguments are used only for strips that are not yet prepared.
bool JobInfoCreator::InsertJobInfo(const DataStrip& strip, uint8_t* rawRows, int32_t rowWidth, int32_t rowCount) {
  if (HasNoInfo() || !PrepareTexts()) return false;
  // The y shift and correction move along the lines and the x ones across the frame. Everything is
  // added before truncating, so fractions add up: 100 + 0.6 + 0.6 gives 101, not 100.
  const int64_t lineStart =
      Truncate(strip.firstImagePixel.x + PerScale(strip.shiftY, scaleY_) + PerScale(strip.correctionY / 1000.0, scaleY_));
  const int64_t pixelStart =
      Truncate(strip.firstImagePixel.y + PerScale(strip.shiftX, scaleX_) + PerScale(strip.correctionX / 1000.0, scaleX_));
  const int64_t lineEnd = lineStart + strip.validLines;
  const int64_t pixelEnd = pixelStart + job_.framePixels;
  const bool turned = strip.imagePrepared;
  bool merged = false;

  for (const JobInfoText& t : texts_) {
    const bool swapped = t.angle == 90 || t.angle == 270;
    // Extents are measured for unturned text, so a quarter turn exchanges them for the overlap
    // test.
    const int64_t ex = swapped ? t.extentY : t.extentX, ey = swapped ? t.extentX : t.extentY;
    if (!Meets(t.x, t.y, t.x + ex, t.y + ey, lineStart, pixelStart, lineEnd, pixelEnd)) continue;
    const int64_t pixelOffset = t.y - pixelStart;
    // For a prepared strip the canvas spans the whole frame and the text is rendered at its offset
    // in it; otherwise the canvas is just as high as the text and the offset is applied during the
    // copy.
    std::unique_ptr<GrayCanvas> canvas = CreateJobInfoDC(t.extentX, turned ? job_.framePixels : t.extentY, false);
    if (!canvas) return merged;
    if (!rasterizer_->Render(t.text, t.fontHeight, 0, turned ? static_cast<int32_t>(pixelOffset) : 0, *canvas)) {
      Error(Error::WARNING, 2029, job_.jobID, "Unable to create Font for textoutput %s", t.text.c_str());
      continue;
    }
    const int32_t lineOffset = static_cast<int32_t>(t.x - lineStart);
    // The call stands left of the || so that it runs for every item; the other way round, the
    // first success would suppress all later merges.
    if (turned)
      merged = AddBitmapToPreparedImageData(*canvas, lineOffset, static_cast<int32_t>(pixelOffset),
                                            static_cast<int32_t>(pixelOffset + t.extentY), strip) ||
               merged;
    else
      merged = AddBitmapToNonRotatedImageData(*canvas, lineOffset, static_cast<int32_t>(pixelOffset), t.angle, strip,
                                              rawRows, rowWidth, rowCount) ||
               merged;
  }

  SplitLongLines();
  for (const JobInfoLine& line : lines_) {
    if (!Meets(line.x, line.y, static_cast<int64_t>(line.x) + line.length, static_cast<int64_t>(line.y) + line.thickness,
               lineStart, pixelStart, lineEnd, pixelEnd))
      continue;
    // A black band 10 pixels wider than the bar on each side, the white bar inside it.
    const int64_t bandStart = static_cast<int64_t>(line.y) - 10 - pixelStart;
    // A thickness of 20 gives a band of 40 rows with the bar in rows 10 to 29.
    const int32_t bandHeight = line.thickness + 20;
    std::unique_ptr<GrayCanvas> canvas = CreateJobInfoDC(line.length, turned ? job_.framePixels : bandHeight, true);
    if (!canvas) return merged;
    // On the frame-high canvas the bar sits at its place in the frame, possibly partly outside,
    // hence the clipping; on the band-high canvas it starts at row 10.
    const int64_t barStart = (turned ? bandStart : 0) + 10;
    for (int64_t row = std::max<int64_t>(0, barStart); row < std::min<int64_t>(canvas->height, barStart + line.thickness);
         ++row)
      std::memset(&canvas->At(0, static_cast<int32_t>(row)), 255, static_cast<size_t>(canvas->width));
    const int32_t lineOffset = static_cast<int32_t>(line.x - lineStart);
    if (turned)
      merged = AddBitmapToPreparedImageData(*canvas, lineOffset, static_cast<int32_t>(bandStart),
                                            static_cast<int32_t>(bandStart + bandHeight), strip) ||
               merged;
    else
      merged = AddBitmapToNonRotatedImageData(*canvas, lineOffset, static_cast<int32_t>(bandStart), 0, strip, rawRows,
                                              rowWidth, rowCount) ||
               merged;
  }
  return merged;
}

// Turns the set and reset flags of the strip into marked ranges, queues a label and bar for each,
// and merges the queue at once. Returns false without image data.
bool JobInfoCreator::AddZFLines(const DataStrip& strip, int direction) {
  if (!strip.HasImageData() || !strip.image) return false;
  const int32_t s0 = Truncate(PerScale(strip.imageStartY, scaleY_));
  const int32_t s1 = Truncate(PerScale(strip.imageEndY, scaleY_));
  // Converts image positions to the strip's lines: with s0 at 200 and the first image pixel at 50,
  // position 260 becomes 110.
  const int64_t offset = static_cast<int64_t>(strip.firstImagePixel.x) - s0;
  // Walking backward delivers the ends in falling order, so they are sorted first. Ranges outside
  // the image are dropped and others clipped: with an image of 100 to 500, 450 to 700 becomes 450
  // to 500. A range reduced to a single line at an edge is flagged as start or end.
  const auto emit = [&](int64_t a, int64_t b) {
    int64_t lo = std::min(a, b), hi = std::max(a, b);
    if (hi < s0 || lo > s1) return;
    lo = std::max<int64_t>(lo, s0);
    hi = std::min<int64_t>(hi, s1);
    AddZFDebugLine(strip, static_cast<int32_t>(lo + offset), static_cast<int32_t>(hi + offset), direction,
                   lo == hi && lo == s0, lo == hi && hi == s1);
  };
  bool isOpen = false;
  int64_t openedAt = 0;
  const auto visit = [&](const FlagListEntryStruct& e) {
    const int64_t at = Truncate(PerScale(e.yPos, scaleY_));
    // A second set while a range is open is ignored, as is a reset without one, so the earliest
    // set counts.
    if (e.zfKind == FlagListEntryStruct::kZFset && !isOpen) {
      isOpen = true;
      openedAt = at;
    } else if (e.zfKind == FlagListEntryStruct::kZFreset && isOpen) {
      emit(openedAt, at);
      isOpen = false;
    }
  };
  const std::list<FlagListEntryStruct>& entries = strip.flags.Entries();
  if (direction == FlagList::kForward)
    for (auto it = entries.begin(); it != entries.end(); ++it) visit(*it);
  else
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) visit(*it);
  if (isOpen) emit(openedAt, s1);
  return InsertJobInfo(strip);
}

// Queues the label for one marked range, plus a bar unless the range is a single line. Nothing is
// drawn until InsertJobInfo runs.
void JobInfoCreator::AddZFDebugLine(const DataStrip& strip, int32_t firstLine, int32_t lastLine, int direction,
                                    bool atStart, bool atEnd) {
  Error(Error::DEBUG, 2029, job_.jobID,
        "Adding \"ZF\" debug-line to image data. Y-FirstImagePixel: %i   X-Line FirstPixel: %i   X-Line LastPixel: %i",
        strip.firstImagePixel.y, firstLine, lastLine);
  // Counted from the strip's last line, as its turned image runs.
  const int64_t mirror = 2 * static_cast<int64_t>(strip.firstImagePixel.x) + strip.validLines - 1;
  const int64_t from = mirror - lastLine, to = mirror - firstLine;
  JobInfoText text;
  text.x = static_cast<int32_t>((from + to) / 2);
  text.y = strip.firstImagePixel.y + 400;
  text.boxHeight = 2 * kDefaultFontHeight;
  text.text = direction == 1 ? "   ZF ->" : direction == 2 ? "<- ZF   " : "<- ZF ->";
  if (firstLine == lastLine) {
    // The end marker wins when both flags are set. Its label is moved back by four font heights,
    // so it begins before the marked line.
    if (atEnd) {
      text.text = "ZF*";
      text.x -= 4 * kDefaultFontHeight;
    } else if (atStart) {
      text.text = "*ZF";
    }
  }
  AddText(text);
  if (firstLine == lastLine) return;
  JobInfoLine bar;
  bar.x = static_cast<int32_t>(from);
  bar.y = strip.firstImagePixel.y + 2 * kDefaultFontHeight + 440;
  bar.thickness = 20;
  bar.length = lastLine - firstLine;
  bar.zfBar = true;
  bar.prepared = bar.length <= kMaxItemLength;
  AddLine(bar);
}

// Writes the raw rows to files of 1024 rows by 16 bytes, one per band of 128 lines, if the debug
// bit of the job's head is set. It returns true in every case, so a failed dump does not hold up
// the caller.
bool JobInfoCreator::DumpProducerData(const DataStrip& strip, const uint8_t* rawRows, int32_t rowWidth, int32_t rowCount,
                                      const std::array<uint32_t, 2>& exposerDebugOptions) {
  if ((exposerDebugOptions[static_cast<size_t>(HeadOf(job_))] & kDumpProducerDataBit) == 0 || rawRows == nullptr)
    return true;
  const int64_t stride = (static_cast<int64_t>(std::max(0, rowWidth)) + 7) / 8;
  // Rounded down but at least one: 300 valid lines give 2 bands, and the last 44 lines are not
  // dumped.
  const int32_t bands = std::max(1, strip.validLines / 128);
  platform::MakeDirectories("logs");
  std::vector<uint8_t> out(1024 * 16);
  for (int32_t k = 0; k < bands; ++k) {
    const std::string path =
        platform::ToLinuxPath(platform::StringPrintf("logs\\ProducerData_%05i-%05i.txt", 128 * k, 128 * k + 128));
    // Cleared for each band, so rows and bytes missing from the data appear as 0 and not as
    // leftovers of the band before.
    std::fill(out.begin(), out.end(), 0);
    for (int64_t row = 0; row < std::min(1024, rowCount); ++row)
      for (int64_t i = 0; i < 16; ++i) {
        const int64_t byte = 16 * static_cast<int64_t>(k) + i;
        if (byte < stride) out[static_cast<size_t>(row * 16 + i)] = rawRows[row * stride + byte];
      }
    platform::FileOps& ops = platform::GetFileOps();
    const int fd = ops.Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) continue;
    size_t done = 0;
    // A write may take only part of the buffer, so it continues from what was accepted; an error
    // or a result of 0 ends it and leaves the file short.
    while (done < out.size()) {
      const ssize_t n = ops.Write(fd, out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ops.Close(fd);
  }
  return true;
}
