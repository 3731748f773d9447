// ProducerSCR: the base of the strip producers. A producer reads one job file for one
// head (or, for a TIFF job, both heads), forms DataStrips whose images lie in locked
// strip memory and writes them into the head's DataStripFifo, closing with the
// end-of-job DataStrip and the end of data. It also labels test-series strips with their
// settings (texts drawn into the strip image by a JobInfoCreator).
//
// Settings: "ProducerPriority" under "Heads\Screening\Scrolling" (a Windows thread
// priority number, "1"), "SpecialJobKey1" ("FocusTest") and "SpecialJobKey2"
// ("BlackTest") under "Heads\Screening\SBX"; a missing value is written back and reported
// (702 INFO). The keys are kept in lower case.
//
// Threads: produce runs on the producer thread; Stop may come from any other thread and
// only aborts the FIFOs and sets stopRequested. Everything else is the producer thread's.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/JobIDContainer.h"
#include "app/JobRecords.h"
#include "platform/Thread.h"
#include "strips/DataStrip.h"
#include "strips/jobfiles/DataPreProcessor.h"
#include "strips/jobfiles/JobInfoItems.h"

class DataStripFifo;
class JobInfoCreator;
class MemoryManager;
class TiffReader;

// The platform level of a stored Windows thread priority (-15, -2, -1, 0, 1, 2, 15);
// none for any other number.
std::optional<platform::Priority> ProducerPriorityLevel(int32_t windowsPriority);

// The computer's name as the strip texts show it: at most 15 characters.
std::string ProducerComputerName();
// The local date and time of the process clock as "DD.MM.YYYY hh:mm".
std::string ProducerDateTime();

class ProducerSCR : public JobIDContainer {
 public:
  static constexpr int32_t kBothHeads = 9999;
  static constexpr int32_t kUnknown = INT32_MIN;
  static constexpr int32_t kStripMemoryTimeoutMs = 120000;
  static constexpr int32_t kLinePixels = 1024;  // pixels of a micromirror line
  using Fifos = std::array<DataStripFifo*, 2>;

  // headId 0, 1 or 9999; fifos: the first and second head's FIFO (null for a head that
  // takes no part). Reads the settings and registers with memory for the head id.
  ProducerSCR(int32_t headId, const Fifos& fifos, MemoryManager& memory);
  // Unregisters the head id from the memory manager.
  ~ProducerSCR() override;
  ProducerSCR(const ProducerSCR&) = delete;
  ProducerSCR& operator=(const ProducerSCR&) = delete;

  // Slots 6 to 8: the bump blocks of a DataStrip whose main image, position and
  // micromirror lines are set. job is the head's copy, headIndex 0 or 1.
  // The image of area's TIFF file into bumpImage[area]; false when the area has no
  // reader, the file gives no rows, no memory came, the turn failed or an Error was
  // raised (reported where it was raised).
  virtual bool PrepareBumpStrip(const EXPOSUREJOBSTRUCT& job, int32_t headIndex, DataStrip& strip, int area);
  // Fills the bump blocks from the head's areas (readers of pattern 52 built on first
  // use, one per head and area). False stops the strip position.
  virtual bool PrepareTifStrip(const EXPOSUREJOBSTRUCT& job, int32_t headIndex, DataStrip& strip);
  // A test pattern of the bump table into bumpImage[area]; projectorCycle and
  // exposedPixels of strip follow the pattern. False when no memory came or the turn
  // failed; an unknown code is reported (10000) and gives an empty image.
  virtual bool PrepareTestStrip(const EXPOSUREJOBSTRUCT& job, int32_t headIndex, DataStrip& strip, int32_t pattern,
                                int area);
  // Produces the whole job for head index 0 or 1: 0 on a normal end, else a message code.
  // The base throws Error 10000.
  virtual int32_t produce(int32_t headIndex);

  // Aborts the FIFOs of the head id and sets stopRequested. Any thread.
  void Stop();
  // Waits for a slot of the head's FIFO and inserts a copy of strip (sharing its image).
  // False when the FIFO refuses it (aborted, reader finished, or the end of data already
  // declared: then the FIFO is aborted); the producer stops for this head.
  bool InsertDataStrip(int32_t headIndex, const DataStrip& strip);
  // Writes the end-of-job DataStrip; returns the head's producedStrips entry.
  int32_t InsertEndStrip(int32_t headIndex);
  void SetEndOfData(int32_t headIndex);
  int32_t StripsInFifo(int32_t headIndex);

