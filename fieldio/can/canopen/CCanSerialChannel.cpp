/*
 * Drives one coupler serial line through SDO transfers. init opens the line, transmit and receive
 * then move bytes in pieces of at most the buffer size, and destroy closes it; the configuration
 * calls need no open line. Bytes read from the coupler wait in held_ until callers take them. The
 * state lock guards just the open flag and is released before a transfer starts, while the receive
 * lock also spans the coupler read, so transmit never waits for a receiver's lock.
 */
#include "fieldio/can/canopen/CCanSerialChannel.h"

#include <algorithm>
#include <cstring>

// The upper limit exists because init sends the size as a 16-bit object: 70000 becomes 65535
// instead of being cut to 4464.
CCanSerialChannel::CCanSerialChannel(CCanSdoClient* sdoClient, SerialChannelLayout layout, bool valid,
                                     uint32_t bufferSize)
    : sdo_(sdoClient),
      layout_(layout),
      valid_(valid),
      bufferSize_(bufferSize == 0 ? 1024 : std::min<uint32_t>(bufferSize, 65535)) {}

CCanSerialChannel::~CCanSerialChannel() = default;

CanError CCanSerialChannel::Usable() const {
  if (sdo_ == nullptr) return CAN_ERR_NOT_OPEN;
  if (!valid_) return CAN_ERR_PARAMETER;
  return CAN_OK;
}

CanError CCanSerialChannel::init() {
  if (const CanError rc = Usable(); rc != CAN_OK) return rc;
  // The block size goes first, so the line is opened only once the coupler has accepted it.
  CanError rc = sdo_->write(layout_.block.index, layout_.block.subIndex, static_cast<uint16_t>(bufferSize_));
  if (rc == CAN_OK) rc = sdo_->write(layout_.control.index, layout_.control.subIndex, uint16_t{1});
  {
    std::lock_guard lock(receiveMutex_);
    held_.clear();
  }
  std::lock_guard lock(stateMutex_);
  // A failed init leaves the channel closed, even if it was open before.
  open_ = rc == CAN_OK;
  return rc;
}

CanError CCanSerialChannel::destroy() {
  if (const CanError rc = Usable(); rc != CAN_OK) return rc;
  {
    // Cleared before the coupler is told, so new calls are refused at once and stay refused even
    // if the write below fails.
    std::lock_guard lock(stateMutex_);
    open_ = false;
  }
  {
    std::lock_guard lock(receiveMutex_);
    held_.clear();
  }
  return sdo_->write(layout_.control.index, layout_.control.subIndex, uint16_t{0});
}

CanError CCanSerialChannel::transmit(uint32_t length, const uint8_t* data) {
  if (const CanError rc = Usable(); rc != CAN_OK) return rc;
  {
    std::lock_guard lock(stateMutex_);
    if (!open_) return CAN_SERIAL_NOT_OPEN;
  }
  if (length > 0 && data == nullptr) return CAN_ERR_PARAMETER;
  // 150 bytes with a buffer of 64 go out as 64, 64 and 22. On an error the earlier pieces are
  // already sent, and the caller isn't told how many.
  for (uint32_t offset = 0; offset < length;) {
    const uint32_t chunk = std::min(length - offset, bufferSize_);
    const CanError rc = sdo_->segTransmit(layout_.transmit.index, layout_.transmit.subIndex, chunk, data + offset);
    if (rc == CAN_SDO_ABORTED && sdo_->lastAbortCode() == 0x08000020) return CAN_SERIAL_OVERFLOW;
    if (rc != CAN_OK) return rc;
    offset += chunk;
  }
  return CAN_OK;
}

CanError CCanSerialChannel::receive(uint32_t& length, uint8_t* data) {
  // length is zeroed before any check, so every failure reports 0 bytes.
  const uint32_t room = length;
  length = 0;
  if (const CanError rc = Usable(); rc != CAN_OK) return rc;
  {
    std::lock_guard lock(stateMutex_);
    if (!open_) return CAN_SERIAL_NOT_OPEN;
  }
  if (room > 0 && data == nullptr) return CAN_ERR_PARAMETER;
  // Held across the coupler read, so that two receivers can't fetch blocks at once and mix up
  // their order.
  std::lock_guard lock(receiveMutex_);
  // Held bytes are handed out without topping up: with 4 held and room for 10 the caller gets 4,
  // so a short count doesn't mean that the line is empty.
  if (held_.empty() && room > 0) {
    std::vector<uint8_t> block(bufferSize_);
    uint32_t got = bufferSize_;
    const CanError rc = sdo_->segReceive(layout_.receive.index, layout_.receive.subIndex, got, block.data());
    if (rc != CAN_OK) return rc;
    held_.assign(block.begin(), block.begin() + got);
  }
  const uint32_t take = std::min<uint32_t>(room, static_cast<uint32_t>(held_.size()));
  if (take > 0) {
    std::memcpy(data, held_.data(), take);
    held_.erase(held_.begin(), held_.begin() + take);
  }
  length = take;
  return CAN_OK;
}

CanError CCanSerialChannel::setConfig(SSerialConfig config) {
  if (const CanError rc = Usable(); rc != CAN_OK) return rc;
  uint8_t bytes[sizeof(SSerialConfig)];
  std::memcpy(bytes, &config, sizeof bytes);
  return sdo_->segTransmit(layout_.config.index, layout_.config.subIndex, sizeof bytes, bytes);
}

CanError CCanSerialChannel::getConfig(SSerialConfig& config) {
  if (const CanError rc = Usable(); rc != CAN_OK) return rc;
  // One byte of spare room makes an over-long record show up as a wrong length instead of being
  // cut to one that fits.
  uint8_t bytes[sizeof(SSerialConfig) + 1];
  uint32_t length = sizeof bytes;
  const CanError rc = sdo_->segReceive(layout_.config.index, layout_.config.subIndex, length, bytes);
  if (rc != CAN_OK) return rc;
  if (length != sizeof(SSerialConfig)) return CAN_SERIAL_BAD_ANSWER;
  std::memcpy(&config, bytes, sizeof config);
  return CAN_OK;
}
