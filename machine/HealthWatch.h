// HealthWatch: the machine's health-status watch. Twice a second it flashes the signal
// tower for warnings, keeps the hour counters saved, runs the heads' periodic services
// (light-level log, automatic focus calibration, focus communication test), supervises
// the light sources, the lamp and DMD temperatures and the cooler, switches heads and
// cooler off when an alarm persists, and tracks the emergency button. What it finds is
// published as one health word per head and one machine word for the status answer.
//
// The machine owns one watch through a shared_ptr and starts its thread ("HealthStatusThread", below normal)
// after its parts exist; RunCycle runs one cycle without the period's sleep (tests call
// it on a ManualClock). The published values are atomics, read from any thread; the
// cycle's own state belongs to the thread that runs the cycles. Times of the alarms are
// whole seconds of the steady clock, so a step of the wall clock neither hides nor fakes
// an alarm. The thread shares the watch, so one that did not end in time never has the
// watch freed under it.
#pragma once
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CoolerProxy;
class Developer;
class HourCounter;
class IOEngine;
class Machine;
class TowerLamps;
namespace platform {
class DrivePacer;
class Thread;
}  // namespace platform

class HealthWatch : public std::enable_shared_from_this<HealthWatch> {
 public:
  static constexpr int64_t kStartDelayMs = 5000;
  static constexpr int64_t kPeriodMs = 500;
  static constexpr int kHeads = 2;

  // Head health word bits.
  static constexpr uint32_t kLampHot = 0x01;
  static constexpr uint32_t kDmdHot = 0x04;
  static constexpr uint32_t kDmdCold = 0x08;
  static constexpr uint32_t kLampCoolingDown = 0x40;
  static constexpr uint32_t kUpperFanFailure = 0x80;
  static constexpr uint32_t kLowerFanFailure = 0x100;
  // Cycles a lamp-fan channel must be out of its levels before its failure counts.
  static constexpr int kFanFailureCycles = 10;
  // Machine health word bits.
  static constexpr uint32_t kCoolerFailure = 0x04;
  static constexpr uint32_t kFirstStatusEvent = 0x10;

  struct Parts {
    Machine* machine = nullptr;  // heads, mode, exposure cancel, job ids, emergency state
    IOEngine* engine = nullptr;
    TowerLamps* lamps = nullptr;
    CoolerProxy* cooler = nullptr;
    Developer* developer = nullptr;
    HourCounter* machineHours = nullptr;
    platform::DrivePacer* pacer = nullptr;  // null: the process's default
    std::function<bool()> isExposing;       // null: never exposing
    std::function<bool()> firstStatusEvent;  // null: never set
    // Appends the snapshot of all digital I/O to the automation IO-status log.
    std::function<void(const std::string& title)> writeIoStatus;
    int laserStatusLamp = -1;  // output handles; -1: the machine has none
    int emergencyButton = -1;
    int oneWirePower = -1;  // "OWLANPower"
    std::function<bool()> oneWireOpen;  // null: the engine's 1-Wire bus is open
  };

  // Reads its settings (defaults written back). REQUIRES parts.machine.
  explicit HealthWatch(Parts parts);
  ~HealthWatch();
  HealthWatch(const HealthWatch&) = delete;
  HealthWatch& operator=(const HealthWatch&) = delete;

  // REQUIRES: the watch is owned by a shared_ptr. Starts the thread: 5000 ms, then a cycle every 500 ms until Stop. Throws 706 FATAL
  // "HealthStatusThread" when the thread cannot start.
  void Start();
  // Requests the thread's exit and waits up to boundMs; on time-out reports 736 FATAL
  // with info and lets the thread go. True when no thread runs any more.
  bool Stop(int64_t boundMs, const std::string& info);
  // One cycle, steps after the period's sleep.
  void RunCycle();

  uint32_t GetHeadHealth(int head) const;
  uint32_t GetMachineHealth() const { return machineWord_.load(); }
  bool IsValid() const { return valid_.load(); }
  bool HasEmergencyEvent() const { return emergencyEvent_.load(); }

 private:
  struct HeadState {
    int64_t lampHotStart = 0;
    int64_t dmdHotStart = 0;
    int64_t dmdColdStart = 0;
    bool lampHotAlarm = false;
    bool dmdHotAlarm = false;
    bool dmdColdAlarm = false;
    bool switchOffReported = false;
    int64_t calibrationMs = 0;
    // Lamp fans (0 upper, 1 lower): cycles out of level, failure established (reported).
    std::array<int, 2> fanCycles{};
    std::array<bool, 2> fanFailed{};
    bool fanAlarm = false;  // a failed fan while the lamp is on: the head is switched off
  };
  struct Alarm;

  int Routine();
  void FocusTest();
  void Counters();
  void Tower();
  void LightLog();
  void ModuleErrors();
  void Heads();
  void Temperature(int head, bool condition, int64_t& start, bool& alarm, uint32_t bit, const char* what);
  void Fans(int head, int level0, int level1, bool lampOn, bool oneWire);
  void Cooler();
  void SwitchOff();
  void Emergency();
  bool Exposing() const;
  bool OneWireRuns() const;
  bool Output(int handle) const;
  int64_t NowSeconds() const;
  platform::DrivePacer& Pacer() const;

  Parts parts_;
  // Settings.
  uint32_t logLightLevel_ = 0;
  uint32_t logLightLevelTimeMs_ = 60000;
  uint32_t limitCheckLampTemp_ = 1;
  uint32_t limitCheckDmdTemp_ = 1;
  uint32_t abortAfterLaserError_ = 0;
  uint32_t limitCheckLampFan_ = 0;

  // Published.
  std::array<std::atomic<uint32_t>, kHeads> headWords_{};
  std::atomic<uint32_t> machineWord_{0};
  std::atomic<bool> valid_{false};
  std::atomic<bool> emergencyEvent_{false};

  // The cycle's own state.
  int64_t hourMs_ = 0;
  int64_t lightLogMs_ = 0;
  std::array<HeadState, kHeads> heads_{};
  int64_t coolerErrorStart_ = 0;
  bool coolerAlarm_ = false;
  bool moduleErrorReported_ = false;
  bool moduleErrorHandled_ = false;

  std::unique_ptr<platform::Thread> thread_;
};

// The machine's hold on its watch: ends the watch's thread when it goes (3000 ms, then
// 736 FATAL "HealthStatusThread in ~Machine" and the thread is let go).
class HealthWatchOwner {
 public:
  static constexpr int64_t kEndBoundMs = 3000;
  HealthWatchOwner() = default;
  ~HealthWatchOwner() { Stop(); }
  HealthWatchOwner(const HealthWatchOwner&) = delete;
  HealthWatchOwner& operator=(const HealthWatchOwner&) = delete;

  // Builds the watch on parts and starts its thread (any earlier watch is ended first).
  void Start(HealthWatch::Parts parts);
  // Builds the watch without a thread (the caller runs the cycles).
  void Build(HealthWatch::Parts parts);
  void Stop();
  HealthWatch* Get() const { return watch_.get(); }

 private:
  std::shared_ptr<HealthWatch> watch_;
};
