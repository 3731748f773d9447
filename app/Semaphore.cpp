#include "app/Semaphore.h"

#include <exception>

#include "app/Error.h"
#include "platform/LastError.h"
#include "platform/StringFormat.h"
#include "platform/Waitable.h"

Semaphore::Semaphore(int32_t initialCount, int32_t maximumCount)
    : Semaphore(initialCount, maximumCount, std::string()) {}

Semaphore::Semaphore(int32_t initialCount, int32_t maximumCount, const std::string& name)
    : name_(name) {
  uint32_t failure = 0;
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    failure = platform::ERROR_INVALID_PARAMETER_CODE;
  } else {
    try {
      handle_ = std::make_unique<platform::Semaphore>(initialCount, maximumCount, name);
      if (handle_->Fd() < 0) failure = platform::GetLastError();
    } catch (const std::exception&) {
      failure = platform::GetLastError();
    }
    if (handle_ && handle_->Fd() >= 0) return;
  }
  if (failure == 0) failure = platform::ERROR_INVALID_HANDLE_CODE;
  throw Error(2009, "Function: CreateSemaphore() Semaphor name: " + name_, Error::FATAL, failure);
}

Semaphore::~Semaphore() = default;

uint32_t Semaphore::p() {
  for (;;) {
    const platform::WaitResult result = platform::WaitOne(*handle_, platform::kInfinite, true);
    if (result.status == platform::WaitStatus::Object) return kWaitObject0;
    // A queued call ran inside the wait: the count is still to be taken.
    if (result.status == platform::WaitStatus::Alerted) continue;
    const uint32_t lastError = platform::GetLastError();
    Error(2010,
          platform::StringPrintf("Function: p() Semaphor (hSema: 0x%x GetLastError: %d)",
                                 static_cast<unsigned>(handle_->Fd()), static_cast<int>(lastError)),
          Error::WARNING, lastError);
    return kWaitFailed;
  }
}

int32_t Semaphore::v() {
  int32_t previous = 0;
  if (handle_->Release(1, &previous)) return previous;
  const uint32_t lastError = platform::GetLastError();
  Error(2011,
        platform::StringPrintf("Function: v() Semaphor (hSema: 0x%x GetLastError: %d)",
                               static_cast<unsigned>(handle_->Fd()), static_cast<int>(lastError)),
        Error::WARNING, lastError);
  return -1;
}
