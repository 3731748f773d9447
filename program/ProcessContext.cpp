#include "program/ProcessContext.h"

#include "app/Error.h"
#include "app/MachineFactory.h"
#include "platform/Thread.h"
#include "machine/MachineTypes.h"
#include "workflow/WorkflowManager.h"
#include "program/StripViewerSettings.h"

ProcessContext::Options ProcessContext::WithJudges(Options options, SetPosJudge& judge) {
  // Only the address is taken here; the judge is built in its place below.
  if (options.kommunikator.setPosJudge == nullptr) options.kommunikator.setPosJudge = &judge;
  return options;
}

ProcessContext::ProcessContext(Options options)
    : options_(WithJudges(std::move(options), setPosJudge)),
      errorList(ErrorList::Instance()),
      kommunikator(Kommunikator::Create(options_.kommunikator)),
      canBus(options_.makeCanBus ? options_.makeCanBus() : nullptr),
      languageTexts(LanguageDll::Instance()),
      headStatus(HeadStatusTable::Instance()),
      micromirrorGeometry(theMicromirrorGeometry),
      jobProgress(JobProgressTable::Instance()),
      userLogin(UserLogin::Instance()),
      firstTerminateHandler(&FirstTerminateHandler),
      openFileList(OpenFileList::Instance()) {
  if (options_.toolkit == nullptr) throw Error(10001, "ProcessContext: no window toolkit", Error::FATAL);
  // The strip viewer's destination, before any head can report a strip (the sender
  // itself comes with its first use).
  StripViewerSettings::Apply();
  // The machine classes, so that Init builds the configured type, on this process's
  // strip memory.
  RegisterMachineTypes(Factory(), [this] { return MachineOptionsOfProcess(); });
  // Each automation family registers the maker of its automation in automationMakers_
  // here; the automated machine types get them through their options.
  // Every Init makes the hot-folder manager through the factory; it reads the machine
  // through the coordinator, which deletes it before the machine goes.
  Kommunikator* coordinator = kommunikator.get();
  Factory().SetWorkflowManagerBuilder([coordinator]() -> std::unique_ptr<WorkflowManagerInterface> {
    WorkflowManager::Options workflow;
    workflow.context.machine = [coordinator] { return coordinator->GetMachine(); };
    workflow.context.computerName = coordinator->GetComputerName();
    return std::make_unique<WorkflowManager>(std::move(workflow));
  });
  COrvantaApp::Environment environment;
  environment.kommunikator = kommunikator.get();
  environment.toolkit = options_.toolkit;
  environment.canBus = canBus.get();
  environment.motorTest = options_.motorTest;
  environment.lockName = options_.instanceLockName;
  app = std::make_unique<COrvantaApp>(std::move(environment));
  memoryManager = std::make_unique<MemoryManager>();
}

ProcessContext::~ProcessContext() {
  // The machine uses the strip memory, which goes first of the members.
  try {
    kommunikator->DeleteMachine();
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(2029, "Exception while deleting the machine at the end of the process", Error::DEBUG);
  }
  // The builder names this context's coordinator; the factory outlives it.
  Factory().SetWorkflowManagerBuilder(nullptr);
}

MachineOptions ProcessContext::MachineOptionsOfProcess() {
  MachineOptions machine = options_.machineOptions ? options_.machineOptions() : MachineOptions{};
  if (machine.memory == nullptr) machine.memory = memoryManager.get();
  if (machine.automations == nullptr) machine.automations = &automationMakers_;
  return machine;
}

MachineFactory& ProcessContext::Factory() {
  return options_.kommunikator.factory != nullptr ? *options_.kommunikator.factory : MachineFactory::Instance();
}
