// INotifyObject: what a strip viewer implements to receive records through
// CPellucidReceiver: one callback per record type, with the values that the sender's
// calls were given (truncated to integers) in the sender's argument order. flag is the
// strip index's lowest bit, the stepping direction.
//
// The slot order of the operations is part of the library's interface: new operations
// go after the last one. Each default does nothing.
//
// Threads: called on the channel's message thread, never for two records at once.
#pragma once
#include <cstdint>
#include "app/Geometry.h"
#include "pellucidcom/PellucidComApi.h"
#include "pellucidcom/PellucidRecords.h"

class PELLUCIDCOM_API INotifyObject {
 public:
  // A record of protocol version 0 or 1: size 27, record the 27-byte entry (bytes 0..12
  // as received, the rest 0).
  virtual void OnRecord(int size, const void* record);
  virtual void OnJob(unsigned char channel, RECT job, CSize size);
  virtual void OnDatastrip(unsigned char channel, unsigned char flag, int32_t x, int32_t y1, int32_t y2, int32_t y3,
                           int32_t y4);
  virtual void OnCurvestrip(unsigned char channel, unsigned char flag, int32_t p1, int32_t p2, int32_t p3);
  virtual void OnSyncstrip(unsigned char channel, unsigned char flag, int32_t p1, int32_t p2, int32_t p3);
  virtual void OnHeadpositionstrip(unsigned char channel, unsigned char flag, int32_t p1, int32_t p2, int32_t p3);
  virtual void OnMeasurestrip(unsigned char channel, unsigned char flag, int32_t p1, int32_t p2, int32_t p3);
  virtual void OnFocusFix(unsigned char channel, unsigned char flag, unsigned char fixed, int32_t p1, int32_t p2);
  virtual void OnNrbTrigger(unsigned char channel, int32_t p1, int32_t p2, unsigned char code);
  virtual void OnLaserMin(unsigned char channel, int32_t p1, int32_t p2);
  virtual void OnLaserMax(unsigned char channel, int32_t p1, int32_t p2);
  virtual void OnLaserInc(unsigned char channel, int32_t p1, int32_t p2);
  virtual void OnLaserDec(unsigned char channel, int32_t p1, int32_t p2);
  virtual void OnLaserStrobe(unsigned char channel, int32_t p1, int32_t p2);
  // Last, so the operations keep their slots.
  virtual ~INotifyObject();
};
