// The fixed hand-over sequences of a strip: servo clearances, formatter pulses, laser,
// and the four-phase handshake with the other head's trigger card.
#include <algorithm>
#include <cmath>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "platform/StringFormat.h"
#include "trigger_focus/TriggerCommands.h"

namespace {

constexpr uint32_t kFormatter = 0x1;
constexpr uint32_t kX = 0x2;
constexpr uint32_t kYOwn = 0x4;
constexpr uint32_t kYOther = 0x8;
constexpr uint32_t kZf = 0x80;
constexpr uint32_t kLaser = 0x800;
constexpr uint32_t kBk0 = 0x1000;
constexpr uint32_t kBk1 = 0x2000;

}  // namespace

void TriggerCommands::Report4830(const char* format, int32_t value) {
  const int32_t id = GetJobID();
  Error(4830, JobIDs{id, id}, platform::StringPrintf(format, HeadKey().c_str(), static_cast<int>(value)), Error::FATAL);
}

int32_t TriggerCommands::AddTriggersForPreCondition(int32_t headsAtIndex) {
  const bool two = headsAtIndex == 2;
  // A job's first list: the software-trigger bound starts from this job's heads.
  StartTriggerBound(two);
  AllOrNothing([&] {
    if (timeBased)
      AddInstruction(kHoldLastOutput, 0, 0);
    else if (!simpleHandshake_)
      AddInstruction(kMaskA, two ? 0xE000E : 0x60006, GetLastOutput());
    if (two) AddTriggersForCardSync();
    AddInstruction(kSoftTrigger, 0, GetLastOutput());
    AddInstruction(kSoftTrigger, 0, GetLastOutput());
    AddInstruction(kHoldLastOutput, 0, 0);
  });
  return 0;
}

int32_t TriggerCommands::AddFormatterPulse() {
  return AllOrNothing([&] {
           AddInstruction(kTimeRelative, static_cast<int32_t>(minPulseTicks_ / 2), GetLastOutput() & ~kFormatter);
           AddInstruction(kTimeRelative, static_cast<int32_t>((minPulseTicks_ + 1) / 2), GetLastOutput() | kFormatter);
         })
             ? 1
             : 0;
}

int32_t TriggerCommands::AddTriggersForCardSync() {
  AllOrNothing([&] {
    AddInstruction(kHold, 0, GetLastOutput() | kBk0);
    AddInstruction(kMaskA, 0x10001000, GetLastOutput() | kBk1);
    AddInstruction(kMaskA, 0x10001000, GetLastOutput() | kBk1);
    AddInstruction(kMaskA, 0x20002000, GetLastOutput() & ~kBk0);
    AddInstruction(kMaskA, 0x1000, GetLastOutput() & ~kBk1);
    AddInstruction(kMaskA, 0x2000, GetLastOutput());
  });
  return 0;
}

int32_t TriggerCommands::AddTriggersForHandshakePreExposure(int32_t headsAtIndex, int32_t fileKind,
                                                            int32_t positionType) {
  const bool two = headsAtIndex == 2;
  const bool sync = syncBetweenStrips_ && two;
  const uint32_t yOther = two ? kYOther : 0;
  if (fileKind == 1) {
    AllOrNothing([&] {
      uint32_t out = GetLastOutput() | kLaser;
      if (!simpleHandshake_) out &= ~(kX | kYOwn);
      AddInstruction(kHold, 0, out);
    });
    return 0;
  }
  if (fileKind != 2 && fileKind != 3) {
    Report4830("%s AddTriggersForHandshakePreExposure() %i", fileKind);
    return 0;
  }
  AllOrNothing([&] {
    if (sync) AddTriggersForCardSync();
    if ((static_cast<uint32_t>(positionType) & kLastStep) != 0) {
      AddInstruction(kHold, 0, GetLastOutput() | kX | kYOwn | yOther);
      return;
    }
    if (!simpleHandshake_) AddInstruction(kHold, 0, GetLastOutput() & ~(kX | kYOwn | yOther));
    if (sync) AddTriggersForCardSync();
    if (timeBased) {
      AddInstruction(kHold, 0, GetLastOutput() | kYOwn | kLaser | yOther);
      return;
    }
    if (simpleHandshake_)
      AddInstruction(kHold, 0, GetLastOutput() | kYOwn | kLaser | yOther);
    else
      AddInstruction(kMaskA, two ? 0xC : 0x4, GetLastOutput() | kYOwn | kLaser | yOther);
    if (sync) AddTriggersForCardSync();
  });
  return 0;
}

