// GuiJobQueue: the queue of jobs the GUI sends, with the Kommunikator's job lock around
// its count check and add. The machine takes the jobs out of Queue() when an exposure
// starts, under the queue's own lock, while Add can still queue further jobs.
//
// Lifetime: owned by the Kommunikator; every machine it builds holds a reference to the
// queue, so the queue outlives the machines (the Kommunikator deletes them in Close).
//
// Locking: the job lock serialises Add and Copy; every function may run on any thread.
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>
#include "app/JobQueue.h"
#include "app/JobRecords.h"

class GuiJobQueue {
 public:
  static constexpr uint32_t kDefaultMaxQueuedJobs = 1000;

  GuiJobQueue() = default;
  GuiJobQueue(const GuiJobQueue&) = delete;
  GuiJobQueue& operator=(const GuiJobQueue&) = delete;

  // Appends the job (stamped with the user); 2028 DEBUG with its file name. Refuses (2035
  // WARNING, false) a job that names no file and one beyond "MaxQueuedJobs" (under the
  // root key, default kDefaultMaxQueuedJobs) queued jobs. False on any exception.
  bool Add(EXPOSUREJOBSTRUCT job);
  // A copy of the queued jobs, in order (under the job lock).
  std::vector<EXPOSUREJOBSTRUCT> Copy() const;
  // The queue itself, for the machine.
  JobQueue& Queue() { return queue_; }

 private:
  mutable std::mutex mutex_;  // the count check and add of Add as one step
  JobQueue queue_;
};
