// SBXProducerSCR: the producer of an SBX job for one head. The file holds the job already
// cut into strip images with a record of settings each; they are read in file order,
// labelled, turned into micromirror lines in strip memory and handed to the head.
//
// A job cut short is no success: a record or image that cannot be read whole (the file
// changed after its check) or a record that places its image outside the job image (its
// first line c × W at or beyond the header's image width, its first pixel r × H at or
// beyond its height, either negative) ends production with Error 908, an Error in the loop becomes
// produce's result; both after the end-of-job DataStrip and the end of data. A FIFO that
// refuses strips (stopped) still has the file read to its end and gives 0.
//
// Threads: the producer thread; Stop (base) from any thread.
#pragma once
#include <memory>

#include "strips/jobfiles/JobInfoCreator.h"
#include "strips/jobfiles/SBXSource.h"
#include "strips/producers/ProducerSCR.h"

class SBXProducerSCR : public ProducerSCR, public SBXSource {
 public:
  // Record offsets (version 2 values count as 0 in a version 1 file).
  static constexpr size_t kColumnOffset = 0;
  static constexpr size_t kRowOffset = 4;
  static constexpr size_t kShiftYOffset = 8;
  static constexpr size_t kShiftXOffset = 12;
  static constexpr size_t kRelativeFocusOffset = 16;
  static constexpr size_t kAbsoluteFocusOffset = 20;
  static constexpr size_t kLightCodeOffset = 24;
  static constexpr size_t kCorrectionXOffset = 48;
  static constexpr size_t kCorrectionYOffset = 52;

  // headId 0 or 1. Opens and checks the job's file (SBXSource's Errors are thrown).
  // rasterizer: the text rasteriser of the job information (null: the default).
  SBXProducerSCR(int32_t headId, const Fifos& fifos, EXPOSUREJOBSTRUCT job, MemoryManager& memory,
                 std::unique_ptr<TextRasterizer> rasterizer = nullptr);
  ~SBXProducerSCR() override;

  int32_t produce(int32_t headIndex) override;
  // The loop over the file's strip images; the strips produced.
  int32_t ProduceSBX();
  // Reads strip image i (record and image) into strip; false when it is skipped (no
  // memory, failed turn). Throws Error 908 when the file ends early or the record lies
  // outside the job image.
  bool ReadSbxStrip(int32_t i, DataStrip& strip);
  void SetSbxTestStep(int32_t i, DataStrip& strip, int32_t lightCode);

  const EXPOSUREJOBSTRUCT& Job() const { return job; }
  JobInfoCreator& InfoGenerator() { return infoGenerator; }

 private:
  EXPOSUREJOBSTRUCT job;
  JobInfoCreator infoGenerator;
};
