#include "heads/ScrollingExposureHead.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include "app/Error.h"
#include "app/HeadStatusTable.h"
#include "app/LogFile.h"
#include "app/RegistryAccess.h"
#include "app/ThreadHelpers.h"
#include "exposure_hw/LinearMotor.h"
#include "exposure_hw/ProjectorAPI.h"
#include "exposure_hw/XYDriverAPI.h"
#include "fieldio/ADConverterProxy.h"
#include "fieldio/DigitalOut.h"
#include "fieldio/TempSensorInterface.h"
#include "fieldio/TemperatureSensor.h"
#include "fieldio/MotorXYProxy.h"
#include "fieldio/can/CanMotor.h"
#include "heads/HeadSettings.h"
#include "heads/LightSource.h"
#include "heads/Shutter.h"
#include "heads/StripJobInfoWriter.h"
#include "heads/judges/FlatbedPinsInterface.h"
#include "heads/judges/ImageJudge.h"
#include "heads/judges/SetPosJudge.h"
#include "pellucidcom/CPellucidSender.h"
#include "platform/ClockWait.h"
#include "platform/LastError.h"
#include "platform/NamedEvents.h"
#include "platform/StringFormat.h"
#include "platform/Waitable.h"
#include "strips/DataStripFifo.h"
#include "strips/StarvedHead.h"
#include "trigger_focus/TriggerAPI.h"
#include "trigger_focus/TriggerCommands.h"

namespace {

const std::string kRoot = kRegistryRootKey;

int32_t Lines() { return theMicromirrorGeometry.frameLines; }

// Truncation toward zero; a value that is not finite or does not fit gives 0, so a bad
// job record never turns into an absurd integer.
int32_t Trunc(double value) {
  if (!std::isfinite(value) || value >= 2147483648.0 || value <= -2147483649.0) return 0;
  return static_cast<int32_t>(value);
}

bool IsSentinel(int32_t value) { return value == INT32_MAX || value == INT32_MIN; }


}  // namespace

ScrollingExposureHead::ScrollingExposureHead(int head, IOEngine& io, FlatbedPinsInterface* flatbed,
                                             OneWireSupply* supply, ScrollingHeadParts parts)
    : ExposureHead(head, io, flatbed, supply, parts.seams),
      settings_(Lines()),
      parts_(std::move(parts)),
      io_(io) {
  const std::string& key = GetHeadKeyName();
  const int32_t capacity = GetHardwareBufferSize();
  channels_.MakeFifos(capacity, key);

  HwManagerApiFactory factory;
  factory.trigger = [this](int h, ExposureStripFifoInterface* fifo, std::shared_ptr<HwEventSet> events) {
    return std::unique_ptr<TriggerAPIInterface>(std::make_unique<TriggerAPI>(
        h, fifo, std::move(events), &GetPosConverter(), this, &Pacer(), parts_.seams.machine.heads));
  };
  factory.projector = [this](int h, ExposureStripFifoInterface* fifo, std::shared_ptr<HwEventSet> events) {
    auto api = std::make_unique<ProjectorAPI>(h, fifo, std::move(events), parts_.seams.machine.errors);
    projectorApi_ = api.get();
    return std::unique_ptr<ProjectorAPIInterface>(std::move(api));
  };
  factory.xyDrive = [this](int h, ExposureStripFifoInterface* fifo, std::shared_ptr<HwEventSet> events) {
    auto api = std::make_unique<XYDriverAPI>(h, fifo, std::move(events), &GetAxisX(), &GetAxisY(),
                                             &GetPosConverter(), parts_.setPosJudge, this, parts_.xyBounds,
                                             parts_.seams.machine.alignment);
    xyDriverApi_ = api.get();
    return api;
  };
  factory.focus = [this](int h, ExposureStripFifoInterface* fifo, std::shared_ptr<HwEventSet> events) {
    auto api = std::make_unique<FocusAPI>(h, fifo, std::move(events), io_, parts_.focus);
    focusApi_ = api.get();
    return std::unique_ptr<FocusAPIInterface>(std::move(api));
  };
  if (parts_.apis.trigger) factory.trigger = parts_.apis.trigger;
  if (parts_.apis.projector) factory.projector = parts_.apis.projector;
  if (parts_.apis.xyDrive) factory.xyDrive = parts_.apis.xyDrive;
  if (parts_.apis.focus) factory.focus = parts_.apis.focus;
  hwManager_ = std::make_unique<HwManager>(head, &channels_.ActorFifo(0), &channels_.ActorFifo(1),
                                           &channels_.ActorFifo(2), &channels_.ActorFifo(3), std::move(factory),
                                           parts_.hwBounds, parts_.seams.machine.exposure);

  channels_.MakeEvents(head);

  RegistryAccess registry;
  const std::string heads = kRoot + "Heads\\";
  autoStartHeadLogic_ = DwordSetting(registry, heads, "AutoStartHeadLogic[bool]", 0,
                                     heads + "AutoStartHeadLogic[bool]", Error::WARNING) != 0;
  headLogicResetWhileWarmup_ = DwordSetting(registry, heads, "HeadLogicResetWhileWarmup[bool]", 0,
                                            heads + "HeadLogicResetWhileWarmup[bool]", Error::INFO) != 0;

  // The settings come before the head logic is touched, so a head that cannot be built
  // leaves the electronics as they were.
  settings_.Read(GetHeadKeyName());
  StartHeadLogic();

  const std::string prefix = head == 1 ? "Second Head " : "First Head ";
  HeadStatusTable& table = HeadStatusTable::Instance();
  table.SetHwManagerText(head, HeadStatusTable::Cell::ModuleName, prefix + "HW-Manager");
  table.SetHwManagerText(head, HeadStatusTable::Cell::StatusText, "Timing exposure hardware");
  threadNames_.emplace_back(prefix + "HW-Manager", "Timing exposure hardware");
  const std::pair<int, const char*> rows[4] = {{HeadStatusTable::kProjectorRow, "Projector"},
                                               {HeadStatusTable::kTriggerRow, "Triggercard"},
                                               {HeadStatusTable::kZDriveRow, "Focus"},
                                               {HeadStatusTable::kXYDriveRow, "XY-Drive"}};
  for (const auto& [row, name] : rows) {
    table.SetUpdateText(head, row, HeadStatusTable::Cell::ModuleName, prefix + name);
    table.SetUpdateText(head, row, HeadStatusTable::Cell::StatusText, "Update");
    threadNames_.emplace_back(prefix + name, "Update");
  }
  for (const auto& [row, name] : rows) {
    table.SetCommandText(head, row, HeadStatusTable::Cell::ModuleName, prefix + name);
    table.SetCommandText(head, row, HeadStatusTable::Cell::StatusText, "Command");
    threadNames_.emplace_back(prefix + name, "Command");
  }

  // Registration with both judges; a refusal takes back what was registered.
  struct Rollback {
    ScrollingExposureHead& self;
    bool done = false;
    ~Rollback() {
      if (done) return;
      if (self.registeredImageJudge_) self.parts_.imageJudge->UnregisterMovingObject(self);
      if (self.registeredSetPosJudge_) self.parts_.setPosJudge->UnregisterMovingObject(self);
      self.registeredImageJudge_ = self.registeredSetPosJudge_ = false;
    }
  } rollback{*this};
  if (parts_.imageJudge != nullptr) {
    parts_.imageJudge->RegisterMovingObject(*this);
    registeredImageJudge_ = true;
  }
  if (parts_.setPosJudge != nullptr) {
    parts_.setPosJudge->RegisterMovingObject(*this);
    registeredSetPosJudge_ = true;
  }

  // The deployer works on the head's slots and FIFOs; the destructor ends it before any
  // member goes.
  try {
    deployerThread_ = std::make_unique<platform::Thread>(
        "Consumer",
        [this]() -> int {
          try {
            // Named, not dispatched: the thread starts while a derived head is still being
            // built, and a virtual call would read its half-set table.
            return ScrollingExposureHead::ConsumerThreadRoutine();
          } catch (const platform::ThreadExit&) {
            return 0;
          }
        },
        platform::Priority::Highest);
    if (!deployerThread_->Started()) throw Error(401, "Consumer", Error::FATAL);
  } catch (const platform::ThreadExit&) {
    throw;
  } catch (const Error&) {
    deployerThread_.reset();
    throw Error(401, "Consumer", Error::FATAL);
  } catch (const std::exception&) {
    deployerThread_.reset();
    throw Error(401, "Consumer", Error::FATAL);
  }
  rollback.done = true;
  Error(423, key, Error::DEBUG);
}

ScrollingExposureHead::~ScrollingExposureHead() {
  channels_.ShutDownEvent().Set();
  if (deployerThread_ && !deployerThread_->Join(parts_.deployerEndMs)) {
    // The deployer uses the head itself, so it is never let go: its exit request ends it
    // in its next alertable wait.
    Error(736, GetHeadKeyName() + "Consumer", Error::FATAL);
    deployerThread_->RequestExit();
    deployerThread_->Join(platform::kInfinite);
  }
  deployerThread_.reset();
  EndHeadThreads();
  if (registeredImageJudge_) parts_.imageJudge->UnregisterMovingObject(*this);
  if (registeredSetPosJudge_) parts_.setPosJudge->UnregisterMovingObject(*this);
}

// ---- settings ---------------------------------------------------------------------------------

// ---- head logic ---------------------------------------------------------------------------------

bool ScrollingExposureHead::IsSupplyOn() { return GetHeadElectronicsPower().Get(); }
void ScrollingExposureHead::SwitchSupply(bool on) { GetHeadElectronicsPower().Set(on); }

void ScrollingExposureHead::StartHeadLogic() {
  if (WasHeadElectronicsOnAtStart()) {
    headLogicOn_ = true;
    ConnectHeadLogic();
  } else if (autoStartHeadLogic_) {
    SwitchHeadElectronics(true);
    if (headLogicResetWhileWarmup_) {
      Pacer().SleepMs(kWarmupResetOnMs);
      SwitchHeadElectronics(false);
      Pacer().SleepMs(kWarmupResetOffMs);
      SwitchHeadElectronics(true);
    }
  } else {
    DisconnectHeadLogic();
  }
}

void ScrollingExposureHead::ConnectHeadLogic() {
  Pacer().SleepMs(hwManager_->GetHeadLogicConnectDelayMs());
  if (focusApi_ != nullptr) focusApi_->PowerOn();
  if (projectorApi_ != nullptr) projectorApi_->GetProjectorHw().Connect();
}

void ScrollingExposureHead::DisconnectHeadLogic() {
  if (projectorApi_ != nullptr) projectorApi_->GetProjectorHw().Disconnect();
  if (focusApi_ != nullptr) focusApi_->PowerOff();
}

