// Semaphore: a counting semaphore with the operations p (take one count, waiting as
// long as it takes) and v (give one back). The monitors of the FIFOs between threads
// are built from it (see Monitor.h). It wraps the platform semaphore, a waitable
// descriptor, so it can also be waited on with other objects (Handle()).
//
// p and v may be called from any thread. Failures are reported as warnings (2010,
// 2011) and returned, never thrown; a caller whose p failed holds nothing.
// Construction failure throws Error 2009 (FATAL).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include "platform/Semaphore.h"

class Semaphore {
 public:
  static constexpr uint32_t kWaitObject0 = 0;            // p acquired a count
  static constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;   // p failed

  Semaphore(int32_t initialCount, int32_t maximumCount);
  virtual ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits alertably without time limit until one count is taken; kWaitObject0 then.
  // Calls queued to this thread run inside the wait, which then goes on waiting; an
  // exit request throws platform::ThreadExit out of it. kWaitFailed (and a 2010
  // warning) when the wait fails.
  uint32_t p();
  // Gives one count back and returns the count before; -1 (and a 2011 warning) when
  // the maximum would be exceeded or the release fails.
  int32_t v();

  platform::Semaphore& Handle() { return *handle_; }
  int32_t Count() const { return handle_->Count(); }
  // The name kept for messages (empty for a plain Semaphore).
  const std::string& Name() const { return name_; }

 protected:
  // For NamedSemaphore: the name goes into the 2009 report of a failed creation.
  Semaphore(int32_t initialCount, int32_t maximumCount, const std::string& name);

 private:
  std::string name_;
  std::unique_ptr<platform::Semaphore> handle_;
};
