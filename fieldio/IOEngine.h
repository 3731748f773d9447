// IOEngine: the single owner of every field I/O point of a machine. The machine, the
// automations and the heads install their signals through it by a name and a path under
// "Software\Corvane\Halvane\IO-Config\" and then address each point by the integer
// handle it returns (its index in the list; records are only appended, so a handle stays
// valid for the engine's life).
//
// Buses. The engine is given up to two field buses (FieldBusInterface): the Interbus
// adapter and the CAN adapter. Each bus falls back on its own: a point whose bus is not
// available (never opened, or lost by a failed OpenInterbus) is treated as inactive: it
// reads its "DefaultVal", its outputs are not driven, and motor proxies on it answer at
// once. When neither bus opens at construction the whole engine runs in simulation
// (IsSimulating()): every point is installed inactive. 1-Wire has its own controller.
//
// Errors: configuration faults throw Error at level FATAL while the machine is built
// (203 missing value or record, 204 type not supported, 211 address conflict, ...);
// each installed point is reported as 212 INFO. Access faults (bad handle 214, odd bus
// 10000, wrong type 205) are thrown as well.
//
// Threads: construction, installation and OpenInterbus run on the thread that builds the
// machine. Access by handle may come from any thread at any time; the list is guarded
// by a reader-writer lock held only to find a record, never while a bus is called.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include "fieldio/drives/EcoDriveSimulate.h"
#include "fieldio/FieldBusInterface.h"
#include "fieldio/IOModuleRecords.h"

class ADConverterProxy;
class CanBusManager;
class ComPortInterface;
class EcoDriveInterface;
class InterbusRef;
class Motor;
class MotorXYProxy;
class Observer;
class OneWireAdapterInterface;
class OWLANController;
class TempSensorInterface;

// The buses an engine runs on; any may be null (not present in this machine). The
// 1-Wire adapter goes to the engine's OWLANController.
struct FieldBuses {
  FieldBuses(std::shared_ptr<FieldBusInterface> interbusBus = nullptr,
             std::shared_ptr<FieldBusInterface> canBus = nullptr,
             std::shared_ptr<OneWireAdapterInterface> oneWireAdapter = nullptr)
      : interbus(std::move(interbusBus)), can(std::move(canBus)), oneWire(std::move(oneWireAdapter)) {}
  std::shared_ptr<FieldBusInterface> interbus;
  std::shared_ptr<FieldBusInterface> can;
  std::shared_ptr<OneWireAdapterInterface> oneWire;
};

// One output and its level for IOEngine::SetDigitals.
struct DigitalPair {
  int handle;
  bool value;
};

class IOEngine {
 public:
  static constexpr const char kIOConfigKey[] = "Software\\Corvane\\Halvane\\IO-Config\\";
  static constexpr size_t kMinDigitals = 2;
  static constexpr size_t kMaxDigitals = 16;

  // Opens the buses: CAN first ("CAN Bus initialized!", 2029 INFO), then Interbus when
  // "InterbusDeviceName" is set under the I/O configuration key ("InterbusFreq[Hz]" is
  // then required: Error 203 thrown; "Interbus initialized!" 2029 INFO), then starts
  // CAN. A bus that throws or refuses is not available. Neither available: reports 19
  // FATAL and simulates. A configured Interbus that fails while CAN works: reports 19
  // FATAL naming Interbus, and only Interbus points are simulated.
  //
  // A default-built engine asks the process's bus factory (ProcessBuses unless a test
  // replaced it with SetBusFactory); one given buses uses those (null: no such bus).
  IOEngine();
  explicit IOEngine(FieldBuses buses);
  // The machine's engine: firstInitialisation is true when no machine existed before in
  // this process, false when the GUI's initialise command rebuilds the machine. The
  // buses are the process's either way (a rebuild finds them open).
  explicit IOEngine(bool firstInitialisation);
  IOEngine(FieldBuses buses, bool firstInitialisation);
  bool IsFirstInitialisation() const { return firstInitialisation_; }
  // The machine's buses: Interbus over the process's InterbusFactory, CAN over the
  // process's CanBusManager (with the SYNC producer, timer off), and the 1-Wire adapter
  // on the port the registry names (none when no port is configured).
  static FieldBuses ProcessBuses();
  using BusFactory = std::function<FieldBuses()>;
  // Replaces the factory default-built engines ask; an empty one restores ProcessBuses.
  static void SetBusFactory(BusFactory factory);
  // Deletes the records from the last to the first; the buses are not closed (they
  // belong to the process, not to the machine).
  ~IOEngine();
  IOEngine(const IOEngine&) = delete;
  IOEngine& operator=(const IOEngine&) = delete;

