#include "app/ConditionEvent.h"

#include <exception>

#include "app/Error.h"
#include "app/ThreadHelpers.h"
#include "platform/LastError.h"
#include "platform/Waitable.h"

ConditionEvent::ConditionEvent() {
  try {
    handle_ = std::make_unique<platform::Event>(platform::Event::Reset::Auto, false);
  } catch (const std::exception&) {
    handle_.reset();
  }
  if (!handle_ || handle_->Fd() < 0) throw Error(2005, "", Error::FATAL, 0);
}

ConditionEvent::~ConditionEvent() { Close(); }

bool ConditionEvent::Wait(int64_t ms) {
  if (!handle_) throw Error(2004, "", Error::FATAL, platform::ERROR_INVALID_HANDLE_CODE);
  const platform::WaitResult result = platform::WaitOne(*handle_, ms, true);
  switch (result.status) {
    case platform::WaitStatus::Object: return true;
    case platform::WaitStatus::Timeout:
    case platform::WaitStatus::Alerted: return false;
    case platform::WaitStatus::Failed: break;
  }
  throw Error(2004, "", Error::FATAL, platform::GetLastError());
}

void ConditionEvent::Signal(std::atomic<int32_t>* handOverFlag) {
  if (waiters_.load() <= 0) return;
  if (handOverFlag != nullptr) handOverFlag->store(1);
  if (!handle_ || !handle_->Set())
    throw Error(2003, "", Error::FATAL, handle_ ? platform::GetLastError() : platform::ERROR_INVALID_HANDLE_CODE);
}

bool ConditionEvent::IsSignalled() const { return handle_ && handle_->IsSet(); }

bool ConditionEvent::Close() { return SafeCloseHandle(handle_); }
