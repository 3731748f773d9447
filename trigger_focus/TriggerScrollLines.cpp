// The scroll lines of a strip's list: one formatter trigger (or 2-4 for the line
// multiplier) per line, position waits for the focus-fix flags, and the check against
// the head's driving area.
#include <algorithm>
#include <cmath>
#include <limits>

#include "app/Error.h"
#include "app/interfaces/ExposureHeadInterface.h"
#include "exposure_hw/ExposerDebugOptionsInterface.h"
#include "exposure_hw/PosConvertInterface.h"
#include "platform/StringFormat.h"
#include "trigger_focus/TriggerCommands.h"

namespace {

constexpr uint32_t kFormatter = 0x1;
constexpr uint32_t kZf = 0x80;

// The line multiplier's bits in the order they divide: by 2, 3 and 4.
struct Divider {
  uint32_t bit;
  int32_t by;
};
constexpr Divider kDividers[] = {{ExposerDebugOptionsInterface::kLineMultiplier2, 2},
                                 {ExposerDebugOptionsInterface::kLineMultiplier3, 3},
                                 {ExposerDebugOptionsInterface::kLineMultiplier4, 4}};

}  // namespace

uint32_t TriggerCommands::GetDebugOptionWord() const {
  return debugOptions_ != nullptr ? debugOptions_->GetExposerDebugOptions() : 0;
}

bool TriggerCommands::Tenths(double y, int32_t& counts) {
  const double t = std::floor(y * 10.0 + 0.5);
  if (!std::isfinite(t) || t < static_cast<double>(std::numeric_limits<int32_t>::min()) ||
      t > static_cast<double>(std::numeric_limits<int32_t>::max())) {
    positionRefused_ = true;
    return false;
  }
  counts = static_cast<int32_t>(t);
  return true;
}

bool TriggerCommands::SetScrollParam(double duty, double pitch, int32_t speed, int32_t direction, int32_t fileKind) {
  if (direction == 0)
    throw Error(Error::FATAL, 2029, -1, "Scrolling direction undefined in function \"TriggerCommands::SetScrollParam\".");
  scrollDirection_ = direction;
  leadOffset_ = duty * pitch * 0.5;
  trailOffset_ = duty > 0.999 ? 0.0 : leadOffset_;
  if (direction == 1)
    leadOffset_ = -leadOffset_;
  else
    trailOffset_ = -trailOffset_;
  // No speed gives no line period: the offsets and the direction stand (for the flag
  // waits), the lines have no ticks and the caller refuses a strip that has lines.
  const bool hasPeriod = speed > 0;
  const uint32_t period = hasPeriod ? GetTicks(pitch * 1000.0 / speed) : 0;
  onTicks_ = offTicks_ = period;
  if (duty > 0.999) {
    onTicks_ = offTicks_ = period / 2;
  } else {
    ReadMinTicks();
    onTicks_ = std::max(static_cast<uint32_t>(period * duty), minPulseTicks_);
    offTicks_ = std::max(static_cast<uint32_t>((1.0 - duty) * period), minPauseTicks_);
  }
  linePitch_ = pitch;
  triggersPerLine_ = 1;
  if (fileKind == 2) {
    const uint32_t options = GetDebugOptionWord();
    for (const Divider& d : kDividers) {
      if ((options & d.bit) == 0) continue;
      leadOffset_ /= d.by;
      trailOffset_ /= d.by;
      linePitch_ /= d.by;
      onTicks_ /= static_cast<uint32_t>(d.by);
      offTicks_ /= static_cast<uint32_t>(d.by);
      triggersPerLine_ = d.by;  // the highest set bit decides
    }
  }
  return hasPeriod;
}

