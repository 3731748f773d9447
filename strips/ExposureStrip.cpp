/*
 * Stores a list of DataStrips and copies, walks, measures and prints it. One cursor serves both
 * directions: the Start calls place it, the Get calls move it, and GetNext also remembers what it
 * returned so that InsertDataStrip can insert in front of it. The end of the list stands for "no
 * position", and copying or clearing must go through ResetCursor because the iterators point into
 * this object's own list. BuildTrace prints the list with the limits, length and speed that the
 * query methods work out. A failed copy throws, while Clear and the trace functions only report.
 */
#include "strips/ExposureStrip.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <sstream>

#include "app/Error.h"
#include "app/LogFile.h"
#include "app/RegistryAccess.h"
#include "platform/LastError.h"
#include "platform/StringFormat.h"
#include "platform/Thread.h"

namespace {

// Truncation toward zero, clamped to 32 bits (the empty strip's limits lie outside).
int32_t Truncate(double value) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it. Other
  // values lose their fraction: 12.7 gives 12 and -0.5 gives 0.
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return INT32_MAX;
  if (value <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(value);
}

const char* LaserCommandName(uint16_t code) {
  // The low four bits are one number, not separate flags, and higher bits are ignored: 0x31 gives
  // 1, LaserSetMin.
  switch (code & 0xF) {
    case 1: return "LaserSetMin";
    case 2: return "LaserSetMax";
    case 3: return "LaserInc";
    case 4: return "LaserDec";
    default: return "";
  }
}

const char* LaserStrobeName(uint16_t code) {
  // Both bits are compared together, so 0x20 alone has no name. The leading space lets the name
  // follow the command directly.
  switch (code & 0x30) {
    case 0x10: return " LaserStrobeLow";
    case 0x30: return " LaserStrobeHigh";
    default: return "";
  }
}

}  // namespace

const char* PositionTypeName(int32_t positionType) {
  switch (positionType) {
    case ExposureStrip::UNDEFINED: return "UNDEFINED";
    case ExposureStrip::FIRST: return "FIRST";
    case ExposureStrip::MIDDLE: return "MIDDLE";
    case ExposureStrip::LAST: return "LAST";
    case ExposureStrip::FIRSTLAST: return "FIRSTLAST";
    case ExposureStrip::STEPANDREPEAT: return "STEPANDREPEAT";
    case ExposureStrip::FIRSTSTEP: return "FIRSTSTEP";
    case ExposureStrip::LASTSTEP: return "LASTSTEP";
    default: return "??";
  }
}

// The default member initialisers run before the body, so CopyFrom finds an empty list and valid
// iterators, just as in an assignment.
ExposureStrip::ExposureStrip(const ExposureStrip& other) { CopyFrom(other); }

ExposureStrip& ExposureStrip::operator=(const ExposureStrip& other) {
  // Assigning a strip to itself must not end an iteration in progress, which CopyFrom would do.
  if (this != &other) CopyFrom(other);
  return *this;
}

ExposureStrip::~ExposureStrip() = default;

void ExposureStrip::CopyFrom(const ExposureStrip& other) {
  try {
    // List assignment copies over the existing nodes first, so a reused FIFO slot
    // allocates only for DataStrips beyond its old count.
    dataStrips_ = other.dataStrips_;
    // The assignment may have erased nodes that the old iterators pointed to, for example when one
    // DataStrip is copied over three.
    ResetCursor();
    judgeState = other.judgeState;
    positionType = other.positionType;
    judgeMode = other.judgeMode;
    direction = other.direction;
    xPitch = other.xPitch;
    linePitch = other.linePitch;
    xPos = other.xPos;
    nextXPos = other.nextXPos;
    judgeXPos = other.judgeXPos;
    usedDMDLines = other.usedDMDLines;
    firstDMDLine = other.firstDMDLine;
    dutyCycle = other.dutyCycle;
    light = other.light;
    waitAfterXStep = other.waitAfterXStep;
    waitAfterExpose = other.waitAfterExpose;
  } catch (const Error&) {
    // The list may be partly copied at this point, and the fields still have their old values
    // because they are copied after it.
    ResetCursor();
    throw Error(2029, "Error in \"ExposureStrip copy operator\"", Error::FATAL);
  } catch (...) {
    // catch (...) would also swallow an exception that ends the thread, so that one is passed on
    // before anything is reported.
    platform::RethrowIfThreadExit();
    ResetCursor();
    const uint32_t lastError = platform::GetLastError();
    throw Error(Error::FATAL, 10001, -1, "SYSTEMERROR in \"ExposureStrip copy operator\" SystemErrorCode: %i",
                static_cast<int>(lastError));
  }
}

