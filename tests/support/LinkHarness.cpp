#include "tests/support/LinkHarness.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "app/Error.h"
#include "app/ErrorList.h"
#include "app/RegistryAccess.h"
#include "platform/Process.h"
#include "platform/Waitable.h"

LinkHarness::LinkHarness(Config config)
    : savedPowerOff_(platform::ProgramTable::Instance().Map("shutdown")), config_(std::move(config)) {
  platform::ProgramTable::Instance().Set("shutdown", {"true"});
  RegistryAccess registry;
  registry.WriteDword(kRegistryRootKey, "GUIPort1", 0);
  registry.WriteDword(kRegistryRootKey, "GUIPort2", 0);
  if (config_.machineType >= 0)
    registry.WriteDword(kRegistryRootKey, "MachineType", static_cast<uint32_t>(config_.machineType));
  if (config_.automationType >= 0)
    registry.WriteDword(std::string(kRegistryRootKey) + "Automation\\", "AutomationType",
                        static_cast<uint32_t>(config_.automationType));

  factory_.Register("MachineSMTest", [this](bool, JobQueue& jobs, bool) -> std::unique_ptr<MachineInterface> {
    bool hold = false;
    {
      std::lock_guard guard(mutex_);
      hold = holdBuilds_;
    }
    if (hold) {
      held_.Set();
      platform::WaitOne(gate_, 10000, false);
    }
    auto log = std::make_shared<CallLog>();
    auto machine = std::make_unique<FakeMachine>(config_.headCount, &jobs, log);
    std::function<void(FakeMachine&)> configure;
    {
      std::lock_guard guard(mutex_);
      machineLogs_.push_back(log);
      configure = configure_;
    }
    if (configure) configure(*machine);
    return machine;
  });
  if (config_.withWorkflowManager) {
    factory_.SetWorkflowManagerBuilder([this]() -> std::unique_ptr<WorkflowManagerInterface> {
      auto log = std::make_shared<CallLog>();
      {
        std::lock_guard guard(mutex_);
        workflowLogs_.push_back(log);
      }
      return std::make_unique<FakeWorkflowManager>(log);
    });
  }

  Kommunikator::Options options;
  options.factory = &factory_;
  options.dispatch = config_.dispatch;
  options.maxCommandThreads = config_.maxCommandThreads;
  options.meterStartDelayMs = config_.meterStartDelayMs;
  options.meterMemoryPeriodMs = config_.meterMemoryPeriodMs;
  options.machineReleaseBoundMs = config_.machineReleaseBoundMs;
  options.commandEndBoundMs = config_.commandEndBoundMs;
  kommunikator_ = Kommunikator::Create(options);
  listeners_ = std::make_unique<SocketStarter>([k = kommunikator_->shared_from_this()](const std::string& text,
                                                                                     const std::string& peer) {
    return k->ProcessMessage(text, peer);
  });
  if (config_.startListeners && !listeners_->Start()) throw std::runtime_error("GUI listeners did not start");
}

LinkHarness::~LinkHarness() {
  ReleaseBuilds();
  ReleaseKommunikator();
  platform::ProgramTable::Instance().Set("shutdown", savedPowerOff_);
}

void LinkHarness::ReleaseKommunikator() {
  listeners_.reset();  // the listeners stop first, as at the program's end
  kommunikator_.reset();
}

uint16_t LinkHarness::Port(int which) const {
  return which == 0 ? listeners_->First().BoundPort() : listeners_->Second().BoundPort();
}

std::unique_ptr<guiclient::Client> LinkHarness::Connect(int which) const {
  return guiclient::Client::Connect(Port(which));
}

void LinkHarness::OnMachine(std::function<void(FakeMachine&)> configure) {
  std::lock_guard guard(mutex_);
  configure_ = std::move(configure);
}

void LinkHarness::HoldBuilds() {
  std::lock_guard guard(mutex_);
  gate_.Reset();
  held_.Reset();
  holdBuilds_ = true;
}

void LinkHarness::ReleaseBuilds() {
  {
    std::lock_guard guard(mutex_);
    holdBuilds_ = false;
  }
  gate_.Set();
}

bool LinkHarness::WaitBuildHeld(int64_t timeoutMs) {
  return platform::WaitOne(held_, timeoutMs, false).status == platform::WaitStatus::Object;
}

std::vector<std::shared_ptr<CallLog>> LinkHarness::MachineLogs() const {
  std::lock_guard guard(mutex_);
  return machineLogs_;
}

std::vector<std::shared_ptr<CallLog>> LinkHarness::WorkflowLogs() const {
  std::lock_guard guard(mutex_);
  return workflowLogs_;
}

int LinkHarness::MachinesBuilt() const {
  std::lock_guard guard(mutex_);
  return static_cast<int>(machineLogs_.size());
}

std::shared_ptr<FakeMachine> LinkHarness::Machine() const {
  std::shared_ptr<MachineInterface> machine = kommunikator_->GetMachine();
  auto* fake = dynamic_cast<FakeMachine*>(machine.get());
  if (fake == nullptr) return nullptr;
  return std::shared_ptr<FakeMachine>(machine, fake);
}

bool LinkHarness::WaitCommandsDone(int64_t boundMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  while (K().GetMessageProcessor().RunningCommandCount() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool LinkHarness::InitFromGui(std::string* error) {
  std::unique_ptr<guiclient::Client> client = Connect();
  if (!client) {
    if (error != nullptr) *error = "no connection";
    return false;
  }
  ErrorList::Instance().Clear();
  guiclient::Message init;
  init.msgID = 61;
  init.code = 1310;
  return client->Request(init, error).has_value();
}

int LinkHarness::CountReports(int32_t code, const std::string& infoPart) {
  int n = 0;
  for (const Error& e : TestEnvironment::ListEntries(code))
    if (infoPart.empty() || e.GetInfo().find(infoPart) != std::string::npos) ++n;
  return n;
}
