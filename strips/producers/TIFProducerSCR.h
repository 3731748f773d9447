// TIFProducerSCR: the producer of a TIFF job. The image is exposed in bands of
// dmdPixels rows (strip positions) stepping dmdPixels - stripOverlap rows; within a band
// the reader's filled-column search decides which lines become DataStrips, so empty
// stretches never reach strip memory. One producer serves one head, or both heads
// exposing one file (head id 9999), then produce runs for head index 0 and 1 on two
// threads and each strip position holds tiffStripProducerMutex.
//
// Coordinates: lines run along the scroll (TIFF columns, firstImagePixel.x), rows across
// it (TIFF rows, firstImagePixel.y). A head's part, jobRectPixel, has its rows in
// left..right and its lines in bottom..top; a band rectangle (tifRect) has its lines in
// left..right and its rows in top..bottom.
//
// A job cut short is no success: an Error that ends the job (a band that cannot be
// read, no step between strips) becomes produce's result after the end-of-job DataStrip;
// 2033 after Stop. A strip whose image cannot be prepared ends its band.
//
// Settings under "Heads\Screening\Scrolling\": "SplitStripAllowed[bool]" (written as 0
// when missing, 702 INFO); "ProducerSkipHead1[bool]" and "ProducerSkipHead2[bool]"
// read at every strip position (missing: false). Under "Heads\Screening\":
// "DecodeThreads", the reader's decode workers for a producer of one head (half the
// processors, 1 to 4, written and 702 INFO when missing; a value outside 1..16 is
// clamped, 702 WARNING). A producer of both heads reads its bands on its own threads,
// whose two band orders would defeat the decoding ahead.
#pragma once
#include <array>
#include <memory>
#include <mutex>

#include "app/Error.h"
#include "strips/jobfiles/JobInfoCreator.h"
#include "strips/jobfiles/TiffReader.h"
#include "strips/producers/ProducerSCR.h"

class TIFProducerSCR : public ProducerSCR {
 public:
  static constexpr int32_t kFrameLines = 768;  // a search restarts a frame behind a strip
  static constexpr uint32_t kMaxDecodeThreads = 16;

  // headId 0, 1 or 9999; jobs: the first and the second head's job (a head that takes no
  // part: a default record). Opens the file (the reader's Errors are thrown).
  // rasterizer: the text rasteriser of the job information (null: the default).
  TIFProducerSCR(int32_t headId, const Fifos& fifos, const std::array<EXPOSUREJOBSTRUCT, 2>& jobs,
                 MemoryManager& memory, std::unique_ptr<TextRasterizer> rasterizer = nullptr);
  ~TIFProducerSCR() override;

  int32_t produce(int32_t headIndex) override;
  // The strip positions of head index i; the strips produced. Throws the Error that
  // ended it, after the end-of-job DataStrip.
  int32_t ProduceTIF(int32_t i);
  // The next strip position at or after stripIndex[i] whose band ends behind the head's
  // first row (stored in stripIndex[i]); false when the band would start at or behind
  // the image's last row or the head's part.
  bool GetNextStripPosition(int32_t i, RECT& tifRect);
  // The DataStrips of one strip position (split at a focus range when allowed).
  void ProduceTifStrip(int32_t i, const RECT& tifRect);
  bool ProduceDataStrip(int32_t i, const RECT& tifRect, DataStrip& strip);
  // The next filled range of the band at or after tifRect.left, widened to whole texts.
  bool GetDataStripBorders(int32_t i, const RECT& tifRect, DataStrip& strip);
  // The strip's image from the band; false when it cannot be made.
  bool PrepareDataStrip(int32_t i, DataStrip& strip);

  const RECT& JobRectPixel(int32_t i) const { return jobRectPixel[i & 1]; }
  const EXPOSUREJOBSTRUCT& Job(int32_t i) const { return jobs[i & 1]; }
  int32_t StripIndex(int32_t i) const { return stripIndex[i & 1]; }
  bool SplitStripAllowed() const { return splitStripAllowed; }
  JobInfoCreator& InfoGenerator() { return infoGenerator; }
  TiffReader& Reader() { return reader; }
  int32_t BordersTime() const { return bordersTime; }
  int32_t PrepareTime() const { return prepareTime; }

 private:
  std::unique_lock<std::recursive_mutex> StripLock();
  // Error 10001 for an exception that is no Error (constructing it reports it).
  Error SystemError(const char* function) const;

  int32_t stripIndex[2] = {0, 0};
  bool firstDataStrip = true;
  TiffReader reader;
  std::array<EXPOSUREJOBSTRUCT, 2> jobs;
  RECT jobRectPixel[2];
  JobInfoCreator infoGenerator;
  std::recursive_mutex tiffStripProducerMutex;
  bool splitStripAllowed = false;
};
