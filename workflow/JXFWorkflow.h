// JXFWorkflow: the XML status export of a hot folder. It writes, for a prepress workflow
// outside, one DeviceState document for the machine, one Dockpoint document per dock
// (with "LogDockStatus[bool]") and one job ticket per job file that arrived through the
// hot folder, each through a temporary file moved over the document.
//
// Every hot folder of this type owns one instance; the export itself is shared by all:
// the settings under "Workflow\JXF", the device-state thread and the list of followed
// jobs (one job-state thread each). The shared part and each instance's flags are held
// by every thread that uses them, so deleting an instance that is not the last frees
// nothing in use; the last instance ends every thread of the export.
//
// Threads: construction, destruction, AddJob and DeleteJob from the hot-folder manager
// (under its lock), SetAutomationOnline from the machine's threads.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include "workflow/JXFRecords.h"
#include "workflow/WorkflowContext.h"
#include "workflow/WorkflowInterface.h"

class JXFWorkflow : public WorkflowInterface {
 public:
  static constexpr int kDocks = 32;
  static constexpr int kMoveRetries = 10;
  static constexpr int64_t kMoveRetryMs = 200;
  static constexpr int64_t kDeviceThreadEndMs = 10000;
  static constexpr int64_t kJobThreadEndMs = 3000;

  // Reads the settings (3506, 3507 thrown); the first instance of an active export
  // writes DeviceState.xml and starts the device-state thread.
  explicit JXFWorkflow(WorkflowContext context);
  ~JXFWorkflow() override;
  JXFWorkflow(const JXFWorkflow&) = delete;
  JXFWorkflow& operator=(const JXFWorkflow&) = delete;

  // Follows the job with a ticket: one job-state thread per path (a path already followed
  // is refused with 3505 DEBUG; paths compare exactly).
  void AddJob(const std::string& fileName) override;
  // The file of exactly that path is gone: the path leaves the job list at once, and its
  // thread follows the machine's job to its end (completed or aborted) before it ends;
  // a job the machine does not list ends its thread at the next cycle.
  void DeleteJob(const std::string& fileName) override;
  void SetAutomationOnline(bool online) override;

  // The ticket and temporary names of a job file for a job-status folder.
  static std::string TicketName(const std::string& statusFolder, const std::string& jobFile, const char* ending);
  // Jobs followed now (of every instance).
  static size_t FollowedJobs();

  struct Flags;
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Flags> flags_;
};