void ExposureStrip::ResetCursor() {
  cursor_ = dataStrips_.end();
  lastNext_ = dataStrips_.end();
  hasLastNext_ = false;
}

void ExposureStrip::Clear() {
  const uint32_t kept = platform::GetLastError();
  // Zeroed so that a code read in the handler below comes from this call; the caller's value is
  // put back at the end.
  platform::SetLastError(0);
  judgeState = 0;
  positionType = UNDEFINED;
  judgeMode = 0;
  direction = 0;
  xPitch = 0.0;
  linePitch = 0.0;
  xPos = 0.0;
  nextXPos = 0.0;
  judgeXPos = 0.0;
  usedDMDLines = 0;
  firstDMDLine = 0;
  dutyCycle = 1.0;
  light = 0.0f;
  waitAfterXStep = 0;
  waitAfterExpose = 0;
  try {
    dataStrips_.clear();
  } catch (const Error&) {
    Error(2029, "Error in \"ExposureStrip::Clear\"", Error::FATAL);
  } catch (...) {
    platform::RethrowIfThreadExit();
    const uint32_t current = platform::GetLastError();
    Error(Error::FATAL, 10001, -1, "SYSTEMERROR in \"ExposureStrip::Clear\" SystemErrorCode: %i (Previous error value: %i)",
          static_cast<int>(current), static_cast<int>(kept));
  }
  ResetCursor();
  platform::SetLastError(kept);
}

// Adding to a std::list leaves iterators valid. An iteration that has already reached the end
// stays there and does not return the new DataStrip.
void ExposureStrip::AddDataStrip(const DataStrip& strip) { dataStrips_.push_back(strip); }

DataStrip* ExposureStrip::InsertDataStrip(const DataStrip& strip) {
  List::iterator at;
  // The flag is needed because lastNext_ rests at the end of the list, where an insertion would
  // append. With 10, 20, 30 and 20 returned last, inserting 15 gives 10, 15, 20, 30, and GetNext
  // returns 15 and then 20 a second time. A second insertion before the next GetNext lands between
  // 15 and 20.
  if (dataStrips_.empty() || !hasLastNext_)
    at = dataStrips_.begin();
  else
    at = lastNext_;
  cursor_ = dataStrips_.insert(at, strip);
  return &*cursor_;
}

bool ExposureStrip::StartIteration() {
  ResetCursor();
  // In an empty list this equals the end, so GetNext returns null at once.
  cursor_ = dataStrips_.begin();
  return !dataStrips_.empty();
}

DataStrip* ExposureStrip::GetNext() {
  if (cursor_ == dataStrips_.end()) return nullptr;
  lastNext_ = cursor_;
  hasLastNext_ = true;
  return &*cursor_++;
}

DataStrip* ExposureStrip::PeekNext() { return cursor_ == dataStrips_.end() ? nullptr : &*cursor_; }

bool ExposureStrip::StartReverseIteration() {
  ResetCursor();
  if (dataStrips_.empty()) return false;
  cursor_ = std::prev(dataStrips_.end());
  return true;
}

DataStrip* ExposureStrip::GetPrev() {
  if (cursor_ == dataStrips_.end()) return nullptr;
  DataStrip* strip = &*cursor_;
  // Stepping back from the first node is undefined, so the end position also marks a finished
  // reverse walk. lastNext_ is not set here: an insertion during a reverse walk goes to the front.
  cursor_ = cursor_ == dataStrips_.begin() ? dataStrips_.end() : std::prev(cursor_);
  return strip;
}

DataStrip* ExposureStrip::PeekPrev() {
  if (cursor_ == dataStrips_.end() || cursor_ == dataStrips_.begin()) return nullptr;
  return &*cursor_;
}

