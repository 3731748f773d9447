#include "fieldio/IOEngine.h"

#include <cstdio>
#include <mutex>
#include <ostream>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "fieldio/AnalogInput.h"
#include "fieldio/Motor.h"
#include "fieldio/MotorXYProxy.h"
#include "fieldio/TempSensorInterface.h"
#include "fieldio/ADConverterInterface.h"
#include "fieldio/ADConverterProxy.h"
#include "fieldio/can/CanBusManager.h"
#include "fieldio/can/CanComPort.h"
#include "fieldio/can/CanFieldBus.h"
#include "fieldio/can/CanMotor.h"
#include "fieldio/serial/ComPortSCR.h"
#include "fieldio/drives/EcoDrive03.h"
#include "fieldio/serial/FmtComPort.h"
#include "fieldio/FormatterTempSensor.h"
#include "fieldio/interbus/IBComPort.h"
#include "fieldio/interbus/IBMotor.h"
#include "fieldio/interbus/IBTempSensor.h"
#include "fieldio/interbus/InterbusFieldBus.h"
#include "fieldio/onewire/DS2480BAdapter.h"
#include "fieldio/onewire/OWADConverter.h"
#include "fieldio/onewire/OWLANController.h"
#include "fieldio/onewire/OWTempSensor.h"
#include "fieldio/TempSensorProxy.h"

#include <stdexcept>

IBMODULEINFO::IBMODULEINFO() = default;
IBMODULEINFO::~IBMODULEINFO() = default;

namespace {

// Module objects of points whose bus is not available: the point is inactive, so they
// are never asked; they exist so that the record has a module like any other.
class UnboundDigitalIn final : public DigitalInInterface {
 public:
  bool Get() override { return false; }
};

class UnboundDigitalOut final : public DigitalOutInterface {
 public:
  void Set(int) override {}
  bool Get() override { return false; }
};

const char* ActiveText(bool active) { return active ? "Is Active" : "Is not Active"; }

// The 212 report of an installed field-bus point, taken before its record goes into the
// list and made once it is there.
class InstalledPoint {
 public:
  InstalledPoint(std::string shownPath, std::string_view name, int32_t type, const IBSIGNALCONFIG& signal)
      : shownPath_(std::move(shownPath)), name_(name), typeName_(IOEngine::GetModuleTypeName(type)),
        node_(signal.node), bit_(signal.bit), width_(signal.moduleByteCount), active_(signal.isActive) {}

  void Report(int32_t busKind) const {
    if (busKind == BUS_CAN)
      Error(Error::INFO, 212, -1, "CanIOModule: %s%s Type:%s CanNode:%d CanBit:%d %s", shownPath_.c_str(),
            name_.c_str(), typeName_.c_str(), node_, bit_, ActiveText(active_));
    else
      Error(Error::INFO, 212, -1, "IOModule: %s%s Type:%s Node:%d Bit:%d ModLength:%d %s", shownPath_.c_str(),
            name_.c_str(), typeName_.c_str(), node_, bit_, width_, ActiveText(active_));
  }

 private:
  std::string shownPath_;
  std::string name_;
  std::string typeName_;
  int node_, bit_, width_;
  bool active_;
};

bool IsDigitalIn(int32_t type) {
  return type == ModuleType::IBS_DIGITALIN || type == ModuleType::CAN_DIGITALIN;
}
bool IsDigitalOut(int32_t type) {
  return type == ModuleType::IBS_DIGITALOUT || type == ModuleType::CAN_DIGITALOUT;
}

// Opens one bus; an Error from the bus (already reported) counts as a failed open.
bool OpenBus(FieldBusInterface& bus, std::string_view deviceName, bool reopen) {
  try {
    return reopen ? bus.Reopen(deviceName) : bus.Open(deviceName);
  } catch (const Error&) {
    return false;
  }
}

std::mutex busFactoryLock;
IOEngine::BusFactory busFactory;  // empty: the process's buses

}  // namespace

FieldBuses IOEngine::ProcessBuses() {
  // A machine without a 1-Wire port keeps the kit's adapter that never opens.
  uint32_t oneWirePort = 0;
  RegistryAccess().ReadDword(std::string(OWLANController::kKey) + "\\", "ComPort", oneWirePort, true);
  std::shared_ptr<OneWireAdapterInterface> oneWire;
  if (oneWirePort != 0) oneWire = std::make_shared<DS2480BAdapter>();
  return FieldBuses{std::make_shared<InterbusFieldBus>(InterbusFactory::Instance()),
                    std::make_shared<CanFieldBus>(CanBusManager::GetInstance()), std::move(oneWire)};
}

void IOEngine::SetBusFactory(BusFactory factory) {
  std::lock_guard lock(busFactoryLock);
  busFactory = std::move(factory);
}

namespace {

FieldBuses AskBusFactory() {
  IOEngine::BusFactory factory;
  {
    std::lock_guard lock(busFactoryLock);
    factory = busFactory;
  }
  return factory ? factory() : IOEngine::ProcessBuses();
}

}  // namespace

IOEngine::IOEngine() : IOEngine(AskBusFactory()) {}

IOEngine::IOEngine(bool firstInitialisation) : IOEngine(AskBusFactory(), firstInitialisation) {}

IOEngine::IOEngine(FieldBuses buses, bool firstInitialisation) : IOEngine(std::move(buses)) {
  firstInitialisation_ = firstInitialisation;
}

