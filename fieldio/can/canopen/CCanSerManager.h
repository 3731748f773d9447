// CCanSerManager: serial line `channel` (1 to 16) of a bus coupler whose line objects
// lie in their own index block: base B = 0x2C00 + 0x10 * (channel - 1), with config
// B:0, control B+1:0, transmit B+2:0, receive B+3:0 and block size B+4:0 (see
// CCanSerialChannel). Another channel number makes every call fail with
// CAN_ERR_PARAMETER.
#pragma once
#include "fieldio/can/canopen/CCanSerialChannel.h"

class CCanSerManager : public CCanSerialChannel {
 public:
  static constexpr uint16_t kBaseIndex = 0x2C00;
  static constexpr uint16_t kChannelStride = 0x10;
  static constexpr uint32_t kMaxChannel = 16;

  CCanSerManager(CCanSdoClient* sdoClient, uint32_t channel, uint32_t bufferSize);
  static SerialChannelLayout LayoutFor(uint32_t channel);
};
