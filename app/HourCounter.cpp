#include "app/HourCounter.h"

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "platform/Clock.h"

namespace {

std::string Cut(const char* text) {
  std::string s(text);
  if (s.size() > 259) s.resize(259);
  return s;
}

}  // namespace

HourCounter::HourCounter(const char* path, const char* name, const char* backupName, bool countDown)
    : countDown_(countDown) {
  if (path == nullptr || name == nullptr || backupName == nullptr) {
    throw Error(3000, "HourCounter parameters", Error::FATAL);
  }
  path_ = Cut(path);
  name_ = Cut(name);
  backupName_ = Cut(backupName);
  RegistryAccess registry;
  uint32_t initial = 0;
  if (!registry.ReadDword(CounterKey(), "InitialCounterUpdate", initial, true)) {
    throw Error(3002, path_ + name_ + "\\InitialCounterUpdate", Error::FATAL);
  }
  initialUpdate_ = initial;
  ReadCounter();
}

HourCounter::~HourCounter() {
  if (!running_) return;
  try {
    Stop();
  } catch (const Error&) {
    // Already reported; a destructor cannot hand it on.
  }
}

std::string HourCounter::CounterKey() const { return kRegistryRootKey + path_ + name_ + "\\"; }

std::string HourCounter::BackupKey() const {
  return std::string(kRegistryRootKey) + "Backup\\" + path_ + backupName_ + "\\";
}

void HourCounter::ReadCounter() {
  RegistryAccess registry;
  uint32_t hours = 0;
  if (!registry.ReadDword(CounterKey(), "Hours", hours, true)) {
    throw Error(3002, path_ + name_ + "\\Hours", Error::FATAL);
  }
  uint32_t backup = 0;
  if (!registry.ReadDword(BackupKey(), "Value", backup, true)) {
    throw Error(3002, path_ + backupName_ + "\\Value", Error::FATAL);
  }
  if (hours != backup) {
    Error(3004, path_ + name_, Error::FATAL);
    WriteCounter(backup);
  }
  counter_ = backup;
}

void HourCounter::WriteCounter(uint64_t value) {
  RegistryAccess registry;
  const uint32_t low = static_cast<uint32_t>(value);
  if (!registry.WriteDword(CounterKey(), "Hours", low)) {
    throw Error(3003, path_ + name_ + "\\Hours", Error::FATAL);
  }
  if (!registry.WriteDword(BackupKey(), "Value", low)) {
    throw Error(3003, path_ + backupName_ + "\\Value", Error::FATAL);
  }
}

void HourCounter::ReportClamp() {
  if (clampReported_) return;
  clampReported_ = true;
  Error(3001, path_ + name_ + ": counted down to 0", Error::WARNING);
}

uint64_t HourCounter::Current(bool* clamped) const {
  if (clamped) *clamped = false;
  if (!running_) return counter_;
  int64_t elapsedMs = platform::GetClock().NowMs() - startMs_;
  if (elapsedMs < 0) elapsedMs = 0;
  const uint64_t elapsed = static_cast<uint64_t>(elapsedMs) / 1000;
  if (!countDown_) return counter_ + elapsed;
  if (elapsed > counter_) {
    if (clamped) *clamped = true;
    return 0;
  }
  return counter_ - elapsed;
}

void HourCounter::Start(bool applyInitialUpdate) {
  if (running_) return;
  startMs_ = platform::GetClock().NowMs();
  clampReported_ = false;
  ReadCounter();
  if (applyInitialUpdate) {
    if (!countDown_) {
      counter_ += initialUpdate_;
    } else if (initialUpdate_ > counter_) {
      counter_ = 0;
      ReportClamp();
    } else {
      counter_ -= initialUpdate_;
    }
  }
  running_ = true;
}

void HourCounter::Stop() {
  if (!running_) return;
  bool clamped = false;
  const uint64_t value = Current(&clamped);
  if (clamped) ReportClamp();
  counter_ = value;
  running_ = false;
  WriteCounter(counter_);
}

void HourCounter::Save() {
  if (!running_) return;
  bool clamped = false;
  const uint64_t value = Current(&clamped);
  if (clamped) ReportClamp();
  WriteCounter(value);
}

uint64_t HourCounter::GetValue() const { return Current(nullptr); }

void HourCounter::Reset() {
  RegistryAccess registry;
  uint32_t resetValue = 0;
  if (!registry.ReadDword(CounterKey(), "ResetValue", resetValue, true)) {
    throw Error(3002, path_ + name_ + "\\ResetValue", Error::FATAL);
  }
  counter_ = resetValue;
  clampReported_ = false;
  WriteCounter(counter_);
}
