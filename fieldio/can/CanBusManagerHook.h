// CanBusManagerHook: the start-up's handle on the process's CAN bus manager
// (CanBusHook): Open is CanBusManager::Init, Close is CanBusManager::Shutdown. A
// configuration fault that Init throws (no "Bitrate", reported there) makes Open answer
// false, so the program goes on without CAN. Main thread only.
#pragma once
#include "app/interfaces/CanBusHook.h"

class CanBusManager;

class CanBusManagerHook final : public CanBusHook {
 public:
  // REQUIRES: manager outlives the hook.
  explicit CanBusManagerHook(CanBusManager& manager);
  // True when the bus is open.
  bool Open() override;
  void Close() override;

 private:
  CanBusManager& manager_;
};
