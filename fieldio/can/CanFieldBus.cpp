#include "fieldio/can/CanFieldBus.h"

#include "fieldio/can/CanBusManager.h"
#include "fieldio/can/CanDigitalIn.h"
#include "fieldio/can/CanDigitalOut.h"
#include "fieldio/can/canopen/CCanSyncManager.h"

CanFieldBus::CanFieldBus(CanBusManager& manager) : manager_(manager) {}

CanFieldBus::~CanFieldBus() {
  std::lock_guard lock(syncMutex_);
  if (sync_) sync_->EnableSyncTimer(false);
  sync_.reset();
}

bool CanFieldBus::Open(std::string_view) { return manager_.IsInitialized(); }

bool CanFieldBus::Reopen(std::string_view) { return manager_.IsInitialized(); }

bool CanFieldBus::IsOpen() const { return manager_.IsInitialized(); }

void CanFieldBus::Start() {
  manager_.Start();
  std::lock_guard lock(syncMutex_);
  if (sync_ || manager_.GetBus() == nullptr) return;
  sync_ = std::make_unique<CCanSyncManager>(manager_.GetBus(), kSyncPeriodMs);
  sync_->EnableSyncTimer(false);
}

std::unique_ptr<DigitalInInterface> CanFieldBus::CreateDigitalIn(const IBSIGNALCONFIG& signal) {
  return std::make_unique<CanDigitalIn>(manager_.GetDigitalInput(signal.node, 1), signal.bit, signal.invert);
}

std::unique_ptr<DigitalOutInterface> CanFieldBus::CreateDigitalOut(const IBSIGNALCONFIG& signal) {
  return std::make_unique<CanDigitalOut>(manager_.GetDigitalOutput(signal.node, 1), signal.bit, signal.invert);
}

bool CanFieldBus::SendSyncMessage() {
  std::lock_guard lock(syncMutex_);
  if (!sync_) return false;
  sync_->SendSyncMessage();
  return true;
}
