/*
 * Packs each received frame into a 64-bit image on the receive thread and lets readers poll it or
 * wait for a newer one.
 */
#include "fieldio/can/canopen/CCanPdoConsumer.h"

#include <algorithm>

#include "platform/Deadline.h"

CCanPdoConsumer::CCanPdoConsumer(CCanBus* bus, uint16_t cobId, uint32_t /*flags*/)
    : CCanService(bus), cobId_(cobId & 0x7FF) {
  // Listening comes last because a frame may arrive at once and needs the fields initialised.
  listen(cobId_);
}

CCanPdoConsumer::~CCanPdoConsumer() { stopListening(); }

void CCanPdoConsumer::onFrame(const CanFrame& frame) {
  if (frame.rtr) return;
  uint64_t value = 0;
  // Byte 0 is lowest: the bytes 0x34 0x12 give 0x1234.
  for (int i = 0; i < frame.dlc; ++i) value |= static_cast<uint64_t>(frame.data[i]) << (8 * i);
  {
    std::lock_guard lock(mutex_);
    image_ = value;
    ++count_;
  }
  arrived_.Set();
}

uint64_t CCanPdoConsumer::image() const {
  std::lock_guard lock(mutex_);
  return image_;
}

uint32_t CCanPdoConsumer::receiveCount() const {
  std::lock_guard lock(mutex_);
  return count_;
}

bool CCanPdoConsumer::waitForFrame(uint32_t afterCount, int64_t timeoutMs, uint64_t& image) {
  const platform::Deadline deadline(std::max<int64_t>(timeoutMs, 0));  // never endless
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // Tested before the deadline, so a timeout of 0 still returns a frame that has already
      // arrived.
      if (count_ != afterCount) {
        image = image_;
        return true;
      }
    }
    if (deadline.Expired()) return false;
    // Short slices: another waiter may have taken the wake-up.
    platform::WaitOne(arrived_, deadline.RemainingMs(10), true);
  }
}
