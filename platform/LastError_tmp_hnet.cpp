// TEMPORARY stand-in so this branch links on its own; removed before merging.
#include "platform/LastError.h"

#include <cstring>

namespace platform {
namespace {
thread_local uint32_t lastError = 0;
}
uint32_t GetLastError() { return lastError; }
void SetLastError(uint32_t code) { lastError = code; }
uint32_t SetLastErrorFromErrno(int err) {
  lastError = static_cast<uint32_t>(err);
  return lastError;
}
std::string SystemErrorText(uint32_t code) { return std::strerror(static_cast<int>(code)); }
}  // namespace platform
