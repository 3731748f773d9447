// CCanSerialChannel: the SDO objects of one coupler serial line, and the IAtomicSerial
// behaviour shared by CCanSerManager and CCanPcpManager, which differ only in where the
// objects lie (see there).
//
// Objects of a line (sizes in bytes):
//   config   11, read and write: the SSerialConfig record
//   control  2, write 1 to open the line, 0 to close it; read: 1 open, 0 closed
//   transmit any length, write only: bytes to send on the line (the coupler aborts with
//            0x08000020 when its transmit buffer has no room)
//   receive  any length, read only: the bytes received since the last read, at most the
//            block size (an empty line answers 0 bytes)
//   block    2, write: the block size, the most bytes one read of receive may return
//
// receive reads the coupler only when the channel holds nothing: one read of at most the
// buffer size, kept here and handed out in the pieces the callers ask for.
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>
#include "fieldio/can/canopen/CCanSdoClient.h"
#include "fieldio/can/canopen/IAtomicSerial.h"

struct SerialObject {
  uint16_t index = 0;
  uint8_t subIndex = 0;
};

struct SerialChannelLayout {
  SerialObject config;
  SerialObject control;
  SerialObject transmit;
  SerialObject receive;
  SerialObject block;
};

class CCanSerialChannel : public IAtomicSerial {
 public:
  // REQUIRES: sdoClient outlives the channel (may be null: every call then fails with
  // CAN_ERR_NOT_OPEN). bufferSize 1 to 65535 (0 is taken as 1024).
  CCanSerialChannel(CCanSdoClient* sdoClient, SerialChannelLayout layout, bool valid, uint32_t bufferSize);
  ~CCanSerialChannel() override;

  CanError init() override;
  CanError destroy() override;
  CanError transmit(uint32_t length, const uint8_t* data) override;
  CanError receive(uint32_t& length, uint8_t* data) override;
  CanError setConfig(SSerialConfig config) override;
  CanError getConfig(SSerialConfig& config) override;

  const SerialChannelLayout& Layout() const { return layout_; }
  uint32_t BufferSize() const { return bufferSize_; }

 private:
  CanError Usable() const;
  CCanSdoClient* const sdo_;
  const SerialChannelLayout layout_;
  const bool valid_;  // the channel number fits the layout
  const uint32_t bufferSize_;
  std::mutex stateMutex_;  // open_
  bool open_ = false;
  std::mutex receiveMutex_;  // held_, and one read of the coupler at a time
  std::vector<uint8_t> held_;
};