void ScrollingExposureHead::SwitchHeadLogic(bool on) {
  std::lock_guard lock(headLogicMutex_);
  if (on && !headLogicOn_) {
    Error(3865, GetHeadKeyName(), Error::INFO);
    SwitchSupply(true);
    headLogicOn_ = true;
    ConnectHeadLogic();
    CloseShutter(true, false);
  } else if (!on && headLogicOn_) {
    CloseShutter(false, false);
    DisconnectHeadLogic();
    SwitchSupply(false);
    headLogicOn_ = false;
  }
}

void ScrollingExposureHead::SwitchHeadElectronics(bool on) {
  std::lock_guard lock(headLogicMutex_);
  SwitchSupply(on);
  if (!on) headLogicOn_ = false;
}

bool ScrollingExposureHead::IsProjectorReady() {
  return projectorApi_ != nullptr && static_cast<ProjectionInterface*>(projectorApi_)->GetStatus();
}

bool ScrollingExposureHead::SetErrorCode(int32_t code) {
  int32_t none = 0;
  return errorCode_.compare_exchange_strong(none, code);
}

bool ScrollingExposureHead::WaitPosition(int timeoutMs) {
  return xyDriverApi_ == nullptr || xyDriverApi_->Hw().WaitPosition(timeoutMs);
}

int32_t ScrollingExposureHead::GetDefaultExposureSpeed() {
  PLATETYPEBLOCK& p = HeadBlock(job_);
  if (p.speed == 0) {
    if (p.lightTime == 0.0f || job_.frameLines == 0) {
      Error(2029, GetHeadKeyName() + " GetDefaultExposureSpeed: no light time or line count in the job.",
            Error::WARNING);
      return 0;
    }
    const int32_t base = Trunc(Trunc(double(p.imageHeight) * 1000.0) / double(p.lightTime));
    p.speed = Trunc(double(p.usedDMDLines) / double(job_.frameLines) * base);
  }
  return p.speed;
}

void ScrollingExposureHead::TakeJob(const EXPOSUREJOBSTRUCT& job) {
  job_ = job;
  SetCurrentJob(job);
}

// ---- exposure parameters ------------------------------------------------------------------------

uint16_t ScrollingExposureHead::CalculateUsedDMDLinesForScrolling(double light) {
  const double u = settings_.GetDMDLineUpdateTime();
  const double r = settings_.GetDMDResetTime();
  const double a = 2 * u + r;
  const double b = (1.0 - double(settings_.GetSpeedVariation())) / settings_.GetDutyCycle();
  const double n = std::sqrt(b * light / (u * 1000.0) + a * a / (4 * u * u)) - a / (2 * u);
  const int32_t lines = Lines();
  uint32_t used = 0;
  if (std::isfinite(n) && n > 0) used = n > lines ? static_cast<uint32_t>(lines) : static_cast<uint32_t>(n);
  used = std::min(used, settings_.GetUsableDMDLines());
  if ((GetExposerDebugOptions() & kDebugAllUsableLines) != 0) used = settings_.GetUsableDMDLines();
  Error(2029,
        platform::StringPrintf("%s CalculateUsedDMDLinesForScrolling: usedDMDLines: %d", GetHeadKeyName().c_str(),
                               static_cast<int>(used)),
        Error::DEBUG);
  return static_cast<uint16_t>(used);
}

void ScrollingExposureHead::InitHeadParamsForJob(EXPOSUREJOBSTRUCT& job) {
  PLATETYPEBLOCK& p = HeadBlock(job);
  const bool sbx = job.isSbx == EXPOSUREJOBSTRUCT::kFileKindSbx;
  const int32_t lines = Lines();
  if (p.usedDMDLines == 0) {
    const uint16_t used = sbx ? static_cast<uint16_t>(lines) : CalculateUsedDMDLinesForScrolling(p.lightTime);
    p.usedDMDLines = used;
    uint32_t first = 0;
    const bool newFormatter = projectorApi_ != nullptr && projectorApi_->IsNewFormatter();
    if (!sbx) {
      if (newFormatter) {
        const uint32_t centre = settings_.GetUsableDMDLines() / 2 + settings_.GetFirstUsableDMDLine();
        if (centre > uint32_t{used} / 2u) {
          first = centre - used / 2u;
        } else {
          Error(402, "Invalid values for 'FirstUsableDMDLine' or 'UsableDMDLines'.", Error::WARNING);
          first = settings_.GetFirstUsableDMDLine();
        }
      } else {
        first = settings_.GetFirstUsableDMDLine();
      }
    }
    p.firstDMDLine = static_cast<uint16_t>(first);
    Error(2029,
          platform::StringPrintf("%s InitHeadParamsForJob: usedDMDLines: %d, firstDMDLine: %d",
                                 GetHeadKeyName().c_str(), int{p.usedDMDLines}, int{p.firstDMDLine}),
          Error::DEBUG);
  }
  if (p.lightTime == 0.0f || p.imageHeight == 0) {
    Error(2029, GetHeadKeyName() + " InitHeadParamsForJob: no light time or image height in the job.",
          Error::WARNING);
    p.speed = 0;
  } else {
    p.speed = Trunc(double(p.imageHeight) * settings_.GetDutyCycle() / lines * p.usedDMDLines / double(p.lightTime) *
                    1000.0);
  }
  p.speedUpDistance = CalculateSpeedUpDistance(p.speed);
  p.wattCount = GetLight().GetTotalWattCount();
}

void ScrollingExposureHead::SetSpeed(EXPOSUREJOBSTRUCT& job, int32_t speed) {
  PLATETYPEBLOCK& p = HeadBlock(job);
  if (speed == 0) return;
  if (speed == INT32_MIN) {
    p.speed = (p.lightTime == 0.0f)
                  ? 0
                  : Trunc(double(p.imageHeight) * settings_.GetDutyCycle() / Lines() * p.usedDMDLines /
                          double(p.lightTime) * 1000.0);
  } else {
    if (job.isSbx != EXPOSUREJOBSTRUCT::kFileKindSbx) {
      if (p.imageHeight == 0) {
        Error(2029, GetHeadKeyName() + " SetSpeed: no image height in the job.", Error::WARNING);
      } else {
        const double t = double(p.lightTime) * speed;
        const int32_t n = Trunc(double(job.frameLines) * t / p.imageHeight / 1000.0 + 0.5);
        const uint16_t lines = static_cast<uint16_t>(std::clamp(n, 0, 65535));
        const bool newFormatter = projectorApi_ != nullptr && projectorApi_->IsNewFormatter();
        if (newFormatter && lines < p.usedDMDLines)
          p.firstDMDLine = static_cast<uint16_t>(p.firstDMDLine + (p.usedDMDLines - lines) / 2);
        p.usedDMDLines = lines;
      }
    }
    Error(2029,
          platform::StringPrintf(p.usedDMDLines == 0 ? "%s SetSpeed: usedDMDLines: %d, firstDMDLine: %d (Head not exposing)"
                                                     : "%s SetSpeed: usedDMDLines: %d, firstDMDLine: %d",
                                 GetHeadKeyName().c_str(), int{p.usedDMDLines}, int{p.firstDMDLine}),
          Error::DEBUG);
    p.speed = speed;
  }
  p.speedUpDistance = CalculateSpeedUpDistance(p.speed);
}

int32_t ScrollingExposureHead::CalculateSpeedUpDistance(int32_t speed) {
  if (GetLight().UseDynamicLaserPower()) return static_cast<int32_t>(settings_.GetMinSpeedupDistance());
  const int32_t maximum = static_cast<int32_t>(settings_.GetMaxSpeedupDistance());
  if (speed == 0) return maximum;
  int32_t first = 0;
  int32_t distance = 0;
  try {
    if (!GetAxisY().GetSpeedChangeParameter(speed, first, distance)) return maximum;
  } catch (const Error&) {
    return maximum;  // a drive that cannot tell
  }
  if (distance == 0) return maximum;
  if (job_.testExposure != 0) {
    if (distance > maximum)
      Error(2029,
            platform::StringPrintf("Ignoring 'MaxSpeedupDistance[um]' for test exposure. CalculateSpeedUpDistance: "
                                   "%d \xB5m (Target speed: %d mm/s)",
                                   distance, speed / 1000),
            Error::DEBUG);
    return distance;
  }
  return std::max(std::min(distance, maximum), static_cast<int32_t>(settings_.GetMinSpeedupDistance()));
}

int32_t ScrollingExposureHead::GetDefaultJumpSpeed() {
  PLATETYPEBLOCK& p = HeadBlock(job_);
  if (p.speed == 0 && p.lightTime != 0.0f) p.speed = Trunc(double(p.imageHeight) * 1000.0 / double(p.lightTime));
  return p.speed;
}

void ScrollingExposureHead::SetStripExposureParams(int32_t stripIndex) {
  ExposureStrip& s = slots_.Slot(stripIndex);
  const PLATETYPEBLOCK& p = HeadBlock(job_);
  const int32_t lines = Lines();
  if (job_.framePixels == 0 || job_.frameLines == 0) {
    Error(2029, GetHeadKeyName() + " SetStripExposureParams: no line or pixel count in the job.", Error::WARNING);
    s.xPitch = s.linePitch = 0.0;
  } else {
    s.xPitch = double(p.imageWidth) / job_.framePixels;
    s.linePitch = double(p.imageHeight) / job_.frameLines;
  }
  s.usedDMDLines = p.usedDMDLines;
  s.firstDMDLine = p.firstDMDLine;
  s.dutyCycle = p.dutyCycle;
  s.light = p.lightTime;
  if (job_.isSbx == EXPOSUREJOBSTRUCT::kFileKindSbx || s.GetCount() == 0) return;
  const DataStrip& f = *s.GetFirst();
  if (f.firstDMDLine >= 0 && f.firstDMDLine < lines) s.firstDMDLine = static_cast<uint16_t>(f.firstDMDLine);
  if (f.usedDMDLines > 0) s.usedDMDLines = static_cast<uint16_t>(std::min<int32_t>(s.usedDMDLines, f.usedDMDLines));
  if (f.firstDMDLine + f.usedDMDLines >= lines)
    Error(2029, "Invalid settings for 'firstDMDLine' or 'usedDMDLines' in testfile.", Error::WARNING);
  if (f.individualSettings) {
    const float x = f.light * f.lightFactor;
    if (x != p.lightTime && f.light > 0.001f) {
      s.light = x;
      s.usedDMDLines = CalculateUsedDMDLinesForScrolling(x);
    }
  }
}

void ScrollingExposureHead::CalculateStripPositions(ExposureStrip& strip) {
  const PLATETYPEBLOCK& p = HeadBlock(job_);
  const int32_t c = p.connectedHeadDisplacement;
  bool first = true;
  strip.StartIteration();
  while (DataStrip* d = strip.GetNext()) {
    const double x = double(c + d->firstImagePixel.y) * strip.xPitch + job_.jobRect.left + (p.imageWidth + 1) * 0.5;
    strip.xPos = x;
    if (first) strip.xPos = x + d->shiftX + d->correctionX / 1000.0;
    first = false;
    d->shiftX = 0;
    const int32_t y0 = Trunc(d->firstImagePixel.x * strip.linePitch + job_.jobRect.bottom);
    const int32_t y1 = Trunc(double(static_cast<float>(y0)) + d->validLines * strip.linePitch);
    const double shift = d->shiftY + d->correctionY / 1000.0;
    d->imageStartY = y0 + shift;
    d->imageEndY = y1 + shift;
    d->shiftY = d->correctionY = 0;
    d->stepStartY = d->imageStartY;
    d->stepEndY = d->imageEndY;
  }
}

