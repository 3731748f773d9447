// DataStrip: one band of bit-packed image lines of a job, with the Y range over which
// the head steps while exposing it, its speeds, its per-position flags and its own
// exposure settings. A strip producer cuts the job into DataStrips; the head gathers
// them into ExposureStrips.
//
// A value type: copying copies every field, shares the image blocks (only a reference
// is taken, the bytes are never copied) and copies the flag list entry by entry. The
// reference count of the blocks is atomic, so copies on different threads may drop
// their references freely; the block is freed with its last reference. A DataStrip
// itself is not locked: it crosses threads only as a copy made by a strip FIFO.
#pragma once
#include <cstdint>
#include <memory>

#include "app/Geometry.h"
#include "strips/FlagList.h"

// A block of strip image memory shared by every copy of the DataStrips that hold it.
// Producers take locked blocks (AllocateRamBytes, strips/RamBytesClass.h); the block's
// deleter decides how it is freed.
using StripImage = std::shared_ptr<uint8_t[]>;

// A zero-filled plain block of size bytes (size 0: an empty pointer).
StripImage MakePlainStripImage(int32_t size);

// The image of one bump area exposed with a DataStrip.
struct BumpImage {
  StripImage image;
  int32_t imageBytes = 0;
  int32_t firstDMDLine = -1;
  int32_t usedDMDLines = -1;
  int64_t exposedPixels = 0;
  int32_t type = 0;  // 2, 3 or 4 for the first, second and third block
};

class DataStrip {
 public:
  static constexpr int32_t kNoRows = INT32_MIN;             // blankRowsFrom/To: no range
  static constexpr double kNoImageStart = -2147483648.0;    // imageStartY default
  static constexpr double kNoImageEnd = 2147483647.0;       // imageEndY default
  static constexpr int kBumpBlocks = 3;
  // kind
  static constexpr int32_t kKindAuto = -1;  // data strip with an image, curve strip without
  static constexpr int32_t kKindData = 0;
  static constexpr int32_t kKindCurve = 1;
  static constexpr int32_t kKindMeasure = 2;
  static constexpr int32_t kKindHeadPosition = 3;
  static constexpr int32_t kKindSync = 4;

  DataStrip();
  DataStrip(const DataStrip& other);
  DataStrip& operator=(const DataStrip& other);
  ~DataStrip();

  // Takes the settings block (shiftX .. projectorValue) of another DataStrip, as the
  // head does when it builds a jump DataStrip from the first DataStrip of a strip.
  void CopySettings(const DataStrip& from);

  // Whether the record carries image data: both image limits moved off their defaults.
  bool HasImageData() const { return imageStartY != kNoImageStart && imageEndY != kNoImageEnd; }
  // A jump DataStrip: both image limits still at their defaults.
  bool IsJump() const { return imageStartY == kNoImageStart && imageEndY == kNoImageEnd; }

  StripImage image;
  int32_t imageBytes = 0;  // 0: no image (jump or ramp); the producer FIFO charges these bytes
  int32_t validLines = 0;
  PixelPoint firstImagePixel;
  int32_t blankRowsFrom = kNoRows;
  int32_t blankRowsTo = kNoRows;
  double imageStartY = kNoImageStart;
  double imageEndY = kNoImageEnd;
  bool imagePrepared = false;
  int32_t projectorCycle = 0;
  int32_t firstDMDLine = -1;
  int32_t usedDMDLines = -1;
  int64_t exposedPixels = 0;
  BumpImage bumpImage[kBumpBlocks];
  double stepStartY = 2147483647.0;
  double stepEndY = -2147483648.0;
  int32_t exposureSpeed = 0;
  int32_t jumpSpeed = 0;
  FlagList flags;
  bool steppingAdjusted = false;
  bool individualSettings = false;
  // The settings block (copied as a whole into jump DataStrips).
  int32_t shiftX = 0;
  int32_t shiftY = 0;
  int32_t correctionX = 0;  // thousandths of a micrometre
  int32_t correctionY = 0;
  float light = 0.0f;
  int32_t focus = 0;
  int32_t stepCount = 0;
  int32_t stepMode = 0;
  int32_t linesPerFrame = 0;  // the micromirror geometry's line count at construction
  int32_t frameWord = 0;
  float lightFactor = 1.0f;
  float projectorPercent = 100.0f;
  double projectorValue = -2.0;
  // End of the settings block.
  int32_t kind = kKindAuto;
  int32_t number = 0;
  bool lastStrip = false;
  bool hasCorrection = false;

 private:
  void CopyFields(const DataStrip& other);
};
