// MachineExposure: the exposure run of the machine beyond its slots: the binding of the
// exposure thread to its parts, the thread's entry and its pass steps, the cancel and
// abort requests, the joins and ends of the thread and of post-handling, the run's
// events and flags, and the job lists the run works on.
//
// Owns nothing: the thread holder, the flags, the events, the pass state and the post
// handler are the machine's, declared there in the order their ends need (the thread's
// holder last, so the thread is awaited before anything it reads goes). It lives exactly
// as long as its machine.
//
// Threads: AttachExposureParts, AttachExposurePartsFromBuild and the joins run on the
// machine's owner's thread; the entry, StartExposeForHead, DeleteObjectsAndHandlesForExpose
// and StartPostHandling on the exposure thread; the requests, the flags and the events
// on any thread (atomics; the events are waitables). The job lists carry their own locks.
// Bodies: ExposureThread.cpp (the thread and post-handling), MachineExposureParts.cpp
// (the binding) and ExposureJobList.cpp (the lists).
#pragma once
#include <cstdint>
#include <string>
#include "app/JobIDContainer.h"
#include "app/JobList.h"
#include "app/JobRecords.h"
#include "machine/ExposureSeams.h"
#include "machine/PostHandler.h"
#include "platform/Event.h"

class Machine;
class MemoryManager;

class MachineExposure {
 public:
  explicit MachineExposure(Machine& machine) : machine_(machine) {}
  MachineExposure(const MachineExposure&) = delete;
  MachineExposure& operator=(const MachineExposure&) = delete;

  // The construction attaches the parts before the first start. A machine type that
  // overrides the thread's virtual steps calls ShutdownExposure in its own destructor.
  void AttachExposureParts(ExposureThreadParts parts);
  // Binds the exposure thread to what the construction built: the scrolling heads, the
  // job judge, the strip production and the settings. Before the first start; nothing
  // while a run is going.
  void AttachExposurePartsFromBuild();
  // The thread's entry: runs the machine's ExposureThread; an exit request ends it with
  // code 0; exposing is cleared and the ended event set on every way out.
  int ExposureThreadRoutine();
  // Prepares head h's part of a pass; false (704 FATAL) without the head.
  bool StartExposeForHead(int head, int32_t mode, int slot, EXPOSUREJOBSTRUCT& job);
  // Frees the first count slots of a pass's exposure-ready events, then the strip
  // producer (once idle) and the image FIFOs; a failure reports 704 FATAL.
  void DeleteObjectsAndHandlesForExpose(int count);
  // Hands a finished job's file (and its kind-52 overlay files) to post-handling.
  void StartPostHandling(const EXPOSUREJOBSTRUCT& job);
  // The post-handler thread's body.
  void PostHandlerThreadRoutine(const POSTHANDLERPARAM& parameter);
  // The first line of "<fileName>.ovlap" as a decimal number; 0 when there is no such
  // regular file or its line is no number.
  static int32_t ReadOverlapValue(const std::string& fileName);
  // Cancel: the run ends after the heads' current jobs with the post-condition. Abort:
  // cancel and end as after an error (OffInCaseOfChaos).
  void RequestCancelExposure();
  void RequestAbortExposure();
  void SetRepeatFlag(bool on);
  // Waits at most timeoutMs for the exposure thread's end; true when none runs.
  bool JoinExposureThread(int64_t timeoutMs);
  // Ends a running exposure thread (exit request, at most timeoutMs) and joins the
  // post-handler threads within 10000 ms. False when either did not end.
  bool ShutdownExposure(int64_t timeoutMs = 10000);
  // Set once each time a run ends; the exposure-started event once the loading is done.
  platform::Event& ExposureFinishedEvent();
  platform::Event& ExposureStartedEvent();
  // Set while no exposure thread runs: reset by its start, set on every way out of it.
  // The machine keeps it, so a waiter never holds a thread object a later start frees.
  platform::Event& ExposureThreadEndedEvent();
  // The machine's exposure runs.
  bool IsExposing() const;
  void SetExposing(bool on);
  bool IsCancelled() const;
  bool IsAborted() const;
  bool IsRepeatExposure() const;

  // The job ids of the jobs being exposed (the exposure's reports carry them).
  JobIDContainer& JobIds();
  // The lists of a machine built from the registry (none for one built from parts).
  JobList& CurrentJobList();
  JobList& JobStateList();
  // What the workflow reads of the run. GetCurrentJobs empties out, then adds a copy of
  // the job each head exposes while an exposure runs; true. GetJobStateList: the list
  // the run keeps its jobs' results in (the workflow removes the jobs it has finished
  // with), null for a machine built from parts.
  bool GetCurrentJobs(JobList& out);
  JobList* GetJobStateList();
  // The records of the jobs the exposure finished, in their order.
  JobList& ExposedJobList();
  // The strip memory the exposure's producers take their blocks from: the options'
  // (the process's one) or, without, the machine's own; null before the heads.
  MemoryManager* GetStripMemory() const;

 private:
  Machine& machine_;
};
