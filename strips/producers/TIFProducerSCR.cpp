#include "strips/producers/TIFProducerSCR.h"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <limits>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "platform/Clock.h"
#include "platform/LastError.h"
#include "platform/Processors.h"
#include "platform/StringFormat.h"

namespace {

const std::string kScrollingKey = std::string(kRegistryRootKey) + "Heads\\Screening\\Scrolling\\";

int32_t ClampToInt32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                   std::numeric_limits<int32_t>::max()));
}

uint32_t SystemCode() { return platform::GetLastError(); }

// "DecodeThreads" under "Heads\Screening\" (see the header).
int ReadDecodeThreads() {
  const std::string key = std::string(kRegistryRootKey) + "Heads\\Screening\\";
  const uint32_t byDefault = static_cast<uint32_t>(std::clamp(platform::ProcessorCount() / 2, 1, 4));
  RegistryAccess registry;
  uint32_t value = byDefault;
  if (!registry.ReadDword(key, "DecodeThreads", value, true)) {
    value = byDefault;
    registry.WriteDword(key, "DecodeThreads", value);
    Error(702, key + "DecodeThreads", Error::INFO);
  }
  const uint32_t used = std::clamp<uint32_t>(value, 1, TIFProducerSCR::kMaxDecodeThreads);
  if (used != value)
    Error(Error::WARNING, 702, -1, "%sDecodeThreads: %u is outside 1..%u; %u used", key.c_str(), value,
          TIFProducerSCR::kMaxDecodeThreads, used);
  return static_cast<int>(used);
}

bool ReadFlag(const char* name) {
  RegistryAccess registry;
  uint32_t value = 0;
  return registry.ReadDword(kScrollingKey, name, value, false) && value != 0;
}

}  // namespace

TIFProducerSCR::TIFProducerSCR(int32_t headId, const Fifos& fifos, const std::array<EXPOSUREJOBSTRUCT, 2>& jobsIn,
                               MemoryManager& memory, std::unique_ptr<TextRasterizer> rasterizer)
    : ProducerSCR(headId, fifos, memory),
      reader(headId, jobsIn.data(), false),
      jobs(jobsIn),
      infoGenerator(jobsIn[headId == 1 ? 1 : 0], std::move(rasterizer)) {
  const bool first = headId == 0 || headId == kBothHeads;
  const bool second = headId == 1 || headId == kBothHeads;
  SetJobID(jobs[first ? 0 : 1].jobID);
  if (first && second) AddJobID(jobs[1].jobID);
  for (int i = 0; i < 2; ++i) jobRectPixel[i] = jobs[i].jobRectPixel;

  // A middle line of 0: the job is not split.
  if (headId == kBothHeads && jobs[0].jobID == jobs[1].jobID) {
    if (jobs[0].allocation.middleLine != 0) jobRectPixel[0].top = std::min(jobRectPixel[0].top, jobs[0].allocation.middleLine);
    if (jobs[1].allocation.middleLine != 0)
      jobRectPixel[1].bottom = std::max(jobRectPixel[1].bottom, jobs[1].allocation.middleLine);
  } else if (headId == 0 || headId == 1) {
    jobRectPixel[headId] = LimitAtMiddleLine(jobs[headId]);
  }

  RegistryAccess registry;
  uint32_t split = 0;
  if (!registry.ReadDword(kScrollingKey, "SplitStripAllowed[bool]", split, true)) {
    split = 0;
    registry.WriteDword(kScrollingKey, "SplitStripAllowed[bool]", 0);
    Error(702, kScrollingKey + "SplitStripAllowed[bool]", Error::INFO);
  }
  splitStripAllowed = split != 0;

  if (headId != kBothHeads)
    reader.StartDecoders(ReadDecodeThreads(), &stopRequested,
                         ProducerPriorityLevel(threadPriority).value_or(platform::Priority::Normal));
}

TIFProducerSCR::~TIFProducerSCR() = default;

Error TIFProducerSCR::SystemError(const char* function) const {
  const uint32_t code = SystemCode();
  return Error(10001, GetJobIDs(),
               platform::StringPrintf("SYSTEMERROR in \"%s\" SystemErrorCode: %i", function, static_cast<int>(code)),
               Error::FATAL, code);
}

