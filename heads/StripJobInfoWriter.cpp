#include "heads/StripJobInfoWriter.h"

void StripJobInfoWriter::DrawJobInfo(const EXPOSUREJOBSTRUCT& job, DataStrip& strip, int direction) {
  if (!creator_) creator_ = std::make_unique<JobInfoCreator>(job, rasterizer_ ? rasterizer_() : nullptr);
  creator_->AddZFLines(strip, direction);
}