IOEngine::IOEngine(FieldBuses buses) {
  interbus_.bus = std::move(buses.interbus);
  can_.bus = std::move(buses.can);
  oneWireAdapter_ = std::move(buses.oneWire);

  // The CAN bus is opened at program start; its adapter tells whether that worked.
  if (can_.bus && OpenBus(*can_.bus, {}, false)) {
    can_.available = true;
    Error(2029, "CAN Bus initialized!", Error::INFO);
  }

  RegistryAccess registry;
  std::string deviceName;
  const bool interbusConfigured =
      registry.ReadString(kIOConfigKey, "InterbusDeviceName", deviceName, true);
  if (interbusConfigured) {
    float frequency = 0.0f;
    if (!registry.ReadFloat(kIOConfigKey, "InterbusFreq[Hz]", frequency))
      throw Error(203, "InterbusFreq[Hz]", Error::FATAL);
    interbusFrequency_ = frequency;
    if (!deviceName.empty() && interbus_.bus && OpenBus(*interbus_.bus, deviceName, false)) {
      interbus_.available = true;
      Error(2029, "Interbus initialized!", Error::INFO);
    }
  }

  if (can_.available) can_.bus->Start();

  if (!interbus_.available && !can_.available) {
    ReportFallback("Neither Interbus nor CAN is available");
  } else if (interbusConfigured && !deviceName.empty() && !interbus_.available) {
    ReportFallback("Interbus could not be opened");
  }
}

IOEngine::~IOEngine() {
  std::unique_lock lock(recordsLock_);
  // Last record first, proxies before the objects they wrap.
  while (!modules_.empty()) {
    std::unique_ptr<IBMODULEINFO>& record = modules_.back();
    record->motorProxy.reset();
    record->tempProxy.reset();
    record->adProxy.reset();
    record->digitalIn = nullptr;
    record->digitalOut = nullptr;
    record->module.reset();
    modules_.pop_back();
  }
}

void IOEngine::ReportFallback(const char* what) {
  std::string text = what;
  if (can_.available) {
    text += ": its I/O points answer their default values; CAN goes on.";
  } else if (interbus_.available) {
    text += ": its I/O points answer their default values; Interbus goes on.";
  } else {
    text += ": all I/O points run simulated.";
    simulate_ = true;
  }
  Error(19, text, Error::FATAL);
}

bool IOEngine::OpenInterbus() {
  RegistryAccess registry;
  std::string deviceName;
  if (!registry.ReadString(kIOConfigKey, "InterbusDeviceName", deviceName, true))
    throw Error(203, "InterbusDeviceName", Error::FATAL);
  // Points answer their defaults while the bus is being replaced.
  interbus_.available = false;
  if (interbus_.bus && !deviceName.empty() && OpenBus(*interbus_.bus, deviceName, true)) {
    interbus_.available = true;
    return true;
  }
  ReportFallback("Interbus could not be reopened");
  return false;
}

bool IOEngine::SendCanSyncMessage() {
  FieldBusInterface* bus = AvailableBus(BUS_CAN);
  return bus != nullptr && bus->SendSyncMessage();
}

// --- lookup ---------------------------------------------------------------------------

const IOEngine::BusSlot* IOEngine::Slot(int32_t busKind) const {
  if (busKind == BUS_INTERBUS) return &interbus_;
  if (busKind == BUS_CAN) return &can_;
  return nullptr;
}

bool IOEngine::IsBusAvailable(int32_t busKind) const {
  const BusSlot* slot = Slot(busKind);
  return slot == nullptr || slot->available.load();
}

FieldBusInterface* IOEngine::AvailableBus(int32_t busKind) const {
  const BusSlot* slot = Slot(busKind);
  if (slot == nullptr || !slot->available.load()) return nullptr;
  return slot->bus.get();
}

IBMODULEINFO* IOEngine::Find(int handle) const {
  std::shared_lock lock(recordsLock_);
  if (handle < 0 || static_cast<size_t>(handle) >= modules_.size()) return nullptr;
  return modules_[static_cast<size_t>(handle)].get();
}

int IOEngine::GetModuleCount() const {
  std::shared_lock lock(recordsLock_);
  return static_cast<int>(modules_.size());
}

std::vector<int> IOEngine::GetObservedHandles() const {
  std::shared_lock lock(recordsLock_);
  return observedHandles_;
}

bool IOEngine::IsLive(const IBMODULEINFO& record) const {
  return record.signal.isActive && !simulate_.load() && IsBusAvailable(record.busKind);
}

bool IOEngine::IsSimulating(int handle) const {
  if (simulate_.load()) return true;
  const IBMODULEINFO* record = Find(handle);
  return record != nullptr && !IsBusAvailable(record->busKind);
}

bool IOEngine::IsModuleInstalled(int handle) const {
  const IBMODULEINFO* record = Find(handle);
  return record != nullptr && record->HasModule();
}

// --- installation ---------------------------------------------------------------------

std::string IOEngine::PathWithSlash(std::string_view path) {
  std::string text(path);
  if (!text.empty() && text.back() != '\\') text += '\\';
  return text;
}

std::string IOEngine::PointPrefix(std::string_view path) {
  return std::string(kIOConfigKey) + PathWithSlash(path);
}

int32_t IOEngine::GetModuleType(std::string_view name, std::string_view path) {
  const std::string key = PointPrefix(path) + std::string(name);
  uint32_t type = 0;
  if (!RegistryAccess().ReadDword(key, "Type", type, false))
    throw Error(203, key + "\\Type", Error::FATAL);
  return static_cast<int32_t>(type);
}

