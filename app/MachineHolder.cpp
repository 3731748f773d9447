#include "app/MachineHolder.h"

#include <optional>

#include "app/Error.h"
#include "platform/LastError.h"
#include "platform/Thread.h"
#include "platform/Waitable.h"

namespace {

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

}  // namespace

MachineHolder::MachineHolder(int64_t releaseBoundMs) : releaseBoundMs_(releaseBoundMs) {}

std::shared_ptr<MachineInterface> MachineHolder::Machine() const {
  std::lock_guard guard(mutex_);
  return machine_;
}

std::shared_ptr<WorkflowManagerInterface> MachineHolder::WorkflowManager() const {
  std::lock_guard guard(mutex_);
  return workflowManager_;
}

void MachineHolder::InstallMachine(std::unique_ptr<MachineInterface> machine) {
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
  std::lock_guard guard(mutex_);
  machine_ = owner;
  machineDeleted_ = deleted;
}

void MachineHolder::ReleaseMachine() {
  std::shared_ptr<MachineInterface> machine;
  std::shared_ptr<platform::Event> deleted;
  {
    std::lock_guard guard(mutex_);
    machine = std::move(machine_);
    deleted = std::move(machineDeleted_);
  }
  if (!machine) return;
  machine.reset();  // deletes it now unless an operation still runs on it
  if (platform::WaitOne(*deleted, releaseBoundMs_, false).status != platform::WaitStatus::Object)
    Error(736, "Kommunikator::DeleteMachine: the machine is still in use; its last operation deletes it",
          Error::WARNING);
}

void MachineHolder::InstallWorkflowManager(std::unique_ptr<WorkflowManagerInterface> manager) {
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
  std::lock_guard guard(mutex_);
  workflowManager_ = owner;
  workflowDeleted_ = deleted;
  workflowContext_ = context;
}

void MachineHolder::ReleaseWorkflowManager(const char* context) {
  std::shared_ptr<WorkflowManagerInterface> manager;
  std::shared_ptr<platform::Event> deleted;
  {
    std::lock_guard guard(mutex_);
    manager = std::move(workflowManager_);
    deleted = std::move(workflowDeleted_);
    if (workflowContext_) workflowContext_->store(context);
    workflowContext_.reset();
  }
  if (!manager) return;
  manager.reset();  // deleted now unless a status poll still holds it
  if (platform::WaitOne(*deleted, releaseBoundMs_, false).status != platform::WaitStatus::Object)
    Error(736, "Kommunikator: the workflow manager is still in use; its last user deletes it", Error::WARNING);
}

void MachineHolder::SetTypes(int32_t machineType, int32_t automationType) {
  machineType_ = machineType;
  automationType_ = automationType;
}
