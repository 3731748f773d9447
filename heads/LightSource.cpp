#include "heads/LightSource.h"

#include <cctype>

#include "app/Error.h"
#include "app/HourCounter.h"
#include "app/LogFile.h"
#include "app/RegistryAccess.h"
#include "fieldio/DigitalIn.h"
#include "fieldio/DigitalOut.h"
#include "fieldio/IOEngine.h"
#include "fieldio/TempSensorInterface.h"
#include "fieldio/can/CanBusManager.h"
#include "heads/HeadSettings.h"
#include "heads/LaserBackplane.h"
#include "platform/Clock.h"
#include "platform/StringFormat.h"

namespace {

// The degree sign of the value name is the single byte 0xB0, as the registry holds it.
constexpr char kHeadTempMax[] = "HeadTempMax[\xB0" "C]";
constexpr char kBackplaneKey[] = "Software\\Corvane\\Halvane\\IO-Config\\Heads\\DigitalBackplane\\";
constexpr char kLampLog[] = "Lamp.log";
constexpr size_t kTimeTextLength = 14;

// Every module of both heads takes part until a command deactivates it.
struct ModuleTable {
  ModuleTable() {
    for (auto& head : heads)
      for (auto& entry : head) entry.store(1);
  }
  std::array<std::array<std::atomic<uint8_t>, LightSource::kModules>, 2> heads;
};

ModuleTable& ActiveModules() {
  static ModuleTable table;
  return table;
}

std::atomic<bool> gLightSourceDemand{false};

int64_t NowSeconds() {
  const int64_t ms = platform::GetClock().WallMs();
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

std::string TimeText(int64_t seconds) {
  const platform::WallTime t = platform::ToLocal(seconds * 1000);
  return platform::StringPrintf("%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// "%Y%m%d%H%M%S" in local time; false when the text is not such a time.
bool ParseTimeText(const std::string& text, int64_t& seconds) {
  if (text.size() < kTimeTextLength) return false;
  for (size_t i = 0; i < kTimeTextLength; ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  auto field = [&](size_t at, size_t length) { return std::stoi(text.substr(at, length)); };
  platform::WallTime local{field(0, 4), field(4, 2), field(6, 2), field(8, 2), field(10, 2), field(12, 2), 0, 0};
  int64_t wallMs = 0;
  if (!platform::FromLocal(local, wallMs)) return false;
  seconds = wallMs / 1000;
  return true;
}

}  // namespace

void LightSource::SetLightSourceDemand(bool demanded) { gLightSourceDemand = demanded; }

bool LightSource::GetLightSourceDemand() { return gLightSourceDemand.load(); }

LightSource::LightSource(IOEngine& io, const std::string& headPath, int head, platform::DrivePacer* pacer, CanBusManager* can,
                         MachinePort<LightSourceMachine> machine)
    : io_(io),
      pacer_(pacer != nullptr ? *pacer : platform::DrivePacer::Default()),
      machine_(machine),
      headPath_(headPath),
      head_(head) {
  RegistryAccess registry;
  const std::string ioKey = std::string(IOEngine::kIOConfigKey) + headPath_;

  lampTemp_ = io_.InstallTempSensor("LampTemp", headPath_);
  counter_ = std::make_unique<HourCounter>(headPath_.c_str(), "LampCounter", "Key-1", true);

  laser_ = registry.KeyExists(ioKey + "LightSource\\MainSupplyVoltage");
  if (laser_) {
    main_ = std::make_unique<DigitalOut>(io_, "LightSource\\MainSupplyVoltage", headPath_);
    reset_ = std::make_unique<DigitalOut>(io_, "LightSource\\Reset", headPath_);
    backplaneActive_ = ReadSettingDword(kBackplaneKey, "IsActive[bool]", 0) != 0;
    if (backplaneActive_) {
      dynamicLaserPower_ = ReadSettingDword(kBackplaneKey, "UseDynamicLaserpower[bool]", 0) != 0;
      const uint32_t node = ReadSettingDword(kBackplaneKey, "Node", 0);
      if (node != 0 && !LaserBackplane::Instance()) {
        CanBusManager& manager = can != nullptr ? *can : CanBusManager::GetInstance();
        auto backplane =
            std::make_shared<LaserBackplane>(manager.GetDigitalBackplane(static_cast<int>(node)), &pacer_);
        LaserBackplane::SetInstance(backplane);
        backplane->SendEnableBit(false, LaserBackplane::kBothHeads);
      }
    } else {
      LaserBackplane::SetInstance(nullptr);
    }
    const std::string lightKey = std::string(kRegistryRootKey) + headPath_ + "LightSource\\";
    float watts = 0.0f;
    if (registry.ReadFloat(lightKey, "SingleModuleWattCount", watts)) {
      singleModuleWattCount_ = watts;
    } else {
      Error(402, lightKey + "SingleModuleWattCount", Error::INFO);
      registry.WriteString(lightKey, "SingleModuleWattCount", platform::StringPrintf("%f", 6.0));
    }
  } else {
    main_ = std::make_unique<DigitalOut>(io_, "LampSwitch", headPath_);
  }

  uint32_t maximum = 0;
  if (!registry.ReadDword(std::string(kRegistryRootKey) + "Heads\\", kHeadTempMax, maximum, true))
    throw Error(3101, kHeadTempMax, Error::FATAL);
  headTempMax_ = static_cast<int32_t>(maximum);

  if (main_->Get()) {
    CheckTemperature();
    counter_->Start(false);
  }

  const int64_t now = NowSeconds();
  switchOnTime_ = ReadTime("SwitchOnTime", now - 2 * 3600);
  switchOffTime_ = ReadTime("SwitchOffTime", now - 3600);

  if (laser_) {
    bool anyModule = false;
    for (int n = 0; n < kModules; ++n) {
      const std::string name = platform::StringPrintf("Module%02d", n);
      const std::string supplyPath = headPath_ + "LightSource\\SupplyVoltage\\";
      if (registry.KeyExists(std::string(IOEngine::kIOConfigKey) + supplyPath + name)) {
        modules_[static_cast<size_t>(n)].supply = std::make_unique<DigitalOut>(io_, name, supplyPath);
        if (!anyModule) firstModule_ = n;
        anyModule = true;
        lastModule_ = n;
      }
      const std::string errorPath = headPath_ + "LightSource\\Error\\";
      if (registry.KeyExists(std::string(IOEngine::kIOConfigKey) + errorPath + name))
        modules_[static_cast<size_t>(n)].error = std::make_unique<DigitalIn>(io_, name, errorPath);
    }
  }
}

LightSource::~LightSource() {
  if (!laser_) return;
  try {
    SwitchLaser(false, false);
  } catch (const Error&) {
    // Reported where it was raised; the outputs go with the object.
  } catch (...) {
    const std::string what = platform::DescribeCurrentException();
    Error(10001, "SYSTEMERROR in \"LightSource::~LightSource\": " + what, Error::FATAL);
  }
}

std::array<std::atomic<uint8_t>, LightSource::kModules>* LightSource::Table() const {
  if (head_ != 0 && head_ != 1) return nullptr;
  return &ActiveModules().heads[static_cast<size_t>(head_)];
}

bool LightSource::ValidModule(int n) const {
  if (n == kAllModules || (n >= 0 && n < kModules)) return true;
  Error(Error::WARNING, 2029, -1, "%s: laser module %d does not exist; the modules are 0 to 19.", headPath_.c_str(), n);
  return false;
}

int LightSource::Hours() const { return static_cast<int>(counter_->GetValue() / 3600); }

uint64_t LightSource::GetLampCounter() const { return counter_->GetValue(); }


void LightSource::CheckTemperature() {
  if (lampTemp_->GetValue() > static_cast<float>(headTempMax_)) throw Error(3100, "", Error::FATAL);
}

void LightSource::WriteTime(const char* name, const std::string& text) {
  RegistryAccess().WriteString(std::string(kRegistryRootKey) + headPath_ + "LampCounter\\", name, text);
}

int64_t LightSource::ReadTime(const char* name, int64_t byDefault) {
  const std::string key = std::string(kRegistryRootKey) + headPath_ + "LampCounter\\";
  std::string text;
  if (!RegistryAccess().ReadString(key, name, text, true)) return byDefault;
  int64_t seconds = 0;
  if (ParseTimeText(text, seconds)) return seconds;
  // Kept as it is in the registry: the next switching writes a good one.
  Error(Error::WARNING, 2029, -1, "%s%s: \"%s\" is not a time of the form YYYYMMDDhhmmss; taken as missing.",
        key.c_str(), name, LogFile::EscapeControls(text).c_str());
  return byDefault;
}

void LightSource::AppendLampLog(const std::string& line) {
  const platform::WallTime t = platform::ToLocal(platform::GetClock().WallMs());
  LogFile log(kLampLog, 'a');
  log << platform::StringPrintf("\n%02d.%02d.%04d  %02d:%02d:%02d ", t.day, t.month, t.year, t.hour, t.minute,
                                t.second)
      << line;
}

void LightSource::Switch(bool on) {
  if (laser_) {
    if (!on) SwitchLaser(false, false);
    return;
  }
  std::lock_guard lock(mutex_);
  const int64_t now = NowSeconds();
  const std::string nowText = TimeText(now);
  const int hours = Hours();
  if (on) {
    CheckTemperature();
    if (main_->Get()) {
      counter_->Start(false);
    } else {
      main_->Set(true);
      counter_->Start(true);
      WriteTime("SwitchOnTime", nowText);
      switchOnTime_ = now;
    }
    AppendLampLog(platform::StringPrintf("%s %s %s Current Lamp Counter %i h", nowText.c_str(), headPath_.c_str(),
                                         " Lamp On.", hours));
    return;
  }
  if (main_->Get()) {
    WriteTime("SwitchOffTime", nowText);
    switchOffTime_ = now;
  }
  main_->Set(false);
  counter_->Stop();
  AppendLampLog(platform::StringPrintf("%s %s %s Current Lamp Counter %i h", nowText.c_str(), headPath_.c_str(),
                                       " Lamp Off.", hours));
}

bool LightSource::SwitchLaser(bool on, bool laserSignal) {
  if (!laser_) return true;
  // Switching on needs the machine (cover, cooler, trigger card). Switching off does
  // not: the machine closes its ports before it deletes its heads, and a laser must
  // not stay on after them.
  if (on && machine_.Get() == nullptr) return true;
  std::lock_guard lock(mutex_);
  const std::string nowText = TimeText(NowSeconds());
  const int hours = Hours();
  return on ? SwitchLaserOn(laserSignal, nowText, hours) : SwitchLaserOff(nowText, hours);
}

bool LightSource::SwitchLaserOff(const std::string& now, int hours) {
  if (main_->Get()) {
    WriteTime("SwitchOffTime", now);
    switchOffTime_ = NowSeconds();
  }
  if (LightSourceMachine* machine = machine_.Get()) machine->HeadCommand(kLaserSignalOff, head_, 0, "", {});
  SwitchModuleSupplies(false);
  main_->Set(false);
  counter_->Stop();
  AppendLampLog(
      platform::StringPrintf("%s %s %s Current Lamp Counter %i h", now.c_str(), headPath_.c_str(), " Lamp Off.", hours));
  return true;
}

bool LightSource::SwitchLaserOn(bool laserSignal, const std::string& now, int hours) {
  LightSourceMachine* machine = machine_.Get();
  if (machine == nullptr) return true;
  // A machine without a cover cannot show that it is closed: the laser stays off.
  CoverInterface* cover = machine->GetCover();
  if (cover == nullptr || !cover->IsClosed()) {
    Error(2029, "Cover is not closed: Laser must stay off.", Error::DEBUG);
    return false;
  }
  machine->HeadCommand(kLaserSignalOff, head_, 0, "", {});
  if (Reset()) {
    Error(2029, "Unable to switch on laser. Failed to reset error. Starting retry.", Error::INFO);
    pacer_.SleepMs(kRetryMs);
    if (Reset()) {
      Error(2029, "Unable to switch on laser. Failed to reset error", Error::FATAL);
      return false;
    }
  }
  CoolerProxyInterface* cooler = machine->GetCooler();
  if (cooler == nullptr || !cooler->SwitchPower(true)) {
    Error(1802, "Cooler failure. Cooling liquid low?", Error::WARNING);
    return false;
  }
  gLightSourceDemand = true;
  CheckTemperature();
  if (!main_->Get()) {
    WriteTime("SwitchOnTime", now);
    switchOnTime_ = NowSeconds();
  }
  counter_->Start(false);
  main_->Set(true);
  machine->SetLaserStatusLamp(true);
  if (io_.GetIsActive(main_->GetHandle())) pacer_.SleepMs(kSupplySettleMs);
  if (!SwitchModuleSupplies(true)) {
    Error(1802, "Laser failure. Unable to switch on supply voltage.", Error::WARNING);
    return false;
  }
  if (laserSignal) SetLaserSignal(true);
  AppendLampLog(
      platform::StringPrintf("%s %s %s Current Lamp Counter %i h", now.c_str(), headPath_.c_str(), " Lamp On.", hours));
  return true;
}

bool LightSource::IsOn() {
  if (!main_->Get()) return false;
  return !laser_ || IsAnyModuleOn();
}

bool LightSource::IsAnyModuleOn() {
  for (Module& m : modules_)
    if (m.supply && m.supply->Get()) return true;
  return false;
}

bool LightSource::IsSwitchOnAllowed() {
  LightSourceMachine* machine = machine_.Get();
  if (!laser_ || machine == nullptr) return true;
  MACHINESTATUSSTRUCT status;
  machine->GetStatus(status);
  if (status.coverClosed == 0) return false;
  if (CoverInterface* cover = machine->GetCover()) cover->Lock();
  return true;
}

bool LightSource::IsLampCoolingDown() {
  if (laser_ || IsOn()) return false;
  const int64_t off = switchOffTime_.load();
  const bool cooled = off <= NowSeconds() - kCoolingDownSeconds && switchOnTime_.load() <= off;
  return !cooled;
}

bool LightSource::CheckModuleErrors(bool log) {
  if (!laser_) return false;
  bool found = false;
  for (int n = 0; n < kModules; ++n) {
    Module& m = modules_[static_cast<size_t>(n)];
    if (!m.error || !m.supply || !m.supply->Get()) continue;
    const bool level = io_.GetDigital(m.error->GetHandle());
    if (!level) continue;
    found = true;
    if (log) Error(Error::DEBUG, 2029, -1, "Status error signal of laser module %d: %d", n, level ? 1 : 0);
  }
  return found;
}

bool LightSource::Reset() {
  if (!laser_) return false;
  std::lock_guard lock(mutex_);
  if (reset_) {
    if (CheckModuleErrors(true)) Error(2029, "Error on light source. Starting reset.", Error::DEBUG);
    if (reset_->Get()) {
      reset_->Set(false);
      pacer_.SleepMs(kResetPulseMs);
    }
    reset_->Set(true);
    pacer_.SleepMs(kResetPulseMs);
    reset_->Set(false);
    pacer_.SleepMs(kResetPulseMs);
  }
  const bool persists = CheckModuleErrors(false);
  if (persists) Error(2029, "Error on light source. Reset was unsuccessful.", Error::DEBUG);
  return persists;
}

bool LightSource::SwitchModuleSupplies(bool on) {
  if (!laser_) return true;
  std::lock_guard lock(mutex_);
  if (backplaneActive_) {
    if (std::shared_ptr<LaserBackplane> backplane = LaserBackplane::Instance()) {
      if (on) backplane->SendPowerWord(0, head_);
      backplane->SendEnableBit(on, head_);
    }
    return true;
  }
  if (on && !main_->Get() && io_.GetIsActive(main_->GetHandle())) {
    Error(2029, "Switch on supply voltage not allowed if main supply voltage is off.", Error::FATAL);
    return false;
  }
  auto* table = Table();
  for (int n = 0; n < kModules; ++n) {
    Module& m = modules_[static_cast<size_t>(n)];
    if (!m.supply || !io_.GetIsActive(m.supply->GetHandle())) continue;
    const bool active = table != nullptr && (*table)[static_cast<size_t>(n)].load() != 0;
    if (on && !active) continue;
    Error(Error::DEBUG, 2029, -1, "Switch supply voltage Module %2d %s.", n, on ? "on" : "off");
    m.supply->Set(on);
    if (on) pacer_.SleepMs(kModuleSpacingMs);
  }
  return true;
}

void LightSource::SetLaserSignal(bool on) {
  LightSourceMachine* machine = machine_.Get();
  if (!laser_ || machine == nullptr) return;
  if (!on) {
    machine->HeadCommand(kLaserSignalOff, head_, 0, "", {});
    return;
  }
  CoverInterface* cover = machine->GetCover();
  if (cover == nullptr || !cover->IsClosed()) {
    Error(2029, "Cover is not closed: Laser must stay off.", Error::FATAL);
    return;
  }
  machine->HeadCommand(kLaserSignalOn, head_, 0, "", {});
}

int32_t LightSource::GetModuleBits() const {
  auto* table = Table();
  if (table == nullptr) return 0;
  int32_t bits = 0;
  for (int n = 0; n < kModules; ++n)
    if ((*table)[static_cast<size_t>(n)].load() != 0) bits |= int32_t{1} << n;
  return bits;
}

void LightSource::ActivateModule(int n) {
  if (!ValidModule(n)) return;
  auto* table = Table();
  if (table == nullptr) return;
  for (int i = 0; i < kModules; ++i)
    if (n == kAllModules || n == i) (*table)[static_cast<size_t>(i)].store(1);
}

void LightSource::DeactivateModule(int n) {
  if (!ValidModule(n)) return;
  auto* table = Table();
  if (table == nullptr) return;
  // Not between the table and the outputs of a switching on.
  std::lock_guard lock(mutex_);
  for (int i = 0; i < kModules; ++i) {
    if (n != kAllModules && n != i) continue;
    (*table)[static_cast<size_t>(i)].store(0);
    Module& m = modules_[static_cast<size_t>(i)];
    if (!m.supply) continue;
    if (m.supply->Get()) Error(2029, "Deactivating Laser module while the module is switched on.", Error::WARNING);
    m.supply->Set(false);
  }
}

float LightSource::GetTotalWattCount() {
  if (!laser_) return 0.0f;
  auto* table = Table();
  float sum = 0.0f;
  int count = 0;
  for (int n = 0; n < kModules; ++n) {
    Module& m = modules_[static_cast<size_t>(n)];
    if (!m.supply || !io_.GetIsActive(m.supply->GetHandle())) continue;
    if (table == nullptr || (*table)[static_cast<size_t>(n)].load() == 0) continue;
    sum += singleModuleWattCount_;
    ++count;
  }
  Error(Error::DEBUG, 2029, -1, "%s: Complete watt count %f. (%d modules are active.)",
        HeadUnitKeyName(head_).c_str(), static_cast<double>(sum), count);
  return sum;
}

void LightSource::SetPowerSteps(int steps) {
  if (!dynamicLaserPower_) return;
  if (std::shared_ptr<LaserBackplane> backplane = LaserBackplane::Instance()) backplane->SetPowerSteps(steps, head_);
}

int LightSource::GetMaxPowerSteps() {
  std::shared_ptr<LaserBackplane> backplane = LaserBackplane::Instance();
  return backplane ? backplane->GetMaxPowerSteps(head_) : LaserBackplane::kMaxPowerSteps;
}

void LightSource::SetHeadPowerWord(bool enable, int value) {
  if (!backplaneActive_) return;
  if (std::shared_ptr<LaserBackplane> backplane = LaserBackplane::Instance())
    backplane->SendPowerWord(enable ? value : 0, head_);
}

void LightSource::ResetLampCounter() {
  std::lock_guard lock(mutex_);
  const std::string nowText = TimeText(NowSeconds());
  const int before = Hours();
  counter_->Reset();
  const int after = Hours();
  AppendLampLog(platform::StringPrintf("%s %s %s. Previous Lamp Counter: %i h. New Lamp Counter: %i h.",
                                       nowText.c_str(), headPath_.c_str(), " Reset Lamp Counter", before, after));
}

void LightSource::UpdateLampCounter() {
  std::lock_guard lock(mutex_);
  if (!IsOn()) return;
  counter_->Save();
  AppendLampLog(platform::StringPrintf("%s %s  Lamp Counter update. Current value: %i h",
                                       TimeText(NowSeconds()).c_str(), headPath_.c_str(), Hours()));
}
