// AutomationCommandInterface: the common base of every automation object a machine type
// owns. It gives the operations through which the machine loads and unloads plates and
// switches the automation mode, each with a default that reports 10000 FATAL naming the
// operation and gives a fixed value (nothing is thrown); the automation lock; and the
// two requests with which a GUI command asks the scan thread for a status print and an
// I/O status log.
//
// Threads: the slots are called from the exposure thread, GUI command threads and the
// scan thread; every automation that implements one takes the automation lock. The two
// requests are atomic: any thread raises them, the scan thread takes them
// (test-and-clear), so two requests before one scan give one answer.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "automation/framework/AutomationCodes.h"

class JobList;

// The pick-up position of the Load overload that nothing calls.
struct Position2D {
  int32_t x = 0;
  int32_t y = 0;
};

class AutomationCommandInterface {
 public:
  using Guard = std::unique_lock<std::recursive_mutex>;

  // Sets the process-wide compressed-air state of the GUI status to 1 (air present);
  // the automation's status pass later overwrites it with its reading.
  AutomationCommandInterface();
  virtual ~AutomationCommandInterface();
  AutomationCommandInterface(const AutomationCommandInterface&) = delete;
  AutomationCommandInterface& operator=(const AutomationCommandInterface&) = delete;

  // Slots, in order. Base: false.
  virtual bool ChangeAutomationModus(int mode);
  virtual bool Reinit();
  virtual bool Preload(int value);
  // The second argument is ignored by every automation that implements it.
  virtual bool Load(JobList& jobs, int value = 0);
  // A LoadingResult; base LOADING_ABORTED.
  virtual int WaitLoadReady(int timeoutMs);
  // Base: true.
  virtual bool CheckLoadingPossible(JobList& jobs, JobList& rejected);
  virtual bool Load(Position2D pickupPos);
  virtual bool Unload(JobList& jobList);
  // Base: raise the request, no report.
  virtual void RequestStatusPrint();
  virtual void RequestIOStatusLog();
  // Base: true, no report.
  virtual bool IsAutomationReady();
  // The machine's unloader-idle query. Base: true, no report.
  virtual bool IsUnloaderIdle();

  // The automation lock (recursive). Hold the guard around each scan and each command.
  [[nodiscard]] Guard LockAutomation() { return Guard(automationLock_); }
  std::recursive_mutex& AutomationLock() { return automationLock_; }

  // For the scan thread: true when the request was raised since the last take.
  bool TakeStatusPrintRequest() { return statusPrintRequest_.exchange(false); }
  bool TakeIOStatusLogRequest() { return ioLogRequest_.exchange(false); }

 private:
  std::recursive_mutex automationLock_;
  std::atomic<bool> statusPrintRequest_{false};
  std::atomic<bool> ioLogRequest_{false};
};
