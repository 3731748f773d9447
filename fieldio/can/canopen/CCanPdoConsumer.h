// CCanPdoConsumer: one process-data object this program receives (a transmit PDO of the
// node). It keeps the data of the last frame received on the PDO's identifier (shorter
// frames fill the low bytes, the rest reads 0) and counts the frames.
//
// Threads: any thread reads; the bus's receive thread stores.
#pragma once
#include <cstdint>
#include <mutex>
#include "fieldio/can/canopen/CCanService.h"
#include "platform/Event.h"

class CCanPdoConsumer : public CCanService {
 public:
  // flags: reserved, 0.
  CCanPdoConsumer(CCanBus* bus, uint16_t cobId, uint32_t flags);
  ~CCanPdoConsumer() override;

  // The last data received: bit 0 is bit 0 of byte 0; 0 before the first frame.
  uint64_t image() const;
  // Frames received so far.
  uint32_t receiveCount() const;
  // Waits (alertably, at most timeoutMs) until more than afterCount frames arrived; true
  // with the image of the newest in image.
  bool waitForFrame(uint32_t afterCount, int64_t timeoutMs, uint64_t& image);
  uint16_t cobId() const { return cobId_; }

 private:
  void onFrame(const CanFrame& frame) override;
  const uint16_t cobId_;
  mutable std::mutex mutex_;
  uint64_t image_ = 0;
  uint32_t count_ = 0;
  platform::Event arrived_{platform::Event::Reset::Auto};
};
