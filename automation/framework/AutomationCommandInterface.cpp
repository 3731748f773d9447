#include "automation/framework/AutomationCommandInterface.h"

#include "app/Error.h"
#include "app/JobList.h"
#include "app/StatusRecords.h"

namespace {
void NotSupported(const char* text) { Error(10000, text, Error::FATAL); }
}  // namespace

AutomationCommandInterface::AutomationCommandInterface() {
  JobProgressTable::Instance().Modify([](JOBPROGRESSSTRUCT& record) { record.stateBytes[1] = 1; });
}

AutomationCommandInterface::~AutomationCommandInterface() = default;

bool AutomationCommandInterface::ChangeAutomationModus(int) {
  NotSupported("AutomationCommandInterface::ChangeAutomationModus");
  return false;
}

bool AutomationCommandInterface::Reinit() {
  NotSupported("AutomationCommandInterface::Reinit");
  return false;
}

bool AutomationCommandInterface::Preload(int) {
  NotSupported("AutomationCommandInterface::Preload");
  return false;
}

bool AutomationCommandInterface::Load(JobList&, int) {
  NotSupported("AutomationCommandInterface::Load");
  return false;
}

int AutomationCommandInterface::WaitLoadReady(int) {
  NotSupported("AutomationCommandInterface::WaitLoadReady");
  return LOADING_ABORTED;
}

bool AutomationCommandInterface::CheckLoadingPossible(JobList&, JobList&) {
  NotSupported("AutomationCommandInterface::CheckLoadingPossible");
  return true;
}

bool AutomationCommandInterface::Load(Position2D) {
  NotSupported("AutomationCommandInterface::Load(Position2D pickupPos)");
  return false;
}

bool AutomationCommandInterface::Unload(JobList&) {
  NotSupported("AutomationCommandInterface::Unload(JobList& jobList)");
  return false;
}

void AutomationCommandInterface::RequestStatusPrint() { statusPrintRequest_ = true; }

void AutomationCommandInterface::RequestIOStatusLog() { ioLogRequest_ = true; }

bool AutomationCommandInterface::IsAutomationReady() { return true; }

bool AutomationCommandInterface::IsUnloaderIdle() { return true; }
