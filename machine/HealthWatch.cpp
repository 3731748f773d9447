#include "machine/HealthWatch.h"

#include "app/Error.h"
#include "app/HourCounter.h"
#include "app/RegistryAccess.h"
#include "app/ThreadHelpers.h"
#include "app/interfaces/ExposureHeadInterface.h"
#include "app/interfaces/IAlignmentTester.h"
#include "fieldio/IOEngine.h"
#include "fieldio/onewire/OWLANController.h"
#include "machine/CoolerInterface.h"
#include "machine/CoolerProxy.h"
#include "machine/Developer.h"
#include "machine/Machine.h"
#include "machine/TowerLamps.h"
#include "platform/DrivePacer.h"
#include "platform/LastError.h"
#include "platform/StringFormat.h"
#include "platform/Thread.h"

namespace {

constexpr int64_t kHourMs = 3600000;
constexpr int64_t kAlarmSeconds = 30;
constexpr uint32_t kFocusTestOption = 0x40;
constexpr int32_t kFocusCommunicationTest = 101;
constexpr int32_t kFocusCalibrate = 12;
constexpr int32_t kHeadLogLightLevel = 1014;
constexpr int32_t kAutomaticMode = 2;

uint32_t ReadSetting(RegistryAccess& registry, const char* key, const char* name, uint32_t byDefault) {
  uint32_t value = byDefault;
  registry.ReadDword(std::string(kRegistryRootKey) + key, name, value, true);
  return value;
}

const char* HeadName(int head) { return head == 0 ? "First" : "Second"; }

// Runs one switch-off step; a failure is reported and the next step follows.
template <class Step>
void Guarded(Step step, const JobIDs& ids, const char* info) {
  try {
    step();
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(413, ids, info, Error::WARNING);
  }
}

}  // namespace

HealthWatch::HealthWatch(Parts parts) : parts_(std::move(parts)) {
  RegistryAccess registry;
  logLightLevel_ = ReadSetting(registry, "Heads\\", "LogLightLevel[bool]", 0);
  logLightLevelTimeMs_ = ReadSetting(registry, "Heads\\", "LogLightLevelTime[ms]", 60000);
  limitCheckLampTemp_ = ReadSetting(registry, "Heads\\", "LimitCheckLampTemp_IsActive[bool]", 1);
  limitCheckDmdTemp_ = ReadSetting(registry, "Heads\\", "LimitCheckDMDTemp_IsActive[bool]", 1);
  abortAfterLaserError_ = ReadSetting(registry, "Automation\\", "AbortAutomation_AfterLaserError[bool]", 0);
  // Off unless a machine asks for it: no machine had a fan supervision before.
  limitCheckLampFan_ = ReadSetting(registry, "Heads\\", "LimitCheckLampFan_IsActive[bool]", 0);
}

HealthWatch::~HealthWatch() {
  // The last owner may be the thread itself (it was let go); it is detached then.
  if (thread_) thread_->RequestExit();
}

platform::DrivePacer& HealthWatch::Pacer() const {
  return parts_.pacer != nullptr ? *parts_.pacer : platform::DrivePacer::Default();
}

int64_t HealthWatch::NowSeconds() const { return Pacer().NowMs() / 1000; }

uint32_t HealthWatch::GetHeadHealth(int head) const {
  return head >= 0 && head < kHeads ? headWords_[static_cast<size_t>(head)].load() : 0;
}

void HealthWatch::Start() {
  std::shared_ptr<HealthWatch> self = shared_from_this();
  thread_ = std::make_unique<platform::Thread>(
      "HealthStatusThread", [self] { return self->Routine(); }, platform::Priority::BelowNormal);
  if (!thread_->Started()) {
    thread_.reset();
    throw Error(706, "HealthStatusThread", Error::FATAL);
  }
}

bool HealthWatch::Stop(int64_t boundMs, const std::string& info) {
  return EndThread(thread_, ThreadEnd(0, boundMs, 736, Error::FATAL, info));
}

int HealthWatch::Routine() {
  try {
    Pacer().SleepMs(kStartDelayMs);
    for (auto& word : headWords_) word = 0;
    for (;;) {
      Pacer().SleepMs(kPeriodMs);
      RunCycle();
    }
  } catch (const Error&) {
    // Reported when it was made.
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(10001, "HealthStatusThread", Error::FATAL, platform::GetLastError());
  }
  return 0;
}

bool HealthWatch::Exposing() const { return parts_.isExposing && parts_.isExposing(); }

bool HealthWatch::Output(int handle) const {
  return handle >= 0 && parts_.engine != nullptr && parts_.engine->GetDigital(handle);
}