void ScrollingExposureHead::AdjustSteppingRange(DataStrip& d, int32_t stripIndex) {
  if (job_.isSbx != EXPOSUREJOBSTRUCT::kFileKindOther && job_.isSbx != EXPOSUREJOBSTRUCT::kFileKindSdf) return;
  if (d.validLines == 0 || d.steppingAdjusted) return;
  ExposureStrip& s = slots_.Slot(stripIndex);
  const int32_t h = Trunc(Lines() * 0.5 * s.linePitch);
  const int32_t speedUp = CalculateSpeedUpDistance(d.exposureSpeed);
  double start = d.stepStartY - h;
  if (s.GetFirst() == &d) start -= speedUp;
  double end = d.stepEndY + h;
  const DataStrip* last = s.GetLast();
  if (last != nullptr && (last == &d || (d.image && last->image.get() == d.image.get()))) end += speedUp;
  const RECT area = GetDrivingArea();
  d.steppingAdjusted = true;
  d.stepStartY = std::max(Trunc(start), area.bottom);
  d.stepEndY = std::min(Trunc(end), area.top);
}

void ScrollingExposureHead::AddPositionDataStrip(int32_t stripIndex, int32_t yStart, int32_t yEnd, bool atFront) {
  ExposureStrip& s = slots_.Slot(stripIndex);
  DataStrip d;
  d.stepStartY = yStart;
  d.stepEndY = yEnd;
  d.number = -1;
  d.exposureSpeed = d.jumpSpeed = GetDefaultJumpSpeed();
  if (job_.isSbx != EXPOSUREJOBSTRUCT::kFileKindSbx && s.GetCount() > 0) {
    const DataStrip& f = *s.GetFirst();
    if (f.individualSettings) {
      if (f.exposureSpeed > 0) d.exposureSpeed = f.exposureSpeed;
      d.CopySettings(f);
    }
  }
  if (atFront)
    s.InsertDataStrip(d);
  else
    s.AddDataStrip(d);
}

void ScrollingExposureHead::ExpandExpStrip(int32_t stripIndex, int32_t newMinY, int32_t newMaxY) {
  if (IsSentinel(newMinY) || IsSentinel(newMaxY)) {
    Error(2029, GetJobIDs(),
          "Invalid parameter for \"ScrollingExposureHead::ExpandExpStrip\". New stripborders not initialized.",
          Error::WARNING);
    return;
  }
  ExposureStrip& s = slots_.Slot(stripIndex);
  if (s.HasLastStrip()) return;
  const int32_t maxY = Trunc(s.GetMaxYPos());
  if (s.GetCount() == 0 || maxY < newMaxY) {
    if (s.GetCount() == 0 || s.GetLast()->imageBytes > 0)
      AddPositionDataStrip(stripIndex, maxY, newMaxY, false);
    else
      s.GetLast()->stepEndY = newMaxY;
  }
  const int32_t minY = Trunc(s.GetMinYPos());
  if (minY > newMinY) {
    if (s.GetFirst()->imageBytes > 0) {
      s.StartIteration();
      AddPositionDataStrip(stripIndex, newMinY, minY, true);
    } else {
      s.GetFirst()->stepStartY = newMinY;
    }
  }
}

void ScrollingExposureHead::BuildBlindStrip(int32_t x, int32_t yStart, int32_t yEnd, double pitch,
                                            int32_t stripIndex) {
  ExposureStrip& s = slots_.Slot(stripIndex);
  s.Clear();
  s.xPos = x;
  s.xPitch = s.linePitch = pitch;
  s.judgeState = 1;
  AddPositionDataStrip(stripIndex, yStart, yEnd, false);
}

bool ScrollingExposureHead::CheckSpecialArea(int32_t x, int32_t& yLow, int32_t& yHigh) {
  const int32_t fx = GetFocusSensorPositionX();
  const int32_t fy = GetFocusSensorPositionY();
  const int64_t xs = int64_t{x} + fx;
  const int64_t ylo = int64_t{yLow} + fy;
  const int64_t yhi = int64_t{yHigh} + fy;
  int64_t lo = yHigh;
  int64_t hi = yLow;
  bool blocked = false;
  const int64_t tx = GetFocusSensorToleranceX();
  const int64_t ty = GetFocusSensorToleranceY();
  const int64_t b = GetBorderTolerance();
  const RECT& plate = job_.plateRect;
  if (xs < plate.left + tx + b || xs > plate.right - tx - b) {
    lo = std::min(lo, ylo);
    hi = std::max(hi, yhi);
    blocked = true;
  }
  const int64_t top = plate.top - ty - b;
  if (yhi > top) {
    lo = std::min(lo, std::max(ylo, top));
    hi = std::max(hi, yhi);
    blocked = true;
  }
  const int64_t bottom = plate.bottom + ty + b;
  if (ylo < bottom) {
    lo = std::min(lo, ylo);
    hi = std::max(hi, std::min(yhi, top));
    blocked = true;
  }
  if (FlatbedPinsInterface* flatbed = GetFlatbed()) {
    FlatbedPinsInterface::PinIterator it = 0;
    if (flatbed->GetFirstPin(it)) {
      while (const FlatbedPin* pin = flatbed->GetNextPin(it)) {
        const RECT& r = pin->rect;
        if (r.left - tx <= xs && xs <= r.right + tx && r.bottom - ty <= yhi && ylo <= r.top + ty) {
          lo = std::min(lo, r.bottom - ty);
          hi = std::max(hi, r.top + ty);
          blocked = true;
        }
      }
    }
  }
  if (blocked) {
    yLow = static_cast<int32_t>(std::clamp<int64_t>(lo - fy, INT32_MIN, INT32_MAX));
    yHigh = static_cast<int32_t>(std::clamp<int64_t>(hi - fy, INT32_MIN, INT32_MAX));
  }
  return blocked;
}

bool ScrollingExposureHead::LookForNonSpecialArea(int32_t& x, int32_t& yMin, int32_t& yMax) {
  if (yMin >= yMax)
    Error(457, job_.jobID,
          platform::StringPrintf("ScrollingExposureHead::LookForNonSpecialArea: yMinPos>=yMaxPos, Parameter: xPos = "
                                 "%d, yMinPos = %d, yMaxPos = %d",
                                 x, yMin, yMax),
          Error::WARNING);
  const int32_t tx = GetFocusSensorToleranceX();
  const int32_t ty = GetFocusSensorToleranceY();
  const int32_t b = GetBorderTolerance();
  const RECT& plate = job_.plateRect;
  const RECT area = GetDrivingArea();
  const int32_t fx = GetFocusSensorPositionX();
  const int32_t fy = GetFocusSensorPositionY();
  const int32_t step = static_cast<int32_t>(settings_.GetMinDistanceToFix());
  const int32_t xEnd = std::min(plate.right, area.right) - tx - b;
  const int32_t xStart = std::max(plate.left, area.left) + tx + b;
  const int32_t yStart = std::max(std::max(plate.bottom, area.bottom) + ty + b, yMin);
  const int32_t yEnd = std::min(std::min(plate.top, area.top) - ty - b, yMax);
  int32_t px = std::max(x + fx, xStart);
  int32_t lo = yStart;
  int32_t hi = yStart + step;
  for (;;) {
    int32_t blockedLo = lo;
    int32_t blockedHi = hi;
    if (!CheckSpecialArea(px, blockedLo, blockedHi) || px >= xEnd) break;
    // The next window starts past the blocked range, and never behind the last one, so
    // the walk always ends.
    lo = std::max(blockedHi, hi) + 1;
    hi = lo + step;
    if (hi > yEnd) {
      lo = yStart;
      hi = yStart + step;
      px += step;
    }
  }
  x = px - fx;
  yMin = lo - fy;
  yMax = hi - fy;
  return x < xEnd;
}

int32_t ScrollingExposureHead::GetDrivingTime(ExposureStrip& strip, int32_t yFrom, int32_t yTo) {
  if (strip.GetCount() == 0) return 1;
  const int32_t hi = std::min(yTo, Trunc(strip.GetMaxYPos()));
  const int32_t lo = std::max(yFrom, Trunc(strip.GetMinYPos()));
  const int32_t v = strip.GetSpeed(lo, hi);
  if (v == 0) return 1;
  const int64_t t = (int64_t{hi} - lo) * 1000 / v;
  return t == 0 ? 1 : static_cast<int32_t>(t);
}

void ScrollingExposureHead::SetLaserFlags() {
  LightSource& light = GetLight();
  if (!light.IsBackplaneActive()) return;
  ExposureStrip& s = slots_.Position();
  if (s.GetCount() == 0) return;
  if (!light.UseDynamicLaserPower()) {
    const int32_t q = static_cast<int32_t>(settings_.GetMaxSpeedupDistance()) >> 1;
    DataStrip* f = nullptr;
    DataStrip* g = nullptr;
    s.StartIteration();
    while (DataStrip* d = s.GetNext()) {
      if (d->imageBytes > 0) {
        if (f == nullptr) f = d;
        g = d;
      }
    }
    if (f == nullptr || g == nullptr) return;
    const uint16_t a = s.direction == ExposureStrip::kForward ? 2 : 1;
    const uint16_t bcode = s.direction == ExposureStrip::kForward ? 1 : 2;
    f->flags.SetLaserTrigger(std::max(Trunc(f->imageStartY) - q, Trunc(f->stepStartY) + 1), a);
    g->flags.SetLaserTrigger(std::min(Trunc(g->imageEndY) + q, Trunc(g->stepEndY) - 1), bcode);
    return;
  }
  if ((s.positionType & ExposureStrip::FIRST) != 0) {
    laserRamp_.SetVelocity(s.GetFirst()->exposureSpeed / 1000000.0);
    const int steps = light.GetMaxPowerSteps();
    laserRamp_.SetPowerSteps(static_cast<uint8_t>(std::clamp(steps, 1, 255)));
    light.SetPowerSteps(steps);
  }
  const int32_t minY = Trunc(s.GetMinYPos());
  const int32_t maxY = Trunc(s.GetMaxYPos());
  const bool forward = s.direction == ExposureStrip::kForward;
  laserRamp_.PlanMove(minY, maxY, forward);
  const CFlagPointList& points = laserRamp_.BuildFlagPoints();
  DataStrip* found = nullptr;
  for (const SFlagPoint& point : points) {
    double y = point.position * 1000000.0;
    if (forward)
      y = std::max(y, double(minY) + 1);
    else
      y = std::min(y, double(maxY) - 1);
    auto contains = [y](const DataStrip* d) { return d != nullptr && d->stepStartY <= y && y <= d->stepEndY; };
    if (!contains(found)) {
      found = nullptr;
      s.StartIteration();
      while (DataStrip* d = s.GetNext()) {
        if (contains(d)) {
          found = d;
          break;
        }
      }
    }
    if (found != nullptr) found->flags.SetLaserTrigger(Trunc(y), point.flags);
  }
}

