// The records IOEngine keeps per installed I/O point: the bus kinds, the module types of
// "IO-Config" and IBMODULEINFO, one per handle. IBSIGNALCONFIG and MOTORCONFIG, read by
// RegistryAccess, are in app/IOConfigRecords.h.
#pragma once
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include "app/IOConfigRecords.h"

class ADConverterInterface;
class DigitalInInterface;
class DigitalOutInterface;
class MotorXYProxy;
class TempSensorInterface;

// The bus a record belongs to.
inline constexpr int32_t BUS_INTERBUS = 1234;
inline constexpr int32_t BUS_CAN = 6000;
inline constexpr int32_t BUS_ONEWIRE = 9876;

// Module types: the DWORD "Type" of a point (IOEngine::GetModuleTypeName has the texts).
namespace ModuleType {
inline constexpr int32_t IBS_ANALOGIN = 0;
inline constexpr int32_t ANALOG_OUT = 1;
inline constexpr int32_t IBS_DIGITALIN = 2;
inline constexpr int32_t IBS_DIGITALOUT = 3;
inline constexpr int32_t LINEAR_MOTOR = 4;
inline constexpr int32_t MICROLAN_TEMP_SENSOR = 5;
inline constexpr int32_t OWLAN_AD_CONVERTER = 6;
inline constexpr int32_t OWLAN_TEMP_SENSOR = 7;
inline constexpr int32_t PT100 = 8;
inline constexpr int32_t IB_COMPORT = 9;
inline constexpr int32_t CAN_COMPORT = 10;
inline constexpr int32_t COMPAX3_RS232_MOTOR = 11;
inline constexpr int32_t COMPAX3_CAN_MOTOR = 12;
inline constexpr int32_t CAN_ANALOGIN = 13;
inline constexpr int32_t CAN_ANALOGOUT = 14;
inline constexpr int32_t CAN_DIGITALIN = 15;
inline constexpr int32_t CAN_DIGITALOUT = 16;
inline constexpr int32_t ECODRIVE = 18;
inline constexpr int32_t FORMATTER_TEMP_SENSOR = 20;
}  // namespace ModuleType

// The reservation of a PCP module's process-data words (the serial terminals).
struct PCPCONFIG {
  int32_t pcpType = 0;  // 9 Interbus serial terminal, 10 CAN serial terminal
  std::string name;     // the port text; empty: no reservation
  int32_t nodeIn = 0;
  int32_t nodeOut = 0;
  bool active = false;
};

// The value a point reports while inactive: four bytes, a bool for digital points and a
// float for analog ones. Active digital outputs also keep their last level here. Atomic
// because SetDigital writes it from any thread.
class DefaultValue {
 public:
  bool Bool() const { return bits_.load(std::memory_order_relaxed) != 0; }
  float Float() const { return std::bit_cast<float>(bits_.load(std::memory_order_relaxed)); }
  uint32_t Bits() const { return bits_.load(std::memory_order_relaxed); }
  void SetBool(bool value) { bits_.store(value ? 1u : 0u, std::memory_order_relaxed); }
  void SetFloat(float value) { bits_.store(std::bit_cast<uint32_t>(value), std::memory_order_relaxed); }
  void SetBits(uint32_t bits) { bits_.store(bits, std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> bits_{0};
};

// One installed point; its handle is its index in the engine's list. The record owns its
// objects: `module` (any class, with the deleter of the class it was made from) and the
// proxies; the typed views point into `module`. Records are created by the engine's
// installers only and live as long as the engine.
struct IBMODULEINFO {
  int32_t busKind = 0;
  std::shared_ptr<void> module;               // null for a pure address reservation
  DigitalInInterface* digitalIn = nullptr;    // the module of types 2 and 15
  DigitalOutInterface* digitalOut = nullptr;  // the module of types 3 and 16
  DefaultValue defaultValue;
  IBSIGNALCONFIG signal;
  // signal.isActive as configured, before the simulation override; the address checks
  // compare these.
  bool configuredActive = false;
  MOTORCONFIG motor;
  PCPCONFIG pcp;
  std::unique_ptr<MotorXYProxy> motorProxy;   // types 4, 11 and 12
  // Types 7 and 6; made with make_shared of the concrete proxy, so its destructor runs.
  std::shared_ptr<TempSensorInterface> tempProxy;
  std::shared_ptr<ADConverterInterface> adProxy;

  IBMODULEINFO();
  ~IBMODULEINFO();
  IBMODULEINFO(const IBMODULEINFO&) = delete;
  IBMODULEINFO& operator=(const IBMODULEINFO&) = delete;

  bool HasModule() const { return module != nullptr; }
};
