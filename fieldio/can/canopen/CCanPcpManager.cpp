/*
 * Maps a channel number to the five object addresses that the base class works with.
 */
#include "fieldio/can/canopen/CCanPcpManager.h"

SerialChannelLayout CCanPcpManager::LayoutFor(uint16_t sendIndex, uint16_t receiveIndex, uint32_t channel) {
  // Channel 3 gives sub-indexes 0x03, 0x43 and 0x63. An invalid channel is laid out as 0, and the
  // constructor passes its invalidity to the base class separately.
  const uint8_t c = static_cast<uint8_t>(channel <= kMaxChannel ? channel : 0);
  SerialChannelLayout l;
  l.transmit = {sendIndex, c};
  l.receive = {receiveIndex, c};
  l.config = {sendIndex, static_cast<uint8_t>(kConfigSub + c)};
  l.control = {receiveIndex, static_cast<uint8_t>(kControlSub + c)};
  l.block = {receiveIndex, static_cast<uint8_t>(kBlockSub + c)};
  return l;
}

CCanPcpManager::CCanPcpManager(CCanSdoClient* sdoClient, uint16_t sendIndex, uint16_t receiveIndex,
                               uint32_t channel, uint32_t bufferSize)
    : CCanSerialChannel(sdoClient, LayoutFor(sendIndex, receiveIndex, channel), channel >= 1 && channel <= kMaxChannel,
                        bufferSize) {}
