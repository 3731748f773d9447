// MachineHolder: the Kommunikator's shared owners of the current machine and of the
// workflow manager, with the types and head count the current machine was built for.
//
// Purpose: every operation takes its own reference (Machine, WorkflowManager) for as long
// as it runs, so an object is never used after it is deleted. Release lets go of the
// holder's reference and waits (bounded) until the running operations are done; an
// object still in use when the bound runs out is deleted by its last user, with a report.
// What escapes a destructor is reported where it ran, never passed on.
//
// Lifetime: owned by the Kommunikator; the objects it holds may outlive it only in the
// hands of their last users.
//
// Locking: one mutex guards the owners; every function may run on any thread. Install and
// Release are not serialised with each other here: the Kommunikator calls them under its
// init mutex. The types and the head count are atomics, read without a lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include "app/interfaces/MachineInterface.h"
#include "app/interfaces/WorkflowManagerInterface.h"
#include "platform/Event.h"

class MachineHolder {
 public:
  static constexpr int32_t kNoMachineType = 999;

  explicit MachineHolder(int64_t releaseBoundMs);
  MachineHolder(const MachineHolder&) = delete;
  MachineHolder& operator=(const MachineHolder&) = delete;

  // Null while none is held.
  std::shared_ptr<MachineInterface> Machine() const;
  std::shared_ptr<WorkflowManagerInterface> WorkflowManager() const;

  // Takes the machine over (null: none held).
  void InstallMachine(std::unique_ptr<MachineInterface> machine);
  // Lets go of the machine and waits for its deletion; 736 WARNING when it is still in use
  // after the bound. Nothing without a machine.
  void ReleaseMachine();
  void InstallWorkflowManager(std::unique_ptr<WorkflowManagerInterface> manager);
  // The same for the workflow manager; context is named in a report of its deletion.
  void ReleaseWorkflowManager(const char* context);

  // What the last built machine was made for; kNoMachineType before the first one.
  void SetTypes(int32_t machineType, int32_t automationType);
  void SetHeadCount(int heads) { headCount_ = heads; }
  int32_t GetMachineType() const { return machineType_; }
  int32_t GetAutomationType() const { return automationType_; }
  int GetHeadCount() const { return headCount_; }

 private:
  const int64_t releaseBoundMs_;
  std::atomic<int32_t> automationType_{0};
  std::atomic<int32_t> machineType_{kNoMachineType};
  std::atomic<int> headCount_{0};

  mutable std::mutex mutex_;  // guards the owners below
  std::shared_ptr<MachineInterface> machine_;
  std::shared_ptr<platform::Event> machineDeleted_;  // set when the machine's destructor has run
  std::shared_ptr<WorkflowManagerInterface> workflowManager_;
  std::shared_ptr<platform::Event> workflowDeleted_;
  std::shared_ptr<std::atomic<const char*>> workflowContext_;  // named in a deletion report
};
