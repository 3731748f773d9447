// CCanPdoProducer: one process-data object this program sends (a receive PDO of the
// node). It keeps the PDO's data image; every change is sent at once as one frame of
// the PDO's length, so the node always holds the whole image.
//
// Threads: any thread. The image change and its frame are one step under the
// producer's lock, so frames leave in the order of the changes.
#pragma once
#include <cstdint>
#include <mutex>
#include "fieldio/can/canopen/CCanService.h"

class CCanPdoProducer : public CCanService {
 public:
  // length: the PDO's data length in bytes, 1 to 8; 0 (the program's value) means 8.
  CCanPdoProducer(CCanBus* bus, uint16_t cobId, uint32_t length);
  ~CCanPdoProducer() override;

  // Replaces the bits under mask with value's and sends the image. The image keeps the
  // change also when the send fails (the next send carries it).
  CanError update(uint64_t value, uint64_t mask);
  // Sends the image as it is.
  CanError transmit();
  // The image: bit 0 is bit 0 of byte 0.
  uint64_t image() const;
  uint16_t cobId() const { return cobId_; }
  uint8_t length() const { return length_; }

 private:
  CanError SendLocked();
  const uint16_t cobId_;
  const uint8_t length_;
  mutable std::mutex mutex_;
  uint64_t image_ = 0;
};
