#include "machine/Flatbed.h"

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "fieldio/DigitalOut.h"
#include "fieldio/IOEngine.h"
#include "fieldio/TempSensorInterface.h"
#include "heads/judges/SetPosJudge.h"
#include "platform/DrivePacer.h"
#include "platform/StringFormat.h"

namespace {

constexpr int64_t kPinsDownPollMs = 100;
constexpr int64_t kPinsDownLimitMs = 2000;

std::string AreaKey(const std::string& rest) { return std::string(kRegistryRootKey) + "Area\\" + rest; }

std::string DockKeyName(int32_t n) { return platform::StringPrintf("Dockings\\Dockpoint%d\\", static_cast<int>(n)); }

}  // namespace

Flatbed::Flatbed(IOEngine& engine, SetPosJudge& judge, platform::DrivePacer& pacer)
    : engine_(engine), judge_(judge), pacer_(pacer) {
  plateTemp_ = engine_.InstallTempSensor("PlateTemp", "");
  blowValve_ = std::make_unique<DigitalOut>(engine_, "BlowValve", "Automation\\Veltrum\\");
  vacuumValve_ = std::make_unique<DigitalOut>(engine_, "VacuumValve", "Automation\\Veltrum\\");
  blower_ = std::make_unique<DigitalOut>(engine_, "SideChannelBlower", "Vacuum\\");
  ReadPins();
  ReadDocks();
  ReadVacuumFields();

  RegistryAccess registry;
  uint32_t disable = 0;
  if (!registry.ReadDword(kRegistryRootKey, "DisableVacuum[bool]", disable, true)) {
    registry.WriteDword(kRegistryRootKey, "DisableVacuum[bool]", 0);
    Error(702, "DisableVacuum[bool]", Error::INFO);
  }
  disableVacuum_ = disable != 0;
  if (disableVacuum_)
    Error(2029, "Option \"DisableVacuum[bool]\" is active. Exposure will run without vacuum!", Error::FATAL);

  judge_.RegisterMovingObject(*this);
  registered_ = true;
  try {
    LowerAllPins();
    if (!disableVacuum_) {
      blowValve_->Set(false);
      vacuumValve_->Set(false);
    }
  } catch (...) {
    judge_.UnregisterMovingObject(*this);
    throw;
  }
}

Flatbed::~Flatbed() {
  if (registered_) judge_.UnregisterMovingObject(*this);
}

void Flatbed::ReadPins() {
  pins_.clear();
  RegistryAccess registry;
  for (int32_t nn = 0; nn <= 99; ++nn) {
    const std::string keyName = platform::StringPrintf("Pins\\Pin%02d\\", static_cast<int>(nn));
    if (!registry.KeyExists(AreaKey(keyName))) continue;
    auto pin = std::make_unique<SinkablePin>(nn, keyName);
    if (registry.KeyExists(std::string(IOEngine::kIOConfigKey) + keyName)) pin->AttachIO(keyName, engine_);
    pins_.push_back(std::move(pin));
  }
  if (pins_.empty()) throw Error(1401, "", Error::FATAL);
}

void Flatbed::ReadDocks() {
  RegistryAccess registry;
  for (int32_t n = 0; n <= 99; ++n) {
    const std::string keyName = DockKeyName(n);
    const std::string key = AreaKey(keyName);
    if (!registry.KeyExists(key)) break;
    DOCKSTRUCT entry;
    auto dock = std::make_unique<Dock>(keyName, n, &pins_, judge_);
    int32_t x = 0;
    int32_t y = 0;
    if (!registry.ReadLong(key, "X[um]", x)) throw Error(1502, key + "X[um]", Error::FATAL);
    if (!registry.ReadLong(key, "Y[um]", y)) throw Error(1502, key + "Y[um]", Error::FATAL);
    if (!registry.ReadDword(key, "Type", entry.type, true)) throw Error(1502, key + "Type", Error::FATAL);
    entry.x = x;
    entry.y = y;
    entry.dock = dock.get();
    dockObjects_.push_back(std::move(dock));
    docks_.push_back(entry);
  }
  if (docks_.empty()) throw Error(1500, "", Error::FATAL);
}

void Flatbed::ReadVacuumFields() {
  RegistryAccess registry;
  // '0', '1', ... '9', then the codes after '9'; only printable characters name keys.
  for (int c = '0'; c <= '~'; ++c) {
    const std::string name = std::string("vac") + static_cast<char>(c);
    if (!registry.KeyExists(AreaKey("Vacuum\\" + name + "\\"))) break;
    VacuumField field;
    field.Init(engine_, name);
    fields_.push_back(std::move(field));
  }
  if (fields_.empty()) throw Error(1501, "", Error::FATAL);
}

