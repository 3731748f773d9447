#include "machine/AutomationReplyInterface.h"

#include "app/Error.h"

namespace {

void NotServed(const char* operation) { Error(10000, operation, Error::FATAL); }

}  // namespace

void AutomationReplyInterface::AutomaticPinsUp() { NotServed("AutomationReplyInterface::AutomaticPinsUp"); }
void AutomationReplyInterface::AutomaticPinsDown() { NotServed("AutomationReplyInterface::AutomaticPinsDown"); }
void AutomationReplyInterface::SetBlowAir(bool) { NotServed("AutomationReplyInterface::SetBlowAir"); }

bool AutomationReplyInterface::CheckHeadsNearNest(int32_t) {
  NotServed("AutomationReplyInterface::CheckHeadsNearNest");
  return false;
}

bool AutomationReplyInterface::MachineWaitingForPlates() {
  NotServed("AutomationReplyInterface::MachineWaitingForPlates");
  return false;
}

bool AutomationReplyInterface::MachineWaiting() {
  NotServed("AutomationReplyInterface::MachineWaitingForPlates");
  return false;
}

bool AutomationReplyInterface::MachineExtBumpWaiting() {
  NotServed("AutomationReplyInterface::MachineWaitingForPlates");
  return false;
}

bool AutomationReplyInterface::MachineWaitingReserved() {
  NotServed("AutomationReplyInterface::MachineWaitingForPlates");
  return false;
}

bool AutomationReplyInterface::MoveToGrabPos() {
  NotServed("AutomationReplyInterface::MoveToGrabPos");
  return false;
}

bool AutomationReplyInterface::CheckHeadsInGrabPos(int32_t) {
  NotServed("AutomationReplyInterface::CheckHeadsInGrabPos");
  return false;
}

bool AutomationReplyInterface::MoveToDropPos() {
  NotServed("AutomationReplyInterface::MoveToDropPos");
  return false;
}

bool AutomationReplyInterface::MoveToLoadPos() {
  NotServed("AutomationReplyInterface::MoveToLoadPos");
  return false;
}

bool AutomationReplyInterface::MoveToUnloadPos(int32_t) {
  NotServed("AutomationReplyInterface::MoveToUnloadPos");
  return false;
}

void AutomationReplyInterface::OnUnloadingReady() { NotServed("AutomationReplyInterface::OnUnloadingReady"); }
void AutomationReplyInterface::OnAutomationReady(int32_t) { NotServed("AutomationReplyInterface::OnAutomationReady"); }

void AutomationReplyInterface::OnAutomationError(int32_t, int32_t) {
  NotServed("AutomationReplyInterface::OnAutomationError");
}

void AutomationReplyInterface::SetAutomationOnline(bool) {}
