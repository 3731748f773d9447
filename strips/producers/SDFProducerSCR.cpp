#include "strips/producers/SDFProducerSCR.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <new>

#include "app/Error.h"
#include "platform/Clock.h"
#include "platform/LastError.h"
#include "platform/StringFormat.h"
#include "strips/MemoryManager.h"
#include "strips/producers/TestPatterns.h"

namespace {

constexpr int32_t kRows = ProducerSCR::kLinePixels;        // rows of a strip
constexpr int32_t kLineBytes = ProducerSCR::kLinePixels / 8;  // bytes of a micromirror line

// A projector value text as a number in the C locale; -2 (the head's settings) when it
// holds none.
double ProjectorValueOf(const char (&text)[FILEINFO_STRIP_SCR_STRUCT::kTextBytes], bool& valid) {
  const std::string value = GetText(text);
  const size_t at = value.find_first_not_of(" \t");
  double number = -2.0;
  valid = false;
  if (at != std::string::npos) {
    const char* begin = value.data() + at;
    const char* end = value.data() + value.size();
    if (*begin == '+') ++begin;
    const auto [ptr, ec] = std::from_chars(begin, end, number);
    valid = ec == std::errc() && ptr != begin && std::isfinite(number);
    if (!valid) number = -2.0;
  }
  return number;
}

int32_t LinesOf(const DataStrip& strip, const FILEINFO_STRIP_SCR_STRUCT& record) {
  return strip.validLines > 0 ? strip.validLines : record.lineCount;
}

// The rows of a strip of `lines` lines before the turn, all zero; false for no lines, a
// strip too large for one block, or no memory.
bool ZeroedRows(int32_t lines, std::vector<uint8_t>& buffer) {
  if (lines <= 0 || (static_cast<int64_t>(lines) + 7) / 8 * kRows > std::numeric_limits<int32_t>::max()) return false;
  try {
    buffer.assign(static_cast<size_t>((lines + 7) / 8) * kRows, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

SDFProducerSCR::SDFProducerSCR(int32_t headId, const Fifos& fifos, EXPOSUREJOBSTRUCT jobArg, MemoryManager& memory,
                               std::unique_ptr<TextRasterizer> rasterizer)
    : ProducerSCR(headId, fifos, memory),
      job(jobArg),
      reader(&job, false),
      jobRectPixel(job.jobRectPixel),
      infoGenerator(job, std::move(rasterizer)) {
  SetJobID(job.jobID != 0 ? job.jobID : -1);
  jobRectPixel = LimitAtMiddleLine(job);
}

SDFProducerSCR::~SDFProducerSCR() = default;

int32_t SDFProducerSCR::produce(int32_t headIndex) {
  const int32_t i = headIndex & 1;
  return RunProduction(
      i,
      [this, i] {
        const int64_t start = platform::GetClock().NowMs();
        ProduceSCRFile(i);
        Error(Error::INFO, 2029, GetJobID(), "Producer: CompleteTime for SDF File: %i ms",
              static_cast<int>(platform::GetClock().NowMs() - start));
      },
      0);
}

void SDFProducerSCR::AddJobInfoLines(int32_t x, int32_t y, int32_t secondLineOffset) {
  // A job image as large as 32 bits allow puts its last strips at their limit.
  const auto at = [](int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
  };
  JobInfoText header = CreateJobInfoText(job, true);
  header.x = at(int64_t{10} + x);
  header.y = at(int64_t{10} + y);
  infoGenerator.AddText(header);
  JobInfoText exposure = CreateJobInfoText(job, false);
  exposure.x = at(int64_t{10} + x);
  exposure.y = at(int64_t{10} + y + secondLineOffset);
  infoGenerator.AddText(exposure);
}

int32_t SDFProducerSCR::ProduceSCRFile(int32_t i) {
  std::exception_ptr failure;
  try {
    const uint32_t count = reader.GetHeader().stripCount;
    const PLATETYPEBLOCK& head = job.plateTypeBlock[i];
    for (uint32_t k = 0; k < count; ++k) {
      FILEINFO_STRIP_SCR_STRUCT record;
      if (!reader.GetStripRecord(record, static_cast<int>(k)))
        throw Error(2029, GetJobIDs(), "Invalid strip info in source file", Error::FATAL);
      DataStrip strip;
      int64_t x = record.firstLine, n = record.lineCount;
      if (x < jobRectPixel.bottom) {
        n -= jobRectPixel.bottom - x;
        x = jobRectPixel.bottom;
      }
      if (x + n > jobRectPixel.top) n = jobRectPixel.top - x;
      if (n <= 0) continue;
      strip.firstImagePixel.x = static_cast<int32_t>(x);
      strip.firstImagePixel.y = record.firstPixel;
      if (static_cast<int64_t>(record.firstPixel) + kRows < jobRectPixel.left || record.firstPixel > jobRectPixel.right) {
        Error(Error::WARNING, 2029, GetJobID(), "Strip %i outside of \"jobRectPixel\"", static_cast<int>(k));
        continue;
      }

      strip.shiftX = record.shiftX;
      strip.shiftY = 0;
      strip.correctionX = record.correctionX;
      strip.correctionY = record.correctionY;
      strip.hasCorrection = record.shiftX != 0 || record.correctionX != 0 || record.correctionY != 0;
      strip.lightFactor = record.lightFactor == 0.0f ? 1.0f : record.lightFactor;
      if (record.lightFactor > 0.0f && strip.light < 0.001f) strip.light = head.lightTime;
      strip.focus = head.focusValue + record.focusOffset;
      strip.projectorPercent = record.projectorPercent;
      bool valid = false;
      strip.projectorValue = ProjectorValueOf(record.projectorValue, valid);
      if (!valid)
        Error(Error::WARNING, 2029, GetJobID(), "Strip %i: projector value \"%s\" is no number; head settings kept",
              static_cast<int>(k), GetText(record.projectorValue).c_str());
      strip.individualSettings =
          strip.lightFactor != 1.0f || strip.projectorPercent <= 99.99f || strip.projectorValue >= -1.0;
      strip.validLines = static_cast<int32_t>(n);

      bool made = false;
      if (reader.GetHeader().testJob == 1 || job.alternative.overlayAmplitude >= 1) {
        made = GenerateOverlayTestStrip(strip, record, static_cast<int32_t>(k));
      } else {
        const bool plain = (record.kind == FILEINFO_STRIP_SCR_STRUCT::kImageStrip ||
                            record.kind == FILEINFO_STRIP_SCR_STRUCT::kSpecialTextStrip) &&
                           job.alternative.stripsPerStep <= 0;
        if (!plain) {
          if (k == 0)
            AddJobInfoLines(strip.firstImagePixel.x, record.firstPixel, kRows / 2);
          else
            SetTestStepParameters(static_cast<int32_t>(k), job, infoGenerator, strip);
        }
        if (record.kind == FILEINFO_STRIP_SCR_STRUCT::kImageStrip) {
          if (record.headId != headId && record.headId != FILEINFO_STRIP_SCR_STRUCT::kBothHeads) continue;
          strip.imagePrepared = record.hasFileImage != 0;
          made = record.hasFileImage != 0 ? GetDataStrip(record, strip) : GenerateDataStrip(record, strip);
        } else {
          made = GenerateTestStrip(strip, record, 0, true, 1);
        }
      }
      if (!made) {
        Error(2029, GetJobIDs(), "Failed to generate Teststrip", Error::FATAL);
        continue;
      }
      strip.firstDMDLine = record.firstDMDLine;
      strip.usedDMDLines = record.usedDMDLines;
      if (!PrepareTifStrip(job, i, strip)) break;
      if (!InsertDataStrip(i, strip)) break;
      sched_yield();
    }
  } catch (const Error& error) {
    Error(error.GetCode() != 0 ? error.GetCode() : 10001, GetJobIDs(), "ERROR in \"SDFProducerSCR::ProduceSCRFile\"",
          Error::FATAL);
    failure = std::current_exception();
  } catch (...) {
    CaughtErrorCode();
    Error(10001, GetJobIDs(), "SYSTEMERROR in \"SDFProducerSCR::ProduceSCRFile\"", Error::FATAL,
          platform::GetLastError());
    failure = std::current_exception();
  }
  InsertEndStrip(i);
  if (failure) std::rethrow_exception(failure);
  return producedStrips[i].load();
}

void SDFProducerSCR::ReportUnreadable(const FILEINFO_STRIP_SCR_STRUCT& record, bool allocation) {
  Error(Error::WARNING, 2029, GetJobID(),
        allocation ? "Unable to generate teststrip: %s (Failed to allocate memory)"
                   : "Unable to generate teststrip: %s (Failed to read data from SDF-file)",
        GetText(record.stripText).c_str());
}

std::vector<uint8_t> SDFProducerSCR::ReadData(const FILEINFO_STRIP_SCR_STRUCT& record) {
  std::vector<uint8_t> data;
  if (record.dataLength == 0) return data;
  // Sized only from a length that the file holds.
  if (static_cast<uint64_t>(record.dataOffset) + record.dataLength > reader.GetFileSize()) {
    ReportUnreadable(record, false);
    return data;
  }
  try {
    data.resize(record.dataLength);
  } catch (const std::bad_alloc&) {
    ReportUnreadable(record, true);
    return {};
  }
  if (!reader.ReadStripData(record, data.data(), data.size())) {
    ReportUnreadable(record, false);
    return {};
  }
  return data;
}

bool SDFProducerSCR::GetDataStrip(const FILEINFO_STRIP_SCR_STRUCT& record, DataStrip& strip) {
  if (record.kind != FILEINFO_STRIP_SCR_STRUCT::kImageStrip) return false;
  if (record.hasFileImage == 0) {
    Error(2029, GetJobIDs(), "Wrong function call 'SDFProducerSCR::GetDataStrip'", Error::FATAL);
    return false;
  }
  const int64_t lines = LinesOf(strip, record);
  if (lines <= 0 || lines * kLineBytes > std::numeric_limits<int32_t>::max()) return false;
  const int32_t size = static_cast<int32_t>(lines * kLineBytes);
  StripImage block = Memory().GetRamBytesForDataStrip(headId, strip, size, kStripMemoryTimeoutMs);
  if (!block) return false;
  const std::vector<uint8_t> data = ReadData(record);
  if (!data.empty()) {
    // Lines cut off above the head's part come first in the file.
    const int64_t skip = (static_cast<int64_t>(record.firstLine) + record.lineCount - strip.firstImagePixel.x -
                          strip.validLines) * kLineBytes;
    const int64_t available = skip >= 0 ? static_cast<int64_t>(data.size()) - skip : 0;
    const int64_t n = std::clamp<int64_t>(available, 0, size);
    if (n > 0) std::memcpy(block.get(), data.data() + skip, static_cast<size_t>(n));
    if (n < size) ReportUnreadable(record, false);
  }
  strip.image = std::move(block);
  strip.imageBytes = size;
  strip.imagePrepared = true;
  return true;
}

bool SDFProducerSCR::CopyRowImage(const FILEINFO_STRIP_SCR_STRUCT& record, int64_t fromLine, uint8_t* buffer,
                                  int32_t rowBytes, int32_t firstRow, int32_t endRow) {
  const std::vector<uint8_t> data = ReadData(record);
  if (data.empty()) return false;
  const int64_t shift = std::max<int64_t>(0, fromLine);  // lines of each row to pass over
  const int64_t skipBytes = shift / 8;
  const int bitShift = static_cast<int>(shift % 8);
  const int64_t stride = record.dataRowBytes;
  const int64_t rows = std::min<int64_t>(std::min<int64_t>(kRows, record.dataRows), endRow);
  bool covered = stride > 0 && record.dataRows >= 0;
  for (int64_t r = std::max<int32_t>(0, firstRow); stride > 0 && r < rows; ++r) {
    const int64_t rowStart = r * stride;
    // The row's bytes that lie inside the data.
    const int64_t rowEnd = std::min<int64_t>(rowStart + stride, static_cast<int64_t>(data.size()));
    uint8_t* out = buffer + r * rowBytes;
    for (int64_t j = 0; j < rowBytes; ++j) {
      const int64_t at = rowStart + skipBytes + j;
      if (at >= rowEnd) {
        covered = false;
        break;
      }
      uint8_t b = static_cast<uint8_t>(data[static_cast<size_t>(at)] << bitShift);
      if (bitShift != 0 && at + 1 < rowEnd) b |= static_cast<uint8_t>(data[static_cast<size_t>(at + 1)] >> (8 - bitShift));
      out[j] = b;
    }
  }
  if (!covered) ReportUnreadable(record, false);
  return true;
}

bool SDFProducerSCR::GenerateDataStrip(const FILEINFO_STRIP_SCR_STRUCT& record, DataStrip& strip) {
  if (record.kind != FILEINFO_STRIP_SCR_STRUCT::kImageStrip) return false;
  if (record.hasFileImage != 0) {
    Error(2029, GetJobIDs(), "Wrong function call 'SDFProducerSCR::GenerateDataStrip'", Error::FATAL);
    return false;
  }
  const int32_t lines = LinesOf(strip, record);
  std::vector<uint8_t> buffer;
  if (!ZeroedRows(lines, buffer)) return false;
  const int32_t rowBytes = (lines + 7) / 8;
  const int32_t size = kRows * rowBytes;
  const int64_t later = static_cast<int64_t>(strip.firstImagePixel.x) - record.firstLine;
  CopyRowImage(record, later > 0 ? later : 0, buffer.data(), rowBytes, 0, kRows);
  int64_t setPixels = 0;
  StripImage block = TurnIntoStripMemory(headId, strip, size, buffer.data(), rowBytes, lines, 0, &setPixels);
  if (!block) return false;
  strip.exposedPixels = setPixels;
  strip.image = std::move(block);
  strip.imageBytes = size;
  strip.imagePrepared = true;
  return true;
}

void SDFProducerSCR::DrawScale(uint8_t* buffer, int32_t rowBytes, int32_t lines, int32_t firstRow, int32_t endRow,
                               int32_t fieldWidth, bool first) {
  const int32_t n = std::max(0, job.alternative.overlayAmplitude);
  const int32_t rangeRows = endRow - firstRow;
  const int32_t length = rangeRows / 3;
  for (int32_t s = -n; s <= n; ++s) {
    const int64_t centre = static_cast<int64_t>(n + s) * fieldWidth + fieldWidth / 2;
    if (centre + scaleHalfWidth >= lines) break;
    int32_t half = std::max(2, std::min(fieldWidth / 8, scaleHalfWidth));
    if (s % 5 != 0) half /= 2;
    if (s == 0) half *= 2;
    const int32_t tick = s % 10 == 0 ? length * 3 / 2 : length;
    int32_t from = first ? firstRow + rangeRows / 2 : firstRow;
    if (first && s % 10 != 0) from += tick / 2;
    const int32_t to = std::min({from + tick, endRow, kRows});
    for (int32_t r = std::max(0, from); r < to; ++r) {
      uint8_t* row = buffer + static_cast<int64_t>(r) * rowBytes;
      for (int64_t line = std::max<int64_t>(0, centre - half); line <= centre + half && line < lines; ++line)
        row[line / 8] |= static_cast<uint8_t>(0x80 >> (line % 8));
    }
  }
}

bool SDFProducerSCR::GenerateTestStrip(DataStrip& strip, const FILEINFO_STRIP_SCR_STRUCT& record, int32_t fieldWidth,
                                       bool first, int parts) {
  const int32_t lines = LinesOf(strip, record);
  std::vector<uint8_t> buffer;
  if (!ZeroedRows(lines, buffer)) return false;
  const int32_t rowBytes = (lines + 7) / 8;
  const int32_t lastByteLines = lines % 8 == 0 ? 8 : lines % 8;
  const int32_t size = kRows * rowBytes;
  struct Range {
    int32_t from, to, kind;
  };
  Range ranges[3];
  int count = 0;
  if (parts == 3) {
    const int32_t upper = kRows / 2 - overlayGap / 2;
    ranges[count++] = {0, upper, previousPattern};
    ranges[count++] = {upper, upper + overlayGap, kEmptyKind};
    ranges[count++] = {upper + overlayGap, kRows, record.kind};
  } else {
    ranges[count++] = {0, kRows, record.kind};
  }
  for (int k = 0; k < count; ++k) {
    const Range& range = ranges[k];
    if (range.kind == FILEINFO_STRIP_SCR_STRUCT::kSpecialTextStrip) {
      strip.projectorCycle = strip.projectorCycle <= 1 ? 1 : strip.projectorCycle;
      strip.exposedPixels = 0;
      AddSpecialJobTexts(job, infoGenerator, strip);
    } else if (range.kind == FILEINFO_STRIP_SCR_STRUCT::kImageStrip) {
      CopyRowImage(record, record.dataFirstLine, buffer.data(), rowBytes, range.from, range.to);
    } else if (range.kind == kScaleKind) {
      if (fieldWidth != 0) DrawScale(buffer.data(), rowBytes, lines, range.from, range.to, fieldWidth, first);
    } else if (const std::optional<TestPattern> p = FindTestPattern(range.kind, false)) {
      FillPatternRows(*p, buffer.data(), rowBytes, range.from, range.to, lastByteLines);
      strip.projectorCycle = ProjectorCycleAfter(*p, strip.projectorCycle);
      strip.exposedPixels = p->HalfExposed() ? static_cast<int64_t>(lines) * 512
                                             : (p->kind == TestPattern::Kind::AllOn ? static_cast<int64_t>(lines) * 1024 : 0);
    } else {
      Error(10000, GetJobIDs(), "Unknown testjob pattern.", Error::FATAL);
    }
  }
  previousPattern = record.kind;
  strip.imagePrepared = false;  // the texts go into the rows before the turn
  if (!infoGenerator.HasNoInfo()) infoGenerator.InsertJobInfo(strip, buffer.data(), lines, kRows);

  StripImage block;
  if (record.hasFileImage == 0) {
    block = TurnIntoStripMemory(headId, strip, size, buffer.data(), rowBytes, lines, 0, nullptr);
  } else {
    block = Memory().GetRamBytesForDataStrip(headId, strip, size, kStripMemoryTimeoutMs);
    if (block) std::memcpy(block.get(), buffer.data(), buffer.size());
  }
  if (!block) return false;
  strip.image = std::move(block);
  strip.imageBytes = size;
  strip.imagePrepared = true;
  strip.hasCorrection = true;
  return true;
}

bool SDFProducerSCR::GenerateOverlayTestStrip(DataStrip& strip, const FILEINFO_STRIP_SCR_STRUCT& recordIn, int32_t k) {
  FILEINFO_STRIP_SCR_STRUCT record = recordIn;
  const int32_t n = std::max(0, job.alternative.overlayAmplitude);
  const int32_t fieldWidth = strip.validLines / (2 * n + 1);
  const int32_t last = static_cast<int32_t>(reader.GetHeader().stripCount) - 1;
  strip.stepCount = fieldWidth;
  strip.stepMode = 3;
  if (k == 0) {
    previousPattern = record.kind;
    record.kind = kScaleKind;
    strip.stepMode = 0;
  }
  if (k == 1) strip.stepMode = 2;
  if (k == last) {
    previousPattern = kScaleKind;
    strip.stepMode = 0;
  }
  if (k == 0) AddJobInfoLines(strip.firstImagePixel.x, strip.firstImagePixel.y, 256);
  const bool scaled = k == 0 || k == last;
  if (scaled) {
    const int32_t labels = std::min(50, (2 * n + 9) / 10 + 1);
    if (labels >= 3) {
      int32_t step = n / ((labels - 1) / 2);
      step = (step + 9) / 10 * 10;
      if (step > 0) {
        JobInfoText text;
        text.angle = 90;
        text.fitCommonHeight = true;
        text.boxWidth = 256;
        text.boxHeight = fieldWidth * step / 2;
        text.y = static_cast<int32_t>(std::min<int64_t>(
            int64_t{strip.firstImagePixel.y} + overlayGap / 2 + (k == 0 ? kRows / 2 : kRows / 4), INT32_MAX));
        for (int64_t v = static_cast<int64_t>(1 - n / step) * step; v < n; v += step) {
          text.text = std::to_string(v);
          text.x = static_cast<int32_t>((n + v) * fieldWidth + strip.firstImagePixel.x - std::max(32, step / 2));
          if (!infoGenerator.AddText(text)) break;
        }
      }
    }
  }
  return GenerateTestStrip(strip, record, scaled ? fieldWidth : 0, k == 0, 3);
}
