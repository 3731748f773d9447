// WorkflowInterface: the status exporter a hot folder may carry. The hot-folder manager
// tells it of every job file that arrives in its folder or disappears, and of the
// automation's online state. Called with the manager's lock held, from GUI threads, the
// manager's own threads and the machine's threads; an exporter takes its own locks.
#pragma once
#include <string>

class WorkflowInterface {
 public:
  virtual ~WorkflowInterface() = default;
  virtual void AddJob(const std::string& fileName) = 0;
  virtual void DeleteJob(const std::string& fileName) = 0;
  virtual void SetAutomationOnline(bool online) = 0;
};