// ---- focus-fix signals ----------------------------------------------------------------------------

void ScrollingExposureHead::SetFocusFixSignals() {
  ExposureStrip& p = slots_.Position();
  if (p.GetCount() == 0) return;
  const int32_t fx = GetFocusSensorPositionX();
  const int32_t fy = GetFocusSensorPositionY();
  const int32_t tx = GetFocusSensorToleranceX();
  const int32_t ty = GetFocusSensorToleranceY();
  const int32_t b = GetBorderTolerance();
  const RECT& plate = job_.plateRect;
  const int32_t N = FlagList::kNoEnd;
  const int32_t xs = Trunc(p.xPos + fx);
  const int32_t xn = Trunc(p.nextXPos + fx);
  const int32_t ymin = Trunc(p.GetMinYPos());
  const int32_t ymax = Trunc(p.GetMaxYPos());
  bool lastStep = false;
  if (job_.isSbx == EXPOSUREJOBSTRUCT::kFileKindSbx) {
    int32_t nestX = 0;
    int32_t nestY = 0;
    GetCoordinates(HeadPositions::kNest, nestX, nestY);
    lastStep = p.nextXPos == nestX;
  } else {
    lastStep = settings_.GetFixLastStep() && xs == xn;
  }
  DataStrip* first = p.GetFirst();
  DataStrip* last = p.GetLast();
  auto flag = [](DataStrip* d, double y, int32_t kind) {
    const int32_t v = Trunc(y);
    if (d == nullptr || IsSentinel(v) || y >= 2147483647.0 || y <= -2147483648.0) return;
    d->flags.SetZFFlag(v, kind);
  };
  auto area = [](DataStrip* d, int direction, double from, double to) {
    if (d == nullptr || !std::isfinite(from) || from >= 2147483647.0 || from <= -2147483648.0) return;
    int32_t end = N;
    if (to != double(N)) {
      if (!std::isfinite(to) || to >= 2147483647.0 || to <= -2147483648.0) return;
      end = Trunc(to);
    }
    d->flags.SetZFArea(direction, Trunc(from), end);
  };
  const int dir = p.direction;
  const bool isFirst = (p.positionType & ExposureStrip::FIRST) != 0;

  double lo = 0;
  double hi = 0;
  bool found = false;
  p.StartIteration();
  while (DataStrip* d = p.GetNext()) {
    if (d->validLines == 0) continue;
    lo = found ? std::min(lo, d->imageStartY) : d->imageStartY;
    hi = found ? std::max(hi, d->imageEndY) : d->imageEndY;
    found = true;
  }

  // Image edges.
  if (!settings_.GetFixXStep() && !lastStep) {
    if (dir == FlagList::kForward) flag(first, first->stepStartY, FlagListEntryStruct::kZFreset);
    if (dir == FlagList::kBackward) flag(last, last->stepEndY, FlagListEntryStruct::kZFreset);
  } else if (found) {
    const double h = Lines() * p.linePitch * 0.5;
    const double si = settings_.GetScrollInAdditionalFixDistance();
    const double so = settings_.GetScrollOutAdditionalFixDistance();
    if (dir == FlagList::kForward) {
      area(last, 1, hi + h - si, N);
      if (isFirst)
        flag(first, first->stepStartY, FlagListEntryStruct::kZFreset);
      else
        area(first, 1, ymin, lo - h + so);
    } else if (dir == FlagList::kBackward) {
      area(first, 2, lo - h + so, N);
      if (isFirst)
        flag(last, last->stepEndY, FlagListEntryStruct::kZFreset);
      else
        area(last, 2, ymax, hi + h - si);
    }
  }

  // Plate edges and pins.
  int32_t bl = ymin;
  int32_t bh = ymax;
  if (CheckSpecialArea(Trunc(p.xPos), bl, bh)) {
    p.StartIteration();
    while (DataStrip* d = p.GetNext()) {
      if (!(d->stepEndY > bl && bh > d->stepStartY)) continue;
      if (xs - tx - b < plate.left || xs + tx + b > plate.right) {
        if (dir == 1) area(d, 1, d->stepStartY, N);
        if (dir == 2) area(d, 2, d->stepEndY, N);
        continue;
      }
      const double top = double(plate.top) - ty - fy - b;
      if (top < d->stepEndY) {
        if (dir == 1) area(d, 1, top < d->stepStartY ? d->stepStartY : top, N);
        if (dir == 2) area(d, 2, d->stepEndY, top < d->stepStartY ? double(N) : top);
      }
      const double bottom = double(plate.bottom) - fy + ty + b;
      if (bottom > d->stepStartY) {
        if (dir == 2) area(d, 2, bottom > d->stepEndY ? d->stepEndY : bottom, N);
        if (dir == 1) area(d, 1, d->stepStartY, bottom > d->stepEndY ? double(N) : bottom);
      }
      if (FlatbedPinsInterface* flatbed = GetFlatbed()) {
        FlatbedPinsInterface::PinIterator it = 0;
        if (flatbed->GetFirstPin(it)) {
          while (const FlatbedPin* pin = flatbed->GetNextPin(it)) {
            const double pl = double(pin->rect.left) - tx;
            const double pr = double(pin->rect.right) + tx;
            const double pt = double(pin->rect.top) + ty - fy;
            const double pb = double(pin->rect.bottom) - ty - fy;
            if (!(pl <= xs && xs <= pr && pb <= d->stepEndY && pt >= d->stepStartY)) continue;
            if (dir == 1) area(d, 1, std::max(pb, d->stepStartY), pt >= d->stepEndY ? double(N) : pt);
            if (dir == 2) area(d, 2, std::min(pt, d->stepEndY), d->stepStartY >= pb ? double(N) : pb);
          }
        }
      }
    }
  }

  // The move to the next strip.
  if (xn + tx + b > plate.right || xn - tx - b < plate.left) {
    if (found) {
      if (dir == 1) area(last, 1, hi, N);
      if (dir == 2) area(first, 2, lo, N);
    } else if ((dir == 1 && p.positionType == ExposureStrip::FIRST) || (dir == 2 && p.positionType != ExposureStrip::FIRST)) {
      area(last, dir, ymax, N);
    } else if (dir == 1 || dir == 2) {
      area(first, dir, ymin, N);
    }
  }
}

// ---- moves, motor power, shutter, test pictures -----------------------------------------------------

TriggerCommands* ScrollingExposureHead::Trigger() {
  TriggerAPIInterface* api = hwManager_->GetTriggerAPI();
  return api != nullptr ? api->GetTriggerCommands() : nullptr;
}

void ScrollingExposureHead::ReportMotorCode(LinearMotor& axis, const char* axisText, const char* after) {
  const int32_t code = axis.GetErrorCode();
  if (code <= 1) return;
  std::string description;
  axis.GetStateDescription(description);
  Error(424,
        platform::StringPrintf("%s %s: Error code after '%s': 0x%X %s", GetHeadKeyName().c_str(), axisText, after,
                               static_cast<unsigned>(code), axis.GetErrorText(code).c_str()) +
            platform::StringPrintf("\n\n %s \n\n", description.c_str()),
        Error::WARNING);
}

void ScrollingExposureHead::SetMotorPower(bool on) {
  if (on) {
    HeadMachine* machine = parts_.seams.machine.head.Get();
    if (machine != nullptr && !machine->IsPlateDown()) throw Error(758, "", Error::FATAL);
  }
  GetAxisX().SetPower(on);
  GetAxisY().SetPower(on);
  ReportMotorCode(GetAxisX(), "X-Motor", "SetMotorPower");
  ReportMotorCode(GetAxisY(), "Y-Motor", "SetMotorPower");
  int32_t x = 0;
  int32_t y = 0;
  if (!GetAxisX().GetPos(&x)) throw Error(424, GetHeadKeyName() + " X-Motor", Error::FATAL);
  if (!GetAxisY().GetPos(&y)) throw Error(424, GetHeadKeyName() + " Y-Motor", Error::FATAL);
  POSITIONSTRUCT position = currentPosition;
  ToHeadCoordinates(x, y, position.x, position.y);
  StorePosition(currentPosition, position);
  StoreLastPosition(currentPosition);
  StoreRequestedPosition(currentPosition);
  if (xyDriverApi_ != nullptr) {
    int32_t out[2] = {};
    xyDriverApi_->Hw().GetPosition(out, true);
  }
  if (!on) return;
  TriggerAPIInterface* trigger = hwManager_->GetTriggerAPI();
  if (trigger == nullptr || !trigger->GetIsActive()) return;  // no card to calibrate
  TriggerCommands* commands = trigger->GetTriggerCommands();
  if (commands == nullptr || !commands->GetOffsetRead()) CalibrateTriggerlogic();
}

bool ScrollingExposureHead::CalibrateTriggerlogic() {
  if (!AreMotorsReady()) throw Error(446, "ScrollingExposureHead::CalibrateTriggerlogic()", Error::FATAL);
  Error(442, GetHead() == 1 ? "Second Head Motor Y" : "First Head Motor Y", Error::INFO);
  if (!GetAxisY().IsPowered()) GetAxisY().SetPower(true);
  int32_t out[2] = {};
  if (xyDriverApi_ != nullptr) xyDriverApi_->Hw().GetPosition(out, true);
  Pacer().SleepMs(kCalibrationWaitMs);
  if (xyDriverApi_ != nullptr) xyDriverApi_->Hw().GetPosition(out, true);
  if (hwManager_->GetTriggerAPI() != nullptr) hwManager_->LogTriggerCardOffset(out[1]);
  return true;
}

void ScrollingExposureHead::SetPosition(POSITIONSTRUCT& target, int judgeMode, bool wait) {
  WaitPosition(kPositionWaitMs);
  if (parts_.setPosJudge != nullptr) {
    // Judged as a candidate: only an accepted target becomes requestedPosition, in the
    // judge's locked step.
    if (!parts_.setPosJudge->CheckHeadMove(*this, target, judgeMode != 0, true, SetPosJudge::Candidate::Store))
      throw Error(419, GetJobIDs(), "Collision possible", Error::FATAL);
  } else {
    StoreRequestedPosition(target);
  }
  StorePosition(target, requestedPosition);
  if (xyDriverApi_ == nullptr) throw Error(417, GetHeadKeyName() + " XY-Drive", Error::FATAL);
  xyDriverApi_->Hw().SetHeadPosition(target, judgeMode != 0, wait);
  if (wait) {
    currentPosition.x = target.x;
    currentPosition.y = target.y;
  }
}

bool ScrollingExposureHead::CheckPosition(int32_t x, int32_t y, int32_t judgeMode) {
  if (parts_.setPosJudge == nullptr) return false;
  return parts_.setPosJudge->CheckHeadMove(*this, POSITIONSTRUCT(x, y), judgeMode != 0, false,
                                           SetPosJudge::Candidate::Probe);
}

