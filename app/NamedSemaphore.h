// NamedSemaphore: a Semaphore that keeps a name (at most kMaxName characters, longer
// names are cut) for its messages. The kernel object has no name: two semaphores of
// the same name are independent. The monitor of every FIFO is a NamedSemaphore with
// initial count 1 and maximum 1.
//
// Construction failure throws Error 2009 (FATAL) with the info
// "Function: CreateSemaphore() Semaphor name: <name>" and the system error.
#pragma once
#include <string>
#include "app/Semaphore.h"

class NamedSemaphore : public Semaphore {
 public:
  static constexpr size_t kMaxName = 1023;

  NamedSemaphore(int initialCount, int maximumCount, const char* name);
};
