// AutomationReplyInterface: the callbacks through which a machine's automation (modules,
// step programs, loaders) reaches the machine. An operation a machine type does not
// serve reports 10000 FATAL naming itself and gives a fixed answer.
//
// Called from the automations' scan threads; implementations take their own locks.
#pragma once
#include <cstdint>

class AutomationReplyInterface {
 public:
  virtual ~AutomationReplyInterface() noexcept(false) = default;

  virtual void AutomaticPinsUp();
  virtual void AutomaticPinsDown();
  virtual void SetBlowAir(bool on);
  virtual bool CheckHeadsNearNest(int32_t value);
  virtual bool MachineWaitingForPlates();
  virtual bool MachineWaiting();
  virtual bool MachineExtBumpWaiting();
  virtual bool MachineWaitingReserved();
  virtual bool MoveToGrabPos();
  virtual bool CheckHeadsInGrabPos(int32_t value);
  virtual bool MoveToDropPos();
  virtual bool MoveToLoadPos();
  virtual bool MoveToUnloadPos(int32_t xLimitUm);
  virtual void OnUnloadingReady();
  virtual void OnAutomationReady(int32_t value);
  virtual void OnAutomationError(int32_t first, int32_t second);
  // Nothing by default.
  virtual void SetAutomationOnline(bool online);
};
