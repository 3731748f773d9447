// Shutter: the shutter in front of a head's light source: the output "OpenShutter" of the
// head's I/O path (on = open), a persistent switch counter and the shutter test, which
// toggles the shutter a configured number of times on a thread of its own
// ("ShutterTestThread"). While the hold flag is set (the GUI's shutter hold) opening
// and closing do nothing.
//
// Registry (below the root key):
//   "Shutter\"               "TestLoops"        DWORD, missing: 0 written back, 702 WARNING
//                            "TestDelay[ms]"    DWORD, missing: 500 written back, 702 WARNING
//   head path + "Shutter\"   "SwitchCounter"    DWORD, missing: 0 written back, 702 WARNING
//                            "SwitchDelay[ms]"  DWORD, missing: 200 written back, 702 WARNING;
//                                               above 1000: 702 FATAL (logged) and 1000
// The counter counts every change of the output (an Open from closed, a Close from open,
// each toggle of the test) in memory; Open, Close and the destructor save it.
//
// The test's waits go through the pacer, alertably, so the exit request ends the test
// at its next wait. Only one test runs at a time: every Open and Close, StopTest and the
// destructor first end a running test (exit request, join within kTestJoinMs; 736 FATAL
// when it does not end), so no two threads ever switch the output together and a Close
// leaves the shutter closed.
//
// Threads: the head's command and exposure threads call Open and Close; the test runs
// on its own thread. The counter and the hold flag are atomic; one lock guards the test
// thread's handle.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include "platform/DrivePacer.h"
#include "platform/Thread.h"

class DigitalOut;
class IOEngine;

class Shutter {
 public:
  static constexpr uint32_t kMaxSwitchDelayMs = 1000;
  static constexpr int64_t kTestJoinMs = 1000;

  // REQUIRES: io (and the pacer, when given) outlive the shutter. headPath is the head's
  // key "Heads\FirstHead\" (I/O path and registry path). Builds the output and reads
  // the values above; errors of the I/O installation reach the caller.
  Shutter(IOEngine& io, const std::string& headPath, platform::DrivePacer* pacer = nullptr);
  virtual ~Shutter();
  Shutter(const Shutter&) = delete;
  Shutter& operator=(const Shutter&) = delete;

  // Ends a running test; when the output reads off counts and saves; switches it on.
  void Open();
  // test with "TestLoops" above 0: ends a running test and starts a new one, returning
  // at once without switching (a thread that cannot start throws 401 FATAL "Head %s:
  // ShutterTestThread"). Otherwise: ends a running test; when the output reads on counts
  // and saves; switches it off.
  void Close(bool test);
  bool IsClosed();
  // The I/O module of the output is active.
  bool IsActive();
  // Ends a running test (see above); nothing when none runs.
  void StopTest();
  // Writes "SwitchCounter"; a failure is reported as 2029 WARNING.
  void SaveCounter();

  void SetHold(bool hold) { hold_ = hold; }
  bool GetHold() const { return hold_.load(); }
  bool IsTestRunning() const;
  uint32_t GetSwitchCounter() const { return counter_->load(); }
  uint32_t GetTestLoops() const { return testLoops_; }
  uint32_t GetTestDelay() const { return testDelayMs_; }
  uint32_t GetSwitchDelay() const { return switchDelayMs_; }

 private:
  void StopTestLocked();
  // Counts when the output reads the opposite of on, saves, then switches to on.
  void Switch(bool on);

  IOEngine& io_;
  platform::DrivePacer& pacer_;
  const std::string headPath_;
  const std::string counterKey_;
  // Shared with the test thread, so that a test that did not end in time never uses
  // freed memory.
  std::shared_ptr<DigitalOut> output_;
  std::shared_ptr<std::atomic<uint32_t>> counter_;
  uint32_t testLoops_ = 0;
  uint32_t testDelayMs_ = 500;
  uint32_t switchDelayMs_ = 200;
  std::atomic<bool> hold_{false};
  mutable std::mutex testMutex_;
  std::unique_ptr<platform::Thread> test_;
};
