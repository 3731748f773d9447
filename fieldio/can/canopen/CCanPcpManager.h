// CCanPcpManager: serial line `channel` (1 to 31) of a coupler that tunnels its lines
// through two objects, with the channel as sub-index: transmit sendIndex:channel,
// receive receiveIndex:channel, config sendIndex:(0x40 + channel), control
// receiveIndex:(0x40 + channel), block size receiveIndex:(0x60 + channel) (see
// CCanSerialChannel). The program gives sendIndex 0x5FFF and receiveIndex 0x5FE0.
// Another channel number makes every call fail with CAN_ERR_PARAMETER.
#pragma once
#include "fieldio/can/canopen/CCanSerialChannel.h"

class CCanPcpManager : public CCanSerialChannel {
 public:
  static constexpr uint32_t kMaxChannel = 31;
  static constexpr uint8_t kConfigSub = 0x40;
  static constexpr uint8_t kControlSub = 0x40;
  static constexpr uint8_t kBlockSub = 0x60;

  CCanPcpManager(CCanSdoClient* sdoClient, uint16_t sendIndex, uint16_t receiveIndex, uint32_t channel,
                 uint32_t bufferSize);
  static SerialChannelLayout LayoutFor(uint16_t sendIndex, uint16_t receiveIndex, uint32_t channel);
};