bool HealthWatch::OneWireRuns() const {
  if (!Output(parts_.oneWirePower)) return false;
  return parts_.oneWireOpen ? parts_.oneWireOpen() : parts_.engine->GetOneWire().IsBusOpen();
}

void HealthWatch::RunCycle() {
  FocusTest();
  Counters();
  Tower();
  LightLog();
  ModuleErrors();
  Heads();
  Cooler();
  SwitchOff();
  const bool event = parts_.firstStatusEvent && parts_.firstStatusEvent();
  if (event)
    machineWord_.fetch_or(kFirstStatusEvent);
  else
    machineWord_.fetch_and(~kFirstStatusEvent);
  if (parts_.laserStatusLamp >= 0) {
    bool anyOn = false;
    Machine& m = *parts_.machine;
    for (int i = 0; i < m.GetHeadCount() && i < kHeads; ++i)
      if (ExposureHeadInterface* head = m.GetHead(i); head != nullptr && head->GetLightSource()->IsOn()) anyOn = true;
    parts_.engine->SetDigital(parts_.laserStatusLamp, anyOn);
  }
  Emergency();
  valid_ = true;
}

void HealthWatch::FocusTest() {
  Machine& m = *parts_.machine;
  for (int i = 0; i < kHeads; ++i) {
    ExposureHeadInterface* head = i < m.GetHeadCount() ? m.GetHead(i) : nullptr;
    if (head == nullptr || (head->GetExposerDebugOptions() & kFocusTestOption) == 0 || !head->HasHardwareJob())
      continue;
    if (!m.IsEmergencyButtonOk()) Error(756, "", Error::FATAL);
    head->FocusCommand(kFocusCommunicationTest, static_cast<int32_t>(kPeriodMs));
  }
}

void HealthWatch::Counters() {
  hourMs_ += kPeriodMs;
  if (hourMs_ <= kHourMs) return;
  hourMs_ = 0;
  if (parts_.machineHours != nullptr) parts_.machineHours->Save();
  Machine& m = *parts_.machine;
  for (int i = 0; i < m.GetHeadCount() && i < kHeads; ++i)
    if (ExposureHeadInterface* head = m.GetHead(i)) head->GetLightSource()->UpdateLampCounter();
}

void HealthWatch::Tower() {
  if (parts_.lamps == nullptr) return;
  bool red = false;
  if (Developer* d = parts_.developer) {
    if (d->GetWarnIfBusy() != 0 && d->IsBusy()) red = true;
    if (d->GetWarnIfError() != 0 && d->IsError()) red = true;
  }
  bool yellow = false;
  if (IAlignmentTester* tester = parts_.machine->GetAlignmentTester()) {
    if (tester->IsFlashRed()) red = true;
    yellow = tester->IsFlashYellow();
  }
  parts_.lamps->Flash(red, yellow);
}

void HealthWatch::LightLog() {
  if (logLightLevel_ == 0) return;
  lightLogMs_ += kPeriodMs;
  if (static_cast<uint64_t>(lightLogMs_) <= logLightLevelTimeMs_) return;
  lightLogMs_ = 0;
  Machine& m = *parts_.machine;
  for (int i = 0; i < m.GetHeadCount() && i < kHeads; ++i)
    if (ExposureHeadInterface* head = m.GetHead(i)) head->HeadCommand(kHeadLogLightLevel, 0);
}

void HealthWatch::ModuleErrors() {
  Machine& m = *parts_.machine;
  const bool exposing = Exposing();
  const int count = m.GetHeadCount();
  if ((!exposing && m.GetAutomationMode() != kAutomaticMode) || count <= 0) {
    moduleErrorReported_ = moduleErrorHandled_ = false;
    return;
  }
  bool error = false;
  for (int i = 0; i < count && i < kHeads; ++i)
    if (ExposureHeadInterface* head = m.GetHead(i); head != nullptr && head->GetLightSource()->CheckModuleErrors(false))
      error = true;
  if (!error) {
    moduleErrorReported_ = moduleErrorHandled_ = false;
    return;
  }
  if (!moduleErrorReported_) {
    Error(2029, "Light source error.", Error::DEBUG);
    moduleErrorReported_ = true;
  }
  if (exposing && !moduleErrorHandled_) {
    for (int i = 0; i < count && i < kHeads; ++i) {
      ExposureHeadInterface* head = m.GetHead(i);
      if (head == nullptr || !head->IsExposing() || !head->GetLightSource()->CheckModuleErrors(false)) continue;
      if (abortAfterLaserError_ != 0) {
        m.CancelExposure();
        Error(461, "Light source error. (Function 'Machine::HealthStatusRoutine')", Error::FATAL);
      }
      moduleErrorHandled_ = true;
    }
  }
  if (abortAfterLaserError_ != 0 && m.GetAutomationMode() == kAutomaticMode) m.SetAutoMode(0, true);
}

