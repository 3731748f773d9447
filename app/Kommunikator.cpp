#include "app/Kommunikator.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>

#include "app/Error.h"
#include "app/FileVersion.h"
#include "app/guilink/GuiLinkSettings.h"
#include "app/interfaces/ImageJudgeInterface.h"
#include "app/JobIDContainer.h"
#include "app/RegistryAccess.h"
#include "app/interfaces/SetPosJudgeInterface.h"
#include "app/ThreadHelpers.h"
#include "app/UserLogin.h"
#include "platform/Event.h"
#include "platform/HostName.h"
#include "platform/LastError.h"
#include "platform/Process.h"
#include "platform/Waitable.h"

struct Kommunikator::Meter {
  std::atomic<float> diskFree{-1.0f};
  std::atomic<float> memoryFree{-1.0f};
};

namespace {

constexpr int64_t kMeterEndBoundMs = 1000;

float ReadDiskFree() {
  struct statvfs fs {};
  if (::statvfs(".", &fs) != 0) return -1.0f;
  const uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
  return Kommunikator::DiskFreePercentage(static_cast<uint64_t>(fs.f_bavail) * unit,
                                          static_cast<uint64_t>(fs.f_blocks) * unit);
}

// What the system can still hand out without swapping, as a share of its memory.
float ReadMemoryFree() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  uint64_t total = 0;
  uint64_t available = 0;
  bool haveAvailable = false;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    uint64_t kib = 0;
    fields >> name >> kib;
    if (name == "MemTotal:") total = kib;
    if (name == "MemAvailable:") {
      available = kib;
      haveAvailable = true;
    }
  }
  if (!haveAvailable) return -1.0f;
  return Kommunikator::MemoryFreePercentage(available, total);
}

// A report for what escaped a destructor run by a shared owner. Such a deleter may run on
// any thread, inside the release of a reference, where nothing may propagate; the exit
// request of that thread stays set and takes effect at its next alertable wait.
template <class Report>
void ReportDeletionFailure(Report report) {
  std::optional<int32_t> code;
  try {
    code = CaughtErrorCode();
  } catch (const platform::ThreadExit&) {
  }
  report(code);
}

