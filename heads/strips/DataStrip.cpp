#include "heads/strips/DataStrip.h"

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
  shiftX = other.shiftX;
  shiftY = other.shiftY;
  correctionX = other.correctionX;
  correctionY = other.correctionY;
  light = other.light;
  focus = other.focus;
  stepCount = other.stepCount;
  stepMode = other.stepMode;
  linesPerFrame = other.linesPerFrame;
  frameWord = other.frameWord;
  lightFactor = other.lightFactor;
  projectorPercent = other.projectorPercent;
  projectorValue = other.projectorValue;
  kind = other.kind;
  number = other.number;
  lastStrip = other.lastStrip;
  hasCorrection = other.hasCorrection;
}
