// StripJobInfoWriter: the job-information writer of one exposure strip on its way to the
// hardware (ExposerDebugOptions bit 0): a JobInfoCreator made for the strip's job draws
// the ZF debug lines of each DataStrip's focus-fix ranges into its image. Used on the
// deployer thread only; one writer per strip.
#pragma once
#include <functional>
#include <memory>

#include "strips/ExposureStrip.h"
#include "strips/jobfiles/JobInfoCreator.h"
#include "strips/jobfiles/TextRasterizer.h"

class StripJobInfoWriter final : public JobInfoWriterInterface {
 public:
  // Makes the rasterizer of the texts; empty or a null result: the creator's default.
  using RasterizerFactory = std::function<std::unique_ptr<TextRasterizer>()>;

  explicit StripJobInfoWriter(RasterizerFactory rasterizer = {}) : rasterizer_(std::move(rasterizer)) {}

  // The creator is made at the first DataStrip with the job given then.
  void DrawJobInfo(const EXPOSUREJOBSTRUCT& job, DataStrip& strip, int direction) override;

 private:
  RasterizerFactory rasterizer_;
  std::unique_ptr<JobInfoCreator> creator_;
};
