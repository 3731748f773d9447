// Thread and handle helpers shared by every subsystem:
// - ExitThreadApc / EndThread: ending a long-lived thread from its owner. The exit
//   request stands in for the exit call queued to the thread; it takes effect in the
//   thread's next alertable wait (every wait of a worker is alertable), which throws
//   platform::ThreadExit, so the thread's code after the wait never runs. A thread that
//   the owner has asked to stop by its own means (a shut-down event) first gets a bound
//   to end by itself, so it can finish what it is doing; only then is its exit requested.
// - SafeCloseHandle: the one closer of descriptors and owned waitables, reporting a
//   failed close (602 FATAL, not thrown).
// - MakeUniqueName: names of kernel objects unique within the process.
// All are safe from any thread.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include "app/Error.h"
#include "platform/Thread.h"

// Queues the exit to thread (its exit request). Safe on a thread that has ended.
void ExitThreadApc(platform::Thread& thread);

// How an owner ends one of its threads, in two phases: the thread's own end within
// ownEndMs (0: none, the exit request comes at once), then its exit request and graceMs
// more. A thread still running after both is reported: errorCode at level, with info
// (empty: the thread's name). The owner's times and codes; each thread's state must be
// shared with it, so that one that is let go touches nothing its owner frees.
struct ThreadEnd {
  ThreadEnd(int64_t ownEnd, int64_t grace, int32_t code = 736, uint32_t reportLevel = Error::FATAL,
            std::string reportInfo = {})
      : ownEndMs(ownEnd), graceMs(grace), errorCode(code), level(reportLevel), info(std::move(reportInfo)) {}
  int64_t ownEndMs;
  int64_t graceMs;
  int32_t errorCode;
  uint32_t level;
  std::string info;
};

// Ends the thread as end says. The Thread is released either way (one that did not end
// is detached and keeps its state alive). True when it ended in time; a null pointer is
// true at once.
bool EndThread(std::unique_ptr<platform::Thread>& thread, const ThreadEnd& end);
// The same for a Thread the owner keeps (its destructor detaches one that has not ended).
bool EndThread(platform::Thread& thread, const ThreadEnd& end);
// The exit request at once and boundMs for the end; errorCode at level with the thread's
// name on time-out.
bool EndThread(std::unique_ptr<platform::Thread>& thread, int64_t boundMs, int32_t errorCode,
               uint32_t level);
bool EndThread(platform::Thread& thread, int64_t boundMs, int32_t errorCode, uint32_t level);

// Closes a descriptor that is not negative. On success (and for a negative one) sets it
// to -1 and returns true; when close fails, reports 602 FATAL with the system's text and
// returns false with the descriptor unchanged, so another attempt is possible.
bool SafeCloseHandle(int& fd);
// Owned waitables close with their object: releases it and returns true (also for null).
template <class T>
bool SafeCloseHandle(std::unique_ptr<T>& handle) {
  handle.reset();
  return true;
}

// "First/<n>" for head 0, "Second/<n>" for head 1, "<n>" for any other index (99 for
// objects of no head); n counts from 1 over the whole process and never repeats.
std::string MakeUniqueName(int headIndex);

// Waits for thread's end for at most boundMs of the process clock (and never longer
// than the same time of the system's clock, so a test clock that stands still cannot
// hang the owner). Not alertable, like Thread::Join, so an owner that is being ended
// itself still waits. True when the thread ended (and was joined).
bool JoinWithinClockMs(platform::Thread& thread, int64_t boundMs);
