// ProcessContext: the process-wide objects of the program, made by main() in one object
// whose members stand in the order in which they must come into being. Destruction runs
// in the reverse order by itself, after the application object has torn down its own
// part (COrvantaApp::ExitInstance). No member starts a thread but the Kommunikator (its
// meter thread) and the MemoryManager (its own), and none is a static object of its own.
//
// Members that are process-wide singletons elsewhere (the ErrorList, the language texts,
// the head status table, the job progress record, the user login) are made here, in
// their place, by their first use; they outlive the context (they end after main).
//
// Slots: objects that belong to subsystems not built into the program yet are marked
// "SLOT" below, in their place; each comes as a member of its own at that place.
//
// Construct and destroy on the main thread, before and after everything else.
#pragma once
#include <functional>
#include <memory>
#include "app/interfaces/CanBusHook.h"
#include "app/COrvantaApp.h"
#include "app/DialogToolkit.h"
#include "app/ErrorList.h"
#include "app/HeadStatusTable.h"
#include "app/Kommunikator.h"
#include "app/LanguageDll.h"
#include "app/MicromirrorGeometry.h"
#include "app/StatusRecords.h"
#include "app/TerminateHandlers.h"
#include "app/UserLogin.h"
#include "heads/judges/SetPosJudge.h"
#include "machine/AutomationMakers.h"
#include "machine/MachineOptions.h"
#include "strips/MemoryManager.h"
#include "strips/jobfiles/OpenFileList.h"

class ProcessContext {
 public:
  struct Options {
    DialogToolkit* toolkit = nullptr;       // required; outlives the context
    Kommunikator::Options kommunikator;     // the coordinator's settings
    // Makes the CAN bus manager (created, not opened); null: none in this program.
    std::function<std::unique_ptr<CanBusHook>()> makeCanBus;
    COrvantaApp::MotorTest motorTest;       // null: the motor test stand-in
    std::string instanceLockName = COrvantaApp::kInstanceLockName;
    // Makes the options of every machine Init builds; null: the production defaults
    // (the simulated machine hands in its engine and pacer).
    std::function<MachineOptions()> machineOptions;
  };

  explicit ProcessContext(Options options);
  ~ProcessContext();
  ProcessContext(const ProcessContext&) = delete;
  ProcessContext& operator=(const ProcessContext&) = delete;

  COrvantaApp& App() { return *app; }
  // The options of each machine Init builds: the caller's, on this process's one
  // MemoryManager and its automation makers unless they bring their own.
  MachineOptions MachineOptionsOfProcess();

 private:
  // The options with the coordinator pointed at this context's collision judge.
  static Options WithJudges(Options options, SetPosJudge& judge);
  // The factory the coordinator builds with.
  MachineFactory& Factory();

  Options options_;
  // The automation families' makers, registered beside the machine builders; before the
  // coordinator, so they outlive every machine it builds.
  AutomationMakers automationMakers_;

 public:
  // SLOT 1: the unloader automations' lock (unloader automations).
  // 2 to 6: the workflow export's locks and job list live in the export's shared part,
  // made with its first exporter and ended with its last (workflow).
  // 7: the error list shown in the log window and polled by the GUI.
  ErrorList& errorList;
  // 8: the coordinator; its constructor starts the meter thread. It exists before the
  // language texts, the CAN bus manager and the application object and uses none of them.
  // Its end here closes it; a command thread let go at its bound may free it later.
  Kommunikator::Owner kommunikator;
  // SLOT 9: deletion of the Interbus master at exit, when one was made (field I/O).
  // 10: the CAN bus manager, created, not opened (the hook of the field I/O's manager).
  std::unique_ptr<CanBusHook> canBus;
  // 11: the language texts ("mrlang.dll").
  LanguageDll& languageTexts;
  // 12: the per-head status text table.
  HeadStatusTable& headStatus;
  // 13: the micromirror frame geometry (a constant).
  const MicromirrorGeometry& micromirrorGeometry;
  // 14: the job progress record of the automations.
  JobProgressTable& jobProgress;
  // SLOT 15: ImageJudge (strip production); Kommunikator::Options::imageJudge points at it.
  // 16: the collision judge; Kommunikator::Options::setPosJudge points at it (unless the
  // caller gave one), which the coordinator only uses after construction.
  SetPosJudge setPosJudge;
  // 17: the operator logged in at the GUI.
  UserLogin& userLogin;
  // 18: the first terminate handler (COrvantaApp::InitInstance replaces it).
  TerminateHandlerScope firstTerminateHandler;
  // 19: the application object.
  std::unique_ptr<COrvantaApp> app;
  // SLOT 20, 21: the 1-Wire network's two mutexes (field I/O, 1-Wire).
  // SLOT 22 to 25: the locks of the 1-Wire network, the CAN bus and the Interbus master.
  // SLOT 26: the motor parameter table "Compax3 CAN Motor table", 31 entries (CAN motors).
  // SLOT 27, 28: the strip file readers' two mutexes (strip production).
  // 29, 30: the open-file list of the job files and its mutex, made on first use.
  OpenFileList& openFileList;
  // SLOT 31: an event of the strip producers (strip production).
  // SLOT 32: the lock of the working-set adjustment (strip production).
  // 33: the MemoryManager; its constructor starts the memory manager thread.
  std::unique_ptr<MemoryManager> memoryManager;
};
