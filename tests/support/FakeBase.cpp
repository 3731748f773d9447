#include "tests/support/FakeBase.h"

#include "app/Error.h"
#include "platform/Waitable.h"

FakeBase::FakeBase(std::string objectName, std::shared_ptr<CallLog> log)
    : name_(std::move(objectName)), log_(log ? std::move(log) : std::make_shared<CallLog>()) {}

FakeBase::~FakeBase() = default;

void FakeBase::ThrowOn(const std::string& method, int32_t code) {
  std::lock_guard<std::mutex> lock(throwMutex_);
  throws_[method] = code;
}

void FakeBase::ClearThrow(const std::string& method) {
  std::lock_guard<std::mutex> lock(throwMutex_);
  throws_.erase(method);
}

void FakeBase::HoldOn(const std::string& method, std::shared_ptr<platform::Event> gate) {
  std::lock_guard<std::mutex> lock(throwMutex_);
  holds_[method] = std::move(gate);
}

void FakeBase::ClearHold(const std::string& method) {
  std::lock_guard<std::mutex> lock(throwMutex_);
  holds_.erase(method);
}

void FakeBase::MaybeThrow(const std::string& method) {
  std::shared_ptr<platform::Event> gate;
  {
    std::lock_guard<std::mutex> lock(throwMutex_);
    if (auto it = holds_.find(method); it != holds_.end()) gate = it->second;
  }
  // Alertable, so that the end of the program can stop a held call.
  if (gate) platform::WaitOne(*gate, 10000, true);
  int32_t code = 0;
  {
    std::lock_guard<std::mutex> lock(throwMutex_);
    auto it = throws_.find(method);
    if (it == throws_.end()) return;
    code = it->second;
  }
  throw Error(code, name_ + "." + method + " (injected)", Error::FATAL);
}