DataStrip* ExposureStrip::GetFirst() { return dataStrips_.empty() ? nullptr : &dataStrips_.front(); }
DataStrip* ExposureStrip::GetLast() { return dataStrips_.empty() ? nullptr : &dataStrips_.back(); }
const DataStrip* ExposureStrip::GetFirst() const { return dataStrips_.empty() ? nullptr : &dataStrips_.front(); }
const DataStrip* ExposureStrip::GetLast() const { return dataStrips_.empty() ? nullptr : &dataStrips_.back(); }

double ExposureStrip::GetMinYPos() const {
  // Reads only the first DataStrip, so the result depends on list order, whereas GetMaxYPos visits
  // the whole list.
  return dataStrips_.empty() ? 2147483648.0 : dataStrips_.front().stepStartY;
}

double ExposureStrip::GetMaxYPos() const {
  if (dataStrips_.empty()) return -2147483648.0;
  double maximum = dataStrips_.front().stepEndY;
  for (const DataStrip& s : dataStrips_) maximum = std::max(maximum, s.stepEndY);
  return maximum;
}

// For an empty strip the difference is -4294967296, which Truncate clamps to INT32_MIN.
int32_t ExposureStrip::GetLength() const { return Truncate(GetMaxYPos() - GetMinYPos()); }

// Divides total length by total time instead of averaging speeds. 1000 um at 1000 um/s and 2000 um
// at 4000 um/s take 1000 + 500 ms, so the result is 3000000 / 1500 = 2000.
int32_t ExposureStrip::GetSpeed(int32_t yFrom, int32_t yTo) const {
  if (dataStrips_.empty() || yTo < GetMinYPos() || GetMaxYPos() < yFrom) return 0;
  int64_t length = 0;  // micrometres x 1000
  int64_t time = 0;    // milliseconds
  int32_t lastSpeed = 0;
  for (const DataStrip& s : dataStrips_) {
    // Taken before the range check, so the fallback is the exposure speed of the last DataStrip in
    // the list, even if that one lies outside the range.
    lastSpeed = s.exposureSpeed;
    // Strict comparisons: a DataStrip that only touches the range at one end adds neither length
    // nor time.
    if (!(s.stepStartY < yTo && s.stepEndY > yFrom)) continue;
    const double overlap = std::min<double>(yTo, s.stepEndY) - std::max<double>(yFrom, s.stepStartY);
    // The overlap is cut to whole micrometres, so 0.5 counts as 0. The product needs 64 bits,
    // since it passes the 32-bit limit from about 2.15 million um on.
    const int64_t f = static_cast<int64_t>(Truncate(overlap)) * 1000;
    length += f;
    const bool jump = s.IsJump();
    const int32_t speed = jump ? s.jumpSpeed : s.exposureSpeed;
    if (speed > 0) {
      time += f / speed;
    } else {
      Error(Error::WARNING, 1323, -1,
            jump ? "ExposureStrip::GetSpeed: Datastrip: (%d,%d,%d),JumpSpeed"
                 : "ExposureStrip::GetSpeed: Datastrip: (%d,%d,%d),ExSpeed",
            Truncate(xPos), Truncate(s.stepStartY), Truncate(s.stepEndY));
    }
  }
  // An overlap too short to take a whole millisecond leaves time at 0, so this test also prevents
  // a division by zero.
  if (time != 0) return static_cast<int32_t>(std::clamp<int64_t>(length / time, INT32_MIN, INT32_MAX));
  return lastSpeed;
}

bool ExposureStrip::IsEmptyStrip() const {
  return dataStrips_.size() == 1 && dataStrips_.front().imageBytes == 0;
}

int32_t ExposureStrip::GetMaxStepMode() const {
  if (dataStrips_.empty()) return 0;
  // Starts from the first entry and not from 0, so a list with only negative values gives its true
  // maximum.
  int32_t maximum = dataStrips_.front().stepMode;
  for (const DataStrip& s : dataStrips_) maximum = std::max(maximum, s.stepMode);
  return maximum;
}

int32_t ExposureStrip::GetMaxStepCount() const {
  if (dataStrips_.empty()) return 0;
  int32_t maximum = dataStrips_.front().stepCount;
  for (const DataStrip& s : dataStrips_) maximum = std::max(maximum, s.stepCount);
  return maximum;
}

int64_t ExposureStrip::GetCoverage() const {
  double sum = 0.0;
  for (const DataStrip& s : dataStrips_) sum += static_cast<double>(s.exposedPixels);
  return static_cast<int64_t>(sum);
}