std::string IOEngine::GetModuleTypeName(int32_t type) {
  switch (type) {
    case 0: return "IBS_ANALOGIN";
    case 1: return "AnalogOut";
    case 2: return "IBS_DIGITALIN";
    case 3: return "IBS_DIGITALOUT";
    case 4: return "LinearMotor";
    case 5: return "MicroLan Temperature Sensor";
    case 6: return "OWLAN AD-Converter 1820";
    case 7: return "OWLAN Temperatursensor 1822";
    case 8: return "PT 100";
    case 9: return "COMPORT \xFC" "ber IB Inline Klemme";
    case 10: return "COMPORT \xFC" "ber CAN Bus Inline Klemme";
    case 11: return "Parker Compax3 Motor \xFC" "ber RS 232";
    case 12: return "Parker Compax3 Motor \xFC" "ber CAN Bus";
    case 13: return "CANAnalogIn";
    case 14: return "CANAnalogOut";
    case 15: return "CANDigitalIn";
    case 16: return "CANDigitalOut";
    case 18: return "RexrothECODrive";
    default: return "Unknown";
  }
}

std::unique_ptr<IBMODULEINFO> IOEngine::ReadSignal(std::string_view name, std::string_view path,
                                                   const std::string& prefix) const {
  auto record = std::make_unique<IBMODULEINFO>();
  record->signal.version = 0;
  if (!RegistryAccess().ReadIOPointConfig(prefix, name, record->signal))
    throw Error(203, prefix + std::string(name), Error::FATAL);
  record->signal.path.assign(path);
  record->configuredActive = record->signal.isActive;
  return record;
}

void IOEngine::CheckAddresses(const IBMODULEINFO& record, const std::string& prefix,
                              bool interbusChecks) const {
  const IBSIGNALCONFIG& signal = record.signal;
  const std::string fullName = prefix + signal.name;
  std::shared_lock lock(recordsLock_);
  for (const std::unique_ptr<IBMODULEINFO>& listed : modules_) {
    const IBSIGNALCONFIG& other = listed->signal;
    const bool bothActive = record.configuredActive && listed->configuredActive;
    if (!other.name.empty() && bothActive && other.node == signal.node &&
        other.type == signal.type) {
      if (other.bit == signal.bit)
        throw Error(Error::FATAL, 211, -1,
                    "The two IO-Modules (%s and %s(Path:%s)) are using the same address.",
                    fullName.c_str(), other.name.c_str(), other.path.c_str());
      if (interbusChecks && other.moduleByteCount != signal.moduleByteCount)
        throw Error(Error::FATAL, 211, -1,
                    "Two IO-Modules (IOConfig\\%s%s and %s(%s)) are using the same 'Node' but "
                    "differs in 'ModuleByteCnt'. This is not allowed.",
                    PathWithSlash(signal.path).c_str(), signal.name.c_str(), other.name.c_str(),
                    other.path.c_str());
    }
    const PCPCONFIG& pcp = listed->pcp;
    if (!interbusChecks || pcp.name.empty() || !pcp.active || !record.configuredActive) continue;
    if (signal.type == ModuleType::IBS_DIGITALIN && signal.node == pcp.nodeIn)
      throw Error(Error::FATAL, 211, -1,
                  "Address of input signal %s conflicts with the adress range of the PCP module %s",
                  fullName.c_str(), pcp.name.c_str());
    if (signal.type == ModuleType::IBS_DIGITALOUT && signal.node == pcp.nodeOut)
      throw Error(Error::FATAL, 211, -1,
                  "Address of output signal %s conflicts with the adress range of the PCP module %s",
                  fullName.c_str(), pcp.name.c_str());
  }
}

void IOEngine::ApplyActivity(IBMODULEINFO& record, const std::string& prefix, bool busAvailable,
                             bool analog) const {
  if (simulate_.load() || !busAvailable) record.signal.isActive = false;
  const std::string key = prefix + record.signal.name;
  RegistryAccess registry;
  bool found = false;
  if (analog) {
    float value = 0.0f;
    found = registry.ReadFloat(key, "DefaultVal", value);
    if (found) record.defaultValue.SetFloat(value);
  } else {
    uint32_t value = 0;
    found = registry.ReadDword(key, "DefaultVal", value, false);
    if (found) record.defaultValue.SetBool(value != 0);
  }
  if (!found && !record.signal.isActive) throw Error(203, key + "\\DefaultVal", Error::FATAL);
}

void IOEngine::ReadLevels(IBMODULEINFO& record, const std::string& prefix) const {
  const std::string key = prefix + record.signal.name;
  RegistryAccess registry;
  uint32_t value = 0;
  if (!registry.ReadDword(key, "UpperLevel", value, false))
    throw Error(203, key + "\\UpperLevel", Error::FATAL);
  record.signal.upperLevel = static_cast<int32_t>(value);
  if (!registry.ReadDword(key, "LowerLevel", value, false))
    throw Error(203, key + "\\LowerLevel", Error::FATAL);
  record.signal.lowerLevel = static_cast<int32_t>(value);
  if (!registry.ReadDword(key, "MessageLevel", value, false))
    throw Error(203, key + "\\MessageLevel", Error::FATAL);
  record.signal.messageLevel = static_cast<int32_t>(value);
  if ((value & (Error::INFO | Error::WARNING | Error::FATAL)) == 0)
    throw Error(203, key + "\\MessageLevel: wrong value", Error::FATAL);
}

int IOEngine::AppendRecord(std::unique_ptr<IBMODULEINFO> record, Observer* observer) {
  record->signal.observer = observer;
  std::unique_lock lock(recordsLock_);
  const int handle = static_cast<int>(modules_.size());
  modules_.push_back(std::move(record));
  if (observer != nullptr) observedHandles_.push_back(handle);
  return handle;
}