// Sets a flag for the lifetime of a scope, whatever way it is left.
class FlagGuard {
 public:
  explicit FlagGuard(std::atomic<bool>& flag) : flag_(flag) { flag_ = true; }
  ~FlagGuard() { flag_ = false; }
  FlagGuard(const FlagGuard&) = delete;
  FlagGuard& operator=(const FlagGuard&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction

Kommunikator::Owner Kommunikator::Create(Options options) {
  auto shared = std::make_shared<Kommunikator>(Key{}, std::move(options));
  Kommunikator* raw = shared.get();
  Closer closer;
  closer.share_ = std::move(shared);
  return Owner(raw, std::move(closer));
}

Kommunikator::Owner Kommunikator::Create() { return Create(Options{}); }

void Kommunikator::Closer::operator()(Kommunikator* kommunikator) noexcept {
  if (kommunikator != nullptr) kommunikator->Close();
  share_.reset();
}

Kommunikator::Kommunikator(Key, Options options)
    : options_(std::move(options)),
      factory_(options_.factory != nullptr ? *options_.factory : MachineFactory::Instance()),
      computerName_(!options_.computerName.empty() ? options_.computerName : platform::GetHostName()),
      versionText_(!options_.versionText.empty() ? options_.versionText : FileVersion().GetVersionText()),
      meter_(std::make_shared<Meter>()) {
  const uint32_t maxCommands =
      options_.maxCommandThreads != 0 ? options_.maxCommandThreads : GuiLinkSettings::ReadMaxCommandThreads();
  processor_ = std::make_unique<MessageProcessor>(
      *this, options_.dispatch ? options_.dispatch : BuildDispatchTable(), maxCommands);

  const int64_t startDelay = options_.meterStartDelayMs;
  const int64_t period = options_.meterMemoryPeriodMs;
  std::shared_ptr<Meter> meter = meter_;
  meterThread_ = std::make_unique<platform::Thread>(
      "SystemMeterThread",
      [meter, startDelay, period] {
        try {
          platform::SleepMs(startDelay, true);
          for (;;) {
            meter->diskFree = ReadDiskFree();
            for (int i = 0; i < 20; ++i) {
              // A failed read keeps the last figure instead of showing -1 between reads.
              const float memory = ReadMemoryFree();
              if (memory >= 0.0f || meter->memoryFree < 0.0f) meter->memoryFree = memory;
              platform::SleepMs(period, true);
            }
          }
        } catch (...) {
          platform::RethrowIfThreadExit();
          Error(1800, "Exception in thread 'Kommunikator::SystemMeterThreadRoutine'", Error::WARNING);
        }
        return 0;
      },
      platform::Priority::Idle);
  if (!meterThread_->Started()) throw Error(706, "SystemMeterThread", Error::FATAL);
}

Kommunikator::~Kommunikator() { Close(); }

void Kommunikator::Close() {
  if (closed_.exchange(true)) return;
  try {
    // The meter's waits are alertable, so it ends at once; it owns its figures, so even a
    // late end touches nothing of ours.
    EndThread(meterThread_, kMeterEndBoundMs, 736, Error::FATAL);
    processor_->EndCommandThreads(options_.commandEndBoundMs);
    DeleteMachine();
    DeleteWorkflowManager("Kommunikator::~Kommunikator()");
  } catch (const platform::ThreadExit&) {
    // A destructor cannot pass the exit on; the thread ends at its next alertable wait.
  } catch (...) {
    // Nothing may leave a destructor.
  }
}

std::string Kommunikator::ProcessMessage(const std::string& body, const std::string& peerAddress) {
  return processor_->processMsg(body, peerAddress);
}

// ---------------------------------------------------------------------------------------
// Owners

std::shared_ptr<MachineInterface> Kommunikator::GetMachine() const {
  std::lock_guard guard(ownerMutex_);
  return machine_;
}

std::shared_ptr<WorkflowManagerInterface> Kommunikator::GetWorkflowManager() const {
  std::lock_guard guard(ownerMutex_);
  return workflowManager_;
}

void Kommunikator::InstallMachine(std::unique_ptr<MachineInterface> machine) {
  auto deleted = std::make_shared<platform::Event>(platform::Event::Reset::Manual);
  std::shared_ptr<MachineInterface> owner(machine.release(), [deleted](MachineInterface* m) {
    try {
      delete m;
    } catch (...) {
      ReportDeletionFailure([](std::optional<int32_t> code) {
        if (code)
          Error(*code, "Error in \"Kommunikator::DeleteMachine\". Init will continue.", Error::DEBUG);
        else
          Error(10001, "System Error in \"Kommunikator::DeleteMachine\". Init will continue.", Error::DEBUG,
                platform::GetLastError());
      });
    }
    deleted->Set();
  });
  std::lock_guard guard(ownerMutex_);
  machine_ = owner;
  machineDeleted_ = deleted;
  theMachine = owner.get();
}

void Kommunikator::DeleteMachine() {
  std::lock_guard init(initMutex_);
  std::shared_ptr<MachineInterface> machine;
  std::shared_ptr<platform::Event> deleted;
  {
    std::lock_guard guard(ownerMutex_);
    // The global goes first, so that later readers find no machine.
    theMachine = nullptr;
    machine = std::move(machine_);
    deleted = std::move(machineDeleted_);
  }
  if (!machine) return;
  machine.reset();  // deletes it now unless an operation still runs on it
  if (platform::WaitOne(*deleted, options_.machineReleaseBoundMs, false).status != platform::WaitStatus::Object)
    Error(736, "Kommunikator::DeleteMachine: the machine is still in use; its last operation deletes it",
          Error::WARNING);
}

void Kommunikator::InstallWorkflowManager(std::unique_ptr<WorkflowManagerInterface> manager) {
  auto deleted = std::make_shared<platform::Event>(platform::Event::Reset::Manual);
  auto context = std::make_shared<std::atomic<const char*>>("Kommunikator::Shutdown()");
  std::shared_ptr<WorkflowManagerInterface> owner(manager.release(), [deleted, context](WorkflowManagerInterface* m) {
    try {
      delete m;
    } catch (...) {
      const std::string where = context->load();
      ReportDeletionFailure([&where](std::optional<int32_t>) {
        Error(2029, "Exception while deleting \"workflowManager\" in " + where, Error::DEBUG);
      });
    }
    deleted->Set();
  });
  std::lock_guard guard(ownerMutex_);
  workflowManager_ = owner;
  workflowDeleted_ = deleted;
  workflowContext_ = context;
}

void Kommunikator::DeleteWorkflowManager(const char* context) {
  std::shared_ptr<WorkflowManagerInterface> manager;
  std::shared_ptr<platform::Event> deleted;
  {
    std::lock_guard guard(ownerMutex_);
    manager = std::move(workflowManager_);
    deleted = std::move(workflowDeleted_);
    if (workflowContext_) workflowContext_->store(context);
    workflowContext_.reset();
  }
  if (!manager) return;
  manager.reset();  // deleted now unless a status poll still holds it
  if (platform::WaitOne(*deleted, options_.machineReleaseBoundMs, false).status != platform::WaitStatus::Object)
    Error(736, "Kommunikator: the workflow manager is still in use; its last user deletes it", Error::WARNING);
}

// ---------------------------------------------------------------------------------------
// Init and shut-down

bool Kommunikator::Init() {
  std::unique_lock lock(initMutex_, std::defer_lock);
  if (!lock.try_lock_for(std::chrono::milliseconds(1000))) {
    Error(750, "Previous initialization is still running.", Error::FATAL);
    return false;
  }
  // A late Init (a thread let go at its bound) builds nothing the closed coordinator would keep.
  if (closed_) return false;
  // Set only once the mutex is ours: a waiting Init must not clear the flag of a running one.
  FlagGuard running(initRunning_);
  try {
    return InitLocked();
  } catch (const Error& error) {
    Error(error.GetCode(), "Error in \"Kommunikator::Init\". Init aborted.", Error::FATAL);
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(10001, "System Error in \"Kommunikator::Init\". Init aborted.", Error::FATAL, platform::GetLastError());
  }
  return false;
}

bool Kommunikator::InitLocked() {
  Error(2024, "", Error::INFO);
  bool firstMachine = true;

  std::array<bool, 2> lightSourceHold{};
  std::array<bool, 2> shutterHold{};
  std::array<bool, 2> powered{};
  bool anyPowered = false;
  if (std::shared_ptr<MachineInterface> old = GetMachine()) {
    const int heads = std::min(old->GetHeadCount(), 2);
    for (int i = 0; i < heads; ++i) {
      ExposureHeadInterface* head = old->GetHead(i);
      if (head == nullptr) continue;
      lightSourceHold[i] = head->GetLightSourceHold();
      shutterHold[i] = head->GetShutterHold();
      powered[i] = head->IsHeadElectronicsOn();
      anyPowered = anyPowered || powered[i];
    }
    old->SetAutoStartReadyOutput(false);
    const bool checkDmdTemperature = old->GetCheckDMDTempBeforeWarmup();

    ShutdownMachine();
    if (anyPowered) {
      for (int i = 0; i < heads; ++i) {
        ExposureHeadInterface* head = old->GetHead(i);
        if (head == nullptr) continue;
        try {
          head->SwitchHeadLogic(false);
        } catch (...) {
          platform::RethrowIfThreadExit();
          Error(2029, "Failed to switch off head logic. Initialization will continue.", Error::DEBUG);
        }
        if (!powered[i]) continue;
        try {
          // The electronics stay powered across the change, so the heads need no warm-up.
          platform::SleepMs(100, true);
          head->SwitchHeadElectronics(true);
          if (checkDmdTemperature) {
            platform::SleepMs(1000, true);
            head->SwitchHeadElectronics(false);
            platform::SleepMs(500, true);
            head->SwitchHeadElectronics(true);
          }
        } catch (...) {
          platform::RethrowIfThreadExit();
          Error(2029, "Failed to switch on head logic. Initialization will continue.", Error::DEBUG);
        }
      }
    }
    old.reset();  // our own reference must not hold up the deletion
    DeleteMachine();
    firstMachine = false;
  }
  if (!GetMachine()) DeleteWorkflowManager("Kommunikator::Init()");

  if (std::unique_ptr<WorkflowManagerInterface> manager = factory_.BuildWorkflowManager())
    InstallWorkflowManager(std::move(manager));
  if (options_.imageJudge != nullptr) options_.imageJudge->Reset();
  if (options_.setPosJudge != nullptr) options_.setPosJudge->Reset();
  JobProgressTable::Instance().Reset();

  const int automationType = ReadAutomationType();
  const int machineType = ReadMachineType();
  InstallMachine(factory_.Build(machineType, automationType, firstMachine, jobQueue_));
  machineType_ = machineType;
  automationType_ = automationType;

  if (std::shared_ptr<MachineInterface> machine = GetMachine()) {
    const int heads = std::min(machine->GetHeadCount(), 2);
    headCount_ = heads;
    for (int i = 0; i < heads; ++i) {
      ExposureHeadInterface* head = machine->GetHead(i);
      if (head == nullptr) continue;
      if (anyPowered)
        head->SwitchHeadLogic(powered[i]);
      else if (head->GetAutoStartHeadLogic())
        head->SwitchHeadLogic(true);
    }
    for (int i = 0; i < heads; ++i) {
      ExposureHeadInterface* head = machine->GetHead(i);
      if (head == nullptr || !powered[i] || !head->IsHeadElectronicsOn()) continue;
      if (!head->IsProjectorConnected()) {
        head->SwitchHeadLogic(false);
        platform::SleepMs(1000, true);
        head->SwitchHeadLogic(true);
      }
    }
    machine->SetAutoStartReadyOutput(true);
    machine->ResetAutoStartOutputs();
    for (int i = 0; i < heads; ++i) {
      ExposureHeadInterface* head = machine->GetHead(i);
      if (head == nullptr) continue;
      head->SetLightSourceHold(lightSourceHold[i]);
      head->SetShutterHold(shutterHold[i]);
    }
  }
  Error(1003, versionText_, Error::INFO);
  Error(2025, computerName_, Error::INFO);
  return true;
}

bool Kommunikator::ShutdownMachine() {
  try {
    std::shared_ptr<MachineInterface> machine = GetMachine();
    if (!machine) return false;
    DeleteWorkflowManager("Kommunikator::Shutdown()");
    try {
      machine->Shutdown();
    } catch (...) {
      platform::RethrowIfThreadExit();
      Error(2029, "Exception while machine shutdown running in \"Kommunikator::Shutdown()\"", Error::DEBUG);
    }
    return true;
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(2029, "catch(...) in Kommunikator::Shutdown()", Error::DEBUG);
    return false;
  }
}

bool Kommunikator::Shutdown(bool system) {
  std::lock_guard init(initMutex_);
  try {
    if (system) {
      if (std::shared_ptr<MachineInterface> machine = GetMachine()) {
        try {
          machine->MoveHeadsToPark();
          machine->ParkAutomation();
        } catch (...) {
          platform::RethrowIfThreadExit();
          Error(2029, "Exception while moving heads to the Park-Position", Error::DEBUG);
        }
      }
    }
    ShutdownMachine();
    if (GetMachine()) {
      try {
        DeleteMachine();
      } catch (...) {
        platform::RethrowIfThreadExit();
        Error(2029, "Exception while deleting \"theMachine\" in Kommunikator::Shutdown()", Error::DEBUG);
      }
    }
    if (system && !systemShutdownStarted_) ShutdownSystem();
    return true;
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(2029, "catch(...) in Kommunikator::Shutdown()", Error::DEBUG);
    return false;
  }
}

bool Kommunikator::ShutdownSystem() {
  // A failed attempt is not repeated either.
  if (systemShutdownStarted_.exchange(true)) return true;
  Error(2029, "Starting system shutdown", Error::DEBUG);
  try {
    const std::vector<std::string> argv = platform::ProgramTable::Instance().Map("shutdown");
    std::unique_ptr<platform::Process> process = platform::Process::Start(argv);
    constexpr const char* kFailed =
        "Error while starting the system shutdown. Please use the \"Shut Down\" option from the Windows Start menu.";
    if (!process) throw Error(10001, kFailed, Error::FATAL, platform::GetLastError());
    int exitCode = -1;
    if (!process->Wait(options_.powerOffBoundMs, &exitCode) || exitCode != 0) throw Error(10001, kFailed, Error::FATAL);
    return true;
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(2029, "catch(...) in Kommunikator::Shutdown()", Error::DEBUG);
    return false;
  }
}

bool Kommunikator::ShutdownForExit() {
  processor_->EndCommandThreads(options_.commandEndBoundMs);
  return Shutdown(false);
}

// ---------------------------------------------------------------------------------------
// Jobs and exposure

bool Kommunikator::AddJob(EXPOSUREJOBSTRUCT job) {
  try {
    const std::string fileName = job.GetFileName();
    // A job that names no file can never be exposed; queued, it only takes memory.
    if (fileName.empty()) {
      Error(Error::WARNING, 2035, -1, "Job refused: it names no file");
      return false;
    }
    RegistryAccess registry;
    uint32_t maxQueued = kDefaultMaxQueuedJobs;
    if (!registry.ReadDword(kRegistryRootKey, "MaxQueuedJobs", maxQueued, true)) {
      maxQueued = kDefaultMaxQueuedJobs;
      registry.WriteDword(kRegistryRootKey, "MaxQueuedJobs", maxQueued);
    }
    if (job.dockpoint < 0)
      Error(Error::DEBUG, 2028, -1, "%s%s", "Auto-Job: ", fileName.c_str());
    else
      Error(2028, fileName, Error::DEBUG);
    SetText(job.userName, UserLogin::Instance().GetUserName());
    std::lock_guard guard(jobMutex_);
    // Without a machine nothing takes the queue, so the GUI could fill memory with jobs.
    if (static_cast<uint32_t>(jobQueue_.GetCount()) >= maxQueued) {
      Error(Error::WARNING, 2035, -1, "Job \"%s\" refused: %u jobs are queued (MaxQueuedJobs)", fileName.c_str(),
            maxQueued);
      return false;
    }
    jobQueue_.PushBack(job);
    return true;
  } catch (...) {
    platform::RethrowIfThreadExit();
    return false;
  }
}

std::vector<EXPOSUREJOBSTRUCT> Kommunikator::QueuedJobs() const {
  std::lock_guard guard(jobMutex_);
  JobQueue copy = jobQueue_;
  std::vector<EXPOSUREJOBSTRUCT> jobs;
  EXPOSUREJOBSTRUCT job;
  while (copy.PopFirst(job)) jobs.push_back(job);
  return jobs;
}

bool Kommunikator::StartExposure() {
  Error(2023, "", Error::INFO);
  std::shared_ptr<MachineInterface> machine = GetMachine();
  if (!machine) return false;
  try {
    // The machine takes the queued jobs under the queue's own lock, step by step: it
    // may wait for further jobs, which AddJob must still be able to queue.
    machine->StartExposure();
    return true;
  } catch (...) {
    platform::RethrowIfThreadExit();
    return false;
  }
}

void Kommunikator::CancelExposure() {
  std::shared_ptr<MachineInterface> machine = GetMachine();
  if (!machine) return;
  try {
    if (!machine->IsExposureRunning()) return;
    JobIDs ids;
    if (auto* container = dynamic_cast<JobIDContainer*>(machine.get())) ids = container->GetJobIDs();
    Error(2033, ids, "", Error::WARNING);
    machine->CancelExposure();
    Error(2022, "Cancel exposure", Error::INFO);
  } catch (...) {
    platform::RethrowIfThreadExit();
  }
}

// ---------------------------------------------------------------------------------------
// Status

bool Kommunikator::GetStatus(MACHINESTATUSSTRUCT& status, MessageHeader header, bool clearEvents) {
  (void)header;
  if (initRunning_) return false;
  std::shared_ptr<MachineInterface> machine = GetMachine();
  if (!machine) return false;
  try {
    machine->GetStatus(status);
    if (clearEvents) machine->ClearReportedStatusEvents(status);
  } catch (const Error&) {
    Error(2029, "Error in Kommunikator::GetStatus() while filling Machine-Status", Error::WARNING);
    return false;
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(10001, "Systemerror in Kommunikator::GetStatus() while filling Machine-Status", Error::WARNING,
          platform::GetLastError());
    return false;
  }
  machine.reset();

  std::shared_ptr<WorkflowManagerInterface> manager = GetWorkflowManager();
  if (!manager) return false;
  try {
    manager->GetStatus(status);
  } catch (const Error&) {
    Error(2029, "Error in Kommunikator::GetStatus() while filling Workflowmanager-Status", Error::WARNING);
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(10001, "Systemerror in Kommunikator::GetStatus() while filling Workflowmanager-Status", Error::WARNING,
          platform::GetLastError());
  }
  manager.reset();

  try {
    status.systemValid = 1;
    status.diskFree = meter_->diskFree;
    status.memoryFree = meter_->memoryFree;
    UserLogin& login = UserLogin::Instance();
    status.noUser = login.IsNoUser() ? 1 : 0;
    status.userName = login.GetUserName();
    status.userLevel = login.GetLevel();
    return true;
  } catch (const Error&) {
    Error(2029, "Error in Kommunikator::GetStatus() while filling Status", Error::WARNING);
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(10001, "Systemerror in Kommunikator::GetStatus() while filling Status", Error::WARNING);
  }
  return false;
}

float Kommunikator::GetDiskFree() const { return meter_->diskFree; }
float Kommunikator::GetMemoryFree() const { return meter_->memoryFree; }

float Kommunikator::DiskFreePercentage(uint64_t freeBytes, uint64_t totalBytes) {
  if (totalBytes == 0) return -1.0f;
  // In 128 bits: free x 10000 overflows 64 bits above 1.8 EB of free space only, but cheaply safe.
  const unsigned __int128 hundredths = static_cast<unsigned __int128>(freeBytes) * 10000u / totalBytes;
  return static_cast<float>(static_cast<uint64_t>(hundredths)) / 100.0f;
}

float Kommunikator::MemoryFreePercentage(uint64_t availableBytes, uint64_t totalBytes) {
  if (totalBytes == 0) return -1.0f;
  return static_cast<float>(static_cast<double>(availableBytes) * 100.0 / static_cast<double>(totalBytes));
}

// ---------------------------------------------------------------------------------------
// Types

int Kommunikator::ReadMachineType() {
  RegistryAccess registry;
  uint32_t value = 0;
  if (!registry.ReadDword(kRegistryRootKey, "MachineType", value, true)) throw Error(702, "MachineType", Error::FATAL);
  return static_cast<int>(value);
}

int Kommunikator::ReadAutomationType() {
  RegistryAccess registry;
  uint32_t value = 0;
  if (!registry.ReadDword(std::string(kRegistryRootKey) + "Automation\\", "AutomationType", value, true))
    throw Error(702, "AutomationType", Error::FATAL);
  return static_cast<int>(value);
}
