// Developer: the plate processor behind the plate setter, seen through its three
// signals "ready", "busy" and "fault". Every machine owns one, installed or not. A
// thread of its own polls the signals every 100 ms and keeps them as three flags and as
// the module texts of an automation module, so the processor shows in the status like
// any other module.
//
// Threads: the flags are atomic and the texts are set together under the module's text
// lock, so the automation scan threads, the health watch and the status side read them
// from any thread. The inputs and flags live in a state shared with the thread, so a
// thread that has not ended within the destructor's bound touches nothing freed.
#pragma once
#include <cstdint>
#include <memory>

#include "automation/framework/AutomationModul.h"

class IOEngine;
namespace platform {
class DrivePacer;
class Thread;
}  // namespace platform

class Developer : public AutomationModul {
 public:
  // Installs the inputs, reads "IsActive" (missing: 702 FATAL thrown, nothing left
  // running), "WarnIfBusy[bool]" and "WarnIfError[bool]" (missing: written back as 0,
  // 702 DEBUG), sets the texts and starts "DeveloperThread" (706 FATAL thrown when it
  // cannot). pacer paces the polling; it and engine outlive the object.
  explicit Developer(IOEngine& engine);
  Developer(IOEngine& engine, platform::DrivePacer& pacer);
  // Ends the thread within 1000 ms (526 FATAL " Developer" otherwise, and the thread is
  // let go); never throws.
  ~Developer() override;

  bool IsReady() const;
  bool IsBusy() const;
  bool IsError() const;
  bool IsActive() const { return active_ != 0; }
  // Read by the health watch: whether a busy or a faulted processor flashes the tower.
  uint32_t GetWarnIfBusy() const { return warnIfBusy_; }
  uint32_t GetWarnIfError() const { return warnIfError_; }

 private:
  struct State;

  uint32_t active_ = 0;
  uint32_t warnIfBusy_ = 0;
  uint32_t warnIfError_ = 0;
  std::shared_ptr<State> state_;
  std::unique_ptr<platform::Thread> thread_;
};
