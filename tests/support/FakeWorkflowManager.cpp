#include "tests/support/FakeWorkflowManager.h"

FakeWorkflowManager::FakeWorkflowManager(std::shared_ptr<CallLog> log) : FakeBase("WorkflowManager", std::move(log)) {}

FakeWorkflowManager::~FakeWorkflowManager() { Log().Add("WorkflowManager.Destroyed()"); }

void FakeWorkflowManager::GetStatus(MACHINESTATUSSTRUCT& status) {
  Record("GetStatus");
  status.workflowFileCount = workflowFileCount;
  status.workflowNewJobCount = workflowNewJobCount;
  status.workflowDeletedJobCount = workflowDeletedJobCount;
}

void FakeWorkflowManager::ExecuteCommand(int32_t code, const std::string& file, int32_t value) {
  Record("ExecuteCommand", code, file, value);
}

std::string FakeWorkflowManager::GetCounterText(const std::string& file, int32_t code) {
  Record("GetCounterText", file, code);
  std::lock_guard<std::mutex> lock(mutex_);
  return counterText_;
}

void FakeWorkflowManager::AddFolder(const std::string& path, const std::string& rule, const std::string& workflowType,
                                    int32_t folderType) {
  Record("AddFolder", path, rule, workflowType, folderType);
}

void FakeWorkflowManager::DeleteFolder(const std::string& path) { Record("DeleteFolder", path); }

void FakeWorkflowManager::ResetHotFolders() { Record("ResetHotFolders"); }

void FakeWorkflowManager::GetJobList(std::vector<std::string>& files) {
  Record("GetJobList");
  std::lock_guard<std::mutex> lock(mutex_);
  files = jobs_;
}

void FakeWorkflowManager::GetNewJobList(std::vector<std::string>& files) {
  Record("GetNewJobList");
  std::lock_guard<std::mutex> lock(mutex_);
  files = newJobs_;
}

void FakeWorkflowManager::GetDeletedJobList(std::vector<std::string>& files) {
  Record("GetDeletedJobList");
  std::lock_guard<std::mutex> lock(mutex_);
  files = deleted_;
}

void FakeWorkflowManager::SetAutomationOnline(bool online) {
  Record("SetAutomationOnline", online);
  automationOnline = online;
}

void FakeWorkflowManager::SetLists(std::vector<std::string> jobs, std::vector<std::string> newJobs,
                                   std::vector<std::string> deleted) {
  std::lock_guard<std::mutex> lock(mutex_);
  jobs_ = std::move(jobs);
  newJobs_ = std::move(newJobs);
  deleted_ = std::move(deleted);
}

void FakeWorkflowManager::SetCounterText(std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  counterText_ = std::move(text);
}