bool ScrollingExposureHead::CheckPosition(int32_t positionId, int32_t judgeMode) {
  int32_t x = 0;
  int32_t y = 0;
  GetCoordinates(positionId, x, y);
  return CheckPosition(x, y, judgeMode);
}

void ScrollingExposureHead::CloseShutter(int32_t close, int32_t test) {
  Shutter& shutter = GetShutter();
  const bool standby = IsStandbyActive() && IsSupplyOn();
  if (close != 0) {
    if (shutter.IsActive() && (!shutter.IsClosed() || test != 0)) {
      shutter.Close(test != 0);
      Pacer().SleepMs(kShutterWaitMs);
      Error(2029, "Closing shutter", Error::DEBUG);
    }
    if (standby) HwCommand(10001);
  } else {
    if (standby) HwCommand(10002);
    if (shutter.IsActive()) shutter.Open();
  }
}

bool ScrollingExposureHead::HwComplete() const {
  return hwManager_->GetTriggerAPI() != nullptr && hwManager_->GetProjectorAPI() != nullptr &&
         hwManager_->GetXYDriverAPI() != nullptr && hwManager_->GetFocusAPI() != nullptr;
}

void ScrollingExposureHead::HwCommand(uint32_t command) {
  // A hardware manager whose construction failed has fewer APIs; it was reported then.
  if (!HwComplete()) {
    Error(2029, platform::StringPrintf("%s Command %u: the hardware APIs of the head are incomplete.",
                                       GetHeadKeyName().c_str(), command),
          Error::WARNING);
    return;
  }
  hwManager_->ExecuteCommand(command);
}

void ScrollingExposureHead::ThrowWhileExposing(const char* text) {
  if (IsExposing()) throw Error(1105, job_.jobID, text, Error::FATAL);
}

void ScrollingExposureHead::ShowPicture(const uint8_t* bits) {
  ThrowWhileExposing("\"ShowTestPicture\" not allowed while exposing.");
  CloseShutter(false, false);
  if (hwManager_->GetProjectorAPI() == nullptr)
    throw Error(2029, GetHeadKeyName() + " ShowTestPic: the head has no projector API.", Error::FATAL);
  hwManager_->ShowTestPic(const_cast<uint8_t*>(bits));
}

void ScrollingExposureHead::ShowTestPic(const uint8_t* bits) {
  ShowPicture(bits);
  LightSource& light = GetLight();
  if (!light.IsLaser()) return;
  if (!GetLightSourceHold()) {
    light.SwitchLaser(true, false);
    Pacer().SleepMs(kLaserSwitchWaitMs);
    if (light.IsBackplaneActive())
      light.SetHeadPowerWord(true, 255);
    else
      HwCommand(1015);
  }
  if (light.CheckModuleErrors(false)) Error(2029, "Light source error. (Function 'ShowTestPic')", Error::FATAL);
}

void ScrollingExposureHead::ShowTestPicForCamera(const uint8_t* bits) {
  ShowPicture(bits);
  LightSource& light = GetLight();
  if (!light.IsLaser()) return;
  if (!GetLightSourceHold()) {
    if (light.IsBackplaneActive())
      light.SetHeadPowerWord(false, 255);
    else
      HwCommand(1016);
    light.SwitchLaser(true, false);
  }
  if (light.Reset()) Error(2029, "Light source error. (Function 'ShowTestPicForCamera')", Error::DEBUG);
}

void ScrollingExposureHead::CancelTestPicture() {
  ThrowWhileExposing("\"CancelTestPicture\" not allowed while exposing.");
  if (hwManager_->GetProjectorAPI() != nullptr) hwManager_->CancelTestPic();
  LightSource& light = GetLight();
  if (!light.IsLaser()) return;
  HwCommand(1016);
  if (!GetLightSourceHold()) light.SwitchLaser(false, false);
}

int ScrollingExposureHead::PositionThreadRoutine() {
  try {
    const TestMoveParameters p = GetTestMoveParameters();
    const bool triggerTest = p[kSpare9] != 0;
    SetMotorPower(true);
    if (triggerTest) CloseShutter(false, false);
    int32_t x = currentPosition.x;
    int32_t y = currentPosition.y;
    for (int32_t pass = 0; pass < p[kCycles] && !AreTestMovesStopped(); ++pass) {
      Pacer().SleepMs(p[kPassWait]);
      for (int32_t step = 0; step < p[kSteps] && !AreTestMovesStopped(); ++step) {
        const int32_t delta = pass % 2 == 0 ? p[kStep] : -p[kStep];
        const int32_t yBefore = y;
        if (p[kAxis] != 0)
          x += delta;
        else
          y += delta;
        TriggerCommands* commands = triggerTest ? Trigger() : nullptr;
        if (commands != nullptr) commands->StartPositionTestTrigger(yBefore, y, static_cast<int32_t>(static_cast<uint32_t>(p[kSpare10])));
        POSITIONSTRUCT target(x, y);
        target.speedY = p[kSpeedY];
        SetPosition(target, kTestMoveJudgeMode, true);
        if (commands != nullptr) {
          TestTriggerParameters parameters;
          parameters.stepSize = p[kStep];
          parameters.triggerDistance = p[kSpare10];
          parameters.speed = p[kSpeedY];
          commands->EvaluateTestTrigger(parameters);
        }
        Pacer().SleepMs(p[kStepWait]);
      }
    }
    SetMotorPower(false);
  } catch (const platform::ThreadExit&) {
    throw;
  } catch (...) {
    // The loop ends at the first failure; the drives stay powered.
    (void)CaughtErrorCode();
  }
  return 0;
}

RECT ScrollingExposureHead::GetHeadSizeRect() const {
  const ObjectRect& size = GetSize();
  RECT out;
  out.left = size.left;
  out.top = size.top;
  out.right = size.right;
  out.bottom = size.bottom;
  return out;
}

// ---- deployer thread ------------------------------------------------------------------------------

namespace {

constexpr int32_t kNoX = INT32_MIN;

void SleepAlertable(int64_t ms) { platform::SleepMs(ms, true); }

}  // namespace

int ScrollingExposureHead::ConsumerThreadRoutine() {
  for (;;) {
    platform::WaitResult r;
    do {
      r = platform::WaitAny({&channels_.ShutDownEvent(), &channels_.StartConsumerEvent()}, platform::kInfinite, true);
    } while (r.status == platform::WaitStatus::Alerted);
    if (r.status != platform::WaitStatus::Object || r.index == 0) return 0;
    try {
      RunDeployerJob();
    } catch (const platform::ThreadExit&) {
      throw;
    } catch (const Error& e) {
      SetErrorCode(e.GetCode());
      if (parts_.imageJudge != nullptr) parts_.imageJudge->SignalHead(true);
      Error(2029, GetJobIDs(),
            platform::StringPrintf("Error %i in \"ScrollingExposureHead::ConsumerThreadRoutine\". (End)", e.GetCode()),
            Error::FATAL);
      deployerEnded_ = true;
      deployerRunning_ = false;
      channels_.ConsumerReadyEvent().Set();
      return 0;
    } catch (...) {
      (void)CaughtErrorCode();
      SetErrorCode(10001);
      if (parts_.imageJudge != nullptr) parts_.imageJudge->SignalHead(true);
      Error(10001, GetJobIDs(), "SYSTEMERROR in \"ScrollingExposureHead::ConsumerThreadRoutine\". (End)", Error::FATAL,
            platform::GetLastError());
      deployerEnded_ = true;
      deployerRunning_ = false;
      channels_.ConsumerReadyEvent().Set();
      return 0;
    }
  }
}

void ScrollingExposureHead::RunDeployerJob() {
  deployerRunning_ = true;
  lastGetCancelled_ = false;
  DataStripFifo* fifo = imageFifo_.load();
  std::unique_ptr<LogFile> log;
  try {
    try {
      log = std::make_unique<LogFile>(GetHead() == 1 ? "logs\\expStrip2.log" : "logs\\expStrip1.log", kRoot);
      const platform::WallTime t = platform::GetClock().WallNow();
      *log << "\n\n"
           << platform::StringPrintf("%02lu.%02lu.%04lu %02lu:%02lu:%02lu:", static_cast<unsigned long>(t.day),
                                     static_cast<unsigned long>(t.month), static_cast<unsigned long>(t.year),
                                     static_cast<unsigned long>(t.hour), static_cast<unsigned long>(t.minute),
                                     static_cast<unsigned long>(t.second))
           << job_.fileName;
      if (job_.allocatedHeads == EXPOSUREJOBSTRUCT::kWholeJob)
        *log << "\tSingle head exposure: " << GetHeadKeyName();
      else
        *log << "\tAllHeads";
      *log << "\n";
    } catch (const platform::ThreadExit&) {
      throw;
    } catch (...) {
      (void)CaughtErrorCode();
      Error(10001, GetJobIDs(), "SYSTEMERROR while logging strip information.", Error::FATAL,
            platform::GetLastError());
      log.reset();
    }
    slots_.Restart();
    if (skipJob_.exchange(false)) {
      deployerRunning_ = false;
    } else {
      if (fifo == nullptr) throw Error(404, GetJobIDs(), "StartExposure", Error::FATAL);
      fifo->WaitForData();
    }
    bool cancelled = false;
    if (deployerRunning_) RunStripLoop(log && log->good() ? log.get() : nullptr, cancelled);
    lastGetCancelled_ = cancelled;
  } catch (const platform::ThreadExit&) {
    throw;
  } catch (const Error& e) {
    EndJobByError(e.GetCode());
  } catch (...) {
    (void)CaughtErrorCode();
    SetErrorCode(10001);
    Error(10001, GetJobIDs(),
          "SYSTEMERROR in \"ScrollingExposureHead::ConsumerThreadRoutine\". Setting (deployerRunning = false).",
          Error::FATAL, platform::GetLastError());
    deployerRunning_ = false;
    if (parts_.imageJudge != nullptr) parts_.imageJudge->SignalHead(true);
  }
  log.reset();

  // End of the job: the hardware sees end of data, the producer is released.
  for (int i = 0; i < 4; ++i) {
    RealFifoBufferForExposureStrips& f = channels_.ActorFifo(i);
    f.SetEndOfData();
    if (f.IsCancelled()) f.Flush();
  }
  if (fifo != nullptr) {
    DataStrip* d = nullptr;
    while (fifo->Get(true, &d) == fifo::kOk) {
      SleepAlertable(10);
      fifo->Release();
    }
    if (lastGetCancelled_ || fifo->IsCancelled()) {
      if (parts_.imageJudge != nullptr) parts_.imageJudge->SignalHead(true);
      fifo->Drain();
      fifo->Reset();
    } else {
      if (!deployerRunning_ && parts_.imageJudge != nullptr) parts_.imageJudge->SignalHead(true);
      if (!fifo->SetConsumerReady())
        throw Error(2003, GetJobIDs(), "ScrollingExposureHead::ConsumerThreadRoutine", Error::FATAL);
    }
  }
  deployerRunning_ = false;
  slots_.ClearAll();
  channels_.ConsumerReadyEvent().Set();
}

