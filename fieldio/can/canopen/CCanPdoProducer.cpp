/*
 * Keeps the image of one outgoing PDO and sends all of it on each update or transmit.
 */
#include "fieldio/can/canopen/CCanPdoProducer.h"

CCanPdoProducer::CCanPdoProducer(CCanBus* bus, uint16_t cobId, uint32_t length)
    : CCanService(bus), cobId_(cobId & 0x7FF), length_(length == 0 || length > 8 ? 8 : static_cast<uint8_t>(length)) {}

CCanPdoProducer::~CCanPdoProducer() = default;

CanError CCanPdoProducer::update(uint64_t value, uint64_t mask) {
  std::lock_guard lock(mutex_);
  // With image 0x0201, value 0 and mask 0x0001 the result is 0x0200: bits outside the mask
  // survive.
  image_ = (image_ & ~mask) | (value & mask);
  return SendLocked();
}

CanError CCanPdoProducer::transmit() {
  std::lock_guard lock(mutex_);
  return SendLocked();
}

uint64_t CCanPdoProducer::image() const {
  std::lock_guard lock(mutex_);
  return image_;
}

// The caller must hold mutex_, which is not recursive.
CanError CCanPdoProducer::SendLocked() {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(image_ >> (8 * i));
  return send(CanFrame::Make(cobId_, bytes, length_));
}