  // Reopens Interbus from "InterbusDeviceName" (missing: Error 203 "InterbusDeviceName"
  // thrown), after a bus failure. True when it is available again. On failure reports
  // 19 FATAL saying which bus fell back and returns false: Interbus points answer their
  // defaults while CAN goes on; only when CAN is not available either does the whole
  // engine go to simulation.
  bool OpenInterbus();
  // One CAN SYNC telegram; false without an available CAN bus or SYNC producer.
  bool SendCanSyncMessage();

  // Installs an Interbus analog input (type 0), digital input (2) or output (3) and
  // returns its handle; CAN types (13 to 16) go to InstallCanIOModule. An observer is
  // stored with the record (the engine raises no notifications itself).
  int InstallIOModule(std::string_view name, std::string_view path, Observer* observer = nullptr);
  // Installs a CAN digital input (15) or output (16) and returns its handle.
  int InstallCanIOModule(std::string_view name, std::string_view path, Observer* observer = nullptr);

  // The level of a digital input or the read-back of a digital output; an inactive point
  // (or one whose bus is not available) gives its "DefaultVal".
  bool GetDigital(int handle);
  // Sets a digital output. An inactive output is left alone (nothing sent, its default
  // unchanged); an active one is driven and keeps the level as its default.
  void SetDigital(int handle, bool value);
  // Sets 2 to 16 outputs with one Interbus transfer: each SetDigital changes only the
  // output image under a hold, then the outputs are written and the inputs read once
  // each (also when a SetDigital threw, before the error goes on). Another count returns
  // false and sets nothing. Without Interbus each output is set on its own.
  bool SetDigitals(std::span<const DigitalPair> pairs);
  bool SetDigitals(std::initializer_list<DigitalPair> pairs);
  // The value of an analog input (type 0): the converted input word, or the float
  // "DefaultVal" while inactive.
  float GetAnalog(int handle);
  // Whether the point is used: configured active, not simulated, and its bus available.
  bool GetIsActive(int handle);
  // Copies the point's signal record (isActive as GetIsActive answers).
  void GetIbConfig(int handle, IBSIGNALCONFIG& out);
  // The handle is in the list and its record has a module object. Never throws.
  bool IsModuleInstalled(int handle) const;
  // One line per digital input (WriteInputList) or output (WriteOutputList) with a
  // module: tab, path, tab, name, tab, "High", "Low" or "Unknown" (bus not available),
  // tab, "Node: %d Bit: %d ModulByteCount: %d" or "(Not active)". Returns the number of
  // records walked, 0 for a null stream.
  int WriteInputList(std::ostream* stream);
  int WriteOutputList(std::ostream* stream);
  // The DWORD "Type" of the point; missing: Error 203 "<key>\Type".
  int32_t GetModuleType(std::string_view name, std::string_view path);
  // The type's text ("IBS_DIGITALIN", ...); "Unknown" for types without one.
  static std::string GetModuleTypeName(int32_t type);

  // Neither bus opened at construction (or both were lost): everything is simulated.
  bool IsSimulating() const { return simulate_.load(); }
  // The point's bus is simulated: the whole engine simulates, or its bus is not
  // available. Motor proxies answer at once when this is true.
  bool IsSimulating(int handle) const;
  // Whether the bus of that kind is open and usable (1-Wire: always).
  bool IsBusAvailable(int32_t busKind) const;
  float GetInterbusFrequency() const { return interbusFrequency_; }
  int GetModuleCount() const;
  std::vector<int> GetObservedHandles() const;

  // Devices. Each reads its description under the I/O configuration key, checks it
  // against the points already listed, appends a record and returns what the caller
  // keeps. Configuration faults throw Error FATAL (203 missing, 204/215 not supported,
  // 208 not created, 210 inside an Interbus motor or PCP terminal, 211 same address).
  //
  // Temperature sensor by "Type": 8 PT 100 on Interbus (the common signal steps, the
  // sensor itself), 7 a 1-Wire thermometer (its TempSensorProxy), 20 a formatter
  // sensor (itself). Owned by the engine.
  TempSensorInterface* InstallTempSensor(std::string_view name, std::string_view path,
                                         Observer* observer = nullptr);
  // A 1-Wire A/D converter (type 6); its proxy, owned by the engine.
  ADConverterProxy* InstallADConverter(std::string_view name, std::string_view path);
  // An Interbus motor ("Version" 0; 1 is read and checked, then refused with 215) or,
  // for "Version" 3 and 4, a CAN motor. The proxy is owned by the engine.
  MotorXYProxy* InstallMotor(std::string_view name, std::string_view path, Observer* observer = nullptr);
  MotorXYProxy* InstallCanMotor(std::string_view name, std::string_view path, Observer* observer = nullptr);
  // An EcoDrive at keyPrefix + name ("PCPAdress", default 2 written back with a 702
  // INFO report); its handle, or 0 without Interbus or in simulation.
  int InstallEcoDrive(std::string_view keyPrefix, std::string_view name);
  // The drive of handle: the simulated drive in simulation or for handle 0 (unless the
  // first record is itself a drive); null with a 205 FATAL report for a record of another
  // type. A handle outside the list throws std::invalid_argument.
  EcoDriveInterface* GetEcoDriveInterface(int handle);
  // The serial port of a head's focus controller, chosen by "Port" under
  // "Heads\FirstHead\FocusControl" (or "SecondHead"): "CANPCP" a CanComPort (also kept
  // in a record), "PCP" an IBComPort (its words reserved), "ETH" an FmtComPort, anything
  // else the serial port of this computer at 19200 baud. The port comes back closed.
  std::shared_ptr<ComPortInterface> InstallComPort(bool secondHead);
  // The 1-Wire network of the machine, made at its first use (it reads its settings
  // then); the machine opens and closes its bus.
  OWLANController& GetOneWire();

