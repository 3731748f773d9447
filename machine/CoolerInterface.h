// CoolerInterface: the liquid cooler of the light sources and micromirror chips: its
// power output and two inputs, and the delayed switch-off both cooler models share.
// CoolerEtscheid and CoolerRiedel give SwitchPower; CoolerProxy creates the configured
// one.
//
// Switch-offs wait in one thread per cooler, which keeps the due time of each
// switch-off asked for: each fires at its own time, and a switch-on cancels all that
// wait. The thread starts with the first delayed switch-off; the destructor cancels
// the waiting ones, leaves the power as it is and ends the thread.
//
// Threads: switched from GUI command, exposure and automation threads and the health
// watch; every operation may come from any of them.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "fieldio/DigitalIn.h"
#include "fieldio/DigitalOut.h"
#include "platform/Event.h"

class IOEngine;
namespace platform {
class Thread;
}

class CoolerInterface {
 public:
  static constexpr uint32_t kMaxSwitchOffDelayMs = 60000;
  // How long the destructor waits for the switch-off thread.
  static constexpr int64_t kThreadEndMs = 2000;

  // Installs "LiquidLevel", "NotError" and "CoolerPower" (group "Cooler") and reads
  // "SwitchOffDelay[ms]" (at most 60000) and "MaxSwitchOnTime[ms]" under "Cooler\";
  // a missing value is written back with 702 INFO. Switches nothing.
  explicit CoolerInterface(IOEngine& engine);
  virtual ~CoolerInterface();
  CoolerInterface(const CoolerInterface&) = delete;
  CoolerInterface& operator=(const CoolerInterface&) = delete;

  virtual bool SwitchPower(bool on) = 0;
  virtual bool IsNotError() = 0;
  // The next switch-off waits ms (0: the configured delay), then SwitchPower(false).
  virtual void SwitchOffDelayed(int64_t ms);
  virtual bool IsSwitchingOn() { return switchingOn_.load(); }
  // Seconds a cooler error may last before the health watch reacts.
  virtual int32_t GetTimeout() = 0;

  bool IsLiquidLevelOk();
  // Reads back the power output.
  bool IsPowerOn();
  bool IsSwitchOffPending() const { return switchOffPending_.load(); }
  int64_t GetSwitchOffDelayMs() const { return switchOffDelayMs_; }
  int64_t GetMaxSwitchOnTimeMs() const { return maxSwitchOnTimeMs_; }

 protected:
  // Cancels every switch-off that waits.
  void CancelSwitchOff();
  // Schedules a switch-off after the one-time delay (then cleared) or the configured
  // one; with no delay the power goes off at once. Throws 706 FATAL
  // "Cooler::SwitchOffThread" when the thread cannot start.
  void StartDelayedSwitchOff();
  void SetPower(bool on) { power_.Set(on); }
  bool ReadNotError();

  IOEngine& engine_;
  std::atomic<bool> switchingOn_{false};

 private:
  // What the switch-off thread shares with the cooler; it outlives the cooler only if
  // the thread could not be ended, and then the thread no longer touches the cooler.
  struct SwitchOffState {
    std::mutex mutex;
    std::vector<int64_t> due;  // clock times of the waiting switch-offs
    bool stop = false;
    platform::Event wake{platform::Event::Reset::Auto};
  };
  static int SwitchOffThread(std::shared_ptr<SwitchOffState> state, CoolerInterface* cooler);

  DigitalIn liquidLevel_;
  DigitalIn notError_;
  DigitalOut power_;
  int64_t switchOffDelayMs_ = 0;
  int64_t oneTimeDelayMs_ = 0;  // under state_->mutex
  std::atomic<bool> switchOffPending_{false};
  int64_t maxSwitchOnTimeMs_ = 30000;
  std::shared_ptr<SwitchOffState> state_ = std::make_shared<SwitchOffState>();
  std::unique_ptr<platform::Thread> thread_;  // under state_->mutex
};