void ScrollingExposureHead::EndJobByError(int32_t code) {
  SetErrorCode(code);
  deployerRunning_ = false;
  // A partner waiting at the rendezvous is released.
  if (parts_.imageJudge != nullptr) parts_.imageJudge->SignalHead(true);
}

int32_t ScrollingExposureHead::IndividualSpeed(const DataStrip& d) {
  const double x = double(d.light) * double(d.lightFactor);
  if (!d.individualSettings || x <= 0.001) return 0;
  const PLATETYPEBLOCK& p = HeadBlock(job_);
  const double v = double(p.imageHeight) * settings_.GetDutyCycle() / double(Lines()) *
                   double(CalculateUsedDMDLinesForScrolling(x)) / x * 1000.0;
  return Trunc(v);
}

void ScrollingExposureHead::JudgeAndDeploy(std::ostream* log, bool& continueJob, bool& jobDataDeployed) {
  UpdateStripPositionType();
  const std::string& key = GetHeadKeyName();
  Error(2029,
        platform::StringPrintf("%s DeployerThreadRoutine before 'CheckMove': Position X: %d", key.c_str(),
                               Trunc(slots_.Data().xPos)),
        Error::SO_PERI);
  if (parts_.imageJudge == nullptr) throw Error(10000, GetJobIDs(), "ImageJudge::CheckMove", Error::FATAL);
  // Two heads in the same pass meet before every strip; anything else is judged alone.
  continueJob = job_.splitMode == EXPOSUREJOBSTRUCT::kBothHeadsAtIndex
                    ? parts_.imageJudge->CheckMoveConnected(*this, false)
                    : parts_.imageJudge->CheckMove(*this, false);
  Error(2029,
        platform::StringPrintf("%s DeployerThreadRoutine after 'CheckMove': Position X: %d", key.c_str(),
                               Trunc(slots_.Consumer().xPos)),
        Error::SO_PERI);
  if (!jobDataDeployed && (slots_.Position().positionType & ExposureStrip::LASTSTEP) != 0) {
    Error(462, job_.jobID, "Skipping exposure of job. Job contains no data.", Error::WARNING);
  } else if (DeployStrip(log)) {
    jobDataDeployed = true;
  }
}

void ScrollingExposureHead::RunStripLoop(std::ostream* log, bool& cancelled) {
  DataStripFifo* fifo = imageFifo_.load();
  const bool sbx = job_.isSbx == EXPOSUREJOBSTRUCT::kFileKindSbx;
  int32_t lastX = kNoX;
  bool continueJob = true;
  bool jobDataDeployed = false;
  bool intermediatePending = false;
  bool haveEmptyTime = false;
  int64_t emptySinceMs = 0;
  DataStrip saved;
  DataStrip own;

  while (continueJob && deployerRunning_) {
    DataStrip* d = nullptr;
    bool fromFifo = false;
    bool ownIsIntermediate = false;
    if (intermediatePending) {
      own = saved;
      d = &own;
      intermediatePending = false;
      goto judge;  // the saved DataStrip resumes after the intermediate one
    }
    {
      const int r = fifo->Get(true, &d);
      if (r == fifo::kEmpty) {
        const int64_t now = platform::GetClock().NowMs();
        // The card waited past its bound for strips that never came and has named the
        // producer (440): the job ends with that, long before the producer time-out.
        const bool cardStarved = hwManager_ != nullptr && hwManager_->GetErrorCode() == kStarvedHeadError;
        const bool timedOut = haveEmptyTime && now - emptySinceMs > settings_.GetProducerTimeoutMs();
        if (cardStarved || timedOut) {
          if (log) *log << "Error " << kStarvedHeadError << ": " << StarvedHeadText(GetHead()) << "\n";
          if (timedOut) throw Error(kStarvedHeadError, GetJobIDs(), StarvedHeadText(GetHead()), Error::FATAL);
          EndJobByError(kStarvedHeadError);
          return;
        }
        if (!haveEmptyTime) {
          haveEmptyTime = true;
          emptySinceMs = now;
        }
        // The producer's pace is machine time: the poll runs on the process clock.
        platform::SleepOnClock(200, true);
        if (log) log->flush();
        continue;
      }
      haveEmptyTime = false;
      if (r == fifo::kCancelled) {
        if (log) *log << "Cancel Request\n";
        // A cancelled job must never count as exposed, even when the hardware has
        // finished the strips it got before the cancel reaches it.
        SetErrorCode(2033);
        cancelled = true;
        continueJob = false;
        break;
      }
      if (r == fifo::kEndOfData) {
        // The producer has finished: the strips still held are judged to the end.
        for (;;) {
          const ExposureStrip& collecting = slots_.Data();
          const ExposureStrip& consumer = slots_.Consumer();
          if (!collecting.HasLastStrip() && !consumer.HasLastStrip()) {
            Error(460, GetJobIDs(), "", Error::FATAL);
            // Data is missing: the job must not count as exposed, nor may a partner
            // wait for this head at the rendezvous.
            SetErrorCode(460);
            if (parts_.imageJudge != nullptr) parts_.imageJudge->SignalHead(true);
            return;
          }
          JudgeAndDeploy(log, continueJob, jobDataDeployed);
          if (log) log->flush();
          if (!continueJob || !deployerRunning_) return;
        }
      }
      if (r != fifo::kOk || d == nullptr) continue;
      fromFifo = true;
      if (d->lastStrip) std::this_thread::yield();
    }
  judge:
    if (lastX == kNoX) {
      slots_.Data().positionType = ExposureStrip::FIRST;
      lastX = d->firstImagePixel.y;
    }
    if (!d->lastStrip && !CheckStripInDrivingArea(*d)) {
      if (fromFifo) fifo->Release();
      Error(428, job_.jobID, "Stripdata out of driving area.", Error::WARNING);
      if (log) log->flush();
      continue;
    }
    if (job_.allocation.typing != 0 && !ownIsIntermediate && d != &own && d->firstImagePixel.y != lastX &&
        !d->lastStrip) {
      saved = *d;
      if (fromFifo) fifo->Release();
      fromFifo = false;
      own = DataStrip();
      own.firstImagePixel.y = static_cast<int32_t>((int64_t{lastX} + saved.firstImagePixel.y) / 2);
      own.firstImagePixel.x = saved.firstImagePixel.x;
      own.validLines = 0;
      own.lastStrip = false;
      d = &own;
      ownIsIntermediate = true;
      intermediatePending = true;
    }
    {
      ExposureStrip& collecting = slots_.Data();
      bool closes = false;
      if (sbx)
        closes = true;
      else
        closes = d->firstImagePixel.y != lastX || (d->hasCorrection && collecting.GetCount() > 0) ||
                 (collecting.positionType != 0 && d->lastStrip && collecting.GetCount() > 0);
      if (closes) {
        if (sbx) {
          DataStrip copy = *d;
          copy.exposureSpeed = GetDefaultExposureSpeed();
          copy.jumpSpeed = GetDefaultJumpSpeed();
          collecting.AddDataStrip(copy);
        }
        SetStripExposureParams(slots_.DataIndex());
        CalculateStripPositions(slots_.Data());
        // A blind strip the judge put before the collecting strip is judged and deployed first.
        do {
          JudgeAndDeploy(log, continueJob, jobDataDeployed);
        } while (continueJob && deployerRunning_ && slots_.Consumer().judgeMode == 2);
        lastX = d->firstImagePixel.y;
        slots_.Data().Clear();
      }
      if (!sbx) {
        DataStrip copy = *d;
        const int32_t individual = IndividualSpeed(*d);
        copy.exposureSpeed = individual != 0 ? individual : GetDefaultExposureSpeed();
        if (ownIsIntermediate) copy.exposureSpeed = 650000;
        copy.jumpSpeed = GetDefaultJumpSpeed();
        slots_.Data().AddDataStrip(copy);
      }
    }
    if (fromFifo) fifo->Release();
    std::this_thread::yield();
    if (log) log->flush();
  }
}

void ScrollingExposureHead::UpdateStripPositionType() {
  ExposureStrip& s = slots_.Data();
  const bool last = s.HasLastStrip();
  if ((s.positionType & ExposureStrip::FIRST) != 0)
    s.positionType = last ? ExposureStrip::FIRSTLAST : ExposureStrip::FIRST;
  else
    s.positionType = last ? ExposureStrip::LAST : ExposureStrip::MIDDLE;
}

bool ScrollingExposureHead::CheckStripInDrivingArea(const DataStrip& d) {
  const PLATETYPEBLOCK& p = HeadBlock(job_);
  const double pitch = job_.framePixels != 0 ? double(p.imageWidth) / double(job_.framePixels) : 0.0;
  const int32_t x = Trunc((double(p.connectedHeadDisplacement) + d.firstImagePixel.y) * pitch + job_.jobRect.left +
                          (p.imageWidth + 1) / 2);
  const int32_t max = GetDrivingArea().right;
  if (x > max) {
    Error(1326, job_.jobID, platform::StringPrintf("Strip X-Position: %i  Maximum driving area: %i", x, max),
          Error::WARNING);
    return false;
  }
  return true;
}

bool ScrollingExposureHead::DeployStrip(std::ostream* log) {
  ExposureStrip& released = slots_.Position();
  if (!slots_.IsPositionReleased()) {
    slots_.Data().positionType = ExposureStrip::MIDDLE;
    return false;
  }
  if ((released.positionType & ExposureStrip::FIRST) != 0) {
    ExposureStrip& lead = slots_.LeadIn();
    if (log) lead.Trace(*log, settings_.GetLogFlagData());
    FillActorFifos(StripSlotRing::kLeadInSlot);
    SendStripToViewer(lead);
    lead.Clear();
  }
  if (log) released.Trace(*log, settings_.GetLogFlagData());
  FillActorFifos(static_cast<uint32_t>(slots_.PositionIndex()));
  SendStripToViewer(released);
  released.Clear();
  slots_.Data().positionType = ExposureStrip::MIDDLE;
  return true;
}

