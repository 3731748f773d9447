// Thread and handle helpers shared by every subsystem:
// - ExitThreadApc / EndThread: ending a long-lived thread from its owner. The exit
//   request stands in for the exit call queued to the thread; it takes effect in the
//   thread's next alertable wait (every wait of a worker is alertable), which throws
//   platform::ThreadExit, so the thread's code after the wait never runs.
// - SafeCloseHandle: the one closer of descriptors and owned waitables, reporting a
//   failed close (602 FATAL, not thrown).
// - MakeUniqueName: names of kernel objects unique within the process.
// All are safe from any thread.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include "platform/Thread.h"

// Queues the exit to thread (its exit request). Safe on a thread that has ended.
void ExitThreadApc(platform::Thread& thread);

// The owner's ending of a thread: request its exit, wait at most boundMs for its end,
// and on time-out report errorCode at level with the thread's name as info. The Thread
// is released either way (a thread that did not end is detached, its state kept alive).
// True when it ended within the bound; a null pointer is true at once.
bool EndThread(std::unique_ptr<platform::Thread>& thread, int64_t boundMs, int32_t errorCode,
               uint32_t level);
// The same for a Thread the owner keeps (its destructor detaches one that has not ended).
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
