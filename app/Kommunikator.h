// Kommunikator: the program's central coordinator. It owns the MessageProcessor to which
// every GUI message goes, the queue of jobs the GUI sends, the one machine (built by the
// MachineFactory for the configured types) and the workflow manager, and it fills the
// coordinator's share of the status record the GUI polls. A low-priority meter thread
// keeps the disk and memory figures of that record.
//
// The machine and the workflow manager are held by shared owners: every operation takes
// its own reference for as long as it runs (GetMachine), and theMachine, the raw global
// that the lower layers read, is cleared before the coordinator lets go of a machine. So
// a machine is never used after it is deleted: DeleteMachine waits (bounded) until the
// operations still running on it are done, and a machine still in use when the bound
// runs out is deleted by its last user, with a report.
//
// Threads: Init, Shutdown and DeleteMachine are serialised by the init mutex (a second
// Init gives up after 1000 ms with 750); AddJob and StartExposure by the job lock; all
// other operations may run on any thread at once (GUI connection threads, command
// threads, the motor test dialog). The init-running flag is read without a lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "app/GuiDispatch.h"
#include "app/JobQueue.h"
#include "app/JobRecords.h"
#include "app/MachineFactory.h"
#include "app/MachineInterface.h"
#include "app/MessageHeader.h"
#include "app/MessageProcessor.h"
#include "app/StatusRecords.h"
#include "app/TimedRecursiveMutex.h"
#include "app/WorkflowManagerInterface.h"
#include "platform/Thread.h"

class ImageJudgeInterface;
class SetPosJudgeInterface;

class Kommunikator {
 public:
  struct Options {
    MachineFactory* factory = nullptr;               // null: MachineFactory::Instance()
    std::shared_ptr<const DispatchTable> dispatch;   // null: BuildDispatchTable()
    ImageJudgeInterface* imageJudge = nullptr;       // reset by Init when given
    SetPosJudgeInterface* setPosJudge = nullptr;     // reset by Init when given
    std::string versionText;                         // empty: the program file's version
    uint32_t maxCommandThreads = 0;                  // 0: the registry's "MaxCommandThreads"
    int64_t meterStartDelayMs = 10000;               // the meter's first figures follow this
    int64_t meterMemoryPeriodMs = 2000;              // memory every period, disk every 20
    int64_t machineReleaseBoundMs = 10000;           // DeleteMachine's wait for running operations
    int64_t powerOffBoundMs = 10000;                 // the power-off command's run
  };

  static constexpr int32_t kNoMachineType = 999;

  // Members in their order; reads the computer name and starts the meter thread (706
  // FATAL "SystemMeterThread" thrown when it cannot be started).
  explicit Kommunikator(Options options);
  Kommunikator();
  // Ends the meter thread and the command threads (bounded joins), deletes the machine
  // and the workflow manager. Reports, never throws.
  virtual ~Kommunikator();
  Kommunikator(const Kommunikator&) = delete;
  Kommunikator& operator=(const Kommunikator&) = delete;

  // The GUI link's hand-off: the processor's reply to one message text.
  std::string ProcessMessage(const std::string& body, const std::string& peerAddress = {});
  // "%i.%02i.%02i Build %04i" of the program; the same text for the life of the object.
  const std::string& GetVersionText() const { return versionText_; }

  // (Re)builds the machine: shuts down and deletes an existing one (keeping powered
  // heads powered across the change), makes a new workflow manager, reads the types and
  // builds the machine. False with a report when another Init runs longer than 1000 ms
  // (750), a type is missing (702), the type is not built (700) or construction failed.
  bool Init();
  // Clears theMachine, then deletes the machine (waiting for running operations).
  void DeleteMachine();
  // Workflow manager deleted and the machine's own shut-down; false without a machine.
  bool ShutdownMachine();
  // system: heads and automation parked first, the computer powered off after (once per run).
  bool Shutdown(bool system);
  // Runs the platform's power-off command ("shutdown" of platform::ProgramTable) once
  // per run; true when it was started before or ran with exit code 0.
  bool ShutdownSystem();
  // The program's end: no further commands, running ones asked to end and joined, then
  // Shutdown(false).
  bool ShutdownForExit();

  // Appends the job (stamped with the user) to the queue; 2028 DEBUG with its file name.
  bool AddJob(EXPOSUREJOBSTRUCT job);
  bool StartExposure();
  void CancelExposure();
  // The machine's, the workflow manager's and the coordinator's parts of the status.
  // False, nothing written, without a machine or while Init runs.
  bool GetStatus(MACHINESTATUSSTRUCT& status, MessageHeader header, bool clearEvents);

  // "MachineType" under the root key and "AutomationType" under "Automation\"; a missing
  // value throws Error 702 FATAL with its name.
  int ReadMachineType();
  int ReadAutomationType();

  // For the coordinator operations of the GUI services and commands.
  std::shared_ptr<MachineInterface> GetMachine() const;
  std::shared_ptr<WorkflowManagerInterface> GetWorkflowManager() const;
  bool IsInitRunning() const { return initRunning_; }
  bool IsSystemShutdownStarted() const { return systemShutdownStarted_; }
  int32_t GetMachineType() const { return machineType_; }
  int32_t GetAutomationType() const { return automationType_; }
  int GetHeadCount() const { return headCount_; }
  const std::string& GetComputerName() const { return computerName_; }
  float GetDiskFree() const;
  float GetMemoryFree() const;
  MessageProcessor& GetMessageProcessor() { return *processor_; }
  // A copy of the queued jobs (under the job lock).
  std::vector<EXPOSUREJOBSTRUCT> QueuedJobs() const;

  // The meter's arithmetic: (free x 10000 / total) / 100, two decimals; -1 when total is 0.
  static float DiskFreePercentage(uint64_t freeBytes, uint64_t totalBytes);
  // available x 100 / total; -1 when total is 0.
  static float MemoryFreePercentage(uint64_t availableBytes, uint64_t totalBytes);

  struct Meter;  // the meter thread's figures, shared with it

 private:
  bool InitLocked();
  void InstallMachine(std::unique_ptr<MachineInterface> machine);
  void InstallWorkflowManager(std::unique_ptr<WorkflowManagerInterface> manager);
  void DeleteWorkflowManager(const char* context);

  const Options options_;
  MachineFactory& factory_;
  TimedRecursiveMutex initMutex_;  // serialises Init, Shutdown and DeleteMachine
  std::atomic<bool> systemShutdownStarted_{false};
  std::string computerName_;
  mutable std::mutex jobMutex_;  // the queue has no lock of its own
  JobQueue jobQueue_;
  std::string versionText_;
  std::unique_ptr<MessageProcessor> processor_;
  std::shared_ptr<Meter> meter_;
  std::unique_ptr<platform::Thread> meterThread_;
  std::atomic<bool> initRunning_{false};
  std::atomic<int32_t> automationType_{0};
  std::atomic<int32_t> machineType_{kNoMachineType};
  std::atomic<int> headCount_{0};

  mutable std::mutex ownerMutex_;  // guards the two owners below
  std::shared_ptr<MachineInterface> machine_;
  std::shared_ptr<platform::Event> machineDeleted_;  // set when the machine's destructor has run
  std::shared_ptr<WorkflowManagerInterface> workflowManager_;
  std::shared_ptr<platform::Event> workflowDeleted_;
  std::shared_ptr<std::atomic<const char*>> workflowContext_;  // named in a deletion report
};
