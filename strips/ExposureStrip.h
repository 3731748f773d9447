// ExposureStrip: the DataStrips that one head exposes in one scroll (one pass along Y at
// one X position), with the strip's place in the job, direction and X positions. The
// deployer thread of a head builds it and copies it into the four actor FIFOs, from
// which the trigger-card, projector, XY-drive and focus APIs read it; the image judge
// compares the strips of two heads.
//
// A value type that owns its DataStrips; copying copies them (sharing their image
// blocks) and every field, but not the iteration cursor. Nothing locks: a strip is used
// by one thread at a time, and iterations share one cursor, so a nested iteration of the
// same strip restarts the outer one.
#pragma once
#include <cstdint>
#include <list>
#include <ostream>
#include <string>
#include "strips/DataStrip.h"

struct EXPOSUREJOBSTRUCT;

// Draws a job's information into the image of a DataStrip (the job-information writer
// of the strip production).
class JobInfoWriterInterface {
 public:
  virtual ~JobInfoWriterInterface() = default;
  virtual void DrawJobInfo(const EXPOSUREJOBSTRUCT& job, DataStrip& strip, int direction) = 0;
};

class ExposureStrip {
 public:
  // positionType
  static constexpr int32_t UNDEFINED = 0;
  static constexpr int32_t FIRST = 1;
  static constexpr int32_t MIDDLE = 2;
  static constexpr int32_t LAST = 4;
  static constexpr int32_t FIRSTLAST = 5;
  static constexpr int32_t STEPANDREPEAT = 8;
  static constexpr int32_t FIRSTSTEP = 16;
  static constexpr int32_t LASTSTEP = 32;
  // direction
  static constexpr int32_t kForward = 1;   // increasing Y, traced "->"
  static constexpr int32_t kBackward = 2;  // traced "<-"

  ExposureStrip() = default;
  // Copies report (2029 or 10001, FATAL) and throw an Error when copying fails.
  ExposureStrip(const ExposureStrip& other);
  ExposureStrip& operator=(const ExposureStrip& other);
  ~ExposureStrip();

  // Every field back to its value after Clear, the list emptied. Never throws (a failure
  // is reported); the thread's last system error is kept.
  void Clear();
  // Appends a copy.
  void AddDataStrip(const DataStrip& strip);
  // Inserts a copy: into an empty strip, at the front while nothing was returned by
  // GetNext since StartIteration, else before the DataStrip that the last GetNext
  // returned. The cursor then stands on the copy (the next GetNext returns it).
  DataStrip* InsertDataStrip(const DataStrip& strip);

  // Forward iteration: false for an empty strip; GetNext returns the DataStrip under the
  // cursor and advances, PeekNext does not move; both null at the end.
  bool StartIteration();
  DataStrip* GetNext();
  DataStrip* PeekNext();
  // Reverse iteration: after GetPrev returned the first DataStrip the cursor is at the
  // end. PeekPrev is null at the end and also on the first DataStrip.
  bool StartReverseIteration();
  DataStrip* GetPrev();
  DataStrip* PeekPrev();
  DataStrip* GetFirst();
  DataStrip* GetLast();
  const DataStrip* GetFirst() const;
  const DataStrip* GetLast() const;
  int32_t GetCount() const { return static_cast<int32_t>(dataStrips_.size()); }
  const std::list<DataStrip>& DataStrips() const { return dataStrips_; }

  // stepStartY of the first DataStrip; 2147483648.0 for an empty strip.
  double GetMinYPos() const;
  // The largest stepEndY; -2147483648.0 for an empty strip.
  double GetMaxYPos() const;
  // GetMaxYPos - GetMinYPos, truncated (clamped to 32 bits).
  int32_t GetLength() const;
  // Average Y speed over [yFrom, yTo] in micrometres per second; 0 when the range misses
  // the strip. A DataStrip without a usable speed is reported (1323 WARNING) and skipped.
  int32_t GetSpeed(int32_t yFrom, int32_t yTo) const;
  // Exactly one DataStrip and it has no image bytes.
  bool IsEmptyStrip() const;
  int32_t GetMaxStepMode() const;
  int32_t GetMaxStepCount() const;
  // Sum of exposedPixels.
  int64_t GetCoverage() const;
  // type 2, 3, 4: whether any DataStrip has an image in bump block 0, 1, 2.
  bool UsesImageBlock(int type) const;
  bool HasLastStrip() const;
  double GetXPos() const { return xPos; }
  // Has writer draw the job's information into every DataStrip; nothing for an empty strip.
  void AddJobInfo(const EXPOSUREJOBSTRUCT& job, JobInfoWriterInterface& writer);

  // The strip and its DataStrips as text. Never throws; on a failure the text is
  // dropped and the failure reported.
  void Trace(std::ostream& out, bool withFlags) const;
  std::string TraceText(bool withFlags) const;
  // Appends the trace to the daily ".\logs\err.log".
  void TraceToLog(bool withFlags) const;
  // When enabled: reports 2029 DEBUG with text, then TraceToLog.
  void TraceError(const std::string& text, bool withFlags, bool enabled) const;

  int32_t judgeState = 0;
  int32_t positionType = UNDEFINED;
  int32_t judgeMode = 0;
  int32_t direction = 0;
  double xPitch = 0.0;
  double linePitch = 0.0;
  double xPos = 0.0;
  double nextXPos = 0.0;
  double judgeXPos = 0.0;
  uint16_t usedDMDLines = 0;
  uint16_t firstDMDLine = 0;
  double dutyCycle = 1.0;
  float light = 0.0f;
  int32_t waitAfterXStep = 0;
  int32_t waitAfterExpose = 0;

 private:
  using List = std::list<DataStrip>;
  void CopyFrom(const ExposureStrip& other);
  void ResetCursor();
  std::string BuildTrace(bool withFlags) const;

  List dataStrips_;
  List::iterator cursor_ = dataStrips_.end();
  List::iterator lastNext_ = dataStrips_.end();
  bool hasLastNext_ = false;
};

// The names traced for a position type ("UNDEFINED", "FIRST", ...; "??" for others).
const char* PositionTypeName(int32_t positionType);
