// AutomationVacuum: switches the vacuum on by itself once every alignment sensor in use
// reports its plate. The flatbed announces which sensors are in use whenever pins go up
// or down; a thread of its own watches those sensors and switches the vacuum of every
// field on once they all read set (not in automatic mode 2, where the plate handling
// switches the vacuum). It is also the machine's reader of the alignment sensors.
//
// Threads: announcements come from the threads that move pins, ResetAlignment and the
// mode from the machine, the sensor reads from anywhere. The flags are atomic; every
// change of them raises a generation count, and the thread decides "all aligned" (and
// switches) under a small lock only when the count is the one of its walk, so an
// announcement during a walk is never lost. The sensors and flags live in a state shared
// with the thread, so a thread let go after its bound touches nothing freed, and once
// stop is set it makes no flatbed call.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "machine/AlignObservable.h"

class Flatbed;
class IOEngine;
namespace platform {
class DrivePacer;
class Thread;
}  // namespace platform

class AutomationVacuum : public AlignObserver {
 public:
  static constexpr uint32_t kMaxSensors = 9;
  static constexpr uint32_t kMaxSensorId = 10;

  // Installs "AlignmentSensor1".. up to the first whose point key is missing and reads
  // "VacuumAutomationActive[bool]" (missing: written back as 1, 702 WARNING). Engine,
  // flatbed and pacer outlive the object.
  AutomationVacuum(IOEngine& engine, Flatbed& flatbed);
  AutomationVacuum(IOEngine& engine, Flatbed& flatbed, platform::DrivePacer& pacer);
  // As StopThread, reporting 718 instead of throwing; then leaves the flatbed's
  // observers.
  ~AutomationVacuum() override;
  AutomationVacuum(const AutomationVacuum&) = delete;
  AutomationVacuum& operator=(const AutomationVacuum&) = delete;

  // Without active nothing. Otherwise attaches to the flatbed and starts
  // "AutomationVacuumThread" (706 FATAL thrown when it cannot); a thread that still runs
  // is kept. True.
  bool StartThread();
  // Sets stop and waits up to 2000 ms of the clock for the thread; when it has not
  // ended it is let go and 718 FATAL is thrown.
  void StopThread();
  // No sensor in use, not aligned.
  void ResetAlignment();
  // AlignObserver: in use clears all aligned; ids above 10 are ignored.
  void OnAlignmentSensor(uint32_t sensorId, bool inUse) override;
  // The level of sensor n (1..number of sensors); false for any other n.
  bool GetAlignmentSensor(int32_t n);
  // The machine's automation mode, copied by the machine types.
  void SetAutomationMode(int32_t mode);

  size_t GetSensorCount() const;
  bool IsActive() const;
  bool IsAllAligned() const;
  // Tests only: called on the thread after each walk over the sensors, before its
  // decision.
  void SetWalkHook(std::function<void()> hook);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<platform::Thread> thread_;
};