void Flatbed::SetDisableVacuum(bool on) {
  disableVacuum_ = on;
  RegistryAccess().WriteDword(kRegistryRootKey, "DisableVacuum[bool]", on ? 1 : 0);
}

void Flatbed::StopBlowAir() {
  if (disableVacuum_) return;
  blowValve_->Set(false);
  vacuumValve_->Set(false);
}

void Flatbed::CloseBlowValve() {
  if (disableVacuum_) return;
  blowValve_->Set(false);
}

void Flatbed::StartBlowAir(bool blower) {
  if (disableVacuum_) return;
  blower_->Set(blower);
  for (VacuumField& field : fields_) field.Switch(false);
  blowValve_->Set(true);
  vacuumValve_->Set(true);
}

void Flatbed::SwitchVacuum(bool on, uint32_t fieldMask) {
  if (disableVacuum_) return;
  if (on) {
    blowValve_->Set(false);
    vacuumValve_->Set(false);
  }
  blower_->Set(on);
  for (VacuumField& field : fields_)
    if (fieldMask == 0 || field.InMask(fieldMask)) field.Switch(on);
}

void Flatbed::SwitchVacuumForJobs(JobList jobs) {
  if (disableVacuum_) return;
  blowValve_->Set(false);
  vacuumValve_->Set(false);
  blower_->Set(true);
  for (const EXPOSUREJOBSTRUCT& job : jobs.Snapshot())
    for (VacuumField& field : fields_)
      if (RectsIntersectFlipped(field.GetRect(), job.plateRect)) field.Switch(true);
}

uint32_t Flatbed::GetVacuumState() {
  uint32_t mask = 0;
  for (VacuumField& field : fields_)
    if (field.IsOn() && field.HasMaskBit()) mask |= uint32_t{1} << field.GetNumber();
  if (blower_->Get() || !engine_.GetIsActive(blower_->GetHandle())) return mask == 0 ? 1 : mask;
  return 0;
}

int Flatbed::CheckPlateTemperatureLevel() { return plateTemp_ != nullptr ? plateTemp_->CheckLevel() : 0; }
float Flatbed::GetPlateTemperature() { return plateTemp_ != nullptr ? plateTemp_->GetValue() : -99.0f; }

bool Flatbed::GetFirstDock(DOCKSTRUCT& out, size_t& position) const {
  position = 0;
  return GetNextDock(out, position);
}

bool Flatbed::GetNextDock(DOCKSTRUCT& out, size_t& position) const {
  if (position >= docks_.size()) return false;
  out = docks_[position++];
  return true;
}

Dock* Flatbed::GetFirstDockObject(size_t& position) const {
  position = 0;
  if (position >= dockObjects_.size()) return nullptr;
  if (!dockObjects_[position]) throw Error(1503, "Nullpointer in List 1", Error::FATAL);
  return dockObjects_[position++].get();
}

Dock* Flatbed::GetNextDockObject(size_t& position) const {
  if (position >= dockObjects_.size()) return nullptr;
  if (!dockObjects_[position]) throw Error(1503, "Nullpointer in List 2", Error::FATAL);
  return dockObjects_[position++].get();
}

bool Flatbed::GetFirstVacuumField(RECT& out, size_t& position) const {
  position = 0;
  return GetNextVacuumField(out, position);
}

bool Flatbed::GetNextVacuumField(RECT& out, size_t& position) const {
  if (position >= fields_.size()) return false;
  out = fields_[position++].GetRect();
  return true;
}

uint32_t Flatbed::GetDockType(int32_t dock) const {
  for (const DOCKSTRUCT& entry : docks_)
    if (entry.dock != nullptr && entry.dock->GetDockNumber() == dock) return entry.type;
  return 0;
}

void Flatbed::ReadDockpointPosition(int32_t dock, int32_t& x, int32_t& y) const {
  x = 0;
  y = 0;
  RegistryAccess registry;
  const std::string key = AreaKey(DockKeyName(dock));
  if (!registry.KeyExists(key)) {
    Error(2108, "JobJudge::CalculatePlatePositioning\tDockpoint: " + key, Error::FATAL);
    return;
  }
  int32_t readX = 0;
  int32_t readY = 0;
  if (!registry.ReadLong(key, "X[um]", readX)) {
    Error(2108, "JobJudge::CalculatePlatePositioning\tDockpoint:" + key + " X[um]", Error::FATAL);
    return;
  }
  if (!registry.ReadLong(key, "Y[um]", readY)) {
    Error(2108, "JobJudge::CalculatePlatePositioning\tDockpoint:" + key + " Y[um]", Error::FATAL);
    return;
  }
  x = readX;
  y = readY;
}

