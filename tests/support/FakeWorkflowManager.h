// FakeWorkflowManager: a recording WorkflowManagerInterface. GetStatus writes the three
// settable counts; the file lists and the counter text are settable; the destructor
// records "WorkflowManager.Destroyed()".
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <vector>
#include "app/interfaces/WorkflowManagerInterface.h"
#include "tests/support/FakeBase.h"

class FakeWorkflowManager : public WorkflowManagerInterface, public FakeBase {
 public:
  explicit FakeWorkflowManager(std::shared_ptr<CallLog> log = nullptr);
  ~FakeWorkflowManager() override;

  void GetStatus(MACHINESTATUSSTRUCT& status) override;
  void ExecuteCommand(int32_t code, const std::string& file, int32_t value) override;
  std::string GetCounterText(const std::string& file, int32_t code) override;
  void AddFolder(const std::string& path, const std::string& rule, const std::string& workflowType,
                 int32_t folderType) override;
  void DeleteFolder(const std::string& path) override;
  void ResetHotFolders() override;
  void GetJobList(std::vector<std::string>& files) override;
  void GetNewJobList(std::vector<std::string>& files) override;
  void GetDeletedJobList(std::vector<std::string>& files) override;
  void SetAutomationOnline(bool online) override;

  void SetLists(std::vector<std::string> jobs, std::vector<std::string> newJobs, std::vector<std::string> deleted);
  void SetCounterText(std::string text);

  std::atomic<int32_t> workflowFileCount{0};
  std::atomic<int32_t> workflowNewJobCount{0};
  std::atomic<int32_t> workflowDeletedJobCount{0};
  std::atomic<bool> automationOnline{false};

 private:
  std::mutex mutex_;
  std::vector<std::string> jobs_, newJobs_, deleted_;
  std::string counterText_;
};
