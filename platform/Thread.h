// Thread: a named std::thread with an exit request, a queue of calls that run in its
// next alertable wait (the APC replacement), a best-effort priority and a waitable end.
//
// Ending a thread: the owner calls End(ownEndMs, graceMs) (or RequestExit() and then
// Join(boundMs)); on false it reports its own error and lets the Thread go: the state is
// shared, so the running body never touches freed memory, and the destructor detaches a
// thread that has not ended.
//
// ThreadExit is thrown out of an alertable wait of a thread whose exit was requested.
// It derives from nothing, so `catch (const std::exception&)` does not stop it; thread
// bodies end with code 0 when it reaches them.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "platform/Event.h"

namespace platform {

struct ThreadExit {};

enum class Priority { Idle, BelowNormal, Normal, AboveNormal, Highest, TimeCritical };
const char* PriorityName(Priority p);

class Thread {
 public:
  using Body = std::function<int()>;  // returns the exit code

  // Starts the thread at once.
  Thread(std::string name, Body body, Priority priority = Priority::Normal);
  // Not joined within the destructor: a thread still running is detached (its state stays alive).
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Sets the exit request and wakes the thread's alertable wait.
  void RequestExit();
  // Queues a call to run inside the thread's next alertable wait. False once the thread ended.
  bool QueueCall(std::function<void()> call);
  // Waits at most timeoutMs (kInfinite) for the end. True when the thread ended (and was joined).
  // The wait is not alertable, so an owner that is being ended itself still joins. From the
  // thread itself: false at once (last error EDEADLK).
  bool Join(int64_t timeoutMs);
  // The owner's two-phase end: at most ownEndMs for the thread's own end (it was asked to
  // stop by the owner's own means; 0: no such phase), then the exit request and at most
  // graceMs more. True when it ended (and was joined). Joins as Join does.
  bool End(int64_t ownEndMs, int64_t graceMs);
  bool Ended() const;
  // Exit code; valid once Ended(). An uncaught exception other than ThreadExit gives -1.
  int ExitCode() const;
  // Requests a priority; true even when the process may not use it (then only recorded).
  // Highest and TimeCritical: SCHED_FIFO 10 and 20. The others: SCHED_OTHER with the
  // thread's nice value at the process's nice (Normal), +5 (BelowNormal), -5 (AboveNormal)
  // or 19 (Idle). A new thread applies its level itself when it starts.
  bool SetPriority(Priority p);
  Priority GetPriority() const;
  // Whether the operating system applied the priority (false when only recorded).
  bool PriorityApplied() const;
  const std::string& Name() const;
  // Manual-reset event set when the body has returned.
  Waitable& EndEvent();
  // False when the system could not start the thread (last error set, one line on
  // standard error); such a Thread counts as ended with exit code -1.
  bool Started() const;
  // Thread states alive in the process: threads whose Thread object still exists or whose
  // body has not finished (a detached thread counts until it is gone).
  static int LiveCount();
  // The names of those states, sorted (a name twice for two threads of that name).
  static std::vector<std::string> LiveNames();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// For the calling thread (any thread, also those not made by Thread):
bool ExitRequested();               // exit of the current thread was requested
// Requests a priority for the calling thread, as Thread::SetPriority does (recorded in its
// Thread, so GetPriority shows it); true even when the process may not use the level.
bool SetCurrentThreadPriority(Priority p);
const std::string& CurrentThreadName();
// Throws ThreadExit when the current thread's exit was requested; runs queued calls.
void CheckAlert();

// Inside a catch handler: rethrows ThreadExit, otherwise returns and the handler goes on.
// Every "catch everything and report" handler calls this (or app's CaughtErrorCode(), which
// calls it) before anything else, so a thread's end is never reported or swallowed.
// Outside a handler it does nothing.
void RethrowIfThreadExit();

// Inside a catch handler: rethrows ThreadExit, otherwise returns a description of the
// current exception ("std::exception: what", "unknown exception"; "no exception" outside
// a handler).
std::string DescribeCurrentException();

}  // namespace platform
