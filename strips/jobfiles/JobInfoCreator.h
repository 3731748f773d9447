// JobInfoCreator: the job information (texts) and the ZF debug lines of a job, kept in
// job-image pixels and drawn into the image data of every DataStrip they touch: into
// the raw rows of a band before the turn, or into a strip image already turned into
// micromirror lines (a dark box behind the text, then the text). Texts are measured and
// split into pieces under 5000 pixels once, at the first widening or imprint.
//
// Text comes from a TextRasterizer (by default FreeType with Liberation Sans Bold); the
// rendered 8-bit picture takes the place of the 32-bit GDI bitmap: every pixel not 0
// becomes a set bit.
//
// Reports are 2029 (texts below), never thrown; a failed imprint leaves the strip as
// far as it was merged. Copies into a strip never leave its image, its raw rows or the
// rows' stride. One creator per thread (the producer's, or one for one exposure strip).
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Geometry.h"
#include "app/JobRecords.h"
#include "strips/DataStrip.h"
#include "strips/jobfiles/DataPreProcessor.h"
#include "strips/jobfiles/JobInfoItems.h"
#include "strips/jobfiles/TextRasterizer.h"

class JobInfoCreator {
 public:
  static constexpr int32_t kDefaultFontHeight = 64;
  static constexpr int32_t kFontHeightStep = 16;
  static constexpr int32_t kMaxItemLength = 5000;   // pixels of one text piece, lines of one bar
  static constexpr int32_t kMaxCanvasSide = 65536;  // larger drawing surfaces are refused
  static constexpr uint32_t kDumpProducerDataBit = 0x400;

  // rasterizer: null for FreeType with Liberation Sans Bold. rotate180: the turn's
  // rotation for merges into turned strips; none reads "Rotate180[bool]".
  explicit JobInfoCreator(std::unique_ptr<TextRasterizer> rasterizer = nullptr,
                          std::optional<bool> rotate180 = std::nullopt);
  JobInfoCreator(const EXPOSUREJOBSTRUCT& job, std::unique_ptr<TextRasterizer> rasterizer = nullptr,
                 std::optional<bool> rotate180 = std::nullopt);
  virtual ~JobInfoCreator();
  JobInfoCreator(const JobInfoCreator&) = delete;
  JobInfoCreator& operator=(const JobInfoCreator&) = delete;

  // Stores the job and its scales: micrometres per pixel (the head block's imageWidth /
  // dmdPixels) and per line (imageHeight / dmdLines); the second head's block when the
  // job's split state is 3 or its head selection 1 or 9.
  void SetJob(const EXPOSUREJOBSTRUCT& job);
  // Appends a copy of the text; true.
  bool AddText(const JobInfoText& text);
  void AddLine(const JobInfoLine& line);
  bool HasNoInfo() const { return texts_.empty() && lines_.empty(); }

  // Widens area (lines left..right, pixels top..bottom) so that it covers whole texts:
  // a text on the area's rows that the right end cuts moves it to the text's end; one
  // that starts left of the area, but not left of minLeft, moves the left end to it.
  // True when the area changed; false also when there is nothing to widen with.
  bool ExtendStripArea(int minLeft, RECT& area);
  // Draws every item that meets the strip: into strip.image when imagePrepared, else into
  // rawRows (rowCount rows of rowWidth pixels, the band before the turn). True when
  // anything was merged.
  bool InsertJobInfo(const DataStrip& strip, uint8_t* rawRows = nullptr, int32_t rowWidth = 0, int32_t rowCount = 0);
  // Adds the ZF debug lines of the strip's focus-fix ranges (walked in direction 1
  // forward, else backward) and imprints them.
  bool AddZFLines(const DataStrip& strip, int direction);
  // The text and bar of one ZF range, lines first..last of the job image; atStart and
  // atEnd say that a single-line range lies at the image start or end.
  void AddZFDebugLine(const DataStrip& strip, int32_t firstLine, int32_t lastLine, int direction, bool atStart = false,
                      bool atEnd = false);
  // With bit 0x400 of the job's head's "ExposerDebugOptions" word (exposerDebugOptions
  // holds both heads'), writes the raw rows in bands of 128 columns to
  // "logs\ProducerData_%05i-%05i.txt": for each of 1024 rows the 16 bytes of the band's
  // columns (0 where the rows end). A file that cannot be made is skipped. True.
  bool DumpProducerData(const DataStrip& strip, const uint8_t* rawRows, int32_t rowWidth, int32_t rowCount,
                        const std::array<uint32_t, 2>& exposerDebugOptions);

  const std::vector<JobInfoText>& Texts() const { return texts_; }
  const std::vector<JobInfoLine>& Lines() const { return lines_; }
  const EXPOSUREJOBSTRUCT& Job() const { return job_; }
  double ScaleX() const { return scaleX_; }
  double ScaleY() const { return scaleY_; }

  // The largest height from 64 in steps of 16 at which text stays inside the box (at
  // least 64).
  int32_t FitFontHeight(const std::string& text, int32_t boxWidth, int32_t boxHeight);

 private:
  // A one-bit picture: rows of bytesPerRow bytes, first pixel in the top bit.
  struct PackedBitmap {
    int32_t width = 0;
    int32_t rows = 0;
    int32_t bytesPerRow = 0;
    std::vector<uint8_t> bits;
  };

  bool PrepareTexts();
  void SplitLongLines();
  static int HeadOf(const EXPOSUREJOBSTRUCT& job);
  // The canvas of an item; null, with the two 2029 reports, when it cannot be made.
  std::unique_ptr<GrayCanvas> CreateJobInfoDC(int32_t width, int32_t height, bool forLine);
  // lowBitFirst: column b in bit 1 << (b % 8), the layout the rotated turn reads.
  static PackedBitmap InsertBitmapInUnrotatedData(const GrayCanvas& canvas, int32_t shift, int32_t angle,
                                                  bool lowBitFirst = false);
  bool AddBitmapToPreparedImageData(const GrayCanvas& canvas, int32_t lineOffset, int32_t boxFrom, int32_t boxTo,
                                    const DataStrip& strip);
  bool AddBitmapToNonRotatedImageData(const GrayCanvas& canvas, int32_t lineOffset, int32_t pixelOffset, int32_t angle,
                                      const DataStrip& strip, uint8_t* rawRows, int32_t rowWidth, int32_t rowCount);

  EXPOSUREJOBSTRUCT job_;
  std::vector<JobInfoLine> lines_;
  std::vector<JobInfoText> texts_;
  double scaleX_ = 0.0;
  double scaleY_ = 0.0;
  std::unique_ptr<TextRasterizer> rasterizer_;
  DataPreProcessor preProcessor_;
};
