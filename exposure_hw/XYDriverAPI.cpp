#include "exposure_hw/XYDriverAPI.h"

#include <cmath>
#include <limits>

#include "app/Error.h"
#include "app/interfaces/IAlignmentTester.h"
#include "app/RegistryAccess.h"
#include "platform/Thread.h"
#include "platform/Waitable.h"

namespace {

// The job's data kind (its isSbx word).
constexpr int32_t kStepAndRepeat = 1;
constexpr int32_t kScroll = 2;
constexpr int32_t kScrollOther = 3;

bool IsScroll(int32_t kind) { return kind == kScroll || kind == kScrollOther; }

}  // namespace

XYDriverAPI::XYDriverAPI(int headIndex, ExposureStripFifoInterface* stripFifo, std::shared_ptr<HwEventSet> events,
                         LinearMotor* axisX, LinearMotor* axisY, PosConvertInterface* converter,
                         SetPosJudgeInterface* judge, ExposerDebugOptionsInterface* options,
                         XYDriverHw::WaitBounds bounds, MachinePort<AlignmentTesterSource> alignment)
    : HwAPI(HwType::XYDrive, headIndex, stripFifo, std::move(events)),
      commands_(headIndex, axisX, axisY, converter, judge, bounds),
      startDataFifo_(kStartDataCapacity, HeadUnitKeyName(headIndex) + "XYDrive\\" + "XYDriverStartData"),
      judge_(judge),
      alignment_(alignment),
      options_(options) {
  RegistryAccess registry;
  const std::string key = std::string(kRegistryRootKey) + "Heads\\Handshake\\";
  uint32_t simple = 0;
  if (!registry.ReadDword(key, "UseSimpleHandhake[bool]", simple, true)) {
    simple = 0;
    registry.WriteDword(key, "UseSimpleHandhake[bool]", simple);
  }
  simpleHandshake_ = simple != 0;
  uint32_t delay = 10;
  if (!registry.ReadDwordBounded(key, "FollowingHeadDelay[ms]", delay, 0, 10000)) {
    delay = 10;
    registry.WriteDword(key, "FollowingHeadDelay[ms]", delay);
  }
  followingHeadDelayMs_ = delay;
}

XYDriverAPI::~XYDriverAPI() {
  // No thread may be inside an operation of this class while its members go.
  EndThreads();
}

void XYDriverAPI::SetCaughtError(const char* operation) {
  const int32_t code = CaughtErrorCode().value_or(10001);
  Error(10001, std::string("SYSTEMERROR in \"XYDriverAPI::") + operation + "\"", Error::FATAL);
  SetError(code);
}