void HealthWatch::Temperature(int head, bool condition, int64_t& start, bool& alarm, uint32_t bit,
                              const char* what) {
  std::atomic<uint32_t>& word = headWords_[static_cast<size_t>(head)];
  if (!condition) {
    word.fetch_and(~bit);
    start = 0;
    alarm = false;
    return;
  }
  const int64_t now = NowSeconds();
  if (start == 0) {
    start = now;
  } else if (now - start > kAlarmSeconds) {
    word.fetch_or(bit);
    alarm = true;
    start = 0;
    Error(728, parts_.machine->Exposure().JobIds().GetJobIDs(), std::string(head == 0 ? "Firsthead " : "Secondhead ") + what,
          Error::WARNING);
  }
}

void HealthWatch::Heads() {
  Machine& m = *parts_.machine;
  for (int i = 0; i < m.GetHeadCount() && i < kHeads; ++i) {
    headWords_[static_cast<size_t>(i)] = 0;
    ExposureHeadInterface* head = m.GetHead(i);
    if (head == nullptr) continue;
    HeadState& s = heads_[static_cast<size_t>(i)];
    if (head->IsAutomaticCalibrationActive() && head->IsHeadElectronicsOn()) {
      s.calibrationMs += kPeriodMs;
      if (s.calibrationMs > static_cast<int64_t>(head->GetCalibrationIntervalSec()) * 1000 && !Exposing()) {
        s.calibrationMs = 0;
        if (!m.IsEmergencyButtonOk()) Error(756, "", Error::FATAL);
        head->FocusCommand(kFocusCalibrate, 0);
      }
    }
    LightSourceInterface* light = head->GetLightSource();
    const bool oneWire = OneWireRuns();
    if (limitCheckLampTemp_ != 0)
      Temperature(i, head->CheckLampTempLevel() > 0 && light->IsOn() && oneWire, s.lampHotStart, s.lampHotAlarm,
                  kLampHot, "Lamp hot");
    if (limitCheckDmdTemp_ != 0) {
      const int level = head->CheckDMDTempLevel();
      Temperature(i, level > 0 && light->IsOn() && oneWire, s.dmdHotStart, s.dmdHotAlarm, kDmdHot, "DMD hot");
      const bool coolerOn = parts_.cooler != nullptr && parts_.cooler->IsPowerOn();
      Temperature(i, level < 0 && coolerOn && oneWire, s.dmdColdStart, s.dmdColdAlarm, kDmdCold, "DMD cold");
    }
    if (light->IsLampCoolingDown()) headWords_[static_cast<size_t>(i)].fetch_or(kLampCoolingDown);
    if (limitCheckLampFan_ != 0) Fans(i, head->CheckLampFanLevel(0), head->CheckLampFanLevel(1), light->IsOn(), oneWire);
  }
}

void HealthWatch::Fans(int head, int level0, int level1, bool lampOn, bool oneWire) {
  HeadState& s = heads_[static_cast<size_t>(head)];
  const int levels[2] = {level0, level1};
  const uint32_t bits[2] = {kUpperFanFailure, kLowerFanFailure};
  const char* const texts[2] = {"%s: Upper lightsource fan failure detected.",
                                "%s: Lower lightsource fan failure detected."};
  for (size_t fan = 0; fan < 2; ++fan) {
    if (oneWire) {
      if (levels[fan] != 0) {
        ++s.fanCycles[fan];
      } else {
        s.fanCycles[fan] = 0;
        s.fanFailed[fan] = false;
      }
    }
    if (s.fanCycles[fan] > kFanFailureCycles) {
      if (!s.fanFailed[fan]) {
        Error(Error::FATAL, 751, -1, texts[fan], head == 0 ? "FirstHead" : "SecondHead");
        s.fanFailed[fan] = true;
      }
      headWords_[static_cast<size_t>(head)].fetch_or(bits[fan]);
    }
  }
  // Falls once the lamp is off, as the temperature alarms do.
  s.fanAlarm = (s.fanFailed[0] || s.fanFailed[1]) && lampOn;
}

