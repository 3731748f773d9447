#include "strips/producers/ProducerSCR.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <vector>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "platform/Clock.h"
#include "platform/HostName.h"
#include "platform/Numbers.h"
#include "platform/StringFormat.h"
#include "strips/DataStripFifo.h"
#include "strips/MemoryManager.h"
#include "strips/RealFifoBufferTempl.h"
#include "strips/jobfiles/JobInfoCreator.h"
#include "strips/jobfiles/TiffReader.h"
#include "strips/producers/TestPatterns.h"
#include "platform/LastError.h"

namespace {

const std::string kScrollingKey = std::string(kRegistryRootKey) + "Heads\\Screening\\Scrolling";
const std::string kSbxKey = std::string(kRegistryRootKey) + "Heads\\Screening\\SBX";

std::string ReadSetting(RegistryAccess& registry, const std::string& key, const char* name, const char* def) {
  std::string value;
  if (!registry.ReadString(key, name, value, true)) {
    value = def;
    registry.WriteString(key, name, value);
    Error(702, key + "\\" + name, Error::INFO);
  }
  return value;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string TrimLeading(const std::string& text) {
  const size_t at = text.find_first_not_of(" \t");
  return at == std::string::npos ? std::string() : text.substr(at);
}

// A distance in micrometres as image pixels at scale micrometres per pixel; 0 for a job
// without scales.
double PerScale(double micrometres, double scale) { return scale > 0.0 ? micrometres / scale : 0.0; }

int32_t Truncate(double value) {
  if (!(value > -2147483648.0)) return INT32_MIN;
  if (!(value < 2147483647.0)) return INT32_MAX;
  return static_cast<int32_t>(value);
}

const char* HeadWord(int32_t headIndex) { return headIndex == 0 ? "FIRST" : "SECOND"; }

}  // namespace

std::optional<platform::Priority> ProducerPriorityLevel(int32_t windowsPriority) {
  switch (windowsPriority) {
    case -15: return platform::Priority::Idle;
    case -2:
    case -1: return platform::Priority::BelowNormal;
    case 0: return platform::Priority::Normal;
    case 1: return platform::Priority::AboveNormal;
    case 2: return platform::Priority::Highest;
    case 15: return platform::Priority::TimeCritical;
    default: return std::nullopt;
  }
}

std::string ProducerComputerName() {
  return platform::GetHostName().substr(0, 15);
}

std::string ProducerDateTime() {
  const platform::WallTime t = platform::ToLocal(platform::GetClock().WallMs());
  return platform::StringPrintf("%02lu.%02lu.%04lu %02lu:%02lu", static_cast<unsigned long>(t.day),
                                static_cast<unsigned long>(t.month), static_cast<unsigned long>(t.year),
                                static_cast<unsigned long>(t.hour), static_cast<unsigned long>(t.minute));
}

ProducerSCR::ProducerSCR(int32_t headId, const Fifos& fifos, MemoryManager& memory)
    : fifo(fifos), headId(headId), memory_(memory) {
  RegistryAccess registry;
  threadPriority = platform::WinAtol(ReadSetting(registry, kScrollingKey, "ProducerPriority", "1"));
  specialJobKey1 = Lower(ReadSetting(registry, kSbxKey, "SpecialJobKey1", "FocusTest"));
  specialJobKey2 = Lower(ReadSetting(registry, kSbxKey, "SpecialJobKey2", "BlackTest"));
  memory_.RegisterHeadFifos(headId, fifo);
}

ProducerSCR::~ProducerSCR() { memory_.UnregisterHeadFifos(headId); }

namespace {

bool TakesPart(const BUMPENTRYSTRUCT& area) { return area.bumpWidth >= 0.01f || area.bumpHeight >= 0.01f; }

bool IsBumpTestPattern(int32_t code) {
  return (code >= 10 && code <= 15) || code == 17 || (code >= 20 && code <= 22) || (code >= 30 && code <= 32) ||
         (code >= 40 && code <= 42);
}

const char* HeadName(int32_t headIndex) { return headIndex == 0 ? "FirstHead" : "SecondHead"; }

}  // namespace

const TiffReader* ProducerSCR::BumpReader(int32_t headIndex, int area) const {
  return area >= 0 && area < 3 ? bumpReader[headIndex & 1][area].get() : nullptr;
}

bool ProducerSCR::PrepareTifStrip(const EXPOSUREJOBSTRUCT& job, int32_t headIndex, DataStrip& strip) {
  const HEADBUMPSTRUCT& bump = job.headBump[headIndex & 1];
  if (bump.active == 0) return true;
  const auto refused = [&] {
    Error(Error::DEBUG, 2029, GetJobID(), "Error in function 'PrepareTifStrip'. (Stripposition: X: %d Y: %d ValidLines: %d)",
          strip.firstImagePixel.x, strip.firstImagePixel.y, strip.validLines);
    return false;
  };
  for (int area = 0; area < 3; ++area) {
    const BUMPENTRYSTRUCT& entry = bump.entries[area];
    if (!TakesPart(entry)) continue;
    if (IsBumpTestPattern(entry.kind)) {
      if (!PrepareTestStrip(job, headIndex, strip, entry.kind, area)) return refused();
    } else if (entry.kind == BUMPENTRYSTRUCT::kTiffPattern) {
      std::unique_ptr<TiffReader>& reader = bumpReader[headIndex & 1][area];
      if (!reader) {
        std::array<EXPOSUREJOBSTRUCT, 2> copies = {job, job};
        for (EXPOSUREJOBSTRUCT& copy : copies) SetText(copy.fileName, GetText(entry.bumpFileName));
        try {
          reader = std::make_unique<TiffReader>(kBothHeads, copies.data(), false);
        } catch (...) {
          CaughtErrorCode();
          reader.reset();
        }
        if (!reader) {
          Error(2029, GetJobIDs(), "TiffReader init failed for bump area", Error::FATAL);
          return false;
        }
      }
      if (!PrepareBumpStrip(job, headIndex, strip, area)) return refused();
    } else {
      Error(10000, GetJobIDs(), "Unknown bump pattern.", Error::FATAL);
    }
    strip.bumpImage[area].firstDMDLine = strip.firstDMDLine;
    strip.bumpImage[area].usedDMDLines = strip.usedDMDLines;
  }
  return true;
}

bool ProducerSCR::PrepareBumpStrip(const EXPOSUREJOBSTRUCT&, int32_t headIndex, DataStrip& strip, int area) {
  if (area < 0 || area >= 3) return false;
  TiffReader* reader = bumpReader[headIndex & 1][area].get();
  if (reader == nullptr) return false;
  // An Error is reported where it was raised; the area is then not prepared.
  try {
    const uint8_t* rows = nullptr;
    try {
      rows = reader->GetTifStrip(headIndex, strip);
    } catch (const Error&) {
      return false;
    } catch (...) {
      CaughtErrorCode();
      Error(10001, GetJobIDs(),
            platform::StringPrintf("SYSTEMERROR in \"TIFProducerSCR::PrepareTifStrip\" while \"bumpReader[area]->GetTifStrip\" SystemErrorCode: %i",
                                   static_cast<int>(platform::GetLastError())),
            Error::FATAL);
      return false;
    }
    if (rows == nullptr || strip.validLines <= 0) return false;
    const int32_t imageBytes =
        static_cast<int32_t>((static_cast<uint32_t>(kLinePixels) * static_cast<uint32_t>(strip.validLines) + 7) / 8);
    Error(Error::SO_PERI, 2029, GetJobID(), "%s: PrepareBumpStrip: X: %d Y: %d ValidLines: %d (Current Strip in Buffer: %d)",
          HeadName(headIndex), strip.firstImagePixel.x, strip.firstImagePixel.y, strip.validLines,
          StripsInFifo(headIndex));
    int64_t setPixels = 0;
    StripImage block = TurnIntoStripMemory(headIndex, strip, imageBytes, rows, reader->BytesPerRow(), strip.validLines,
                                           static_cast<uint32_t>(strip.firstImagePixel.x), &setPixels);
    if (!block) return false;
    strip.exposedPixels = setPixels;
    strip.bumpImage[area].exposedPixels = setPixels;
    strip.bumpImage[area].image = std::move(block);
    strip.bumpImage[area].imageBytes = imageBytes;
    return true;
  } catch (const Error&) {
    return false;
  }
}

bool ProducerSCR::PrepareTestStrip(const EXPOSUREJOBSTRUCT&, int32_t headIndex, DataStrip& strip, int32_t pattern,
                                   int area) {
  if (area < 0 || area >= 3 || strip.validLines <= 0) return false;
  const int32_t lines8 = (strip.validLines + 7) / 8 * 8;
  const int32_t rowBytes = lines8 / 8;
  // The turn reads 1024 rows whatever the job says.
  const int32_t rows = kLinePixels;
  std::vector<uint8_t> buffer(static_cast<size_t>(rows) * static_cast<size_t>(rowBytes), 0);
  if (const std::optional<TestPattern> p = FindTestPattern(pattern, true)) {
    FillPatternRows(*p, buffer.data(), rowBytes, 0, rows);
    strip.projectorCycle = ProjectorCycleAfter(*p, strip.projectorCycle);
    const int64_t all = static_cast<int64_t>(lines8) * kLinePixels;
    strip.exposedPixels = p->HalfExposed() ? all / 2 : (p->kind == TestPattern::Kind::AllOn ? all : 0);
  } else {
    Error(10000, GetJobIDs(), "Unknown testjob pattern.", Error::FATAL);
  }
  const int32_t imageBytes = rows * rowBytes;
  StripImage block = TurnIntoStripMemory(headIndex, strip, imageBytes, buffer.data(), rowBytes, lines8, 0, nullptr);
  if (!block) return false;
  strip.bumpImage[area].image = std::move(block);
  strip.bumpImage[area].imageBytes = imageBytes;
  return true;
}

int32_t ProducerSCR::produce(int32_t) {
  throw Error(10000, GetJobIDs(), "Producer function \"produce\" not implemented.", Error::FATAL);
}

int32_t ProducerSCR::RunProduction(int32_t headIndex, const std::function<void()>& loop, int32_t normalResult) {
  producedStrips[headIndex & 1] = 0;
  insertedLines = 0;
  const std::optional<platform::Priority> level = ProducerPriorityLevel(threadPriority);
  if (!level || !platform::SetCurrentThreadPriority(*level)) {
    // The head's reader must not wait for a job that never comes.
    SetEndOfData(headIndex);
    throw Error(912, GetJobIDs(), platform::StringPrintf("ProducerPriority %d", threadPriority), Error::FATAL);
  }
  try {
    loop();
    SetEndOfData(headIndex);
    return normalResult;
  } catch (const Error& error) {
    SetEndOfData(headIndex);
    return error.GetCode() != 0 ? error.GetCode() : 10001;
  } catch (...) {
    platform::RethrowIfThreadExit();
    SetEndOfData(headIndex);
    return 10001;
  }
}

void ProducerSCR::Stop() {
  if ((headId == 0 || headId == kBothHeads) && fifo[0]) fifo[0]->Abort();
  if ((headId == 1 || headId == kBothHeads) && fifo[1]) fifo[1]->Abort();
  stopRequested = true;
}

void ProducerSCR::CountInserted(int32_t headIndex, const DataStrip& strip) {
  producedStrips[headIndex & 1].fetch_add(1);
  insertedLines.fetch_add(strip.validLines);
}

bool ProducerSCR::InsertDataStrip(int32_t headIndex, const DataStrip& strip) {
  DataStripFifo* f = FifoOf(headIndex);
  if (f == nullptr) return false;
  DataStrip* slot = nullptr;
  const int result = f->GetWriteSlot(false, &slot);
  if (result == fifo::kOk && slot != nullptr) {
    CountInserted(headIndex, strip);
    *slot = strip;
    Error(Error::SO_PERI, 2029, GetJobID(),
          "%s Data strip (InsertDataStrip): Lines: %d First pixel X: %d Y: %d Datasize: %d", HeadWord(headIndex),
          slot->validLines, slot->firstImagePixel.x, slot->firstImagePixel.y, slot->imageBytes);
    f->CommitWrite();
    return true;
  }
  if (result == fifo::kEndOfData) f->Abort();
  return false;
}

int32_t ProducerSCR::InsertEndStrip(int32_t headIndex) {
  DataStripFifo* f = FifoOf(headIndex);
  if (f != nullptr) {
    DataStrip end;
    end.lastStrip = true;
    end.hasCorrection = true;
    DataStrip* slot = nullptr;
    const int result = f->GetWriteSlot(false, &slot);
    if (result == fifo::kOk && slot != nullptr) {
      *slot = end;
      f->CommitWrite();
    } else if (result == fifo::kEndOfData) {
      f->Abort();
    }
  }
  return producedStrips[headIndex & 1].load();
}

void ProducerSCR::SetEndOfData(int32_t headIndex) {
  if (DataStripFifo* f = FifoOf(headIndex)) f->SetEndOfData();
}

int32_t ProducerSCR::StripsInFifo(int32_t headIndex) {
  DataStripFifo* f = FifoOf(headIndex);
  return f != nullptr ? f->Count() : 0;
}

StripImage ProducerSCR::TurnIntoStripMemory(int32_t headIndex, DataStrip& strip, int32_t imageBytes,
                                            const uint8_t* sourceRows, int sourceRowBytes, int lineCount,
                                            uint32_t firstColumn, int64_t* setPixels) {
  if (lineCount < 0 || static_cast<int64_t>(lineCount) * DataPreProcessor::kLineBytes > imageBytes) return nullptr;
  StripImage block = memory_.GetRamBytesForDataStrip(headIndex, strip, imageBytes, kStripMemoryTimeoutMs);
  if (!block) return nullptr;
  if (!preprocessor.turn90_clockwise_and_flip_vertical_768x1024(block.get(), sourceRows, sourceRowBytes, lineCount,
                                                                firstColumn, setPixels))
    return nullptr;
  return block;
}

bool ProducerSCR::FillStripImage(int32_t headIndex, DataStrip& strip, int32_t imageBytes, const uint8_t* sourceRows,
                                 int sourceRowBytes, uint32_t firstColumn, bool countPixels) {
  int64_t setPixels = 0;
  StripImage block = TurnIntoStripMemory(headIndex, strip, imageBytes, sourceRows, sourceRowBytes, strip.validLines,
                                         firstColumn, countPixels ? &setPixels : nullptr);
  if (!block) return false;
  if (countPixels) strip.exposedPixels = setPixels;
  strip.image = std::move(block);
  strip.imageBytes = imageBytes;
  strip.imagePrepared = true;
  return true;
}

RECT ProducerSCR::LimitAtMiddleLine(const EXPOSUREJOBSTRUCT& job) {
  RECT part = job.jobRectPixel;
  const int32_t m = job.allocation.middleLine;
  if (m == 0) return part;
  const int32_t use = job.headSelection;
  if (job.allocatedHeads == EXPOSUREJOBSTRUCT::kSecondHeadPart)
    part.bottom = std::max(part.bottom, m);
  else if (job.allocatedHeads == EXPOSUREJOBSTRUCT::kFirstHeadPart)
    part.top = std::min(part.top, m);
  else if (use == 0 || use == EXPOSUREJOBSTRUCT::kFirstHead || use == EXPOSUREJOBSTRUCT::kAnyHead)
    part.top = std::min(part.top, m);
  else if (use == 1 || use == EXPOSUREJOBSTRUCT::kSecondHead)
    part.bottom = std::max(part.bottom, m);
  return part;
}

const PLATETYPEBLOCK& ProducerSCR::SeriesHead(const EXPOSUREJOBSTRUCT& job) {
  const bool second = job.headSelection == 1 || job.headSelection == EXPOSUREJOBSTRUCT::kSecondHead;
  return job.plateTypeBlock[second ? 1 : 0];
}

const PLATETYPEBLOCK& ProducerSCR::SettingsHead(const EXPOSUREJOBSTRUCT& job) {
  const bool first = job.headSelection == 0 || job.headSelection == EXPOSUREJOBSTRUCT::kFirstHead;
  return job.plateTypeBlock[first ? 0 : 1];
}

void ProducerSCR::SetTestStepParameters(int32_t n, const EXPOSUREJOBSTRUCT& job, JobInfoCreator& info,
                                        DataStrip& strip) {
  const ALTERNATIVEBLOCK& series = job.alternative;
  const PLATETYPEBLOCK& head = SeriesHead(job);
  if (series.stripsPerStep > 0) {
    const int32_t k = n / series.stripsPerStep;
    strip.individualSettings = true;
    strip.focus = k * series.focusStep + head.focusValue;
    strip.light = static_cast<float>(static_cast<float>(k) * series.lightStep + head.lightTime);
    if (series.shiftXStep != 0) strip.shiftX = k * series.shiftXStep;
    if (series.shiftYStep != 0) strip.shiftY = k * series.shiftYStep;
  } else {
    strip.individualSettings = strip.shiftX != 0 || strip.shiftY != 0 ||
                               (strip.light > 0.0f && strip.light != head.lightTime) ||
                               strip.focus != head.focusValue || strip.lightFactor != 1.0f ||
                               strip.projectorPercent != 100.0f || strip.projectorValue >= -1.0;
  }
  strip.linesPerFrame = series.frameLines;
  strip.frameWord = series.stripFrameWord;
  AddTestStepTexts(n, job, info, strip);
}

std::array<JobInfoText, 4> ProducerSCR::PlacedTexts(const EXPOSUREJOBSTRUCT& job, const JobInfoCreator& info,
                                                    const DataStrip& strip) const {
  const int32_t w = job.frameLines;
  std::array<JobInfoText, 4> texts;
  const int32_t y = Truncate(strip.firstImagePixel.y + PerScale(strip.shiftX, info.ScaleX()));
  for (int j = 1; j <= 4; ++j) {
    JobInfoText& t = texts[j - 1];
    t.angle = 90;
    t.fitCommonHeight = true;
    t.boxWidth = job.framePixels;
    t.boxHeight = w / 5;
    t.y = y;
    t.x = Truncate(strip.firstImagePixel.x + j * w / 5 + PerScale(strip.shiftY, info.ScaleY()));
  }
  return texts;
}

void ProducerSCR::AddTestStepTexts(int32_t n, const EXPOSUREJOBSTRUCT& job, JobInfoCreator& info, DataStrip& strip) {
  const int32_t perStep = job.alternative.stripsPerStep;
  if (n == 0 || perStep == 0 || n % perStep != 0) return;
  info.SetJob(job);
  std::array<JobInfoText, 4> t = PlacedTexts(job, info, strip);

  const std::string light =
      strip.light != lastLight ? platform::StringPrintf("%8s %0.2f", "Light:", static_cast<double>(strip.light)) : "";
  t[2].text = platform::StringPrintf("%8s %4i %s", "Strip:", n, light.c_str());
  info.AddText(t[2]);

  const bool focusChanged = strip.focus != lastFocus;
  if (n == 1) {
    t[1].text = platform::StringPrintf("%8s %4i %8s %4i", "um-ShiftX:", strip.shiftX, "um-ShiftY:", strip.shiftY);
    info.AddText(t[1]);
  }
  if (n == 1 || focusChanged) {
    const std::string focus = focusChanged ? platform::StringPrintf("%8s %4i", "Focus:", strip.focus) : "";
    t[0].text = platform::StringPrintf("%s %s", focus.c_str(), "");
    info.AddText(t[0]);
  }
  if (n <= perStep) {
    t[3].text = platform::StringPrintf("%8s   %8s", ProducerDateTime().c_str(), ProducerComputerName().c_str());
    info.AddText(t[3]);
  }
  lastLight = strip.light;
  lastShiftX = strip.shiftX;
  lastShiftY = strip.shiftY;
  lastFocus = strip.focus;
  lastStepCount = strip.stepCount;
  lastStepMode = strip.stepMode;
  lastLinesPerFrame = strip.linesPerFrame;
  lastFrameWord = strip.frameWord;
}

void ProducerSCR::AddSpecialJobTexts(const EXPOSUREJOBSTRUCT& job, JobInfoCreator& info, const DataStrip& strip) {
  const PLATETYPEBLOCK& head = SettingsHead(job);
  const bool first = &head == &job.plateTypeBlock[0];
  info.SetJob(job);
  std::array<JobInfoText, 4> t = PlacedTexts(job, info, strip);
  t[0].text = " " + platform::StringPrintf("%8s %4i", "Focus:", head.focusValue);
  t[1].text = " " + platform::StringPrintf("%8s %0.2f", "Light:", static_cast<double>(head.lightTime));
  t[2].text = platform::StringPrintf("%8s Head %d", ProducerComputerName().c_str(), first ? 1 : 2);
  t[3].text = platform::StringPrintf("%8s", ProducerDateTime().c_str());
  for (const JobInfoText& text : t) info.AddText(text);
}

bool ProducerSCR::IsSpecialJob(const std::string& fileName) const {
  if (specialJobKey1.empty() && specialJobKey2.empty()) return false;
  const std::string name = Lower(fileName);
  // An empty key would be found in every name: it names no special job.
  return (!specialJobKey1.empty() && name.find(specialJobKey1) != std::string::npos) ||
         (!specialJobKey2.empty() && name.find(specialJobKey2) != std::string::npos);
}

JobInfoText ProducerSCR::CreateJobInfoText(const EXPOSUREJOBSTRUCT& job, bool headerLine) const {
  JobInfoText entry;
  entry.x = 10;
  entry.y = 10;
  entry.boxWidth = job.pixelsX;
  entry.boxHeight = job.frameLines / 4;
  entry.fitCommonHeight = false;
  const PLATETYPEBLOCK& head = SeriesHead(job);
  if (headerLine) {
    // Job paths come from Windows machines and from Linux ones.
    const std::string path = job.GetFileName();
    const size_t cut = path.find_last_of("\\/");
    const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    entry.text = platform::StringPrintf(
        "%s   Job: %s   Veltrum: %s   %s   User: %s   PL: %s   PT: %s", ProducerDateTime().c_str(), name.c_str(),
        ProducerComputerName().c_str(), &head == &job.plateTypeBlock[0] ? "Firsthead" : "Secondhead",
        GetText(job.userName).c_str(), TrimLeading(GetText(job.plText)).c_str(),
        TrimLeading(GetText(job.plateTypeName)).c_str());
  } else {
    const std::string amplitude = job.alternative.overlayAmplitude >= 1
                                      ? platform::StringPrintf("    Overlay Amplitude: %d", job.alternative.overlayAmplitude)
                                      : std::string();
    entry.text = platform::StringPrintf(
        "Exposuretime: %0.2f    Used Lines: %d    PlateTemp: %s    Overlay: %s%s", static_cast<double>(head.lightTime),
        static_cast<int>(head.usedDMDLines),
        platform::StringPrintf("%.1f", static_cast<double>(job.floats.plateTemperature)).c_str(),
        GetText(head.overlayName).c_str(), amplitude.c_str());
  }
  return entry;
}