uint32_t XYDriverAPI::StripTimeMs(const XYDRIVERSTARTDATA& record) {
  if (record.speed == 0) return 1;
  const float ms = static_cast<float>(record.yEnd - record.yStart) / static_cast<float>(record.speed) * 1000.0f;
  if (!(ms > 0.0f)) return 0;
  if (ms >= 4294967295.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(ms);
}

XYDRIVERMOVE XYDriverAPI::GetLastMove() const {
  std::lock_guard lock(lastMoveMutex_);
  return lastMove_;
}

bool XYDriverAPI::GetIsActive() { return !commands_.Hw().IsInactive(); }

bool XYDriverAPI::ResetForNextExposure() {
  startDataFifo_.Reset();
  return HwAPI::ResetForNextExposure();
}

bool XYDriverAPI::Upd_DoPreCondition() {
  try {
    startDataFifo_.Reset();
    return true;
  } catch (...) {
    SetCaughtError("Upd_DoPreCondition");
  }
  return false;
}

bool XYDriverAPI::Upd_UpdateStrip(ExposureStrip strip) {
  try {
    XYDRIVERSTARTDATA* slot = nullptr;
    const int got = startDataFifo_.GetWriteSlot(false, &slot);
    if (got == fifo::kEndOfData || got == fifo::kConsumerReady) return false;
    if (got != fifo::kOk) {
      Error(Error::FATAL, 4700, -1, "%s Upd_UpdateStrip() unexpected retVal %i", HeadName().c_str(), got);
      return false;
    }
    const EXPOSUREJOBSTRUCT& job = CurrentJob();
    const int32_t kind = job.isSbx;
    XYDRIVERSTARTDATA record;
    if (kind == kStepAndRepeat) {
      // A step-and-repeat strip stands still at one Y, which it carries in judgeXPos.
      record.yStart = record.yEnd = strip.judgeXPos;
      record.x = strip.nextXPos;
      record.direction = 1;
      record.speed = XYDRIVERSTARTDATA::kPositioningSpeed;
      const DataStrip* first = strip.GetFirst();
      if (first != nullptr && first->individualSettings && (first->correctionX != 0 || first->correctionY != 0))
        Error(4705, HeadName() + " Upd_UpdateStrip", Error::WARNING);
    } else if (IsScroll(kind)) {
      record.x = strip.nextXPos;
      record.yEnd = strip.GetMaxYPos();
      record.yStart = strip.GetMinYPos();
      record.direction = strip.direction;
      const DataStrip* first = strip.GetFirst();
      record.speed = first != nullptr ? first->exposureSpeed : XYDRIVERSTARTDATA::kPositioningSpeed;
      if (kind == kScroll) {
        // The projector's line multiplier slows the scroll down.
        const uint32_t options = options_ != nullptr ? options_->GetExposerDebugOptions() : 0;
        if (options & ExposerDebugOptionsInterface::kLineMultiplier2) record.speed /= 2;
        if (options & ExposerDebugOptionsInterface::kLineMultiplier3) record.speed /= 3;
        if (options & ExposerDebugOptionsInterface::kLineMultiplier4) record.speed /= 4;
      }
    } else {
      Error(Error::FATAL, 4702, -1, "%s XYDriverAPI::Upd_UpdStrip() %i", HeadName().c_str(), kind);
      startDataFifo_.CommitWrite();
      return true;
    }
    if (strip.positionType & (ExposureStrip::FIRSTSTEP | ExposureStrip::LASTSTEP))
      record.speed = XYDRIVERSTARTDATA::kPositioningSpeed;

    if ((strip.positionType & ExposureStrip::LASTSTEP) || simpleHandshake_) {
      record.followMode = XYDRIVERSTARTDATA::MANUALMOTORDRIVE;
    } else if (job.splitMode == 1) {
      const int head = GetHeadIndex();
      record.followMode = head == 0   ? XYDRIVERSTARTDATA::SINGLEHEAD_FIRST
                          : head == 1 ? XYDRIVERSTARTDATA::SINGLEHEAD_SECOND
                                      : XYDRIVERSTARTDATA::UNKNOWN;
    } else if (job.splitMode == 2) {
      // Two heads on one job move together only while scrolling.
      if (kind == kStepAndRepeat) throw Error(4701, HeadName() + " Upd_UpdateStrip()", Error::FATAL);
      record.followMode = XYDRIVERSTARTDATA::DOUBLEHEAD;
    } else {
      record.followMode = XYDRIVERSTARTDATA::UNKNOWN;
    }
    record.waitFlag = 0;
    *slot = record;
    startDataFifo_.CommitWrite();
    return true;
  } catch (...) {
    SetCaughtError("Upd_UpdateStrip");
  }
  return false;
}

bool XYDriverAPI::Upd_DoPostCondition() {
  try {
    startDataFifo_.SetEndOfData();
    return true;
  } catch (...) {
    SetCaughtError("Upd_DoPostCondition");
  }
  return false;
}

bool XYDriverAPI::Cmd_DoPreCondition() {
  commands_.LogStartExposure();
  return true;
}

bool XYDriverAPI::Move(const XYDRIVERSTARTDATA& r, bool yOnly, bool wait) {
  return yOnly ? commands_.SetPositionY(r.yStart, r.yEnd, r.x, r.speed, r.direction, r.followMode, wait)
               : commands_.SetPosition(r.yStart, r.yEnd, r.x, r.speed, r.direction, r.followMode, wait);
}

bool XYDriverAPI::Cmd_ExposeStrip() {
  bool taken = false;
  try {
    XYDRIVERSTARTDATA* item = nullptr;
    const int got = startDataFifo_.Get(false, &item);
    if (got == fifo::kEndOfData || got == fifo::kConsumerReady) return false;
    if (got != fifo::kOk) {
      Error(Error::FATAL, 4700, -1, "%s Cmd_ExposeStrip() unexpected retVal %i", HeadName().c_str(), got);
      return false;
    }
    taken = true;
    const XYDRIVERSTARTDATA record = *item;
    SetStripTimeMs(StripTimeMs(record));

    const EXPOSUREJOBSTRUCT& job = CurrentJob();
    const int32_t kind = job.isSbx;
    bool moved = true;
    if (kind == kStepAndRepeat) {
      moved = Move(record, false, simpleHandshake_ || record.waitFlag != 0);
    } else if (IsScroll(kind)) {
      if (simpleHandshake_) {
        if (job.splitMode >= 2) {
          SetCmdCondition("Exposing strip: WaitForAllHeads");
          if (judge_ != nullptr) judge_->WaitForAllHeads();
          // The head that follows the other along the scroll starts a little later.
          const int head = GetHeadIndex();
          if ((head == 0 && record.direction == 1) || (head == 1 && record.direction == 2))
            platform::SleepMs(followingHeadDelayMs_, true);
        }
        SetCmdCondition("Exposing strip: SetPositionY");
        moved = Move(record, true, true);
      }
      if (moved) {
        SetCmdCondition("Exposing strip: SetPosition");
        moved = Move(record, false, record.waitFlag != 0);
        SetCmdCondition("Exposing strip: SetPosition ready");
      }
    } else {
      Error(Error::FATAL, 4702, -1, "%s XYDriverAPI::Cmd_ExposeStrip() %i", HeadName().c_str(), kind);
      startDataFifo_.Release();
      return true;
    }
    startDataFifo_.Release();
    taken = false;
    if (!moved) {
      // The move has reported why; the strip is not exposed.
      const int32_t code = Hw().GetLastFailureCode();
      SetError(code != 0 ? code : 10001);
      return false;
    }
    {
      std::lock_guard lock(lastMoveMutex_);
      lastMove_ = XYDRIVERMOVE{record.yStart, record.yEnd, record.x, record.speed, record.direction};
    }
    return true;
  } catch (...) {
    SetCaughtError("Cmd_ExposeStrip");
  }
  if (taken) startDataFifo_.Release();
  return false;
}

bool XYDriverAPI::Cmd_IsExposureReady(bool& ready) {
  try {
    ready = Hw().IsPositionReached();
    if (ready) {
      if (AlignmentTesterSource* machine = alignment_.Get()) {
        if (IAlignmentTester* tester = machine->GetAlignmentTester())
          tester->OnPosReached(GetHeadIndex(), GetLastMove().x);
      }
    }
    return true;
  } catch (...) {
    SetCaughtError("Cmd_IsExposureReady");
  }
  return false;
}

bool XYDriverAPI::Cmd_DoPostCondition() {
  try {
    startDataFifo_.SetConsumerReady();
    return true;
  } catch (...) {
    SetCaughtError("Cmd_DoPostCondition");
  }
  return false;
}

bool XYDriverAPI::Cnc_Stop() {
  try {
    startDataFifo_.SetEndOfData();
    startDataFifo_.SetConsumerReady();
    return true;
  } catch (...) {
    SetCaughtError("Cnc_Stop");
  }
  return false;
}

bool XYDriverAPI::Cnc_Clear() { return true; }
