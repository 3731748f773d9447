/*
 * Ends threads for their owners, closes descriptors and numbers object names. The EndThread
 * overloads all lead to the one taking a Thread reference and a ThreadEnd, which alone calls End
 * and reports a time-out; the pointer forms add the release. The name counter is the only state
 * kept between calls, under its own lock.
 */
#include "app/ThreadHelpers.h"

#include <cstdio>
#include <mutex>

#include "app/Error.h"
#include "platform/Clock.h"
#include "platform/Descriptor.h"
#include "platform/LastError.h"

void ExitThreadApc(platform::Thread& thread) { thread.RequestExit(); }

bool EndThread(std::unique_ptr<platform::Thread>& thread, const ThreadEnd& end) {
  if (!thread) return true;
  const bool ended = EndThread(*thread, end);
  // Released only after the inner call, which may still need the thread's name for its report.
  thread.reset();
  return ended;
}

bool EndThread(platform::Thread& thread, const ThreadEnd& end) {
  if (thread.End(end.ownEndMs, end.graceMs)) return true;
  Error(end.errorCode, end.info.empty() ? thread.Name() : end.info, end.level);
  return false;
}

bool EndThread(std::unique_ptr<platform::Thread>& thread, int64_t boundMs, int32_t errorCode,
               uint32_t level) {
  return EndThread(thread, ThreadEnd(0, boundMs, errorCode, level));
}

bool EndThread(platform::Thread& thread, int64_t boundMs, int32_t errorCode, uint32_t level) {
  return EndThread(thread, ThreadEnd(0, boundMs, errorCode, level));
}

bool JoinWithinClockMs(platform::Thread& thread, int64_t boundMs) {
  // Short real looks, so a clock that runs faster than real time ends the wait on time.
  constexpr int64_t kLookMs = 2;
  const platform::Clock& clock = platform::GetClock();
  const platform::Clock& real = platform::WaitClock();
  const int64_t clockEnd = clock.NowMs() + boundMs;
  const int64_t realEnd = real.NowMs() + boundMs;
  for (;;) {
    if (thread.Join(kLookMs)) return true;
    // A last Join(0) decides at either deadline, so a thread that ended just after the look above
    // still counts as ended.
    if (clock.NowMs() >= clockEnd || real.NowMs() >= realEnd) return thread.Join(0);
  }
}

bool SafeCloseHandle(int& fd) {
  if (fd < 0) {
    fd = -1;
    return true;
  }
  if (platform::CloseDescriptor(fd)) {
    fd = -1;
    return true;
  }
  // Read first, before another call can overwrite it.
  const uint32_t lastError = platform::GetLastError();
  Error(602, platform::SystemErrorText(lastError), Error::FATAL, lastError);
  return false;
}

std::string MakeUniqueName(int headIndex) {
  static std::mutex lock;
  static int counter = 0;
  int number = 0;
  {
    std::lock_guard guard(lock);
    // Both heads draw on one counter: a first call for head 1 gives "Second/1", the next for head
    // 0 "First/2".
    number = ++counter;
  }
  const char* prefix = headIndex == 0 ? "First/" : headIndex == 1 ? "Second/" : "";
  char text[64];
  std::snprintf(text, sizeof text, "%s%d", prefix, number);
  return text;
}
