#include "strips/DataStrip.h"

#include "app/MicromirrorGeometry.h"

StripImage MakePlainStripImage(int32_t size) {
  if (size <= 0) return {};
  return StripImage(new uint8_t[static_cast<size_t>(size)]());
}

DataStrip::DataStrip() : linesPerFrame(theMicromirrorGeometry.frameLines) {
  for (int i = 0; i < kBumpBlocks; ++i) bumpImage[i].type = 2 + i;
}

DataStrip::DataStrip(const DataStrip& other) { CopyFields(other); }

DataStrip& DataStrip::operator=(const DataStrip& other) {
  if (this == &other) return *this;
  CopyFields(other);
  return *this;
}

DataStrip::~DataStrip() = default;

void DataStrip::CopySettings(const DataStrip& from) {
  shiftX = from.shiftX;
  shiftY = from.shiftY;
  correctionX = from.correctionX;
  correctionY = from.correctionY;
  light = from.light;
  focus = from.focus;
  stepCount = from.stepCount;
  stepMode = from.stepMode;
  linesPerFrame = from.linesPerFrame;
  frameWord = from.frameWord;
  lightFactor = from.lightFactor;
  projectorPercent = from.projectorPercent;
  projectorValue = from.projectorValue;
}

void DataStrip::CopyFields(const DataStrip& other) {
  image = other.image;
  imageBytes = other.imageBytes;
  validLines = other.validLines;
  firstImagePixel = other.firstImagePixel;
  blankRowsFrom = other.blankRowsFrom;
  blankRowsTo = other.blankRowsTo;
  imageStartY = other.imageStartY;
  imageEndY = other.imageEndY;
  imagePrepared = other.imagePrepared;
  projectorCycle = other.projectorCycle;
  firstDMDLine = other.firstDMDLine;
  usedDMDLines = other.usedDMDLines;
  exposedPixels = other.exposedPixels;
  for (int i = 0; i < kBumpBlocks; ++i) bumpImage[i] = other.bumpImage[i];
  stepStartY = other.stepStartY;
  stepEndY = other.stepEndY;
  exposureSpeed = other.exposureSpeed;
  jumpSpeed = other.jumpSpeed;
  // A reused record (a FIFO slot) still holds the flags of its last strip: they go
  // first, so that the copy is exact and CopyList has no leftovers to complain about.
  flags.RemoveAll();
  other.flags.CopyList(flags);
  steppingAdjusted = other.steppingAdjusted;
  individualSettings = other.individualSettings;
  CopySettings(other);
  kind = other.kind;
  number = other.number;
  lastStrip = other.lastStrip;
  hasCorrection = other.hasCorrection;
}
