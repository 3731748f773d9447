#include "fieldio/can/canopen/CDigitalOutput.h"

namespace {
uint32_t ViewBytes(uint32_t pdoLength, uint32_t firstByte, uint32_t byteCount) {
  if (firstByte >= pdoLength) return 0;
  const uint32_t room = pdoLength - firstByte;
  return byteCount == 0 || byteCount > room ? room : byteCount;
}
uint64_t ViewMask(uint32_t bytes) { return bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1; }
}  // namespace

CDigitalOutput::CDigitalOutput(CCanPdoProducer* producer, uint32_t firstByte, uint32_t byteCount)
    : producer_(producer),
      firstByte_(firstByte),
      byteCount_(producer != nullptr ? ViewBytes(producer->length(), firstByte, byteCount) : 0) {}

CanError CDigitalOutput::set(uint32_t bit, bool state) {
  if (producer_ == nullptr || bit >= bitCount()) return CAN_ERR_PARAMETER;
  const uint64_t mask = uint64_t{1} << (8 * firstByte_ + bit);
  return producer_->update(state ? mask : 0, mask);
}

bool CDigitalOutput::isSet(uint32_t bit) const {
  if (producer_ == nullptr || bit >= bitCount()) return false;
  return (producer_->image() >> (8 * firstByte_ + bit)) & 1;
}

CanError CDigitalOutput::setOutput(uint32_t low, uint32_t high) {
  if (producer_ == nullptr || byteCount_ == 0) return CAN_ERR_PARAMETER;
  const uint64_t value = (static_cast<uint64_t>(high) << 32 | low) & ViewMask(byteCount_);
  const uint64_t mask = ViewMask(byteCount_);
  const uint32_t shift = 8 * firstByte_;
  return producer_->update(value << shift, mask << shift);
}
