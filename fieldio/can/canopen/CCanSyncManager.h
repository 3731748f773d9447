// CCanSyncManager: the producer of CANopen SYNC frames (identifier 0x80, no data). The
// program sends every SYNC itself (SendSyncMessage); a periodic SYNC timer is not
// offered, so EnableSyncTimer always answers false and changes nothing.
#pragma once
#include <cstdint>
#include "fieldio/can/canopen/CCanService.h"

class CCanSyncManager : public CCanService {
 public:
  // periodMs: the period a SYNC timer would have (the program gives 250); kept only.
  CCanSyncManager(CCanBus* bus, uint32_t periodMs);
  ~CCanSyncManager() override;

  bool EnableSyncTimer(bool enable);
  CanError SendSyncMessage();
  uint32_t Period() const { return period_; }

 private:
  const uint32_t period_;
};