int32_t TriggerCommands::AddTriggersForHandshakePostExposure(int32_t headsAtIndex, int32_t fileKind,
                                                             int32_t positionType, double waitAfterExpose,
                                                             double waitAfterXStep, bool openingPulse) {
  const bool two = headsAtIndex == 2;
  const bool sync = syncBetweenStrips_ && two;
  const uint32_t yOther = two ? kYOther : 0;
  auto softTrigger = [&] { AddInstruction(kSoftTrigger, 0, GetLastOutput()); };
  auto pulse = [&](uint32_t offBits) {
    AddInstruction(kTimeRelative, static_cast<int32_t>(minPulseTicks_ / 2), GetLastOutput() & ~offBits);
    AddInstruction(kTimeRelative, static_cast<int32_t>((minPulseTicks_ + 1) / 2), GetLastOutput() | kFormatter);
  };
  auto timedWait = [&](double ms) {
    AddInstruction(kTimeRelative, static_cast<int32_t>(std::max(minPulseTicks_, GetTicks(ms))), GetLastOutput());
  };
  const bool fileKindKnown = fileKind >= 1 && fileKind <= 3;
  // The card waits these out before the strip's later software triggers.
  const double timed = std::max(0.0, waitAfterExpose) + std::max(0.0, waitAfterXStep);
  if (std::isfinite(timed) && timed > timedWaitsMs_.load()) timedWaitsMs_ = timed;
  if ((static_cast<uint32_t>(positionType) & kLastStep) != 0) {
    const bool ok = AllOrNothing([&] {
      if (two) AddTriggersForCardSync();
      if (!fileKindKnown) return;
      softTrigger();
      AddInstruction(kSoftTrigger, 0, fileKind == 1 ? GetLastOutput() | kX | kYOwn : GetLastOutput());
      if (openingPulse) pulse(kFormatter);
      pulse(kFormatter | kLaser);
      softTrigger();
      softTrigger();
      AddInstruction(kHoldLastOutput, 0, 0);
    });
    if (!fileKindKnown) Report4830("%s AddTriggersForHandshakePostExposure() LASTSTEP %i", fileKind);
    return ok || !fileKindKnown ? 1 : 0;
  }
  if (!fileKindKnown) {
    Report4830("%s AddTriggersForHandshakePostExposure() %i", fileKind);
    return 1;
  }
  const bool ok = AllOrNothing([&] {
    if (fileKind == 1) {
      if (timeBased || simpleHandshake_)
        AddInstruction(kHold, 0, GetLastOutput() | kX | kYOwn);
      else
        AddInstruction(kMaskA, 0x6, GetLastOutput() | kX | kYOwn);
      softTrigger();
      softTrigger();
      pulse(kFormatter);
      softTrigger();
      if (!simpleHandshake_) AddInstruction(kMaskA, 0x60006, GetLastOutput() & ~(kX | kYOwn));
      softTrigger();
      AddInstruction(kHoldLastOutput, 0, 0);
      return;
    }
    AddInstruction(kHold, 0, GetLastOutput() & ~kLaser);
    if (timeBased) {
      AddInstruction(kHold, 0, GetLastOutput() | kX);
    } else {
      if (waitAfterExpose != 0) {
        if (!simpleHandshake_) AddInstruction(kMaskA, two ? 0xC000C : 0x40004, GetLastOutput());
        timedWait(waitAfterExpose);
      }
      if (sync) AddTriggersForCardSync();
      if (simpleHandshake_)
        AddInstruction(kHold, 0, GetLastOutput() | kX);
      else
        AddInstruction(kMaskA, 0x2, GetLastOutput() | kX);
    }
    softTrigger();
    softTrigger();
    pulse(kFormatter);
    softTrigger();
    if (timeBased) {
      AddInstruction(kHold, 0, GetLastOutput() & ~(kX | kYOwn | yOther));
    } else {
      if (waitAfterXStep != 0) {
        if (!simpleHandshake_) AddInstruction(kMaskA, 0x20002, GetLastOutput());
        timedWait(waitAfterXStep);
      }
      if (sync) AddTriggersForCardSync();
      if (!simpleHandshake_)
        AddInstruction(kMaskA, two ? 0xE000E : 0x60006, GetLastOutput() & ~(kX | kYOwn | yOther));
    }
    softTrigger();
    if (sync) AddTriggersForCardSync();
    AddInstruction(kHoldLastOutput, 0, 0);
  });
  return ok ? 1 : 0;
}

int32_t TriggerCommands::AddTriggersForFrameExposure(double frame1, double frame2, double frame3) {
  // Seven instructions: all of them fit or none is appended.
  const double frames[3] = {frame1, frame2, frame3};
  const bool ok = AllOrNothing([&] {
    AddInstruction(kHold, 0, GetLastOutput() & ~kFormatter);
    for (int i = 0; i < 3; ++i) {
      AddInstruction(kTimeRelative, static_cast<int32_t>(minPauseTicks_), GetLastOutput() | kFormatter);
      const uint32_t length = std::max(GetTicks(frames[i]), minPulseTicks_) - minPauseTicks_;
      AddInstruction(kTimeRelative, static_cast<int32_t>(length),
                     i < 2 ? GetLastOutput() & ~kFormatter : GetLastOutput());
    }
  });
  if (!ok) return 0;
  SetLastOutputBits(0, kZf);
  return 3;
}