int IOEngine::InstallIOModule(std::string_view name, std::string_view path, Observer* observer) {
  const int32_t type = GetModuleType(name, path);
  const bool can = type >= ModuleType::CAN_ANALOGIN && type <= ModuleType::CAN_DIGITALOUT;
  return InstallFieldBusModule(can ? BUS_CAN : BUS_INTERBUS, type, name, path, observer);
}

int IOEngine::InstallCanIOModule(std::string_view name, std::string_view path,
                                 Observer* observer) {
  return InstallFieldBusModule(BUS_CAN, GetModuleType(name, path), name, path, observer);
}

int IOEngine::InstallFieldBusModule(int32_t busKind, int32_t type, std::string_view name,
                                    std::string_view path, Observer* observer) {
  const bool interbus = busKind == BUS_INTERBUS;
  const bool analogIn = interbus && type == ModuleType::IBS_ANALOGIN;
  const bool digitalIn = type == (interbus ? ModuleType::IBS_DIGITALIN : ModuleType::CAN_DIGITALIN);
  const bool digitalOut = type == (interbus ? ModuleType::IBS_DIGITALOUT : ModuleType::CAN_DIGITALOUT);
  // Analog types without a driver: CAN refuses them at once, Interbus only after the
  // point passed its address checks.
  const bool undriven = interbus ? type == ModuleType::ANALOG_OUT
                                 : type == ModuleType::CAN_ANALOGIN || type == ModuleType::CAN_ANALOGOUT;
  if (undriven && !interbus) throw Error(204, "", Error::FATAL);
  if (!analogIn && !digitalIn && !digitalOut && !undriven)
    throw Error(203, std::string(path) + ": " + std::string(name), Error::FATAL);

  const std::string prefix = PointPrefix(path);
  std::unique_ptr<IBMODULEINFO> record = ReadSignal(name, path, prefix);
  CheckAddresses(*record, prefix, interbus);
  if (interbus) {
    // A point installed after the motor must not land in its words either.
    std::shared_lock lock(recordsLock_);
    for (const std::unique_ptr<IBMODULEINFO>& listed : modules_)
      if (listed->busKind == BUS_INTERBUS && listed->signal.type == ModuleType::LINEAR_MOTOR)
        CheckMotorRange(record->signal, record->configuredActive, listed->motor, listed->motor.name);
  }
  if (undriven) throw Error(204, "", Error::FATAL);

  FieldBusInterface* bus = simulate_.load() ? nullptr : AvailableBus(busKind);
  IBSIGNALCONFIG& signal = record->signal;
  if (analogIn) {
    record->module = std::make_shared<AnalogInput>(bus, signal.node, signal.scale, signal.base,
                                                   signal.cutBottomBits);
  } else if (digitalIn) {
    std::shared_ptr<DigitalInInterface> in;
    if (bus != nullptr) in = bus->CreateDigitalIn(signal);
    if (!in) in = std::make_shared<UnboundDigitalIn>();
    record->digitalIn = in.get();
    record->module = std::move(in);
  } else {
    std::shared_ptr<DigitalOutInterface> out;
    if (bus != nullptr) out = bus->CreateDigitalOut(signal);
    if (!out) out = std::make_shared<UnboundDigitalOut>();
    record->digitalOut = out.get();
    record->module = std::move(out);
  }

  ApplyActivity(*record, prefix, bus != nullptr, analogIn);
  if (analogIn) ReadLevels(*record, prefix);
  record->busKind = busKind;

  const InstalledPoint shown(PathWithSlash(path), name, type, signal);
  const int handle = AppendRecord(std::move(record), observer);
  shown.Report(busKind);
  return handle;
}

MotorXYProxy* IOEngine::AppendMotor(int32_t busKind, int32_t type, std::unique_ptr<Motor> motor,
                                    const MOTORCONFIG& config, Observer* observer) {
  if (!motor)
    throw Error(Error::FATAL, 208, -1, "%s: Can't install MotorXYProxy", config.name.c_str());
  auto record = std::make_unique<IBMODULEINFO>();
  record->busKind = busKind;
  record->signal.type = type;
  record->motor = config;
  record->motor.observer = observer;
  Motor* raw = motor.get();
  record->module = std::shared_ptr<Motor>(std::move(motor));

  std::unique_lock lock(recordsLock_);
  const int handle = static_cast<int>(modules_.size());
  record->motorProxy = std::make_unique<MotorXYProxy>(raw, this, handle);
  MotorXYProxy* proxy = record->motorProxy.get();
  modules_.push_back(std::move(record));
  if (observer != nullptr) observedHandles_.push_back(handle);
  return proxy;
}

int IOEngine::ReservePcpModule(const PCPCONFIG& pcp, int32_t busKind) {
  auto record = std::make_unique<IBMODULEINFO>();
  record->busKind = busKind;
  record->pcp = pcp;
  return AppendRecord(std::move(record), nullptr);
}

// --- access by handle -----------------------------------------------------------------

bool IOEngine::GetDigital(int handle) {
  IBMODULEINFO* record = Find(handle);
  if (record == nullptr)
    throw Error(Error::FATAL, 214, -1, "IOEngine::GetDigital (Handle: %d List size: %d)", handle,
                GetModuleCount());
  if (record->busKind != BUS_INTERBUS && record->busKind != BUS_CAN)
    throw Error(10000, "GetDigital for odd busses.", Error::FATAL);
  const int32_t type = record->signal.type;
  if (IsDigitalIn(type)) {
    if (!IsLive(*record) || record->digitalIn == nullptr) return record->defaultValue.Bool();
    return record->digitalIn->Get();
  }
  if (IsDigitalOut(type)) {
    if (!IsLive(*record) || record->digitalOut == nullptr) return record->defaultValue.Bool();
    return record->digitalOut->Get();
  }
  throw Error(Error::FATAL, 205, -1, "Module: %s, should be: %s", record->signal.name.c_str(),
              "IBS_DIGITALIN");
}