  // Fills strip's image: sourceRows (1024 rows of sourceRowBytes) turned into validLines
  // micromirror lines from firstColumn, in imageBytes of strip memory for the head.
  // False when no memory came or the turn failed. countPixels stores exposedPixels.
  bool FillStripImage(int32_t headIndex, DataStrip& strip, int32_t imageBytes, const uint8_t* sourceRows,
                      int sourceRowBytes, uint32_t firstColumn, bool countPixels);
  // The turn of lineCount lines from firstColumn of sourceRows into imageBytes of strip
  // memory for the head (at least lineCount * 128 bytes are needed: less is refused).
  // Null when no memory came or the turn failed; setPixels receives the set pixels.
  StripImage TurnIntoStripMemory(int32_t headIndex, DataStrip& strip, int32_t imageBytes, const uint8_t* sourceRows,
                                 int sourceRowBytes, int lineCount, uint32_t firstColumn, int64_t* setPixels);

  // The bump reader of a head's area, null before its first use.
  const TiffReader* BumpReader(int32_t headIndex, int area) const;

  // Test series and strip texts.
  void SetTestStepParameters(int32_t n, const EXPOSUREJOBSTRUCT& job, JobInfoCreator& info, DataStrip& strip);
  void AddTestStepTexts(int32_t n, const EXPOSUREJOBSTRUCT& job, JobInfoCreator& info, DataStrip& strip);
  void AddSpecialJobTexts(const EXPOSUREJOBSTRUCT& job, JobInfoCreator& info, const DataStrip& strip);
  bool IsSpecialJob(const std::string& fileName) const;
  JobInfoText CreateJobInfoText(const EXPOSUREJOBSTRUCT& job, bool headerLine) const;

  // Both heads' "ExposerDebugOptions" words, as the heads hold them; with bit 0x400 the
  // raw rows of every labelled strip are dumped to the log folder. Set before produce.
  void SetExposerDebugOptions(const std::array<uint32_t, 2>& words) { exposerDebugOptions = words; }
  const std::array<uint32_t, 2>& ExposerDebugOptions() const { return exposerDebugOptions; }

  int32_t HeadId() const { return headId; }
  int32_t ProducedStrips(int32_t headIndex) const { return producedStrips[headIndex & 1].load(); }
  int32_t InsertedLines() const { return insertedLines.load(); }
  int32_t ThreadPriority() const { return threadPriority; }
  bool StopRequested() const { return stopRequested.load(); }
  const std::string& SpecialJobKey1() const { return specialJobKey1; }
  const std::string& SpecialJobKey2() const { return specialJobKey2; }

 protected:
  // The frame around a producer's loop: counters, priority, the loop, the end of data
  // on every exit, the result (an escaping Error's code, 10001 for anything else).
  int32_t RunProduction(int32_t headIndex, const std::function<void()>& loop, int32_t normalResult);
  DataStripFifo* FifoOf(int32_t headIndex) const { return fifo[headIndex & 1]; }
  MemoryManager& Memory() { return memory_; }
  // The head block for test-series settings: the second for useHead 1 or 9.
  static const PLATETYPEBLOCK& SeriesHead(const EXPOSUREJOBSTRUCT& job);
  // The head block for the special-job settings: the first for useHead 0 or 8.
  static const PLATETYPEBLOCK& SettingsHead(const EXPOSUREJOBSTRUCT& job);
  // The job's jobRectPixel of a producer for one head, limited at the middle line of a
  // split job: the first head's part ends at it, the second head's starts at it.
  static RECT LimitAtMiddleLine(const EXPOSUREJOBSTRUCT& job);
  // Counts a strip inserted into the head's FIFO.
  void CountInserted(int32_t headIndex, const DataStrip& strip);

  std::string specialJobKey1;
  std::string specialJobKey2;
  std::atomic<int32_t> insertedLines{0};
  std::atomic<int32_t> producedStrips[2] = {0, 0};
  Fifos fifo;
  DataPreProcessor preprocessor;
  int32_t headId;
  std::atomic<bool> stopRequested{false};
  float lastLight = 0.0f;
  int32_t lastShiftX = kUnknown, lastShiftY = kUnknown, lastFocus = kUnknown;
  int32_t lastStepCount = 0, lastStepMode = 0;
  int32_t lastLinesPerFrame = kUnknown, lastFrameWord = kUnknown;
  int32_t bordersTime = 0, prepareTime = 0;
  int32_t threadPriority = 1;
  std::array<uint32_t, 2> exposerDebugOptions{};
  // Per head: a producer serving both heads may meet different files for one area.
  std::unique_ptr<TiffReader> bumpReader[2][3];

 private:
  // The four strip-text entries placed on the strip (x from line j of 5, common y).
  std::array<JobInfoText, 4> PlacedTexts(const EXPOSUREJOBSTRUCT& job, const JobInfoCreator& info,
                                         const DataStrip& strip) const;
  MemoryManager& memory_;
};