std::unique_lock<std::recursive_mutex> TIFProducerSCR::StripLock() {
  if (headId != kBothHeads) return std::unique_lock<std::recursive_mutex>(tiffStripProducerMutex, std::defer_lock);
  try {
    return std::unique_lock<std::recursive_mutex>(tiffStripProducerMutex);
  } catch (const std::system_error&) {
    throw Error(2008, GetJobIDs(), "TIFProducerSCR::ProduceTifStrip: \"tiffStripProducerMutex\"", Error::FATAL);
  }
}

int32_t TIFProducerSCR::produce(int32_t headIndex) {
  const int32_t i = headIndex & 1;
  const int32_t code = RunProduction(i, [this, i] { ProduceTIF(i); }, 0);
  return stopRequested.load() ? 2033 : code;
}

bool TIFProducerSCR::GetNextStripPosition(int32_t i, RECT& tifRect) {
  const EXPOSUREJOBSTRUCT& job = jobs[i];
  const int64_t w = job.framePixels;
  const int64_t step = w - job.plateTypeBlock[i].stripOverlap;
  if (w <= 0 || step <= 0) return false;
  const RECT& part = jobRectPixel[i];
  const int64_t y0 = job.displacement.y;
  int64_t n = stripIndex[i];
  const int64_t limit = static_cast<int64_t>(part.left) - w;
  if (y0 + step * n <= limit) n = (limit - y0) / step + 1;
  const int64_t y = y0 + step * n;
  if (n > std::numeric_limits<int32_t>::max() || y + w > std::numeric_limits<int32_t>::max()) return false;
  stripIndex[i] = static_cast<int32_t>(n);
  tifRect = RECT{part.bottom, static_cast<int32_t>(y), part.top, static_cast<int32_t>(y + w)};
  // The rows end at the image's row count (the reader's ImageLength).
  return y < static_cast<int64_t>(reader.ImageLength()) && y < part.right;
}

int32_t TIFProducerSCR::ProduceTIF(int32_t i) {
  insertedLines = 0;
  producedStrips[i] = 0;
  stripIndex[i] = 0;
  {
    std::unique_lock<std::recursive_mutex> lock = StripLock();
    bordersTime = 0;
    prepareTime = 0;
  }
  std::exception_ptr failure;
  try {
    const EXPOSUREJOBSTRUCT& job = jobs[i];
    if (!preprocessor.IsValidStripWidth(job.framePixels))
      throw Error(Error::FATAL, 903, GetJobID(), "TIFF job %s: strip width %d is not supported",
                  job.GetFileName().c_str(), job.framePixels);
    const int32_t overlap = job.plateTypeBlock[i].stripOverlap;
    if (static_cast<int64_t>(job.framePixels) - overlap <= 0)
      throw Error(Error::FATAL, 903, GetJobID(),
                  "TIFF job %s: strip width %d less strip overlap %d leaves no step between strips",
                  job.GetFileName().c_str(), job.framePixels, overlap);
    RECT r;
    if (job.alternative.stripsPerStep > 0 && GetNextStripPosition(i, r)) {
      std::unique_lock<std::recursive_mutex> lock = StripLock();
      infoGenerator.SetJob(job);
      JobInfoText header = CreateJobInfoText(job, true);
      header.x = r.left;
      header.y = r.top;
      infoGenerator.AddText(header);
      JobInfoText exposure = CreateJobInfoText(job, false);
      exposure.x = r.left;
      exposure.y = r.top + kLinePixels / 2;
      infoGenerator.AddText(exposure);
    }
    bool noMore = false;
    while (!stopRequested.load() && !noMore) {
      if (!GetNextStripPosition(i, r)) {
        noMore = true;
        sched_yield();
        continue;
      }
      const bool skip = ReadFlag(i == 0 ? "ProducerSkipHead1[bool]" : "ProducerSkipHead2[bool]");
      if (!skip) ProduceTifStrip(i, r);
      ++stripIndex[i];
      if (stopRequested.load()) sched_yield();
    }
  } catch (const Error&) {
    failure = std::current_exception();
  } catch (...) {
    CaughtErrorCode();
    SystemError("TIFProducerSCR::ProduceTIF");
    failure = std::current_exception();
  }
  InsertEndStrip(i);
  Error(Error::INFO, 2029, GetJobID(), "%shead: Produced Strips %i", i == 0 ? "First" : "Second",
        producedStrips[i].load());
  {
    std::unique_lock<std::recursive_mutex> lock = StripLock();
    Error(Error::INFO, 2029, GetJobID(),
          "Producer: CompleteTime for GetDataStripBorders: %i ms \t PrepareTifStrips: %i ms", bordersTime,
          prepareTime);
  }
  if (failure) std::rethrow_exception(failure);
  return producedStrips[i].load();
}

