// WorkflowManagerInterface: the hot-folder manager (workflow/ implements it). The
// Kommunikator creates one when it builds a machine and deletes it before the machine
// is deleted or rebuilt; the GUI's hot-folder commands and queries and the status poll
// reach it through the Kommunikator, the machine passes the automation's online state.
// Called from GUI threads and the machine's threads; the manager takes its own lock.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "app/StatusRecords.h"

class WorkflowManagerInterface {
 public:
  // Ends the manager's threads.
  virtual ~WorkflowManagerInterface() = default;

  // Fills workflowFileCount, workflowNewJobCount and workflowDeletedJobCount.
  virtual void GetStatus(MACHINESTATUSSTRUCT& status) = 0;
  // The per-file counter commands: 2501 reset all, 2502 decrement, 2503 increment,
  // 2504 set to value.
  virtual void ExecuteCommand(int32_t code, const std::string& file, int32_t value) = 0;
  // The counter of a file as text (query 6250).
  virtual std::string GetCounterText(const std::string& file, int32_t code) = 0;
  virtual void AddFolder(const std::string& path, const std::string& rule, const std::string& workflowType,
                         int32_t folderType) = 0;
  virtual void DeleteFolder(const std::string& path) = 0;
  virtual void ResetHotFolders() = 0;
  // The hot-folder file lists (queries 6220, 6230, 6240), added to the caller's list.
  virtual void GetJobList(std::vector<std::string>& files) = 0;
  virtual void GetNewJobList(std::vector<std::string>& files) = 0;
  virtual void GetDeletedJobList(std::vector<std::string>& files) = 0;
  // The automation's online state, passed on by the machine.
  virtual void SetAutomationOnline(bool online) = 0;
};