void ScrollingExposureHead::FillActorFifos(uint32_t stripIndex) {
  if (!deployerRunning_) return;
  const std::string& key = GetHeadKeyName();
  try {
    if (stripIndex >= static_cast<uint32_t>(StripSlotRing::kSlots))
      throw Error(2029, GetJobIDs(),
                  platform::StringPrintf("Invalid parameter in function \"ScrollingExposureHead::FillActorFifos\". "
                                         "%i is an invalid index for an ExposureStrip.",
                                         static_cast<int>(stripIndex)),
                  Error::FATAL);
    ExposureStrip& s = slots_.Slot(static_cast<int>(stripIndex));
    if (s.positionType == ExposureStrip::UNDEFINED) {
      Error(2029, job_.jobID,
            key + ": Undefined ExposureStrip in function \"ScrollingExposureHead::FillActorFifos\". Unable to add "
                  "ExposureStrip to Hardware FIFO.",
            Error::WARNING);
      s.TraceError(key + ": Actual \"ExposureStrip\" in function \"FillActorFifos\".", false, true);
      Error(2029, key + ": Current ExposureStrips in ImageJudge:", Error::INFO);
      if (parts_.imageJudge != nullptr) parts_.imageJudge->DumpStrips(*this);
    }
    platform::SetLastError(0);
    if ((GetExposerDebugOptions() & kDebugJobInfo) != 0 && s.GetCount() != 0) {
      StripJobInfoWriter writer(parts_.jobInfoRasterizer);
      s.AddJobInfo(EXPOSUREJOBSTRUCT(job_), writer);
    }
    s.TraceError("ScrollingExposureHead::FillActorFifos\t" + key, false, false);
    if (s.usedDMDLines == 0 || s.usedDMDLines > Lines()) s.usedDMDLines = static_cast<uint16_t>(Lines());
    if (s.dutyCycle != settings_.GetDutyCycle()) s.dutyCycle = settings_.GetDutyCycle();
    if (s.direction != ExposureStrip::kForward && s.direction != ExposureStrip::kBackward)
      throw Error(2029, GetJobIDs(),
                  platform::StringPrintf("Invalid parameter in function \"ScrollingExposureHead::FillActorFifos\". "
                                         "%i is an invalid value for the Scrolldirection.",
                                         s.direction),
                  Error::FATAL);
    // XYDrive, Trigger, Projector, Focus: the drive learns of a strip first.
    const int order[4] = {2, 0, 1, 3};
    ExposureStrip* slots[4] = {};
    int results[4] = {};
    for (int i = 0; i < 4; ++i) results[i] = channels_.ActorFifo(order[i]).GetWriteSlot(false, &slots[i]);
    const bool allOk = std::all_of(std::begin(results), std::end(results), [](int r) { return r == fifo::kOk; });
    const bool allRefused = std::all_of(std::begin(results), std::end(results),
                                        [](int r) { return r != fifo::kOk && r != fifo::kConsumerReady; });
    if (allOk) {
      for (int i = 0; i < 4; ++i) *slots[i] = s;
      for (int i = 0; i < 4; ++i) channels_.ActorFifo(order[i]).CommitWrite();
    } else if (allRefused) {
      throw Error(415, GetJobIDs(), "ScrollingExposureHead::FillActorFifos()", Error::FATAL);
    }
    std::this_thread::yield();
  } catch (const platform::ThreadExit&) {
    throw;
  } catch (const Error& e) {
    throw Error(2029, GetJobIDs(),
                platform::StringPrintf("Error %i in \"ScrollingExposureHead::FillActorFifos\". StripIndexToUse: %i ",
                                       e.GetCode(), static_cast<int>(stripIndex)),
                Error::FATAL);
  } catch (...) {
    (void)CaughtErrorCode();
    const uint32_t last = platform::GetLastError();
    throw Error(10001, GetJobIDs(),
                platform::StringPrintf("SYSTEMERROR in \"ScrollingExposureHead::FillActorFifos\". StripIndexToUse: %i "
                                       "LastSystemError: %i  (Previous error value: %i)",
                                       static_cast<int>(stripIndex), static_cast<int>(last), 0),
                Error::FATAL, last);
  }
}

void ScrollingExposureHead::SendStripToViewer(const ExposureStrip& strip) {
  CPellucidSender* sender = CPellucidSender::GetInstance();
  if (sender == nullptr) return;
  const auto head = static_cast<unsigned char>(GetHead());
  const bool forward = strip.direction == ExposureStrip::kForward;
  const auto fwd = static_cast<unsigned char>(forward ? 1 : 0);
  const double x = strip.xPos;
  if (strip.positionType == ExposureStrip::FIRSTSTEP) {
    const PLATETYPEBLOCK& first = job_.plateTypeBlock[0];
    sender->SendJob(head, job_.plateRect, CSize{first.imageWidth, first.imageHeight});
  }
  std::vector<const DataStrip*> order;
  for (const DataStrip& d : strip.DataStrips()) order.push_back(&d);
  if (!forward) std::reverse(order.begin(), order.end());
  for (const DataStrip* d : order) {
    int32_t kind = d->kind;
    if (kind < 0 || kind > 4) kind = d->imageBytes != 0 ? 0 : 1;
    switch (kind) {
      case 0:
        sender->SendDatastrip(head, fwd, x, d->imageStartY, d->imageEndY, d->stepStartY, d->stepEndY);
        break;
      case 1:
        sender->SendCurvestrip(head, fwd, x, d->stepStartY, d->stepEndY);
        break;
      case 2:
        sender->SendMeasurestrip(head, fwd, x, d->stepStartY, d->stepEndY);
        break;
      case 3:
        sender->SendHeadpositionstrip(head, fwd, x, d->stepStartY, d->stepEndY);
        break;
      default:
        sender->SendSyncstrip(head, fwd, x, d->stepStartY, d->stepEndY);
        break;
    }
  }
  for (const DataStrip* d : order) {
    std::vector<FlagListEntryStruct> entries(d->flags.Entries().begin(), d->flags.Entries().end());
    if (!forward) std::reverse(entries.begin(), entries.end());
    for (const FlagListEntryStruct& e : entries) {
      const double y = e.yPos;
      if (e.zfKind == FlagListEntryStruct::kZFreset) sender->SendFocusFix(head, fwd, false, x, y);
      if (e.zfKind == FlagListEntryStruct::kZFset) sender->SendFocusFix(head, fwd, true, x, y);
      if (e.nrbTrigger != 0) sender->SendNrbTrigger(head, x, y, static_cast<unsigned char>((e.yPos >> 15) & 3));
      switch (e.laserCode & 0x0F) {
        case 1: sender->SendLaserMin(head, x, y); break;
        case 2: sender->SendLaserMax(head, x, y); break;
        case 3: sender->SendLaserInc(head, x, y); break;
        case 4: sender->SendLaserDec(head, x, y); break;
        default: break;
      }
      if (((e.laserCode >> 4) & 3) == 1) sender->SendLaserStrobe(head, x, y);
    }
  }
}

// ---- exposure of one job -----------------------------------------------------------------------------

std::string ScrollingExposureHead::ExposureReadyName() const {
  return platform::StringPrintf("EXPOSUREREADY%d", GetHead());
}

void ScrollingExposureHead::JoinJobThread(std::unique_ptr<platform::Thread>& slot) {
  if (!slot) return;
  slot->Join(platform::kInfinite);
  slot.reset();
}

bool ScrollingExposureHead::StartJobThread(std::unique_ptr<platform::Thread>& slot, const char* name,
                                           int (ScrollingExposureHead::*body)()) {
  JoinJobThread(slot);
  try {
    slot = std::make_unique<platform::Thread>(name, [this, body]() -> int {
      try {
        return (this->*body)();
      } catch (const platform::ThreadExit&) {
        return 0;
      }
    });
    if (slot->Started()) return true;
  } catch (const platform::ThreadExit&) {
    throw;
  } catch (...) {
    (void)CaughtErrorCode();
  }
  slot.reset();
  return false;
}

void ScrollingExposureHead::DoPreCondition(EXPOSUREJOBSTRUCT job, DataStripFifo* imageFifo) {
  RegistryAccess registry;
  const std::string& key = GetHeadKeyName();
  const std::string headKey = kRoot + "Heads\\" + key;
  uint32_t options = 0;
  if (!registry.ReadDword(headKey, "ExposerDebugOptions", options, true))
    throw Error(402, "ExposerDebugOptions", Error::FATAL);
  StoreDebugOptions(GetHead(), options);
  if (options != 0)
    Error(468, GetJobID(),
          platform::StringPrintf("At least one exposure debug option for '%s' is active ('ExposerDebugOptions': %d). "
                                 "This can affect the exposed image.",
                                 key.c_str(), static_cast<int>(options)),
          Error::WARNING);
  ResetJobIDs();
  SetJobID(job.jobID);
  if (imageFifo == nullptr) throw Error(404, GetJobIDs(), "StartExposure", Error::FATAL);
  // A deployer that ended after a failure would never answer this job.
  if (deployerEnded_ || !deployerThread_ || deployerThread_->Ended())
    throw Error(401, GetJobIDs(), "Consumer", Error::FATAL);
  imageFifo_ = imageFifo;

  if (!headLogicOn_) {
    SwitchSupply(true);
    headLogicOn_ = true;
    ConnectHeadLogic();
  }
  TakeJob(job);
  HeadBlock(job_).dutyCycle = settings_.GetDutyCycle();
  SetCurrentJob(job_);
  for (int i : {0, 2, 1, 3}) channels_.ActorFifo(i).Reset();

  if (job_.splitMode == EXPOSUREJOBSTRUCT::kBothHeadsAtIndex && GetHead() == 1)
    GetAxisX().SetActive(false);
  else if (GetAxisY().GetIsActive())
    GetAxisX().SetActive(true);

  LightSource& light = GetLight();
  if (light.IsLaser()) {
    if (!GetLightSourceHold()) light.SwitchLaser(true, false);
    if (light.Reset()) Error(2029, "Light source error. (Function 'DoPreCondition')", Error::WARNING);
  }

  // Events of an earlier job that ended on a failure must not end this one. The result
  // is cleared here, before any thread of the job runs: a watch thread that cleared it
  // when it got to run could wipe a failure its deployer had already recorded.
  channels_.ConsumerReadyEvent().Reset();
  channels_.HwReadyEvent().Reset();
  errorCode_ = 0;
  if (!StartJobThread(exposureWatchThread_, "ExposureWatch", &ScrollingExposureHead::ExposureWatchRoutine)) {
    imageFifo_ = nullptr;
    throw Error(401, GetJobIDs(), "ExposureWatch", Error::FATAL);
  }

  if (job_.isSbx == EXPOSUREJOBSTRUCT::kFileKindOther) {
    const auto& waits = GetStepWaits();
    const uint32_t expose = static_cast<uint32_t>(waits[4]);
    const uint32_t xStep = static_cast<uint32_t>(waits[1]);
    if (expose != 0)
      Error(465,
            platform::StringPrintf(
                "Value for 'WaitAfterExpose[ms]': %d. All values except '0' will slow down the exposure.", waits[4]),
            expose > 500 ? Error::FATAL : Error::WARNING);
    if (xStep != 0)
      Error(467,
            platform::StringPrintf(
                "Value for 'WaitAfterXStep[ms]': %d. All values except '0' will slow down the exposure.", waits[1]),
            xStep > 500 ? Error::FATAL : Error::WARNING);
  }

  if (!StartJobThread(preConditionThread_, "DoPreConditionThread",
                      &ScrollingExposureHead::PreConditionThreadRoutine)) {
    // Nothing will start the deployer: the exposure watch goes, so nobody waits.
    EndThread(exposureWatchThread_, ThreadEnd(0, 2000, 736, Error::FATAL, key + "ExposureWatch"));
    SetExposing(false);
    imageFifo_ = nullptr;
    throw Error(401, GetJobIDs(), "DoPreConditionThread", Error::FATAL);
  }
}

