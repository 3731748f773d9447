/*
 * Turns a serial line's number into the addresses of its five objects and passes them, with the
 * verdict on the number, to the shared serial channel.
 */
#include "fieldio/can/canopen/CCanSerManager.h"

SerialChannelLayout CCanSerManager::LayoutFor(uint32_t channel) {
  // Channel 0 is computed like channel 1 so that the unsigned subtraction can't wrap; the
  // constructor still marks it invalid.
  const uint16_t base = static_cast<uint16_t>(kBaseIndex + kChannelStride * (channel >= 1 ? channel - 1 : 0));
  SerialChannelLayout l;
  l.config = {base, 0};
  l.control = {static_cast<uint16_t>(base + 1), 0};
  l.transmit = {static_cast<uint16_t>(base + 2), 0};
  l.receive = {static_cast<uint16_t>(base + 3), 0};
  l.block = {static_cast<uint16_t>(base + 4), 0};
  return l;
}

CCanSerManager::CCanSerManager(CCanSdoClient* sdoClient, uint32_t channel, uint32_t bufferSize)
    : CCanSerialChannel(sdoClient, LayoutFor(channel), channel >= 1 && channel <= kMaxChannel, bufferSize) {}
