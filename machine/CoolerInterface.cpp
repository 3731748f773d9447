#include "machine/CoolerInterface.h"

#include <algorithm>
#include <string>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "fieldio/IOEngine.h"
#include "platform/Clock.h"
#include "platform/ClockWait.h"
#include "platform/Thread.h"

namespace {

constexpr char kGroup[] = "Cooler";

std::string CoolerKey() { return std::string(kRegistryRootKey) + "Cooler\\"; }

uint32_t ReadCoolerValue(const char* name, uint32_t fallback) {
  RegistryAccess registry;
  uint32_t value = fallback;
  if (!registry.ReadDword(CoolerKey(), name, value, true)) {
    value = fallback;
    registry.WriteDword(CoolerKey(), name, value);
    Error(702, std::string("Cooler\\") + name, Error::INFO);
  }
  return value;
}

}  // namespace

CoolerInterface::CoolerInterface(IOEngine& engine)
    : engine_(engine),
      liquidLevel_(engine, "LiquidLevel", kGroup),
      notError_(engine, "NotError", kGroup),
      power_(engine, "CoolerPower", kGroup) {
  switchOffDelayMs_ = std::min(ReadCoolerValue("SwitchOffDelay[ms]", 0), kMaxSwitchOffDelayMs);
  maxSwitchOnTimeMs_ = ReadCoolerValue("MaxSwitchOnTime[ms]", 30000);
}

CoolerInterface::~CoolerInterface() {
  std::unique_ptr<platform::Thread> thread;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stop = true;
    state_->due.clear();
    thread = std::move(thread_);
  }
  switchOffPending_ = false;
  if (!thread) return;
  state_->wake.Set();
  if (!thread->End(kThreadEndMs, kThreadEndMs))
    Error(706, "Cooler::SwitchOffThread did not end", Error::FATAL);
}

bool CoolerInterface::IsLiquidLevelOk() { return engine_.GetDigital(liquidLevel_.GetHandle()); }

bool CoolerInterface::IsPowerOn() { return power_.Get(); }

bool CoolerInterface::ReadNotError() { return engine_.GetDigital(notError_.GetHandle()); }

void CoolerInterface::SwitchOffDelayed(int64_t ms) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    oneTimeDelayMs_ = ms < 0 ? 0 : ms;
  }
  SwitchPower(false);
}

void CoolerInterface::CancelSwitchOff() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->due.clear();
  switchOffPending_ = false;
}

void CoolerInterface::StartDelayedSwitchOff() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  int64_t delay = switchOffDelayMs_;
  if (oneTimeDelayMs_ != 0) {
    delay = oneTimeDelayMs_;
    oneTimeDelayMs_ = 0;
  }
  if (delay <= 0) {
    power_.Set(false);
    switchOffPending_ = !state_->due.empty();
    return;
  }
  if (!thread_) {
    auto thread = std::make_unique<platform::Thread>(
        "Cooler::SwitchOffThread", [state = state_, this] { return SwitchOffThread(state, this); });
    if (!thread->Started()) throw Error(706, "Cooler::SwitchOffThread", Error::FATAL);
    thread_ = std::move(thread);
  }
  state_->due.push_back(platform::GetClock().NowMs() + delay);
  switchOffPending_ = true;
  state_->wake.Set();
}

int CoolerInterface::SwitchOffThread(std::shared_ptr<SwitchOffState> state, CoolerInterface* cooler) {
  std::unique_lock<std::mutex> lock(state->mutex);
  while (!state->stop) {
    int64_t wait = platform::kInfinite;
    if (!state->due.empty()) {
      const auto next = std::min_element(state->due.begin(), state->due.end());
      const int64_t left = *next - platform::GetClock().NowMs();
      if (left <= 0) {
        state->due.erase(next);
        // Under the lock, so that a switch-on either cancelled this one or comes after it.
        try {
          cooler->power_.Set(false);
        } catch (const Error&) {
          // Reported where it was raised; the thread stays for the next switch-offs.
        }
        cooler->switchOffPending_ = !state->due.empty();
        continue;
      }
      wait = left;
    }
    lock.unlock();
    platform::WaitOnClock(&state->wake, wait, true);
    lock.lock();
  }
  return 0;
}