  // Record seams for the installers of motors, sensors, drives and head ports.
  //
  // Appends a motor record (bus kind, module type 4, 11 or 12, the motor as its module,
  // its configuration with observer) and the MotorXYProxy bound to its handle; returns
  // the proxy, owned by the engine with the motor. A null motor throws 208.
  MotorXYProxy* AppendMotor(int32_t busKind, int32_t type, std::unique_ptr<Motor> motor,
                            const MOTORCONFIG& config, Observer* observer);
  // Appends the reservation of a PCP module's words (no module object) and returns its
  // handle; later digital points inside it fail with 211.
  int ReservePcpModule(const PCPCONFIG& pcp, int32_t busKind = BUS_INTERBUS);

 private:
  bool firstInitialisation_ = true;
  struct BusSlot {
    std::shared_ptr<FieldBusInterface> bus;
    std::atomic<bool> available{false};
  };

  const BusSlot* Slot(int32_t busKind) const;
  // The bus of that kind when available, else null.
  FieldBusInterface* AvailableBus(int32_t busKind) const;
  // The record of handle, or null outside the list.
  IBMODULEINFO* Find(int handle) const;
  // Configured active, not simulated, bus available.
  bool IsLive(const IBMODULEINFO& record) const;

  // Steps shared by the signal installers (also for the PT 100 installation):
  // "IO-Config\" plus the path with a trailing "\".
  static std::string PointPrefix(std::string_view path);
  static std::string PathWithSlash(std::string_view path);
  // Reads the signal record at prefix + name (203 with that key when unreadable).
  std::unique_ptr<IBMODULEINFO> ReadSignal(std::string_view name, std::string_view path,
                                           const std::string& prefix) const;
  // Address check 1 against every listed point; with interbusChecks also checks 2
  // (module width) and 3 (PCP reservations). Throws 211.
  void CheckAddresses(const IBMODULEINFO& record, const std::string& prefix,
                      bool interbusChecks) const;
  // The simulation override and "DefaultVal" (bool, or float when analog): required for
  // an inactive point (203), read when present for an active one so that it has a value
  // should its bus fall back later.
  void ApplyActivity(IBMODULEINFO& record, const std::string& prefix, bool busAvailable,
                     bool analog) const;
  // "UpperLevel", "LowerLevel" and "MessageLevel" of analog points and PT 100 (203).
  void ReadLevels(IBMODULEINFO& record, const std::string& prefix) const;
  // The one install path of the field-bus points (Interbus types 0, 2, 3; CAN 15, 16):
  // what the public installers document, with the checks and the report of busKind.
  int InstallFieldBusModule(int32_t busKind, int32_t type, std::string_view name, std::string_view path,
                            Observer* observer);
  // Appends and returns the handle; the observer goes into signal.observer.
  int AppendRecord(std::unique_ptr<IBMODULEINFO> record, Observer* observer);
  int WriteList(std::ostream* stream, int32_t interbusType, int32_t canType);
  // The Interbus master for device objects: none in simulation or without Interbus.
  InterbusRef MasterRef() const;
  bool HasMaster() const;
  CanBusManager& CanManager() const;
  // 210 when a listed active digital point lies in the words of an active Interbus
  // motor (its NodeIn / NodeOut and width).
  void CheckMotorRange(const IBSIGNALCONFIG& signal, bool active, const MOTORCONFIG& motor,
                       const std::string& motorName) const;
  // 19 FATAL when a bus is lost or was never there; sets simulate when neither is left.
  void ReportFallback(const char* what);

  BusSlot interbus_;
  BusSlot can_;
  std::atomic<bool> simulate_{false};
  float interbusFrequency_ = 50.0f;
  std::shared_ptr<OneWireAdapterInterface> oneWireAdapter_;
  std::unique_ptr<OWLANController> oneWire_;
  EcoDriveSimulate simulatedEcoDrive_;

  mutable std::shared_mutex recordsLock_;
  std::vector<std::unique_ptr<IBMODULEINFO>> modules_;
  std::vector<int> observedHandles_;
};
