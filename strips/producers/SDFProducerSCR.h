// SDFProducerSCR: the producer of an SDF job for one head. The file lists its strips
// itself; each record is clipped to the head's part of the job, given its own settings,
// and its image copied from the file (stored in micromirror order), turned from file
// rows, or generated as a test pattern; test jobs make every strip an overlay test strip
// (the previous strip's pattern above a gap, its own below, a scale on the first and the
// last strip).
//
// Outside data is bounded: image data is checked against the file before a buffer is
// sized from it, and copies never leave the record's data or its rows; what the data
// does not cover stays zero and is reported ("Unable to generate teststrip: %s (Failed to
// read data from SDF-file)"). An Error that ends the loop becomes produce's result after
// the end-of-job DataStrip.
//
// Threads: the producer thread; Stop (base) from any thread.
#pragma once
#include <memory>

#include "strips/jobfiles/JobInfoCreator.h"
#include "strips/jobfiles/SDFFileReader.h"
#include "strips/producers/ProducerSCR.h"

class SDFProducerSCR : public ProducerSCR {
 public:
  static constexpr int32_t kScaleKind = 51;
  static constexpr int32_t kEmptyKind = 41;

  // headId 0 or 1. Opens the job's file (the reader's Errors are thrown).
  // rasterizer: the text rasteriser of the job information (null: the default).
  SDFProducerSCR(int32_t headId, const Fifos& fifos, EXPOSUREJOBSTRUCT job, MemoryManager& memory,
                 std::unique_ptr<TextRasterizer> rasterizer = nullptr);
  ~SDFProducerSCR() override;

  int32_t produce(int32_t headIndex) override;
  // The loop over the records; the strips produced. Throws the Error that ended it,
  // after the end-of-job DataStrip.
  int32_t ProduceSCRFile(int32_t i);
  // An image strip whose lines the file holds in micromirror order.
  bool GetDataStrip(const FILEINFO_STRIP_SCR_STRUCT& record, DataStrip& strip);
  // An image strip whose file image is stored by rows (dataRows of dataRowBytes).
  bool GenerateDataStrip(const FILEINFO_STRIP_SCR_STRUCT& record, DataStrip& strip);
  // A generated strip: parts 1 (the record's kind) or 3 (previousPattern, a gap, the
  // kind); fieldWidth not 0 draws the scale of kind 51.
  bool GenerateTestStrip(DataStrip& strip, const FILEINFO_STRIP_SCR_STRUCT& record, int32_t fieldWidth, bool first,
                         int parts);
  bool GenerateOverlayTestStrip(DataStrip& strip, const FILEINFO_STRIP_SCR_STRUCT& record, int32_t k);

  const EXPOSUREJOBSTRUCT& Job() const { return job; }
  const RECT& JobRectPixel() const { return jobRectPixel; }
  JobInfoCreator& InfoGenerator() { return infoGenerator; }
  const SDFFileReader& Reader() const { return reader; }
  int32_t PreviousPattern() const { return previousPattern; }

 private:
  // The record's rows (dataRows of dataRowBytes, from line `fromLine` of the record's
  // image) into rows [firstRow, endRow) of buffer (rows of rowBytes); false when
  // nothing could be read (reported).
  bool CopyRowImage(const FILEINFO_STRIP_SCR_STRUCT& record, int64_t fromLine, uint8_t* buffer, int32_t rowBytes,
                    int32_t firstRow, int32_t endRow);
  // The record's data, checked against the file; empty (reported) when it cannot be had.
  std::vector<uint8_t> ReadData(const FILEINFO_STRIP_SCR_STRUCT& record);
  void ReportUnreadable(const FILEINFO_STRIP_SCR_STRUCT& record, bool allocation);
  void AddJobInfoLines(int32_t x, int32_t y, int32_t secondLineOffset);
  void DrawScale(uint8_t* buffer, int32_t rowBytes, int32_t lines, int32_t firstRow, int32_t endRow, int32_t fieldWidth,
                 bool first);

  EXPOSUREJOBSTRUCT job;
  SDFFileReader reader;
  RECT jobRectPixel;
  JobInfoCreator infoGenerator;
  int32_t previousPattern = 0;
  int32_t scaleHalfWidth = 20;
  int32_t overlayGap = 20;
};
