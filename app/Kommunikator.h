// Kommunikator: the program's central coordinator. It owns the MessageProcessor to which
// every GUI message goes, the queue of jobs the GUI sends (GuiJobQueue), the one machine
// (built by the MachineFactory for the configured types) and the workflow manager, and it
// fills the coordinator's share of the status record the GUI polls. The SystemMeter keeps
// the disk and memory figures of that record; RegistryServices serve the GUI's registry
// requests.
//
// The machine and the workflow manager are held by the MachineHolder's shared owners:
// every operation takes its own reference for as long as it runs (GetMachine); the layers
// below reach the machine only through the ports it built them with, closed before the
// machine goes. So a machine is never used after it is deleted: DeleteMachine waits
// (bounded) until the operations still running on it are done, and a machine still in
// use when the bound runs out is deleted by its last user, with a report.
//
// Threads: Init, Shutdown and DeleteMachine are serialised by the init mutex (a second
// Init gives up after 1000 ms with 750); AddJob and StartExposure by the job lock; all
// other operations may run on any thread at once (GUI connection threads, command
// threads, the motor test dialog). The init-running flag is read without a lock.
//
// Ownership: Create makes the coordinator shared. Its owner holds the Owner, whose end
// closes it (Close); command threads and the motor test dialog's init threads hold a
// share of their own, so one that is let go at its bound still finds the coordinator,
// closed, and the memory goes with the last share.
#pragma once
#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "app/guilink/GuiDispatch.h"
#include "app/GuiJobQueue.h"
#include "app/JobRecords.h"
#include "app/MachineCommandWords.h"
#include "app/MachineFactory.h"
#include "app/MachineHolder.h"
#include "app/interfaces/MachineInterface.h"
#include "app/guilink/MessageHeader.h"
#include "app/guilink/MessageProcessor.h"
#include "app/RegistryRequest.h"
#include "app/RegistryServices.h"
#include "app/StatusRecords.h"
#include "app/SystemMeter.h"
#include "platform/TimedRecursiveMutex.h"
#include "app/interfaces/WorkflowManagerInterface.h"
#include "platform/Thread.h"

class ImageJudgeInterface;
class SetPosJudgeInterface;

class Kommunikator : public std::enable_shared_from_this<Kommunikator> {
  struct Key {
    explicit Key() = default;
  };

 public:
  struct Options {
    MachineFactory* factory = nullptr;               // null: MachineFactory::Instance()
    std::shared_ptr<const DispatchTable> dispatch;   // null: BuildDispatchTable()
    ImageJudgeInterface* imageJudge = nullptr;       // reset by Init when given
    SetPosJudgeInterface* setPosJudge = nullptr;     // reset by Init when given
    std::string versionText;                         // empty: the program file's version
    std::string computerName;                        // empty: the host's name
    uint32_t maxCommandThreads = 0;                  // 0: the registry's "MaxCommandThreads"
    int64_t meterStartDelayMs = 10000;               // the meter's first figures follow this
    int64_t meterMemoryPeriodMs = 2000;              // memory every period, disk every 20
    int64_t machineReleaseBoundMs = 10000;           // DeleteMachine's wait for running operations
    int64_t powerOffBoundMs = 10000;                 // the power-off command's run
    int64_t commandEndBoundMs = MessageProcessor::kCommandEndBoundMs;  // running commands' end
  };

  // The owner's pointer: Close() when it is let go, then the owner's share goes.
  class Closer {
   public:
    void operator()(Kommunikator* kommunikator) noexcept;

   private:
    friend class Kommunikator;
    std::shared_ptr<Kommunikator> share_;
  };
  using Owner = std::unique_ptr<Kommunikator, Closer>;

  // Members in their order; reads the computer name and starts the meter thread (706
  // FATAL "SystemMeterThread" thrown when it cannot be started).
  static Owner Create(Options options);
  static Owner Create();
  Kommunikator(Key, Options options);  // through Create only
  // Close(); the memory goes with the last share.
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
  // Lets go of the machine and deletes it (waiting for running operations).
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
  // The owner's end (the Owner does it): no further commands and no further Init (false,
  // nothing built), the meter and the command threads ended (bounded; one that is let go
  // is reported, 736 FATAL), the machine and the workflow manager deleted. Reports, never
  // throws; idempotent. Not from a command thread, which would wait for itself.
  void Close();

  // Queues the job for the machine (GuiJobQueue::Add has the contract).
  bool AddJob(EXPOSUREJOBSTRUCT job) { return jobs_.Add(std::move(job)); }
  bool StartExposure();
  void CancelExposure();
  // The machine's, the workflow manager's and the coordinator's parts of the status.
  // False, nothing written, without a machine or while Init runs.
  bool GetStatus(MACHINESTATUSSTRUCT& status, MessageHeader header, bool clearEvents);

  // "MachineType" under the root key and "AutomationType" under "Automation\"; a missing
  // value throws Error 702 FATAL with its name.
  int ReadMachineType();
  int ReadAutomationType();