void Flatbed::RaiseAllPins() {
  for (const std::unique_ptr<Dock>& dock : dockObjects_) dock->MovePins(true);
}

void Flatbed::LowerAllPins() {
  for (const std::unique_ptr<Dock>& dock : dockObjects_) dock->MovePins(false);
}

void Flatbed::RaiseForJobs(const JobList& jobs, RaiseKind kind) {
  for (const EXPOSUREJOBSTRUCT& job : jobs.Snapshot()) {
    for (const std::unique_ptr<Dock>& dock : dockObjects_) {
      if (dock->GetIndex() != job.dockpoint) continue;
      Error(Error::AUTOMATION, 2029, -1, "Raising pins of dock %i for job %s", static_cast<int>(dock->GetIndex()),
            job.fileName);
      switch (kind) {
        case RaiseKind::All:
          dock->MovePins(true);
          break;
        case RaiseKind::Alignment:
          dock->MoveAlignmentPins();
          break;
        case RaiseKind::NonAlignment:
          dock->MoveNonAlignmentPins();
          break;
      }
      NotifyAlignmentSensor(dock->GetYAlignmentSensor(), true);
      NotifyAlignmentSensor(dock->GetXAlignmentSensor(), true);
    }
  }
}

void Flatbed::RaisePins(JobList jobs) { RaiseForJobs(jobs, RaiseKind::All); }

void Flatbed::RaiseAlignmentPins(JobList jobs) { RaiseForJobs(jobs, RaiseKind::Alignment); }

void Flatbed::RaiseNonAlignmentPins(JobList jobs) { RaiseForJobs(jobs, RaiseKind::NonAlignment); }

Dock* Flatbed::FindDock(int32_t index) const {
  for (const std::unique_ptr<Dock>& dock : dockObjects_)
    if (dock->GetIndex() == index) return dock.get();
  return nullptr;
}

void Flatbed::DropOnDock(int32_t dock) {
  Dock* found = FindDock(dock);
  if (found == nullptr) {
    Error(Error::WARNING, 1504, -1,
          "Error in flatbed function \"DropOnDock\": Dockindex %i not found in list of docks.", static_cast<int>(dock));
    return;
  }
  found->MovePins(true);
  NotifyAlignmentSensor(found->GetYAlignmentSensor(), true);
  NotifyAlignmentSensor(found->GetXAlignmentSensor(), true);
}

bool Flatbed::DropOnDocks(uint32_t mask) {
  for (const std::unique_ptr<Dock>& dock : dockObjects_) {
    const int32_t index = dock->GetIndex();
    if (index >= 0 && index <= 31 && (mask & (uint32_t{1} << index)) != 0) DropOnDock(index);
  }
  return true;
}

void Flatbed::RemoveFromDock(int32_t dock) {
  Dock* found = FindDock(dock);
  if (found == nullptr) {
    Error(Error::WARNING, 1504, -1,
          "Error in flatbed function \"RemoveFromDock\": Dockindex %i not found in list of docks.",
          static_cast<int>(dock));
    return;
  }
  found->MovePins(false);
  NotifyAlignmentSensor(found->GetYAlignmentSensor(), false);
  NotifyAlignmentSensor(found->GetXAlignmentSensor(), false);
}

bool Flatbed::HasSinkablePins() const {
  for (const std::unique_ptr<Dock>& dock : dockObjects_)
    if (dock->HasSinkablePins()) return true;
  return false;
}

bool Flatbed::ArePinsUp() {
  for (const std::unique_ptr<Dock>& dock : dockObjects_)
    if (!dock->AreAllPinsDown()) return false;
  return true;
}

bool Flatbed::ArePinsDown() { return ArePinsUp(); }

bool Flatbed::WaitPinsDown() {
  if (ArePinsUp()) return true;
  int64_t waited = 0;
  for (;;) {
    const bool down = ArePinsUp();
    pacer_.SleepMs(kPinsDownPollMs);
    waited += kPinsDownPollMs;
    if (waited > kPinsDownLimitMs) return false;
    if (down) return true;
  }
}

bool Flatbed::GetFirstPin(PinIterator& iterator) {
  iterator = 0;
  for (const std::unique_ptr<SinkablePin>& pin : pins_)
    if (pin->IsSinkable()) return true;
  return false;
}

const FlatbedPin* Flatbed::GetNextPin(PinIterator& iterator) {
  while (iterator < pins_.size()) {
    const SinkablePin& pin = *pins_[iterator++];
    if (pin.IsSinkable()) return &pin.GetRecord();
  }
  return nullptr;
}
