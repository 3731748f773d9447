#include "app/GuiJobQueue.h"

#include <string>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "app/UserLogin.h"
#include "platform/Thread.h"

bool GuiJobQueue::Add(EXPOSUREJOBSTRUCT job) {
  try {
    const std::string fileName = job.GetFileName();
    // A job that names no file can never be exposed; queued, it only takes memory.
    if (fileName.empty()) {
      Error(Error::WARNING, 2035, -1, "Job refused: it names no file");
      return false;
    }
    RegistryAccess registry;
    uint32_t maxQueued = kDefaultMaxQueuedJobs;
    if (!registry.ReadDword(kRegistryRootKey, "MaxQueuedJobs", maxQueued, true)) {
      maxQueued = kDefaultMaxQueuedJobs;
      registry.WriteDword(kRegistryRootKey, "MaxQueuedJobs", maxQueued);
    }
    if (job.dockpoint < 0)
      Error(Error::DEBUG, 2028, -1, "%s%s", "Auto-Job: ", fileName.c_str());
    else
      Error(2028, fileName, Error::DEBUG);
    SetText(job.userName, UserLogin::Instance().GetUserName());
    std::lock_guard guard(mutex_);
    // Without a machine nothing takes the queue, so the GUI could fill memory with jobs.
    if (static_cast<uint32_t>(queue_.GetCount()) >= maxQueued) {
      Error(Error::WARNING, 2035, -1, "Job \"%s\" refused: %u jobs are queued (MaxQueuedJobs)", fileName.c_str(),
            maxQueued);
      return false;
    }
    queue_.PushBack(job);
    return true;
  } catch (...) {
    platform::RethrowIfThreadExit();
    return false;
  }
}

std::vector<EXPOSUREJOBSTRUCT> GuiJobQueue::Copy() const {
  std::lock_guard guard(mutex_);
  JobQueue copy = queue_;
  std::vector<EXPOSUREJOBSTRUCT> jobs;
  EXPOSUREJOBSTRUCT job;
  while (copy.PopFirst(job)) jobs.push_back(job);
  return jobs;
}
