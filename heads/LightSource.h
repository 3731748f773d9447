// LightSource: the light of one exposure head: either a UV lamp switched by the output
// "LampSwitch", or a bank of up to 20 laser modules (Module00 to Module19) with a main
// supply, a reset output, one supply output and one error input per module. The head is
// a laser head when the key "IO-Config\" + head path + "LightSource\MainSupplyVoltage"
// exists. Laser modules may also sit on the CAN bus's digital backplane (LaserBackplane),
// through which the enable bit, the head's power word and the modules' power increments
// are set (dynamic laser power).
//
// It keeps the lamp hour counter (HourCounter "LampCounter", backup "Key-1", counting
// down), the switch-on and switch-off times ("SwitchOnTime", "SwitchOffTime" under the
// head path + "LampCounter\", local time "%Y%m%d%H%M%S"; a text shorter than 14
// characters or not a date counts as missing: now - 2 h and now - 1 h), the maximum head
// temperature ("HeadTempMax[°C]" under "Heads\", the degree sign the byte 0xB0;
// required: 3101 FATAL thrown), the
// cover interlock of the lasers and the cooling-down time of the lamp (15 minutes), and
// appends one line per switching and counter event to "Lamp.log" in the working folder.
//
// The machine is reached through the port handed at construction (cover, cooler, head
// commands 1015 laser signal on and 1016 off, the "LaserStatusLamp" output). Without a
// machine switching a laser on and IsSwitchOnAllowed answer true and do nothing,
// SetLaserSignal does nothing; switching off still switches the outputs off (without 1016).
//
// Process-wide: the active-module table (2 heads x 20 entries, all active at program
// start) and the light-source demand flag, both atomic; the one LaserBackplane.
//
// Timed waits (100 ms reset pulses, 500 ms retry and supply settling, 20 ms per module)
// go through the pacer; switch times and cooling-down read the wall time of the process
// clock.
//
// Threads: the GUI command threads, the machine's health-status thread and the head's
// exposure threads call in at the same time. Switching, Reset and the counter
// operations run one at a time (one recursive lock, which the machine's callbacks may
// re-enter); the queries read the outputs and atomics without it.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include "app/interfaces/LightSourceInterface.h"
#include "app/interfaces/MachinePort.h"
#include "heads/LightSourceMachine.h"
#include "platform/DrivePacer.h"

class CanBusManager;
class DigitalIn;
class DigitalOut;
class HourCounter;
class IOEngine;
class TempSensorInterface;

class LightSource : public LightSourceInterface {
 public:
  static constexpr int kModules = 20;
  static constexpr int kAllModules = -1;
  static constexpr int64_t kCoolingDownSeconds = 15 * 60;
  static constexpr int64_t kResetPulseMs = 100;
  static constexpr int64_t kRetryMs = 500;
  static constexpr int64_t kSupplySettleMs = 500;
  static constexpr int64_t kModuleSpacingMs = 20;
  static constexpr int32_t kLaserSignalOn = 1015;
  static constexpr int32_t kLaserSignalOff = 1016;

  // REQUIRES: io, the pacer and the CAN manager outlive the light source; head is 0 or
  // 1; headPath is "Heads\FirstHead\" or "Heads\SecondHead\" (I/O and registry path).
  // A null pacer takes platform::DrivePacer::Default(), a null manager CanBusManager::GetInstance();
  // machine is the machine's port (default: no machine). Throws 3101 without "HeadTempMax[°C]", 3100 when the light is on already and
  // too hot, and the errors of the I/O installation and the hour counter.
  LightSource(IOEngine& io, const std::string& headPath, int head, platform::DrivePacer* pacer = nullptr,
              CanBusManager* can = nullptr, MachinePort<LightSourceMachine> machine = {});
  // A laser head is switched off; a lamp stays as it is. The counter is stopped.
  ~LightSource() override;
  LightSource(const LightSource&) = delete;
  LightSource& operator=(const LightSource&) = delete;