int ScrollingExposureHead::PreConditionThreadRoutine() {
  bool hardwareAsked = false;
  try {
    if (AlignmentTesterSource* machine = parts_.seams.machine.alignment.Get(); machine != nullptr) {
      if (IAlignmentTester* tester = machine->GetAlignmentTester()) tester->DoPreCondition(GetHead(), job_);
    }
    hardwareAsked = true;
    hwManager_->DoExposurePreCondition(job_, &channels_.HwReadyEvent());
  } catch (const platform::ThreadExit&) {
    throw;
  } catch (...) {
    // The job cannot run: record why and let every waiter go. The hardware manager sets
    // hHWReady itself once it has taken the job; it gets its cancel bounds for that.
    SetErrorCode(CaughtErrorCode().value_or(10001));
    if (hardwareAsked) {
      const int64_t bound = parts_.hwBounds.projectorCancelMs + 3 * parts_.hwBounds.otherCancelMs + 1000;
      platform::WaitOne(channels_.HwReadyEvent(), bound, true);
    }
    channels_.HwReadyEvent().Set();
    skipJob_ = true;
  }
  channels_.StartConsumerEvent().Set();
  return 0;
}

void ScrollingExposureHead::SetExposureReady() {
  if (std::shared_ptr<platform::Event> ready = platform::OpenNamedEvent(ExposureReadyName())) ready->Set();
}

int ScrollingExposureHead::ExposureWatchRoutine() {
  SetExposing(true);
  try {
    for (platform::Event* e : {&channels_.ConsumerReadyEvent(), &channels_.HwReadyEvent()}) {
      platform::WaitResult r;
      do {
        r = platform::WaitOne(*e, platform::kInfinite, true);
      } while (r.status == platform::WaitStatus::Alerted);
      if (r.status != platform::WaitStatus::Object)
        throw Error(10000, GetJobIDs(), "ExposureWatchThread1", Error::FATAL);
    }
    SetErrorCode(hwManager_->GetErrorCode());
    // Done before the ready event: whoever it wakes finds the head no longer exposing.
    SetExposing(false);
    imageFifo_ = nullptr;
    SetExposureReady();
    return 0;
  } catch (const platform::ThreadExit&) {
    throw;
  } catch (const Error&) {
    SetExposing(false);
    imageFifo_ = nullptr;
    Error(413, "", Error::FATAL);
    SetErrorCode(413);
    SetExposureReady();
    return 1;
  } catch (...) {
    (void)CaughtErrorCode();
    Error(10001, "ExposureWatch Error", Error::FATAL, platform::GetLastError());
    SetExposing(false);
    imageFifo_ = nullptr;
    SetErrorCode(10001);
    SetExposureReady();
    return 2;
  }
}

void ScrollingExposureHead::WaitForPreConditionThread() { JoinJobThread(preConditionThread_); }

void ScrollingExposureHead::StartExposure() {
  hwManager_->StartExposure();
  if (GetLight().UseDynamicLaserPower()) TakeLaserRampLimits();
}

void ScrollingExposureHead::TakeLaserRampLimits() {
  // Only a CAN drive knows its jerks; the engine hands it out behind its proxy.
  MotorXYInterface* drive = GetAxisY().GetDrive();
  if (auto* proxy = dynamic_cast<MotorXYProxy*>(drive)) drive = proxy->GetMotor();
  const auto* can = dynamic_cast<const CanMotor*>(drive);
  if (can == nullptr) return;
  laserRamp_.SetJerks(can->GetJerk(), can->GetDecJerk());
  laserRamp_.SetAccelerationLimits(can->GetAcceleration(), can->GetDeceleration());
}

void ScrollingExposureHead::FinishExposure() {
  JoinJobThread(exposureWatchThread_);
  if (GetHead() == 1) GetAxisX().SetActive(false);
  LightSource& light = GetLight();
  if (light.IsLaser() && !GetLightSourceHold()) light.SwitchLaser(false, false);
}

int ScrollingExposureHead::EndOfExposureRoutine() {
  try {
    // A hardware manager whose construction failed has no APIs to finish.
    if (hwManager_->GetFocusAPI() != nullptr) hwManager_->FocusPostCondition();
    return 0;
  } catch (const platform::ThreadExit&) {
    throw;
  } catch (...) {
    (void)CaughtErrorCode();
    return -1;
  }
}

void ScrollingExposureHead::EndExposure(int32_t selection) {
  const bool firstOnly = selection == 0 || selection == 8;
  const bool secondOnly = selection == 1 || selection == 9;
  if ((firstOnly && GetHead() != 0) || (secondOnly && GetHead() != 1)) return;
  if (!StartJobThread(endOfExposureThread_, "EndExposureThread", &ScrollingExposureHead::EndOfExposureRoutine))
    Error(401, GetJobIDs(), "EndExposureThread", Error::FATAL);
  if (hwManager_->GetXYDriverAPI() != nullptr && hwManager_->GetTriggerAPI() != nullptr)
    hwManager_->CheckTriggerCardCalibration(true);
}

void ScrollingExposureHead::WaitForEndExposure() { JoinJobThread(endOfExposureThread_); }

float ScrollingExposureHead::GetExposureProgress() {
  if (!IsExposing()) return -1.0f;
  int32_t pos[2] = {0, 0};
  if (xyDriverApi_ != nullptr) xyDriverApi_->Hw().GetPosition(pos, false);
  const RECT& r = job_.jobRect;
  const double width = double(r.right) - double(r.left);
  if (pos[0] < r.left || width <= 0.0) return 0.0f;
  return static_cast<float>((double(pos[0]) - r.left) * 100.0 / width);
}

uint32_t ScrollingExposureHead::GetExposureFeedRate() {
  constexpr uint32_t kNone = 0xFFFFFFFFu;
  if (!IsExposing()) return kNone;
  const PLATETYPEBLOCK& p = HeadBlock(job_);
  int32_t top = job_.jobRectPixel.top;
  int32_t bottom = job_.jobRectPixel.bottom;
  const int32_t middle = job_.allocation.middleLine;
  const int32_t useHead = job_.headSelection;
  if (useHead != EXPOSUREJOBSTRUCT::kAnyHead && middle != 0) {
    if (job_.allocatedHeads == EXPOSUREJOBSTRUCT::kFirstHeadPart)
      top = std::min(top, middle);
    else if (job_.allocatedHeads == EXPOSUREJOBSTRUCT::kSecondHeadPart)
      bottom = std::max(bottom, middle);
    else if (useHead == 0 || useHead == 8)
      top = std::min(top, middle);
    else if (useHead == 1 || useHead == 9)
      bottom = std::max(bottom, middle);
  }
  const double rows = double(top) - double(bottom);
  if (p.speed == 0 || job_.framePixels == 0) return kNone;
  const double pitch = double(p.imageWidth) / double(job_.framePixels);
  const double s = GetLight().UseDynamicLaserPower() ? double(settings_.GetMinSpeedupDistance())
                                                     : double(settings_.GetMaxSpeedupDistance());
  const double lines = double(Lines());
  const double d2 = (lines + rows) * pitch + 2 * s;
  const double d1 = (lines + rows) * pitch + s;
  const double tX = GetAxisX().GetStepTime(double(p.imageWidth) / 1000.0, 0.0) * 1000.0;
  const double tY = GetAxisY().GetStepTime(std::abs(double(Trunc(d2))) / 1000.0, double(p.speed) / 1000.0) * 1000.0;
  int32_t a = 0;
  int32_t b = 0;
  double tC = 0.0;
  if (GetAxisY().GetSpeedChangeParameter(p.speed, a, b))
    tC = double(Trunc(std::abs(double(Trunc(d1 - b))) / double(p.speed) * 1000.0));
  else
    a = 0;
  const int64_t t = Trunc(std::max(tY, double(a) + tC + tX));
  if (t <= 0) return kNone;
  return static_cast<uint32_t>(int64_t{p.imageWidth} * 1000 / t);
}

void ScrollingExposureHead::SignalWakeUp() {
  hwManager_->RequestCancel();
  deployerRunning_ = false;
}

// ---- what the machine's health watch and status read ------------------------------------------

namespace {

// A head without the sensor (none configured) reads 0 and in level.
int LevelOf(TempSensorInterface* sensor) { return sensor != nullptr ? sensor->CheckLevel() : 0; }
float ValueOf(TempSensorInterface* sensor) { return sensor != nullptr ? sensor->GetValue() : 0.0f; }

}  // namespace

int ScrollingExposureHead::CheckLampTempLevel() { return LevelOf(GetLight().GetLampTempSensor()); }
int ScrollingExposureHead::CheckDMDTempLevel() { return LevelOf(GetDmdTemperature().GetSensor()); }
float ScrollingExposureHead::GetLampTemp() { return ValueOf(GetLight().GetLampTempSensor()); }
float ScrollingExposureHead::GetDMDTemp() { return ValueOf(GetDmdTemperature().GetSensor()); }

int ScrollingExposureHead::CheckLampFanLevel(int fan) {
  ADConverterProxy* channel = fan == 0 ? GetUpperLampFan() : GetLowerLampFan();
  return channel != nullptr ? channel->CheckLevel() : 0;
}

int32_t ScrollingExposureHead::GetYPosition() {
  int32_t x = 0;
  int32_t y = 0;
  GetMotorPosition(x, y, false);
  return y;
}

int32_t ScrollingExposureHead::GetFocusState() {
  return hwManager_->GetFocusAPI() != nullptr ? hwManager_->GetFocusMode() : 3;
}

void ScrollingExposureHead::FocusCommand(int32_t command, int32_t value) {
  if (hwManager_->GetFocusAPI() == nullptr ||
      !hwManager_->TestFocusCommunication(static_cast<uint32_t>(command), static_cast<uint32_t>(value)))
    throw Error(422, "ScrollingExposureHead::ExecuteFocusCmd", Error::FATAL);
}

void ScrollingExposureHead::HeadCommand(int32_t code, int32_t) {
  // A manager whose construction stopped early lacks APIs; its command path would use them.
  if (hwManager_->GetProjectorAPI() == nullptr || hwManager_->GetTriggerAPI() == nullptr ||
      hwManager_->GetFocusAPI() == nullptr || hwManager_->GetXYDriverAPI() == nullptr)
    throw Error(422, "ScrollingExposureHead::ExecuteCommand", Error::FATAL);
  hwManager_->ExecuteCommand(static_cast<uint32_t>(code));
}

void ScrollingExposureHead::SetAxisPower(int32_t axis, bool on) {
  LinearMotor& motor = axis == 0 ? GetAxisX() : GetAxisY();
  motor.SetPower(on);
  ReportMotorCode(motor, axis == 0 ? "X-Motor" : "Y-Motor", "SetMotorPower");
}