void IOEngine::SetDigital(int handle, bool value) {
  IBMODULEINFO* record = Find(handle);
  if (record == nullptr) throw Error(214, "IOEngine::SetDigital", Error::FATAL);
  if (record->busKind != BUS_INTERBUS && record->busKind != BUS_CAN)
    throw Error(10000, "SetDigital for odd busses.", Error::FATAL);
  if (!IsDigitalOut(record->signal.type))
    throw Error(Error::FATAL, 205, -1, "Module: %s, should be: %s", record->signal.name.c_str(),
                "IBS_DIGITALOUT");
  if (!IsLive(*record) || record->digitalOut == nullptr) return;
  record->digitalOut->Set(value ? 1 : 0);
  record->defaultValue.SetBool(value);
}

namespace {

// Holds the image transfers of a bus for one SetDigitals; released on every way out.
class TransferHold {
 public:
  explicit TransferHold(FieldBusInterface& bus) : bus_(&bus) { bus_->SetHold(true); }
  ~TransferHold() { Release(); }
  TransferHold(const TransferHold&) = delete;
  TransferHold& operator=(const TransferHold&) = delete;
  void Release() {
    if (bus_ != nullptr) bus_->SetHold(false);
    bus_ = nullptr;
  }

 private:
  FieldBusInterface* bus_;
};

}  // namespace

bool IOEngine::SetDigitals(std::initializer_list<DigitalPair> pairs) {
  return SetDigitals(std::span<const DigitalPair>(pairs.begin(), pairs.size()));
}

bool IOEngine::SetDigitals(std::span<const DigitalPair> pairs) {
  if (pairs.size() < kMinDigitals || pairs.size() > kMaxDigitals) return false;
  FieldBusInterface* interbus = simulate_.load() ? nullptr : AvailableBus(BUS_INTERBUS);
  if (interbus == nullptr) {
    for (const DigitalPair& pair : pairs) SetDigital(pair.handle, pair.value);
    return true;
  }
  TransferHold hold(*interbus);
  try {
    for (const DigitalPair& pair : pairs) SetDigital(pair.handle, pair.value);
  } catch (const Error&) {
    // What was set so far still goes out before the error reaches the caller; a failing
    // transfer here is reported by itself and must not hide the first error.
    hold.Release();
    try {
      interbus->TransferOutputs();
      interbus->TransferInputs();
    } catch (const Error&) {
    }
    throw;
  }
  hold.Release();
  interbus->TransferOutputs();
  interbus->TransferInputs();
  return true;
}

float IOEngine::GetAnalog(int handle) {
  IBMODULEINFO* record = Find(handle);
  if (record == nullptr)
    throw Error(Error::FATAL, 214, -1, "IOEngine::GetAnalog (Handle: %d List size: %d)", handle,
                GetModuleCount());
  if (record->busKind != BUS_INTERBUS && record->busKind != BUS_CAN)
    throw Error(10000, "GetAnalog for odd busses.", Error::FATAL);
  if (record->signal.type != ModuleType::IBS_ANALOGIN)
    throw Error(Error::FATAL, 205, -1, "Module: %s, should be: %s", record->signal.name.c_str(),
                "IBS_ANALOGIN");
  if (!IsLive(*record) || !record->module) return record->defaultValue.Float();
  return static_cast<AnalogInput*>(record->module.get())->GetValue();
}

bool IOEngine::GetIsActive(int handle) {
  IBMODULEINFO* record = Find(handle);
  if (record == nullptr)
    throw Error(Error::FATAL, 214, -1, "IOEngine::GetIsActive (Handle: %d List size: %d)", handle,
                GetModuleCount());
  if (record->busKind != BUS_INTERBUS && record->busKind != BUS_CAN)
    throw Error(10000, "GetIsActive for odd busses.", Error::FATAL);
  return IsLive(*record);
}

void IOEngine::GetIbConfig(int handle, IBSIGNALCONFIG& out) {
  IBMODULEINFO* record = Find(handle);
  if (record == nullptr)
    throw Error(Error::FATAL, 214, -1, "IOEngine::GetIbConfig (Handle: %d List size: %d)", handle,
                GetModuleCount());
  if (record->busKind != BUS_INTERBUS && record->busKind != BUS_CAN)
    throw Error(10000, "GetIbConfig for odd busses.", Error::FATAL);
  out = record->signal;
  out.isActive = IsLive(*record);
}

int IOEngine::WriteInputList(std::ostream* stream) {
  return WriteList(stream, ModuleType::IBS_DIGITALIN, ModuleType::CAN_DIGITALIN);
}

int IOEngine::WriteOutputList(std::ostream* stream) {
  return WriteList(stream, ModuleType::IBS_DIGITALOUT, ModuleType::CAN_DIGITALOUT);
}

int IOEngine::WriteList(std::ostream* stream, int32_t interbusType, int32_t canType) {
  if (stream == nullptr) return 0;
  const int count = GetModuleCount();
  for (int handle = 0; handle < count; ++handle) {
    IBMODULEINFO* record = Find(handle);
    const IBSIGNALCONFIG& signal = record->signal;
    if (signal.type != interbusType && signal.type != canType) continue;
    if (signal.name.empty() || !record->HasModule()) continue;
    const bool input = IsDigitalIn(signal.type);
    const char* level = "Unknown";
    if (!simulate_.load() && IsBusAvailable(record->busKind)) {
      bool high = record->defaultValue.Bool();
      if (signal.isActive) high = input ? record->digitalIn->Get() : record->digitalOut->Get();
      level = high ? "High" : "Low";
    }
    *stream << '\t' << signal.path << '\t' << signal.name << '\t' << level << '\t';
    if (signal.isActive) {
      char text[96];
      std::snprintf(text, sizeof text, "Node: %d Bit: %d ModulByteCount: %d",
                    static_cast<int>(signal.node), static_cast<int>(signal.bit),
                    static_cast<int>(signal.moduleByteCount));
      *stream << text;
    } else {
      *stream << "(Not active)";
    }
    *stream << '\n';
  }
  return count;
}