void TIFProducerSCR::ProduceTifStrip(int32_t i, const RECT& r) {
  std::unique_lock<std::recursive_mutex> lock = StripLock();
  try {
    struct Band {
      RECT rect;
      int32_t blankFrom = DataStrip::kNoRows;
      int32_t blankTo = DataStrip::kNoRows;
    };
    Band bands[2];
    int count = 1;
    bands[0].rect = r;
    const int32_t w = jobs[i].framePixels;
    if (splitStripAllowed) {
      const RECT& focus = jobs[i].plateTypeBlock[i].focusRangePixel;
      const int64_t g = focus.left, h = focus.right;
      int64_t s = 0;
      bool split = false;
      if (r.top < g && g < r.bottom) {
        s = g;
        split = true;
      }
      if (r.top > h && r.top < h + w) {
        s = h + w;
        split = true;
      }
      if (split && s - w >= std::numeric_limits<int32_t>::min() && s + w <= std::numeric_limits<int32_t>::max()) {
        const int32_t at = static_cast<int32_t>(s);
        bands[0] = Band{RECT{r.left, at - w, r.right, at}, at - w, r.top - 1};
        bands[1] = Band{RECT{r.left, at, r.right, at + w}, r.bottom, at + w};
        count = 2;
        Error(Error::DEBUG, 2029, GetJobID(),
              "Splitting data strip: Original: %d -> %d, New strip 1:  %d -> %d, New strip 2:  %d -> %d", r.top,
              r.bottom, at - w, at, at, at + w);
      }
    }
    for (int k = 0; k < count; ++k) {
      RECT band = bands[k].rect;
      firstDataStrip = true;
      while (!stopRequested.load()) {
        DataStrip strip;
        strip.blankRowsFrom = bands[k].blankFrom;
        strip.blankRowsTo = bands[k].blankTo;
        if (!ProduceDataStrip(i, band, strip)) break;
        if (!PrepareTifStrip(jobs[i], i, strip)) break;
        if (!InsertDataStrip(i, strip)) break;
        sched_yield();
        band.left = ClampToInt32(static_cast<int64_t>(strip.firstImagePixel.x) + strip.validLines + kFrameLines);
        firstDataStrip = false;
        if (band.left > band.right) break;
      }
    }
  } catch (const Error&) {
    // Reported where it was raised; the job ends with it.
    throw;
  } catch (...) {
    CaughtErrorCode();
    throw SystemError("TIFProducerSCR::ProduceTifStrip");
  }
  lock = {};
  sched_yield();
}

bool TIFProducerSCR::ProduceDataStrip(int32_t i, const RECT& r, DataStrip& strip) {
  try {
    const platform::Clock& clock = platform::GetClock();
    const int64_t t0 = clock.NowMs();
    if (!GetDataStripBorders(i, r, strip)) return false;
    const int64_t t1 = clock.NowMs();
    if (PrepareDataStrip(i, strip)) {
      const int64_t t2 = clock.NowMs();
      bordersTime += static_cast<int32_t>(t1 - t0);
      prepareTime += static_cast<int32_t>(t2 - t1);
      return true;
    }
    Error(Error::DEBUG, 2029, GetJobID(), "Error in function 'PrepareTifStrip'. (Stripposition: X: %d Y: %d ValidLines: %d)",
          strip.firstImagePixel.x, strip.firstImagePixel.y, strip.validLines);
    return false;
  } catch (const Error&) {
    throw;
  } catch (...) {
    CaughtErrorCode();
    throw SystemError("TIFProducerSCR::ProduceDataStrip");
  }
}

