#include "app/MachineFactory.h"

#include "app/Error.h"
#include "platform/Thread.h"

MachineFactory& MachineFactory::Instance() {
  static MachineFactory factory;
  return factory;
}

const char* MachineFactory::ClassName(int32_t machineType, int32_t automationType) {
  const bool unloader = automationType == 1;
  const bool full = automationType == 3;
  switch (machineType) {
    case 0:
      return unloader ? "Machine85Unloader" : "Machine85";
    case 1:
      return "MachineW823";
    case 5:
      return unloader ? "Machine6663F9Unloader" : full ? "Machine66X3" : "Machine6663F9";
    case 6:
      return unloader ? "Machine564FUnloader" : full ? "Machine564F_FullAutomation" : "Machine564F";
    case 7:
      return unloader ? "Machine564F9Unloader" : full ? "Machine564F9_FullAutomation" : "Machine564F9";
    case 9:
      return "Machine68XXF9";
    case 12:
      return "MachineW828";
    case 13:
      return "MachineG328";
    case 14:
      return "MachineG323";
    case 15:
      return full ? "Machine66X8" : "Machine66X6";
    case 100:
      return "Machine85ScreenSetter";
    case 101:
      return "MachineScreenSetter2474_9";
    case 102:
      return "MachineScreenSetter2474_6";
    case 103:
      return "MachineScreenSetter5484";
    case 777:
      return "MachineSMTest";
    default:
      return nullptr;
  }
}

bool MachineFactory::CalibratesAtStart(const std::string& className) {
  for (const char* name : {"Machine85", "Machine564F9", "MachineW823", "MachineW828", "MachineG328", "MachineG323"})
    if (className == name) return true;
  return false;
}

void MachineFactory::Register(const std::string& className, MachineBuilder builder) {
  std::lock_guard guard(mutex_);
  builders_[className] = std::move(builder);
}

void MachineFactory::Unregister(const std::string& className) {
  std::lock_guard guard(mutex_);
  builders_.erase(className);
}

bool MachineFactory::IsRegistered(const std::string& className) const {
  std::lock_guard guard(mutex_);
  return builders_.count(className) != 0;
}

std::unique_ptr<MachineInterface> MachineFactory::Build(int32_t machineType, int32_t automationType,
                                                        bool firstMachine, JobQueue& jobs) const {
  const char* className = ClassName(machineType, automationType);
  if (className == nullptr) throw Error(700, "", Error::FATAL);
  MachineBuilder builder;
  {
    std::lock_guard guard(mutex_);
    auto it = builders_.find(className);
    if (it != builders_.end()) builder = it->second;
  }
  if (!builder) throw Error(700, className, Error::FATAL);
  std::unique_ptr<MachineInterface> machine = builder(firstMachine, jobs, CalibratesAtStart(className));
  if (!machine) throw Error(700, className, Error::FATAL);
  try {
    machine->StartMachineThreads();
  } catch (...) {
    // Nothing of a machine whose threads did not start stays behind.
    try {
      machine.reset();
    } catch (...) {
      platform::RethrowIfThreadExit();
      Error(2029, std::string("Exception while deleting the machine \"") + className + "\"", Error::DEBUG);
    }
    throw;
  }
  return machine;
}

void MachineFactory::SetWorkflowManagerBuilder(WorkflowManagerBuilder builder) {
  std::lock_guard guard(mutex_);
  workflowBuilder_ = std::move(builder);
}

std::unique_ptr<WorkflowManagerInterface> MachineFactory::BuildWorkflowManager() const {
  WorkflowManagerBuilder builder;
  {
    std::lock_guard guard(mutex_);
    builder = workflowBuilder_;
  }
  return builder ? builder() : nullptr;
}