// --- devices: sensors, motors, drives, head ports ---------------------------------------

InterbusRef IOEngine::MasterRef() const {
  if (simulate_.load() || !interbus_.available.load()) return InterbusRef();
  if (auto* bus = dynamic_cast<InterbusFieldBus*>(interbus_.bus.get())) return bus->Ref();
  return InterbusRef();
}

bool IOEngine::HasMaster() const {
  if (simulate_.load() || !interbus_.available.load()) return false;
  auto* bus = dynamic_cast<InterbusFieldBus*>(interbus_.bus.get());
  return bus != nullptr && bus->Factory().Master() != nullptr;
}

CanBusManager& IOEngine::CanManager() const {
  if (auto* bus = dynamic_cast<CanFieldBus*>(can_.bus.get())) return bus->Manager();
  return CanBusManager::GetInstance();
}

OWLANController& IOEngine::GetOneWire() {
  if (!oneWire_) oneWire_ = std::make_unique<OWLANController>(oneWireAdapter_);
  return *oneWire_;
}

void IOEngine::CheckMotorRange(const IBSIGNALCONFIG& signal, bool active, const MOTORCONFIG& motor,
                               const std::string& motorName) const {
  if (signal.name.empty() || !active || !motor.isActive) return;
  if (signal.type == ModuleType::IBS_DIGITALOUT && signal.node >= motor.nodeOut &&
      signal.node < motor.nodeOut + motor.width)
    throw Error(Error::FATAL, 210, -1, "Output signal %s is in the range of the Interbus motor module %s",
                signal.name.c_str(), motorName.c_str());
  if (signal.type == ModuleType::IBS_DIGITALIN && signal.node >= motor.nodeIn &&
      signal.node < motor.nodeIn + motor.width)
    throw Error(Error::FATAL, 210, -1, "Input signal %s is in the range of the Interbus motor module %s",
                signal.name.c_str(), motorName.c_str());
}

namespace {

// The record of a sensor that has no I/O-point description of its own.
std::unique_ptr<IBMODULEINFO> NewSensorRecord(int32_t busKind, int32_t type, std::string_view name,
                                              std::string_view path) {
  auto record = std::make_unique<IBMODULEINFO>();
  record->busKind = busKind;
  record->signal.type = type;
  record->signal.name.assign(name);
  record->signal.path.assign(path);
  return record;
}

}  // namespace

TempSensorInterface* IOEngine::InstallTempSensor(std::string_view name, std::string_view path,
                                                 Observer* observer) {
  const int32_t type = GetModuleType(name, path);
  const std::string prefix = PointPrefix(path);
  if (type == ModuleType::PT100) {
    std::unique_ptr<IBMODULEINFO> record = ReadSignal(name, path, prefix);
    if (record->signal.type != ModuleType::PT100) throw Error(204, "", Error::FATAL);
    CheckAddresses(*record, prefix, false);
    const bool busAvailable = !simulate_.load() && AvailableBus(BUS_INTERBUS) != nullptr;
    ApplyActivity(*record, prefix, busAvailable, true);
    ReadLevels(*record, prefix);
    record->busKind = BUS_INTERBUS;
    // Made last so that it copies the final record (activity and levels).
    auto sensor = std::make_shared<IBTempSensor>(MasterRef(), record->signal);
    TempSensorInterface* result = sensor.get();
    record->module = std::move(sensor);
    const InstalledPoint shown(PathWithSlash(path), name, type, record->signal);
    AppendRecord(std::move(record), observer);
    shown.Report(BUS_INTERBUS);
    return result;
  }
  if (type == ModuleType::OWLAN_TEMP_SENSOR) {
    const std::string key = PathWithSlash(path) + std::string(name);
    auto sensor = std::make_shared<OWTempSensor>(key, &GetOneWire());
    auto record = NewSensorRecord(BUS_ONEWIRE, type, name, path);
    record->signal.isActive = sensor->GetIsActive();
    OWTempSensor* raw = sensor.get();
    record->module = std::move(sensor);
    IBMODULEINFO* stored = record.get();
    AppendRecord(std::move(record), observer);
    stored->tempProxy = std::make_shared<TempSensorProxy>(raw);
    if (!stored->tempProxy)
      throw Error(Error::FATAL, 208, -1, "%s: Can't install TempSensorProxy", raw->GetName().c_str());
    Error(Error::INFO, 212, -1, "IOModule: %s Temperature Sensor %s", key.c_str(),
          ActiveText(stored->tempProxy->GetIsActive()));
    return stored->tempProxy.get();
  }
  if (type == ModuleType::FORMATTER_TEMP_SENSOR) {
    auto sensor = std::make_shared<FormatterTempSensor>(prefix, std::string(name));
    auto record = NewSensorRecord(BUS_INTERBUS, type, name, path);
    TempSensorInterface* result = sensor.get();
    record->module = std::move(sensor);
    AppendRecord(std::move(record), observer);
    return result;
  }
  throw Error(203, std::string(path) + ": " + std::string(name), Error::FATAL);
}

