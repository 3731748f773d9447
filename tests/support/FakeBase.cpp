#include "tests/support/FakeBase.h"

#include "app/Error.h"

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

void FakeBase::MaybeThrow(const std::string& method) {
  int32_t code = 0;
  {
    std::lock_guard<std::mutex> lock(throwMutex_);
    auto it = throws_.find(method);
    if (it == throws_.end()) return;
    code = it->second;
  }
  throw Error(code, name_ + "." + method + " (injected)", Error::FATAL);
}
