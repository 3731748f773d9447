// DS2480BAdapterSim: the DS2480B serial 1-Wire adapter in front of a byte-level network
// (any OneWireAdapterInterface, normally OneWireNetworkSim), as the host sees it on the
// serial line. Feed takes the bytes the host sent and returns the adapter's replies.
//
// Modelled from the adapter's public command set: command mode (the state after power-
// up) with reset 110xSS01 (reply 110011RR: 01 presence, 11 none), single bit 100VSS01
// (reply with the bit read in the low two bits), search accelerator 101ASS01 (on/off, no
// reply), configuration write 0PPPVVV1 (reply: the command without bit 0) and read
// 0000PPP1 (reply: the parameter), pulse 111011P1 (strong pull-up; its reply 111011xx
// comes when the pulse ends: at once unless the duration is endless, else with the next
// byte, which is then not a command of its own); 0xE1 enters data mode. In data mode each
// byte is a 1-Wire byte transfer answered with the line's byte, or with the accelerator
// on, 16 bytes are one search pass (replied at once, two bits per ROM position: the
// discrepancy flag and the chosen bit; from a position where no device answers both are
// 1). 0xE3 leaves data mode unless the next byte is 0xE3 too (a data byte 0xE3). The
// first byte after power-up is the timing byte the adapter calibrates on: no reply.
//
// Not thread-safe: one owner feeds it (the pty server's thread).
#pragma once
#include <cstdint>
#include <string>

#include "fieldio/onewire/OneWireAdapterInterface.h"

namespace sim::onewire {

class DS2480BAdapterSim {
 public:
  // network outlives the adapter; port is the network's port this adapter drives.
  explicit DS2480BAdapterSim(OneWireAdapterInterface& network, int port = 0);

  std::string Feed(const std::string& fromHost);
  void PowerUp();  // back to the state after power-up (command mode, not calibrated)
  bool InDataMode() const { return dataMode_; }
  bool SearchAccelerator() const { return accelerator_; }
  bool Pulsing() const { return pulsing_; }
  uint8_t Parameter(int code) const { return parameters_[code & 7]; }

 private:
  void Byte(uint8_t b, std::string& out);
  void Command(uint8_t b, std::string& out);
  void Data(uint8_t b, std::string& out);
  void SearchPassFromBuffer(std::string& out);

  OneWireAdapterInterface& network_;
  const int port_;
  bool calibrated_ = false;
  bool dataMode_ = false;
  bool pendingEscape_ = false;
  bool accelerator_ = false;
  bool pulsing_ = false;
  uint8_t parameters_[8] = {};
  uint8_t search_[16] = {};
  int searchFill_ = 0;
};

}  // namespace sim::onewire
