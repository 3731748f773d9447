// MachineFactory: builds the machine of the configured machine type ("MachineType") and
// automation type ("Automation\AutomationType") for Kommunikator::Init, and the workflow
// manager that goes with every machine.
//
// The table of types names one machine class per pair (ClassName). A class is built
// through the builder registered under its name; the machine subsystem registers its
// classes at start-up, tests register fakes (on their own factory or the process's).
// Build throws Error 700 FATAL without info for a pair outside the table, and with the
// class name as info for a class this program has no builder for; nothing is built then.
//
// Thread-safe: registration and building take the factory's lock (builders run outside it).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include "app/JobQueue.h"
#include "app/interfaces/MachineInterface.h"
#include "app/interfaces/WorkflowManagerInterface.h"

class MachineFactory {
 public:
  // Gets the first-machine flag (true for the first machine of the run), the
  // coordinator's job queue and whether the heads are calibrated at start (CalibratesAtStart).
  using MachineBuilder =
      std::function<std::unique_ptr<MachineInterface>(bool firstMachine, JobQueue& jobs, bool calibrate)>;
  using WorkflowManagerBuilder = std::function<std::unique_ptr<WorkflowManagerInterface>()>;

  static MachineFactory& Instance();

  // The class the table names, or null for a pair outside it.
  static const char* ClassName(int32_t machineType, int32_t automationType);

  // True for the classes whose heads are calibrated when the factory builds them
  // (Machine85, Machine564F9 and the W and G classes); the others decide themselves.
  static bool CalibratesAtStart(const std::string& className);

  void Register(const std::string& className, MachineBuilder builder);
  void Unregister(const std::string& className);
  bool IsRegistered(const std::string& className) const;
  std::unique_ptr<MachineInterface> Build(int32_t machineType, int32_t automationType, bool firstMachine,
                                          JobQueue& jobs) const;

  // The workflow manager's builder; without one no workflow manager is made.
  void SetWorkflowManagerBuilder(WorkflowManagerBuilder builder);
  std::unique_ptr<WorkflowManagerInterface> BuildWorkflowManager() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, MachineBuilder> builders_;
  WorkflowManagerBuilder workflowBuilder_;
};
