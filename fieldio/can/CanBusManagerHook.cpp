/*
 * Maps the start-up's open and close calls to the manager.
 */
#include "fieldio/can/CanBusManagerHook.h"

#include "app/Error.h"
#include "fieldio/can/CanBusManager.h"

CanBusManagerHook::CanBusManagerHook(CanBusManager& manager) : manager_(manager) {}

bool CanBusManagerHook::Open() {
  try {
    manager_.Init();
  } catch (const Error&) {
    return false;  // reported when it was made
  }
  // Init also returns true when no CAN is configured, so the bus itself is asked.
  return manager_.IsInitialized();
}

void CanBusManagerHook::Close() { manager_.Shutdown(); }