  // For the coordinator operations of the GUI services and commands: the current machine
  // and workflow manager, each a reference of the caller's own (null without one).
  std::shared_ptr<MachineInterface> GetMachine() const { return machines_.Machine(); }
  std::shared_ptr<WorkflowManagerInterface> GetWorkflowManager() const { return machines_.WorkflowManager(); }
  bool IsInitRunning() const { return initRunning_; }
  bool IsSystemShutdownStarted() const { return systemShutdownStarted_; }
  const std::string& GetComputerName() const { return computerName_; }
  MessageProcessor& GetMessageProcessor() { return *processor_; }

  // The parts: the machine holder (types and head count of the last machine built), the
  // queued jobs, the meter's figures and the registry services.
  const MachineHolder& GetMachineHolder() const { return machines_; }
  const GuiJobQueue& GetJobQueue() const { return jobs_; }
  const SystemMeter& GetSystemMeter() const { return *meter_; }
  const RegistryServices& GetRegistryServices() const { return registry_; }

  // -------------------------------------------------------------------------------------
  // Services for the GUI's commands and queries. Each takes its own reference to the
  // machine (or the workflow manager) for its run. Without a machine an operation gives
  // the result named and does nothing else; "raises" means an Error is thrown (reported
  // when made) and reaches the caller; other Errors of the machine reach the caller too
  // unless a catch is named.

  // Raises 1800 FATAL "SetPosition" without a machine; else the machine's move.
  bool SetPosition(int32_t head, int32_t x, int32_t y, bool wait);
  // Raises 1800 FATAL "theMachine" without a machine.
  void ResetHeadLogic();
  // The machine's layout into layout, true; false without a machine.
  bool GetJobLayout(JOBLAYOUTSTRUCT& layout);
  bool CheckAndStartAutomation();
  // These four give false without a machine and when the machine raises an Error.
  bool HeadCommand(int32_t code, int32_t head, int32_t value, const std::string& text,
                   const ParameterTriple& parameters);
  bool HeadCommandAll(int32_t code, const ParameterTriple& parameters);
  bool SetHeadData(int32_t code, int32_t head, HeadDataRecord* data);
  bool GetHeadData(int32_t code, int32_t head, std::string& text);
  // The machine's ExecuteMachineCommand(code); an Error is swallowed.
  void ExecuteMachineCode(int32_t code);
  void DropOnDock(int32_t dock);
  // The machine's flatbed; nothing without one.
  void RemoveFromDock(int32_t dock);
  // The machine's SetAutoMode(mode, wait true). Mode 2 while the automatic exposure start
  // runs (state other than 1) is refused with 1802 FATAL.
  void SetAutoMode(int32_t mode);
  // False (list untouched) without a machine or while Init runs.
  bool FillCurrentJobList(JobList& list);
  bool ClearJobList(JobList& list);
  // Nothing for a head index outside the machine's heads.
  void ResetLampCounter(int32_t head);
  // Report 2029 DEBUG first; true in every case (Errors of the machine reach the caller).
  bool SetFocusParameter(int32_t head, int32_t a, int32_t b);
  // Report 2029 DEBUG with the command; the machine's result, true without a machine.
  bool ExecuteFocusCmd(int32_t head, int32_t command, int32_t value);
  void StartTestMoves(const TestMoveRecord& parameters);
  void StopTestMoves();
  // No effect: the flag it was meant to switch does not exist.
  void SetHeadFlag(int32_t head, bool on);
  void ExecuteCassetteCommand(const std::string& command, const std::string& cassette);
  void SetCassetteParameters(int32_t stack, PLATESTACK_STRUCT parameters);
  void ReloadCassette(const std::string& name, int32_t listPosition, int32_t cassetteType,
                      PLATESTACK_STRUCT first, PLATESTACK_STRUCT second);
  void SetCassetteActive(int32_t cassette, int32_t active);
  void RefillCassette(int32_t cassette);
  void StartAutoExposure();
  void StopAutoExposure();
  bool StartCameraExposure(int32_t head, int32_t value);
  // The record goes to the machine as it is (its id is the GUI's head selector).
  bool ExecuteCameraCommand(int32_t head, const CAMERACOMMANDSTRUCT& command);
  // Empty texts without a machine.
  std::string GetAutomationParameter(int32_t a, int32_t b);
  std::string SetAutomationParameter(int32_t a, int32_t b, const std::string& value);
  // The first job of the machine's job list, taken out of it; false when there is none.
  bool PopMachineJob(EXPOSUREJOBSTRUCT& job);
  void LogExposureStatus();
  // No machine needed.
  bool ExecuteLoginCommand(int32_t code, const std::string& text1, const std::string& text2);
  std::string GetText(int32_t id) const;

