// RecordingWorkflow: a status exporter for hot-folder tests that records every call
// ("AddJob <path>", "DeleteJob <path>", "Online 1") into a shared log, and its own
// deletion ("Deleted"). Header-only, for tests.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "workflow/WorkflowInterface.h"

class RecordingWorkflow : public WorkflowInterface {
 public:
  struct Log {
    std::mutex mutex;
    std::vector<std::string> calls;
    void Add(std::string call) {
      std::lock_guard guard(mutex);
      calls.push_back(std::move(call));
    }
    std::vector<std::string> Calls() {
      std::lock_guard guard(mutex);
      return calls;
    }
    size_t Count(const std::string& call) {
      std::lock_guard guard(mutex);
      size_t n = 0;
      for (const std::string& c : calls) n += c == call ? 1 : 0;
      return n;
    }
  };

  explicit RecordingWorkflow(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  ~RecordingWorkflow() override { log_->Add("Deleted"); }
  void AddJob(const std::string& fileName) override { log_->Add("AddJob " + fileName); }
  void DeleteJob(const std::string& fileName) override { log_->Add("DeleteJob " + fileName); }
  void SetAutomationOnline(bool online) override { log_->Add(std::string("Online ") + (online ? "1" : "0")); }

 private:
  std::shared_ptr<Log> log_;
};