bool ExposureStrip::UsesImageBlock(int type) const {
  // Must come before the loop because type becomes an array index: 2 to 4 map to 0 to 2.
  if (type < 2 || type > 4) return false;
  for (const DataStrip& s : dataStrips_)
    if (s.bumpImage[type - 2].image) return true;
  return false;
}

bool ExposureStrip::HasLastStrip() const {
  for (const DataStrip& s : dataStrips_)
    if (s.lastStrip) return true;
  return false;
}

void ExposureStrip::AddJobInfo(const EXPOSUREJOBSTRUCT& job, JobInfoWriterInterface& writer) {
  // Copies of a strip share their image blocks, so whatever a writer draws into a block also shows
  // in those copies.
  for (DataStrip& s : dataStrips_) writer.DrawJobInfo(job, s, direction);
}

std::string ExposureStrip::BuildTrace(bool withFlags) const {
  const double minY = GetMinYPos();
  const double maxY = GetMaxYPos();
  std::string line =
      platform::StringPrintf("\nX-Pos\t%.2f\tNextX\t%.2f\tY-MIN\t%.2f\tY-MAX\t%.2f\tLength\t%d\tDirection\t", xPos,
                             nextXPos, minY, maxY, GetLength());
  line += direction == kForward ? "->\t" : direction == kBackward ? "<-\t" : "??\t";
  line += PositionTypeName(positionType);
  std::string text;
  const int32_t speed = GetSpeed(Truncate(minY), Truncate(maxY));
  if (speed != 0)
    text = line + platform::StringPrintf("\tDrivingTime: %.3f s\n", (maxY - minY) / speed);
  else
    text = line + "\tDrivingTime: ??\n";
  for (const DataStrip& s : dataStrips_) {
    if (s.HasImageData())
      text += platform::StringPrintf("Nr.: %3d Stepping: %7.2f - %7.2f Image: %7.2f - %7.2f ", s.number, s.stepStartY,
                                     s.stepEndY, s.imageStartY, s.imageEndY);
    else
      text += platform::StringPrintf("Nr.: %3d Stepping: %7.2f - %7.2f Image: %17s", s.number, s.stepStartY, s.stepEndY,
                                     "no data");
    // The flag lines end the strip's own line first; with the line break after each DataStrip this
    // leaves a blank line behind them.
    if (withFlags && !s.flags.IsEmpty()) {
      text += "\n";
      for (const FlagListEntryStruct& e : s.flags.Entries()) {
        char position[129];
        std::snprintf(position, sizeof position, "\tY-Position: %d \t", e.yPos);
        text += position;
        if (e.zfKind != 0) {
          if (e.zfKind == FlagListEntryStruct::kZFreset) text += "ZFreset";
          if (e.zfKind == FlagListEntryStruct::kZFset) text += "ZFset";
          text += "\t";
        }
        // A code without a known command still prints its strobe: 0x30 gives only "
        // LaserStrobeHigh".
        if (e.laserCode != 0) {
          text += "\t";
          text += LaserCommandName(e.laserCode);
          text += LaserStrobeName(e.laserCode);
        }
        text += "\n";
      }
    }
    text += "\n";
  }
  return text;
}

std::string ExposureStrip::TraceText(bool withFlags) const {
  try {
    // The text is complete before it is returned, so a failure yields an empty string and never
    // half a trace.
    return BuildTrace(withFlags);
  } catch (const Error& e) {
    Error(Error::FATAL, 2029, -1, "Error %i in \"ExposureStrip::Trace (2)\".)", e.GetCode());
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(10001, "SYSTEMERROR in \"ExposureStrip::Trace (2)\"", Error::FATAL);
  }
  return {};
}

void ExposureStrip::Trace(std::ostream& out, bool withFlags) const { out << TraceText(withFlags); }

void ExposureStrip::TraceToLog(bool withFlags) const {
  const std::string text = TraceText(withFlags);
  LogFile log(".\\logs\\err.log", kRegistryRootKey);
  log << text;
}

void ExposureStrip::TraceError(const std::string& text, bool withFlags, bool enabled) const {
  // Leaves before any text is built, so a disabled call neither reports nor formats anything.
  if (!enabled) return;
  Error(2029, text, Error::DEBUG);
  TraceToLog(withFlags);
}