  // Workflow manager: nothing (or empty) without one.
  void ExecuteWorkflowCommand(int32_t code, const std::string& file, int32_t value);
  std::string GetWorkflowCounterText(const std::string& file, int32_t code);
  void AddFolder(const std::string& path, const std::string& rule, const std::string& workflowType,
                 int32_t folderType);
  void DeleteFolder(const std::string& path);
  void ResetHotFolders();
  void GetJobList(std::vector<std::string>& files);
  void GetNewJobList(std::vector<std::string>& files);
  void GetDeletedJobList(std::vector<std::string>& files);

  // Automation commands (GUI 4001, 4100 to 4999): id 4102 first writes the exposure status
  // log. An id the machine does not handle (or no machine) is reported, 504 FATAL
  // "ID: %i"; an Error of the machine ends the call silently. True when handled.
  bool ExecuteAutomationCommand(int32_t id, const std::string& text1, const std::string& text2);
  bool ExecuteAutomationCommand(int32_t id, const std::string& text);
  // The same through the machine's ExecuteBumpCommand, without the 4102 case (GUI 4002).
  bool ExecuteAutomationRequest(int32_t id, const std::string& text);

  // True once the automation has been busy for 30001 ms or more, or is idle. The first
  // busy call starts the timer; Init or a missing machine clears it (false). One timer
  // for all callers, read and written atomically.
  bool IsAutomationIdleLong();
  static constexpr int64_t kAutomationBusyLongMs = 30001;

  // Moves every head to the stored position (with the cover closed and locked, the cooler
  // on, motor power switched on for the move): the first head first when it can reach
  // the position, else the second first. Motor power switched on here is switched off
  // again and the cover unlocked when no head is powered, also when a move throws.
  // Raises 1800 FATAL "SetPosition" without a machine, 713 FATAL with the cover open.
  bool MoveHeadsToPosition(int32_t positionId, bool wait = true);
  // Moves one axis of a head to value, keeping the other axis where the machine's status
  // has it. Raises 1800 FATAL "MoveMotor" without a machine; false for a head the machine
  // does not have.
  bool MoveMotor(int32_t head, int32_t value, bool xAxis);
  // Shows a 1024 x 768 grey bitmap on every head, read from the test-picture folder
  // ("TestPictureFolder"; of fileName only the part after the last '\' or '/' counts).
  // Raises 1904 FATAL for another size (before the pixels are read), 1802 WARNING when a light source may not be switched on, the reader's errors for a
  // bad file. Nothing without a machine.
  void ShowTestPicture(const std::string& fileName, bool forCamera);
  void CancelTestPicture();

  // Machine command words (GUI manual control). False when refused (while exposing, 1801),
  // when an action fails (cover open, cooler failure, unsupported bits: the actions done
  // before stay done) or without a machine; the failures are reported.
  bool ExecuteMachineCommand(MachineCommandWords words);
  // The six-word command mask of the status answer: which of those commands the GUI may
  // offer now. All zero without a user, without a machine, while Init runs, with the
  // emergency button pressed or latched, and for a GUI whose connection does not come
  // from this computer (header.peerAddress; 2024 WARNING).
  void GetStatusWords(std::array<uint32_t, 6>& words, MessageHeader header);

  // Registry services (RegistryServices has their contracts).
  std::string ReadRegistryValue(const RegistryRequest& request) { return registry_.ReadRegistryValue(request); }
  bool KeyExists(const RegistryRequest& request) { return registry_.KeyExists(request); }
  bool WriteRegistryValue(const RegistryRequest& request) { return registry_.WriteRegistryValue(request); }
  bool DeleteRegistryKey(const RegistryRequest& request) { return registry_.DeleteRegistryKey(request); }
  bool SaveRegistryKey(const std::string& comment) { return registry_.SaveRegistryKey(comment); }
  bool RestoreRegistryKey(const std::string& fileName) { return registry_.RestoreRegistryKey(fileName); }
  bool GetRegistrySaveFiles(std::vector<REGISTRYSAVEFILESTRUCT>& files) {
    return registry_.GetRegistrySaveFiles(files);
  }

  // The test pictures' folder unless the root key's "TestPictureFolder" names another.
  static constexpr const char kDefaultTestPictureFolder[] = ".\\testpictures\\";

 private:
  bool InitLocked();

  const Options options_;
  MachineFactory& factory_;
  platform::TimedRecursiveMutex initMutex_;  // serialises Init, Shutdown and DeleteMachine
  std::atomic<bool> systemShutdownStarted_{false};
  std::string computerName_;
  GuiJobQueue jobs_;
  RegistryServices registry_;
  std::string versionText_;
  std::unique_ptr<MessageProcessor> processor_;
  std::unique_ptr<SystemMeter> meter_;
  std::atomic<bool> initRunning_{false};
  std::atomic<bool> closed_{false};
  static constexpr int64_t kTimerStopped = INT64_MIN;
  std::atomic<int64_t> automationBusySinceMs_{kTimerStopped};

  MachineHolder machines_;  // after the job queue: its machines hold the queue
};