ADConverterProxy* IOEngine::InstallADConverter(std::string_view name, std::string_view path) {
  const int32_t type = GetModuleType(name, path);
  if (type != ModuleType::OWLAN_AD_CONVERTER)
    throw Error(203, std::string(path) + ": " + std::string(name), Error::FATAL);
  const std::string key = PathWithSlash(path) + std::string(name);
  auto converter = std::make_shared<OWADConverter>(key, &GetOneWire());
  auto record = NewSensorRecord(BUS_ONEWIRE, type, name, path);
  record->signal.isActive = converter->GetIsActive();
  OWADConverter* raw = converter.get();
  record->module = std::move(converter);
  IBMODULEINFO* stored = record.get();
  AppendRecord(std::move(record), nullptr);
  auto proxy = std::make_shared<ADConverterProxy>(raw);
  if (!proxy)
    throw Error(Error::FATAL, 208, -1, "%s: Can't install ADConverterProxy", raw->GetName().c_str());
  stored->adProxy = proxy;
  Error(Error::INFO, 212, -1, "IOModule: %s ADConverter %s", key.c_str(), ActiveText(proxy->GetIsActive()));
  return proxy.get();
}

namespace {

// "Version" of a motor point; missing: 203 "<path><name> Version".
uint32_t ReadMotorVersion(const std::string& key, std::string_view name, const std::string& path) {
  uint32_t version = 0;
  if (!RegistryAccess().ReadDword(key, "Version", version, true))
    throw Error(Error::FATAL, 203, -1, "%s%s %s", path.c_str(), std::string(name).c_str(),
                "Version");
  return version;
}

}  // namespace

MotorXYProxy* IOEngine::InstallMotor(std::string_view name, std::string_view path, Observer* observer) {
  const std::string prefix = PointPrefix(path);
  const uint32_t version = ReadMotorVersion(prefix + std::string(name), name, PathWithSlash(path));
  if (version == 3 || version == 4) return InstallCanMotor(name, path, observer);
  if (version != 0 && version != 1)
    throw Error(Error::FATAL, 215, -1, "%s%s %s", PathWithSlash(path).c_str(), std::string(name).c_str(),
                "Version");

  MOTORCONFIG motor;
  motor.version = static_cast<int32_t>(version);
  const std::string motorName = PathWithSlash(path) + std::string(name);
  if (!RegistryAccess().ReadMotorConfig(prefix, name, motor)) throw Error(203, motorName, Error::FATAL);
  motor.name = motorName;

  {
    std::shared_lock lock(recordsLock_);
    for (const std::unique_ptr<IBMODULEINFO>& listed : modules_) {
      // Only Interbus motors occupy process-data words.
      if (!listed->motor.name.empty() && listed->busKind == BUS_INTERBUS &&
          listed->motor.nodeIn == motor.nodeIn && listed->motor.nodeOut == motor.nodeOut &&
          listed->motor.isActive && motor.isActive)
        throw Error(Error::FATAL, 210, -1, "%s = %s", motor.name.c_str(), listed->motor.name.c_str());
      if (listed->busKind == BUS_INTERBUS)
        CheckMotorRange(listed->signal, listed->configuredActive, motor, prefix + std::string(name));
    }
  }
  if (version != 0) throw Error(Error::FATAL, 215, -1, "%s", motor.name.c_str());

  auto ibMotor = std::make_unique<IBMotor>(MasterRef(), motor, interbusFrequency_);
  MotorXYProxy* proxy = AppendMotor(BUS_INTERBUS, ModuleType::LINEAR_MOTOR, std::move(ibMotor), motor, observer);
  Error(Error::INFO, 212, -1, "Motor: %s%s NodeIn:%d NodeOut:%d %s", PathWithSlash(path).c_str(),
        std::string(name).c_str(), static_cast<int>(motor.nodeIn), static_cast<int>(motor.nodeOut),
        ActiveText(motor.isActive));
  return proxy;
}

MotorXYProxy* IOEngine::InstallCanMotor(std::string_view name, std::string_view path, Observer*) {
  const std::string prefix = PointPrefix(path);
  const uint32_t version = ReadMotorVersion(prefix + std::string(name), name, PathWithSlash(path));
  if (version != 3 && version != 4)
    throw Error(Error::FATAL, 215, -1, "%s%s %s", PathWithSlash(path).c_str(), std::string(name).c_str(),
                "Version");
  MOTORCONFIG motor;
  motor.version = static_cast<int32_t>(version);
  int32_t node = 0;
  const std::string motorName = PathWithSlash(path) + std::string(name);
  if (!RegistryAccess().ReadMotorConfig(prefix, name, motor, node)) throw Error(203, motorName, Error::FATAL);
  motor.name = motorName;

  // Without an available CAN bus the motor gets no CAN objects and stays inactive.
  CANMOTORCONFIG config;
  if (!simulate_.load() && can_.available.load()) {
    config = MakeCanMotorConfig(motor, node, CanManager());
  } else {
    config.motor = motor;
    config.node = node;
  }
  auto canMotor = std::make_unique<CanMotor>(config);
  MotorXYProxy* proxy =
      AppendMotor(BUS_CAN, ModuleType::COMPAX3_CAN_MOTOR, std::move(canMotor), motor, nullptr);
  Error(Error::INFO, 212, -1, "Motor: %s%s CAN Motor %s", PathWithSlash(path).c_str(),
        std::string(name).c_str(), ActiveText(motor.isActive));
  return proxy;
}

