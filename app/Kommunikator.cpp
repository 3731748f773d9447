#include "app/Kommunikator.h"

#include <unistd.h>

#include <array>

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

namespace {

constexpr int64_t kMeterEndBoundMs = 1000;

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
      machines_(options_.machineReleaseBoundMs) {
  const uint32_t maxCommands =
      options_.maxCommandThreads != 0 ? options_.maxCommandThreads : GuiLinkSettings::ReadMaxCommandThreads();
  processor_ = std::make_unique<MessageProcessor>(
      *this, options_.dispatch ? options_.dispatch : BuildDispatchTable(), maxCommands);

  meter_ = std::make_unique<SystemMeter>(options_.meterStartDelayMs, options_.meterMemoryPeriodMs);
}

Kommunikator::~Kommunikator() { Close(); }

void Kommunikator::Close() {
  if (closed_.exchange(true)) return;
  try {
    // The meter's waits are alertable, so it ends at once; it owns its figures, so even a
    // late end touches nothing of ours.
    meter_->End(kMeterEndBoundMs);
    processor_->EndCommandThreads(options_.commandEndBoundMs);
    DeleteMachine();
    machines_.ReleaseWorkflowManager("Kommunikator::~Kommunikator()");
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
// The machine's owner

void Kommunikator::DeleteMachine() {
  std::lock_guard init(initMutex_);
  machines_.ReleaseMachine();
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
  if (!GetMachine()) machines_.ReleaseWorkflowManager("Kommunikator::Init()");

  if (std::unique_ptr<WorkflowManagerInterface> manager = factory_.BuildWorkflowManager())
    machines_.InstallWorkflowManager(std::move(manager));
  if (options_.imageJudge != nullptr) options_.imageJudge->Reset();
  if (options_.setPosJudge != nullptr) options_.setPosJudge->Reset();
  JobProgressTable::Instance().Reset();

  const int automationType = ReadAutomationType();
  const int machineType = ReadMachineType();
  machines_.InstallMachine(factory_.Build(machineType, automationType, firstMachine, jobs_.Queue()));
  machines_.SetTypes(machineType, automationType);

  if (std::shared_ptr<MachineInterface> machine = GetMachine()) {
    const int heads = std::min(machine->GetHeadCount(), 2);
    machines_.SetHeadCount(heads);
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
    machines_.ReleaseWorkflowManager("Kommunikator::Shutdown()");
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
    status.diskFree = meter_->DiskFree();
    status.memoryFree = meter_->MemoryFree();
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