bool TIFProducerSCR::GetDataStripBorders(int32_t i, const RECT& r, DataStrip& strip) {
  if (!reader.GetFilledLines(i, r.left, r.top, r.right, r.bottom, &strip)) return false;
  const int64_t lastLine = std::min<int64_t>(r.right, static_cast<int64_t>(reader.BytesPerRow()) * 8);
  RECT t{strip.firstImagePixel.x, r.top, ClampToInt32(static_cast<int64_t>(strip.firstImagePixel.x) + strip.validLines),
         r.bottom};
  // Each turn either joins a further range (t.right grows) or ends.
  while (infoGenerator.ExtendStripArea(r.left, t)) {
    if (t.right >= lastLine) break;
    DataStrip next;
    next.blankRowsFrom = strip.blankRowsFrom;
    next.blankRowsTo = strip.blankRowsTo;
    if (!reader.GetFilledLines(i, t.right + 1, r.top, r.right, r.bottom, &next)) break;
    if (static_cast<int64_t>(next.firstImagePixel.x) - t.right > kFrameLines) break;
    const int32_t end = ClampToInt32(static_cast<int64_t>(next.firstImagePixel.x) + next.validLines);
    if (end <= t.right) break;
    t.right = end;
  }
  t.left = std::max(t.left, r.left);
  t.right = static_cast<int32_t>(std::min<int64_t>(t.right, lastLine));
  if (t.right <= t.left) return false;
  strip.firstImagePixel.x = t.left;
  strip.validLines = t.right - t.left;
  const int64_t y = static_cast<int64_t>(jobs[i].displacement.y) +
                    (static_cast<int64_t>(jobs[i].framePixels) - jobs[i].plateTypeBlock[i].stripOverlap) *
                        stripIndex[i];
  if (y != r.top)
    Error(Error::DEBUG, 2029, GetJobID(), "tifRect.top != stripInfo.imageData.firstImagePixel.y");
  strip.firstImagePixel.y = r.top;
  return true;
}

bool TIFProducerSCR::PrepareDataStrip(int32_t i, DataStrip& strip) {
  try {
    uint8_t* rows = nullptr;
    try {
      rows = reader.GetTifStrip(i, strip);
    } catch (const Error&) {
      return false;
    } catch (...) {
      CaughtErrorCode();
      const uint32_t code = SystemCode();
      Error(10001, GetJobIDs(),
            platform::StringPrintf(
                "SYSTEMERROR in \"TIFProducerSCR::PrepareTifStrip\" while \"reader.GetTifStrip\" SystemErrorCode: %i",
                static_cast<int>(code)),
            Error::FATAL, code);
      return false;
    }
    if (rows == nullptr || strip.validLines <= 0) return false;
    const int32_t rowBytes = reader.BytesPerRow();
    // The blank rows end with blankRowsTo itself, as the filled-line search takes them.
    const int64_t y = strip.firstImagePixel.y;
    const int64_t to = strip.blankRowsTo;
    if (strip.blankRowsFrom >= 0 && strip.blankRowsFrom <= to && to >= y && to < y + kLinePixels)
      std::fill_n(rows + (to - y) * rowBytes, rowBytes, uint8_t{0});

    const EXPOSUREJOBSTRUCT& job = jobs[i];
    const int32_t imageBytes =
        static_cast<int32_t>((static_cast<uint32_t>(kLinePixels) * static_cast<uint32_t>(strip.validLines) + 7) / 8);
    if (job.alternative.stripsPerStep > 0) {
      infoGenerator.SetJob(job);
      SetTestStepParameters(stripIndex[i], job, infoGenerator, strip);
      if (firstDataStrip &&
          infoGenerator.InsertJobInfo(strip, rows, static_cast<int32_t>(reader.ImageWidth()), kLinePixels))
        Error(Error::DEBUG, 2029, GetJobID(), "Function \"infoGenerator.InsertJobInfo\" returns true.");
    }
    Error(Error::SO_PERI, 2029, GetJobID(),
          "%s: PrepareDataStrip: X: %d Y: %d ValidLines: %d (Current Strip in Buffer: %d)",
          i == 0 ? "FirstHead" : "SecondHead", strip.firstImagePixel.x, strip.firstImagePixel.y, strip.validLines,
          StripsInFifo(i));
    return FillStripImage(i, strip, imageBytes, rows, rowBytes, static_cast<uint32_t>(strip.firstImagePixel.x), true);
  } catch (const Error&) {
    // Reported where it was raised; the strip is not prepared.
    return false;
  } catch (...) {
    CaughtErrorCode();
    throw SystemError("TIFProducerSCR::PrepareTifStrip");
  }
}