int IOEngine::InstallEcoDrive(std::string_view keyPrefix, std::string_view name) {
  if (!HasMaster()) return 0;
  const std::string key = std::string(keyPrefix) + std::string(name);
  RegistryAccess registry;
  uint32_t address = 2;
  if (!registry.ReadDword(key, "PCPAdress", address, true)) {
    Error(702, key + "\\PCPAdress", Error::INFO);
    address = 2;
    registry.WriteDword(key, "PCPAdress", address);
  }
  auto drive = std::make_shared<EcoDrive03>(MasterRef(), static_cast<int32_t>(address));
  auto record = std::make_unique<IBMODULEINFO>();
  record->busKind = BUS_INTERBUS;
  record->signal.type = ModuleType::ECODRIVE;
  record->module = std::move(drive);
  return AppendRecord(std::move(record), nullptr);
}

EcoDriveInterface* IOEngine::GetEcoDriveInterface(int handle) {
  if (simulate_.load()) return &simulatedEcoDrive_;
  IBMODULEINFO* record = Find(handle);
  if (record == nullptr) {
    if (handle == 0) return &simulatedEcoDrive_;
    throw std::invalid_argument("IOEngine::GetEcoDriveInterface: handle " + std::to_string(handle) +
                                " outside the list");
  }
  // Handle 0 stands for "no drive", except when the first record is a drive itself.
  if (record->signal.type != ModuleType::ECODRIVE) {
    if (handle == 0) return &simulatedEcoDrive_;
    Error(Error::FATAL, 205, -1, "Module: %s, should be: %s", record->signal.name.c_str(),
          GetModuleTypeName(ModuleType::ECODRIVE).c_str());
    return nullptr;
  }
  return static_cast<EcoDrive03*>(record->module.get());
}

std::shared_ptr<ComPortInterface> IOEngine::InstallComPort(bool secondHead) {
  const std::string head = secondHead ? "SecondHead" : "FirstHead";
  const std::string headKey = "Software\\Corvane\\Halvane\\Heads\\" + head + "\\FocusControl\\";
  RegistryAccess registry;
  std::string port;
  if (!registry.ReadString(headKey, "Port", port, true)) throw Error(302, headKey + "Port", Error::FATAL);
  uint32_t baudrate = 19200;
  if (!registry.ReadDword(headKey, "Baudrate", baudrate, true)) {
    baudrate = 19200;
    registry.WriteDword(headKey, "Baudrate", baudrate);
  }

  if (port.find("CANPCP") != std::string::npos) {
    uint32_t node = 0;
    if (!registry.ReadDword(headKey, "Node", node, false))
      throw Error(203, "CAN COM Port Key Node", Error::FATAL);
    const uint8_t code = CanComPort::SettingCodeForBaudrate(baudrate);
    Error(Error::DEBUG, 107, -1, "Setting Baudrate to %d with can comport setting %d",
          static_cast<int>(baudrate), static_cast<int>(code));
    CCanSdoClient* sdo = nullptr;
    if (!simulate_.load() && can_.available.load()) sdo = CanManager().GetSdoClient(static_cast<int>(node), 1);
    auto canPort = std::make_shared<CanComPort>(sdo, secondHead ? 2u : 1u, 0, code, 4, CanComPort::kBufferSize);
    auto record = std::make_unique<IBMODULEINFO>();
    record->busKind = BUS_CAN;
    record->signal.type = ModuleType::CAN_COMPORT;
    record->pcp.pcpType = ModuleType::CAN_COMPORT;
    record->module = canPort;
    AppendRecord(std::move(record), nullptr);
    return canPort;
  }

  if (port.find("PCP") != std::string::npos) {
    const std::string key = std::string(kIOConfigKey) + "Heads\\" + head + "\\FocusControl\\";
    int32_t nodes[2] = {0, 0};
    const char* sub[2] = {"In\\", "Out\\"};
    for (int i = 0; i < 2; ++i) {
      uint32_t value = 0;
      if (!registry.ReadDword(key + sub[i], "Node", value, true)) {
        registry.WriteDword(key + sub[i], "Node", 0);
        Error(302, key + sub[i] + "Node", Error::INFO);
        value = 0;
      }
      nodes[i] = static_cast<int32_t>(value);
    }
    const std::string portName = key + port;
    {
      std::shared_lock lock(recordsLock_);
      for (const std::unique_ptr<IBMODULEINFO>& listed : modules_) {
        const IBSIGNALCONFIG& signal = listed->signal;
        if (signal.name.empty() || !listed->configuredActive) continue;
        if (signal.type == ModuleType::IBS_DIGITALOUT && signal.node == nodes[1])
          throw Error(Error::FATAL, 210, -1, "Output signal %s is in the range of the Interbus PCP module %s",
                      signal.name.c_str(), portName.c_str());
        if (signal.type == ModuleType::IBS_DIGITALIN && signal.node == nodes[0])
          throw Error(Error::FATAL, 210, -1, "Input signal %s is in the range of the Interbus PCP module %s",
                      signal.name.c_str(), portName.c_str());
      }
    }
    auto ibPort = std::make_shared<IBComPort>(MasterRef(), nodes[0], nodes[1], static_cast<int32_t>(baudrate));
    PCPCONFIG pcp;
    pcp.pcpType = ModuleType::IB_COMPORT;
    pcp.name = port;
    pcp.nodeIn = nodes[0];
    pcp.nodeOut = nodes[1];
    pcp.active = true;
    ReservePcpModule(pcp, BUS_INTERBUS);
    return ibPort;
  }

  if (port.find("ETH") != std::string::npos) return std::make_shared<FmtComPort>();
  // The focus controllers talk at 19200 baud whatever "Baudrate" says.
  return std::make_shared<ComPortSCR>(19200);
}
