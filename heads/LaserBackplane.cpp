#include "heads/LaserBackplane.h"

#include <algorithm>

#include "app/Error.h"
#include "fieldio/can/canopen/CDigitalBackplane.h"

namespace {

constexpr uint8_t kOwnerParameter = 0;
constexpr uint8_t kPowerLimitWord = 12;
constexpr uint8_t kPowerIncrementWord = 13;
constexpr uint8_t kEnableParameter = 14;
constexpr uint8_t kPowerWord = 15;

std::mutex gInstanceMutex;
std::shared_ptr<LaserBackplane> gInstance;

}  // namespace

LaserBackplane::LaserBackplane(CDigitalBackplane* backplane, platform::DrivePacer* pacer)
    : backplane_(backplane), pacer_(pacer != nullptr ? *pacer : platform::DrivePacer::Default()) {}

std::shared_ptr<LaserBackplane> LaserBackplane::Instance() {
  std::lock_guard lock(gInstanceMutex);
  return gInstance;
}

void LaserBackplane::SetInstance(std::shared_ptr<LaserBackplane> backplane) {
  std::lock_guard lock(gInstanceMutex);
  gInstance = std::move(backplane);
}

int LaserBackplane::HeadAddress(int head) {
  switch (head) {
    case 0:
      return 13;
    case 1:
      return 14;
    case kBothHeads:
      return 15;
    default:
      return -1;
  }
}

void LaserBackplane::SendEnableBit(bool on, int head) {
  const int address = HeadAddress(head);
  if (backplane_ == nullptr || address < 0) return;
  std::lock_guard lock(mutex_);
  backplane_->SendParamBit(static_cast<uint8_t>(address), kEnableParameter, 0, on);
}

bool LaserBackplane::SendPowerWord(int value, int head) {
  const int address = HeadAddress(head);
  if (backplane_ == nullptr || address < 0) return false;
  std::lock_guard lock(mutex_);
  return backplane_->SendParamWord(static_cast<uint8_t>(address), kPowerWord,
                                   static_cast<uint16_t>(std::clamp(value, 0, 0xFFFF)));
}

void LaserBackplane::SetPowerSteps(int steps, int head) {
  if (backplane_ == nullptr || HeadAddress(head) < 0) return;
  if (steps < 1) {
    Error(Error::WARNING, 2029, -1, "Laser backplane: %d power steps refused.", steps);
    return;
  }
  std::lock_guard lock(mutex_);
  Refresh();
  for (int module : ModulesOf(head)) {
    const uint16_t limit = backplane_->GetParamWord(static_cast<uint8_t>(module), kPowerLimitWord);
    if (limit == 0) continue;
    // Rounded half up; a limit far above the steps must not wrap round to a small value.
    const int64_t increment = (2 * static_cast<int64_t>(limit) + steps) / (2 * static_cast<int64_t>(steps));
    const uint16_t word = static_cast<uint16_t>(std::min<int64_t>(increment, kMaxPowerSteps));
    backplane_->SendParamWord(static_cast<uint8_t>(module), kPowerIncrementWord, word);
    pacer_.SleepMs(kSpacingMs);
  }
}

int LaserBackplane::GetMaxPowerSteps(int head) {
  if (backplane_ == nullptr || HeadAddress(head) < 0) return kMaxPowerSteps;
  std::lock_guard lock(mutex_);
  Refresh();
  int smallest = kMaxPowerSteps;
  for (int module : ModulesOf(head)) {
    const int limit = backplane_->GetParamWord(static_cast<uint8_t>(module), kPowerLimitWord);
    if (limit != 0) smallest = std::min(smallest, limit);
  }
  return smallest;
}

void LaserBackplane::Refresh() {
  for (int module = 0; module < kModules; ++module) {
    backplane_->SendRequest(static_cast<uint8_t>(module), kOwnerParameter);
    pacer_.SleepMs(kSpacingMs);
    backplane_->SendRequest(static_cast<uint8_t>(module), kPowerLimitWord);
    pacer_.SleepMs(kSpacingMs);
  }
}

std::vector<int> LaserBackplane::ModulesOf(int head) const {
  std::vector<int> modules;
  for (int module = 0; module < kModules; ++module) {
    const bool second = backplane_->GetParamBit(static_cast<uint8_t>(module), kOwnerParameter, 0);
    if (head == kBothHeads || (head == 1) == second) modules.push_back(module);
  }
  return modules;
}
