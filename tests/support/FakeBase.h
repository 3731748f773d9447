// FakeBase: what every recording fake shares: the CallLog it writes to (its own, or one
// shared with related fakes), its object name in the entries, and injected failures:
// ThrowOn("StartExposure", 700) makes the next calls of that method throw Error 700
// FATAL (reported like a real failure) until ClearThrow; HoldOn("StartExposure", gate)
// makes them wait (after recording, before a throw) until the gate is set, at most 10 s.
// Actions are recorded; plain queries (Is..., Get...) are not, but they honour ThrowOn
// and HoldOn too.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include "platform/Event.h"
#include "tests/support/CallLog.h"

class FakeBase {
 public:
  FakeBase(std::string objectName, std::shared_ptr<CallLog> log);

  CallLog& Log() { return *log_; }
  const std::shared_ptr<CallLog>& SharedLog() const { return log_; }
  const std::string& ObjectName() const { return name_; }

  void ThrowOn(const std::string& method, int32_t code);
  void ClearThrow(const std::string& method);
  void HoldOn(const std::string& method, std::shared_ptr<platform::Event> gate);
  void ClearHold(const std::string& method);

 protected:
  // Records the call, then throws when a failure is set for the method.
  template <class... Args>
  void Record(const char* method, const Args&... args) {
    log_->Add(FormatCall(name_, method, args...));
    MaybeThrow(method);
  }
  void MaybeThrow(const std::string& method);
  // A mixin, never deleted as a FakeBase; not virtual, so that a fake whose interface
  // destructor may throw (FakeMachine) can derive from both.
  ~FakeBase();

 private:
  std::string name_;
  std::shared_ptr<CallLog> log_;
  std::mutex throwMutex_;
  std::map<std::string, int32_t> throws_;
  std::map<std::string, std::shared_ptr<platform::Event>> holds_;
};