  // Lamp head: switches the lamp (on: 3100 thrown when too hot, nothing switched). Laser
  // head: only off has an effect (SwitchLaser (false, false)).
  void Switch(bool on) override;
  // Laser head: on (with a machine) switches the bank in its fixed order; false when a
  // step refuses (cover open, module error after a retry, cooler refused, supplies
  // refused), each reported; throws 3100 when too hot. Off: 1016 when a machine
  // exists, supplies, main supply and counter off; true. Lamp head, or on without a
  // machine: true, nothing done.
  bool SwitchLaser(bool on, bool laserSignal);
  bool IsOn() override;
  bool IsAnyModuleOn();
  // LightSourceInterface. IsSwitchOnAllowed: lamp or no machine true; laser: false while
  // the machine reports its cover open, otherwise the cover is locked and true.
  bool IsSwitchOnAllowed() override;
  // Pulses the reset output (off first when it reads on; then on, off; 100 ms each) and
  // answers whether a module error persists. False for a lamp.
  bool Reset() override;
  void ResetLampCounter() override;

  // Lamp only: off less than 15 minutes ago, or switched on later than off.
  bool IsLampCoolingDown() override;
  // Laser only: an error input of a module whose supply reads on is set. With log, one
  // 2029 DEBUG per such module.
  bool CheckModuleErrors(bool log) override;
  bool SwitchModuleSupplies(bool on);
  // Laser head with a machine: on sends 1015 while the cover is closed (else 2029 FATAL,
  // nothing sent); off sends 1016.
  void SetLaserSignal(bool on);

  int GetFirstModule() const { return firstModule_; }
  int GetLastModule() const { return lastModule_; }
  // Bit n set while module n of this head is active in the table (bits 0 to 19).
  int32_t GetModuleBits() const override;
  // n: -1 for all modules, or 0 to 19; another n is reported (2029 WARNING) and changes
  // nothing. Deactivation switches the module's supply off (warning when it was on).
  void ActivateModule(int n);
  void DeactivateModule(int n);
  float GetTotalWattCount();

  bool IsLaser() const { return laser_; }
  bool IsBackplaneActive() const { return backplaneActive_; }
  bool UseDynamicLaserPower() const { return dynamicLaserPower_; }
  void SetPowerSteps(int steps);
  int GetMaxPowerSteps();
  void SetHeadPowerWord(bool enable, int value);
  // While on: saves the running counter and logs it.
  void UpdateLampCounter() override;

  int32_t GetHeadTempMax() const { return headTempMax_; }
  // The "LampTemp" sensor (owned by the engine; never null once built).
  TempSensorInterface* GetLampTempSensor() const { return lampTemp_; }
  float GetSingleModuleWattCount() const { return singleModuleWattCount_; }
  // Seconds since 1970 (UTC).
  int64_t GetSwitchOnTime() const { return switchOnTime_.load(); }
  int64_t GetSwitchOffTime() const { return switchOffTime_.load(); }
  // Seconds left on the lamp counter.
  uint64_t GetLampCounter() const override;

  // The process-wide demand flag: set whenever a laser is switched on here; the head's
  // commands set and clear it.
  static void SetLightSourceDemand(bool demanded);
  static bool GetLightSourceDemand();

  // Appends "\n<local date>  <local time> " and line to "Lamp.log".
  void AppendLampLog(const std::string& line);

 private:
  struct Module {
    std::unique_ptr<DigitalOut> supply;
    std::unique_ptr<DigitalIn> error;
  };

  bool SwitchLaserOff(const std::string& now, int hours);
  bool SwitchLaserOn(bool laserSignal, const std::string& now, int hours);
  // 3100 FATAL thrown when the lamp sensor reads above the maximum.
  void CheckTemperature();
  // The table entries of this head, or null for a head id other than 0 and 1.
  std::array<std::atomic<uint8_t>, kModules>* Table() const;
  bool ValidModule(int n) const;
  // Writes value name = text under the counter key.
  void WriteTime(const char* name, const std::string& text);
  int64_t ReadTime(const char* name, int64_t byDefault);
  int Hours() const;

  IOEngine& io_;
  platform::DrivePacer& pacer_;
  const MachinePort<LightSourceMachine> machine_;
  const std::string headPath_;
  const int head_;
  int32_t headTempMax_ = 0;
  std::unique_ptr<DigitalOut> main_;
  std::unique_ptr<DigitalOut> reset_;
  std::array<Module, kModules> modules_;
  bool laser_ = false;
  bool backplaneActive_ = false;
  bool dynamicLaserPower_ = false;
  int firstModule_ = 0;
  int lastModule_ = 0;
  TempSensorInterface* lampTemp_ = nullptr;  // owned by the engine
  std::unique_ptr<HourCounter> counter_;
  std::atomic<int64_t> switchOnTime_{0};
  std::atomic<int64_t> switchOffTime_{0};
  float singleModuleWattCount_ = 6.0f;
  std::recursive_mutex mutex_;
};