void HealthWatch::Cooler() {
  CoolerProxy* cooler = parts_.cooler;
  const JobIDs ids = parts_.machine->Exposure().JobIds().GetJobIDs();
  const bool powered = cooler != nullptr && cooler->IsPowerOn();
  if (!powered || (cooler->IsLiquidLevelOk() && cooler->IsNotError())) {
    if (coolerErrorStart_ != 0)
      Error(749, ids, "Cooler error vanished. The program will ignore previous cooler error.", Error::DEBUG);
    machineWord_.fetch_and(~kCoolerFailure);
    coolerErrorStart_ = 0;
    coolerAlarm_ = false;
    return;
  }
  CoolerInterface* type = cooler->GetCooler();
  const int64_t grace = type != nullptr ? type->GetTimeout() : kAlarmSeconds;
  const int64_t now = NowSeconds();
  if (coolerErrorStart_ != 0) {
    if (now - coolerErrorStart_ > grace) {
      machineWord_.fetch_or(kCoolerFailure);
      coolerErrorStart_ = 0;
      coolerAlarm_ = true;
      Error(729, ids, "Cooling liquid low or cooler not ready.", Error::FATAL);
    }
  } else if (type == nullptr || !type->IsSwitchingOn()) {
    Error(746, ids,
          platform::StringPrintf("Cooler error detected. If the error persists longer than %d seconds, the lamps "
                                 "will be switched off.",
                                 static_cast<int>(grace)),
          Error::WARNING);
    coolerErrorStart_ = now;
  }
}

void HealthWatch::SwitchOff() {
  Machine& m = *parts_.machine;
  const int count = std::min(m.GetHeadCount(), kHeads);
  bool due = coolerAlarm_;
  bool coolerOff = coolerAlarm_;
  for (int i = 0; i < count; ++i) {
    const HeadState& s = heads_[static_cast<size_t>(i)];
    due = due || s.lampHotAlarm || s.dmdHotAlarm || s.dmdColdAlarm || s.fanAlarm;
    coolerOff = coolerOff || s.dmdColdAlarm;
  }
  if (!due) {
    for (HeadState& s : heads_) s.switchOffReported = false;
    return;
  }
  if (coolerAlarm_ && parts_.writeIoStatus) {
    bool pending = false;
    for (int i = 0; i < count; ++i)
      if (m.GetHead(i) != nullptr && !heads_[static_cast<size_t>(i)].switchOffReported) pending = true;
    if (pending) parts_.writeIoStatus("Machine::HealthStatusRoutine: Status of IO-signals");
  }
  for (int i = 0; i < count; ++i) {
    ExposureHeadInterface* head = m.GetHead(i);
    if (head == nullptr) continue;
    const JobIDs ids = m.Exposure().JobIds().GetJobIDs();
    Guarded(
        [&] {
          head->SwitchHeadElectronics(false);
          Pacer().SleepMs(500);
        },
        ids, "Unable to switch off Head Electronic in \"Machine::HealthStatusRoutine()\"");
    Guarded([&] { head->GetLightSource()->Switch(false); }, ids,
            "Unable to switch off UV-Lamp in \"Machine::HealthStatusRoutine()\"");
    for (int32_t axis = 0; axis < 2; ++axis)
      Guarded([&] { head->SetAxisPower(axis, false); }, ids,
              "Unable to switch off Exposure Head Motor in \"Machine::HealthStatusRoutine()\"");
    HeadState& s = heads_[static_cast<size_t>(i)];
    if (!s.switchOffReported) {
      Error(Error::FATAL, 2027, m.Exposure().JobIds().GetJobID(),
            "Switching off %shead lightsource in Machine function \"HealthStatusRoutine\"", HeadName(i));
      s.switchOffReported = true;
    }
  }
  if (coolerOff && parts_.cooler != nullptr) parts_.cooler->SwitchPower(false);
}

void HealthWatch::Emergency() {
  if (parts_.emergencyButton < 0 || parts_.engine == nullptr) return;
  Machine& m = *parts_.machine;
  const bool level = parts_.engine->GetDigital(parts_.emergencyButton);
  if (m.IsEmergencyButtonOk() && !level) {
    emergencyEvent_ = true;
    Error(755, "", Error::FATAL);
  }
  m.AutomationSide().SetEmergencyButtonOk(level);
}

void HealthWatchOwner::Build(HealthWatch::Parts parts) {
  Stop();
  watch_ = std::make_shared<HealthWatch>(std::move(parts));
}

void HealthWatchOwner::Start(HealthWatch::Parts parts) {
  Build(std::move(parts));
  watch_->Start();
}

void HealthWatchOwner::Stop() {
  if (watch_) watch_->Stop(kEndBoundMs, "HealthStatusThread in ~Machine");
  watch_.reset();
}