int32_t TriggerCommands::AddTriggersForExposeScrollLine(double position, int32_t fileKind) {
  CheckTriggerPosition(position);
  const int32_t n = fileKind == 2 ? triggersPerLine_ : 1;
  if (count_ + 2 * n > GetCapacity()) {
    overflowed_ = true;
    return 0;
  }
  if (timeBased) {
    for (int32_t i = 0; i < n; ++i) {
      AddInstruction(kTimeRelative, static_cast<int32_t>(onTicks_), GetLastOutput() & ~kFormatter);
      AddInstruction(kTimeRelative, static_cast<int32_t>(offTicks_), GetLastOutput() | kFormatter);
    }
    return n;
  }
  int32_t kind = kPositionGE;
  double step = linePitch_;
  if (scrollDirection_ == 2) {
    kind = kPositionLE;
    step = -linePitch_;
  } else if (scrollDirection_ != 1) {
    throw Error(Error::FATAL, 2029, -1,
                "Scrolling direction undefined in function \"TriggerCommands::AddTriggersForExposeScrollLine\".");
  }
  // All positions are checked before anything is appended.
  int32_t lead[4] = {};
  int32_t trail[4] = {};
  for (int32_t i = 0; i < n; ++i) {
    const double at = position + i * step;
    if (!Tenths(at + leadOffset_, lead[i]) || !Tenths(at + trailOffset_, trail[i])) return 0;
  }
  for (int32_t i = 0; i < n; ++i) {
    AddInstruction(kind, lead[i], GetLastOutput() & ~kFormatter);
    AddInstruction(kind, trail[i], GetLastOutput() | kFormatter);
  }
  return n;
}

void TriggerCommands::CheckTriggerPosition(double position) {
  if (!drivingAreaKnown_) {
    HeadSource* machine = heads_.Get();
    ExposureHeadInterface* head = machine != nullptr ? machine->GetHead(head_) : nullptr;
    if (head == nullptr) return;
    const RECT area = head->GetDrivingArea();
    headMinY_ = area.bottom;
    headMaxY_ = area.top;
    int32_t x = 0;
    int32_t lo = headMinY_;
    int32_t hi = headMaxY_;
    if (positionConverter_ != nullptr) {
      positionConverter_->ToMotorCoordinates(0, headMinY_, x, lo);
      positionConverter_->ToMotorCoordinates(0, headMaxY_, x, hi);
    }
    drivingMinY_ = lo;
    drivingMaxY_ = hi;
    drivingAreaKnown_ = true;
  }
  const double m = std::max(std::abs(leadOffset_), std::abs(trailOffset_));
  if (position - m < drivingMinY_)
    ReportDrivingArea(position, true);
  else if (position + m > drivingMaxY_)
    ReportDrivingArea(position, false);
}

void TriggerCommands::ReportDrivingArea(double position, bool below) {
  if (drivingAreaReported_) return;
  drivingAreaReported_ = true;
  const int32_t id = GetJobID();
  const char* side = below ? "Minimum" : "Maximum";
  HeadSource* machine = heads_.Get();
  ExposureHeadInterface* head = machine != nullptr ? machine->GetHead(head_) : nullptr;
  std::string text;
  if (head != nullptr && std::isfinite(position) && std::abs(position) < 2.0e9) {
    int32_t x = 0;
    int32_t y = static_cast<int32_t>(position);
    if (positionConverter_ != nullptr) positionConverter_->ToHeadCoordinates(0, static_cast<int32_t>(position), x, y);
    const RECT area = head->GetDrivingArea();
    text = platform::StringPrintf("Trigger position out of driving area. %s trigger position: %d %s driving area: %d",
                                  HeadKey().c_str(), static_cast<int>(y), side,
                                  static_cast<int>(below ? area.bottom : area.top));
  } else {
    text = platform::StringPrintf("Trigger position out of driving area. %s trigger position: %0.1f %s driving area: %d",
                                  HeadKey().c_str(), position, side,
                                  static_cast<int>(below ? drivingMinY_ : drivingMaxY_));
  }
  Error(4114, JobIDs{id, id}, text, Error::FATAL);
}

int32_t TriggerCommands::AddPositionTrigger(double position) {
  if (count_ > static_cast<int32_t>(instructionMask_)) {
    overflowed_ = true;
    return 0;
  }
  if (timeBased) {
    AddInstruction(kHold, 0, GetLastOutput());
    return 0;
  }
  int32_t counts = 0;
  if (!Tenths(position, counts)) return 0;
  AddInstruction(scrollDirection_ == 2 ? kPositionLE : kPositionGE, counts, GetLastOutput());
  return 0;
}

void TriggerCommands::ApplyZFFlag(const FlagListEntryStruct* entry) {
  if (entry == nullptr) return;
  if (entry->zfKind == FlagListEntryStruct::kZFreset)
    SetLastOutputBits(0, kZf);
  else if (entry->zfKind == FlagListEntryStruct::kZFset)
    SetLastOutputBits(kZf, kZf);
}
