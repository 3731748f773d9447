#include "app/ThreadHelpers.h"

#include <cstdio>
#include <mutex>

#include "app/Error.h"
#include "platform/Descriptor.h"
#include "platform/LastError.h"

void ExitThreadApc(platform::Thread& thread) { thread.RequestExit(); }

bool EndThread(std::unique_ptr<platform::Thread>& thread, int64_t boundMs, int32_t errorCode,
               uint32_t level) {
  if (!thread) return true;
  const bool ended = EndThread(*thread, boundMs, errorCode, level);
  thread.reset();
  return ended;
}

bool EndThread(platform::Thread& thread, int64_t boundMs, int32_t errorCode, uint32_t level) {
  ExitThreadApc(thread);
  const bool ended = thread.Join(boundMs);
  if (!ended) Error(errorCode, thread.Name(), level);
  return ended;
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
    number = ++counter;
  }
  const char* prefix = headIndex == 0 ? "First/" : headIndex == 1 ? "Second/" : "";
  char text[64];
  std::snprintf(text, sizeof text, "%s%d", prefix, number);
  return text;
}
