#include "strips/producers/SBXProducerSCR.h"

#include <sched.h>

#include <vector>

#include "app/Error.h"
#include "platform/ByteOrder.h"
#include "platform/FileOps.h"
#include "platform/StringFormat.h"

namespace {

int32_t Word(const std::vector<uint8_t>& record, size_t offset) {
  if (offset + 4 > record.size()) return 0;
  return static_cast<int32_t>(platform::LoadLE32(record.data() + offset));
}

bool ScalesLight(int32_t code) { return code >= -2000 && code <= -1000; }

int32_t TruncateToInt(double value) {
  if (!(value > -2147483648.0)) return INT32_MIN;
  if (!(value < 2147483647.0)) return INT32_MAX;
  return static_cast<int32_t>(value);
}

}  // namespace

SBXProducerSCR::SBXProducerSCR(int32_t headId, const Fifos& fifos, EXPOSUREJOBSTRUCT jobArg, MemoryManager& memory,
                               std::unique_ptr<TextRasterizer> rasterizer)
    : ProducerSCR(headId, fifos, memory),
      SBXSource(&jobArg, false),
      job(jobArg),
      infoGenerator(job, std::move(rasterizer)) {
  SetJobID(job.jobID != 0 ? job.jobID : -1);
}

SBXProducerSCR::~SBXProducerSCR() = default;

int32_t SBXProducerSCR::produce(int32_t headIndex) {
  return RunProduction(headIndex, [this] { ProduceSBX(); }, 0);
}

int32_t SBXProducerSCR::ProduceSBX() {
  if (headId != 0 && headId != 1) {
    Error(2029, GetJobIDs(), "SBX-Exposure for two heads not supported", Error::FATAL);
    return 0;
  }
  try {
    const int32_t stepY = job.framePixels;
    if (!preprocessor.IsValidStripWidth(stepY))
      throw Error(Error::FATAL, 903, GetJobID(),
                  "SBX parameter not supported. Parameter %i for \"stepY\" in file %s is an invalid strip width.",
                  stepY, job.GetFileName().c_str());
    const int32_t count = job.allocation.imageCount;
    for (int32_t i = 0; i < count; ++i) {
      DataStrip strip;
      if (!ReadSbxStrip(i, strip)) continue;
      // A refused strip is dropped; the file is still read to its end.
      InsertDataStrip(headId, strip);
      sched_yield();
    }
  } catch (const platform::ThreadExit&) {
    throw;
  } catch (...) {
    InsertEndStrip(headId);
    throw;
  }
  return InsertEndStrip(headId);
}

bool SBXProducerSCR::ReadSbxStrip(int32_t i, DataStrip& strip) {
  const int fd = GetFileHandle();
  const bool version2 = GetHeaderVersion() == kHeaderVersion2;
  std::vector<uint8_t> record(static_cast<size_t>(version2 ? kRecordBytesVersion2 : kRecordBytesVersion1));
  std::vector<uint8_t> image(static_cast<size_t>(GetImageBytes()));
  if (platform::ReadFully(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size()) ||
      platform::ReadFully(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size()))
    throw Error(Error::FATAL, 908, GetJobID(), "SBX file %s: strip image %d cannot be read whole",
                job.GetFileName().c_str(), i);

  const int32_t lines = job.frameLines;
  const int32_t pixels = job.framePixels;
  const int32_t column = Word(record, kColumnOffset);
  const int32_t row = Word(record, kRowOffset);
  // Placed in 64 bits and held to the job image before anything is worked out from it, so
  // the strip's place always fits its record.
  const int64_t firstLine = static_cast<int64_t>(column) * lines;
  const int64_t firstPixel = static_cast<int64_t>(row) * pixels;
  if (firstLine < 0 || firstLine >= GetImageWidth() || firstPixel < 0 || firstPixel >= GetImageHeight())
    throw Error(Error::FATAL, 908, GetJobID(), "SBX file %s: strip image %d (column %d, row %d) lies outside the job image",
                job.GetFileName().c_str(), i, column, row);
  strip.firstImagePixel.x = static_cast<int32_t>(firstLine);
  strip.firstImagePixel.y = static_cast<int32_t>(firstPixel);
  strip.shiftY = Word(record, kShiftYOffset);
  strip.shiftX = Word(record, kShiftXOffset);
  int32_t lightCode = 0;
  if (version2) {
    const PLATETYPEBLOCK& head = SeriesHead(job);
    if (const int32_t relative = Word(record, kRelativeFocusOffset); relative != 0)
      strip.focus = head.focusValue + relative;
    if (const int32_t absolute = Word(record, kAbsoluteFocusOffset); absolute != 0) strip.focus = absolute;
    lightCode = Word(record, kLightCodeOffset);
    strip.correctionX = Word(record, kCorrectionXOffset);
    strip.correctionY = Word(record, kCorrectionYOffset);
  }
  strip.validLines = lines;

  SetSbxTestStep(i, strip, lightCode);

  if (job.alternative.stripsPerStep == 0 && i == 1 && IsSpecialJob(job.GetFileName())) {
    AddSpecialJobTexts(job, infoGenerator, strip);
    const PLATETYPEBLOCK& head = SettingsHead(job);
    strip.light = head.lightTime;
    strip.focus = head.focusValue;
  } else if (ScalesLight(lightCode)) {
    const float product = static_cast<float>(lightCode + 2000) * strip.light;
    strip.light = product / 1000.0f;
  }

  const int32_t imageBytes = static_cast<int32_t>((static_cast<uint32_t>(kLinePixels) * lines + 7) / 8);
  if (!FillStripImage(headId, strip, imageBytes, image.data(), (lines + 7) / 8, 0, false)) return false;
  // Drawn into the turned lines: the raw rows of an SBX image cover only its own columns.
  if (!infoGenerator.HasNoInfo() && infoGenerator.InsertJobInfo(strip)) {
    // The dump shows the file's rows as they came (the texts went into the turned lines).
    infoGenerator.DumpProducerData(strip, image.data(), lines, kLinePixels, exposerDebugOptions);
    sched_yield();
  }
  return true;
}

void SBXProducerSCR::SetSbxTestStep(int32_t i, DataStrip& strip, int32_t lightCode) {
  const ALTERNATIVEBLOCK& series = job.alternative;
  if (series.stripsPerStep <= 0) {
    if (strip.shiftX == 0 && strip.shiftY == 0 && !(strip.light > 0.001f) && strip.focus == 0 && lightCode == 0) {
      strip.individualSettings = false;
      return;
    }
    strip.individualSettings = true;
    const PLATETYPEBLOCK& head = SettingsHead(job);
    if (strip.light < 0.001f) strip.light = head.lightTime;
    if (strip.focus == 0) strip.focus = head.focusValue;
    return;
  }
  strip.individualSettings = true;
  const int32_t k = i / series.stripsPerStep;
  const PLATETYPEBLOCK& head = SeriesHead(job);
  strip.light = static_cast<float>(k) * series.lightStep + head.lightTime;
  strip.focus = k * series.focusStep + head.focusValue;
  const double column = job.frameLines > 0 ? static_cast<double>(strip.firstImagePixel.x) / job.frameLines : 0.0;
  const double row = job.framePixels > 0 ? static_cast<double>(strip.firstImagePixel.y) / job.framePixels : 0.0;
  strip.shiftX += TruncateToInt((row + 0.5) * (static_cast<double>(k) * series.shiftXStep));
  strip.shiftY += TruncateToInt((column + 0.5) * (static_cast<double>(k) * series.shiftYStep));
  AddTestStepTexts(i, job, infoGenerator, strip);
}
