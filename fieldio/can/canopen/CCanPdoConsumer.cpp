#include "fieldio/can/canopen/CCanPdoConsumer.h"

#include <chrono>

CCanPdoConsumer::CCanPdoConsumer(CCanBus* bus, uint16_t cobId, uint32_t /*flags*/)
    : CCanService(bus), cobId_(cobId & 0x7FF) {
  listen(cobId_);
}

CCanPdoConsumer::~CCanPdoConsumer() { stopListening(); }

void CCanPdoConsumer::onFrame(const CanFrame& frame) {
  if (frame.rtr) return;
  uint64_t value = 0;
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
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (count_ != afterCount) {
        image = image_;
        return true;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    // Short slices: another waiter may have taken the wake-up.
    platform::WaitOne(arrived_, left < 10 ? left : 10, true);
  }
}
