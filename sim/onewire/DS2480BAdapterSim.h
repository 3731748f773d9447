// DS2480BAdapterSim: the DS2480B serial 1-Wire line driver as the host sees it on the
// serial line, in front of a simulated wire (OneWireBus), at the level of its command
// bytes and the time slots they make. Feed takes the bytes the host sent and returns the
// replies due at once; Due returns the replies a running pulse owes once its time came.
//
// Written from the adapter's public description:
// - Command mode (after power-up) and data mode: 0xE1 enters data mode; there 0xE3
//   leaves it unless the next byte is 0xE3 too (a data byte 0xE3). The first byte after
//   power-up is the timing byte the adapter calibrates on: no reply.
// - Communication commands 1FFxSSx1 (function in bits 6-5, speed in bits 3-2):
//   single bit 100VSSP1: one slot of value V, reply 100VSS and the bit read twice in
//   bits 1-0; P puts the strong pull-up after the slot. Search accelerator 101ASS01: on
//   (A) or off, no reply. Reset 110xSS01: reply 11, bit 5 (undefined: settable), the chip
//   revision in bits 4-2 (settable, 3 by default: 0xCD / 0xED), the bus in bits 1-0 (01
//   presence, 11 none). Pulse 111P11A1: the strong pull-up (P 0) or the programming pulse
//   (P 1) for its configured duration; A arms the strong pull-up after every data byte.
// - Configuration 0PPPVVV1 writes value V to parameter P (reply: the command without
//   bit 0); 0000PPP1 reads it (reply: the value in bits 3-1). Parameters: 001 pull-down
//   slew rate, 010 programming pulse duration, 011 strong pull-up duration, 100 write-1
//   low time, 101 data sample offset, 110 load sensor threshold, 111 baud rate. After
//   power-up: 000, 100, 100, 000, 000, 100, 000 (512 us pulse, 524 ms pull-up, 9600 Bd).
// - Durations: strong pull-up 16.4, 65.5, 131, 262, 524, 1048 ms, 111 until ended
//   (chosen: 110, which must not be used, behaves as 111 too); programming pulse 32 us
//   doubling to 2048 us, 111 until ended. A pulse's reply (the command with bits 1-0
//   cleared; 0xEC after a single bit or data byte) comes when it ends; 0xF1 ends it
//   early and has no reply of its own. Chosen where the description is silent: other
//   bytes that arrive during a timed pulse wait until it ends; during a pulse until
//   ended, any byte ends it first.
// - Data mode: each byte is eight slots (LSB first) answered with what the line
//   carried. With the accelerator on, each byte carries the chosen path of four ROM
//   positions in bits 1, 3, 5, 7; the adapter runs their bit, complement and direction
//   slots and answers that byte at once: per position the discrepancy flag (bit 0: a
//   conflict or no answer) and the path taken (bit 1: the host's at a conflict, 1 where
//   no device answered, else the devices' bit).
// The baud rate and slot timing parameters change nothing on the pseudo-terminal.
//
// Not thread-safe: one owner feeds it (the pty server's thread).
#pragma once
#include <cstdint>
#include <string>

#include "sim/onewire/OneWireBus.h"

namespace sim::onewire {

class DS2480BAdapterSim {
 public:
  // bus outlives the adapter; its clock times the pulses (none: they end at once).
  explicit DS2480BAdapterSim(OneWireBus& bus);

  std::string Feed(const std::string& fromHost);
  // Replies of pulses whose time has come (and of held bytes that then ran).
  std::string Due();
  // Clock microseconds until Due has something, -1 when no timed pulse runs.
  int64_t UsUntilDue() const;
  void PowerUp();  // back to the state after power-up (command mode, not calibrated)

  void SetRevision(int revision) { revision_ = revision & 0x07; }
  void SetResetBit5(bool set) { resetBit5_ = set; }

  bool InDataMode() const { return dataMode_; }
  bool SearchAccelerator() const { return accelerator_; }
  bool Pulsing() const { return pulse_ != Pulse::None; }
  bool PullUpArmed() const { return armed_; }
  uint8_t Parameter(int code) const { return parameters_[code & 7]; }

  // Parameter codes.
  static constexpr int kSlewRate = 1;
  static constexpr int kProgramPulse = 2;
  static constexpr int kPullUpDuration = 3;
  static constexpr int kWriteOneLow = 4;
  static constexpr int kSampleOffset = 5;
  static constexpr int kLoadThreshold = 6;
  static constexpr int kBaudRate = 7;

 private:
  enum class Pulse { None, Timed, UntilEnded };

  void Byte(uint8_t b, std::string& out);
  void Command(uint8_t b, std::string& out);
  void Data(uint8_t b, std::string& out);
  uint8_t SearchByte(uint8_t b);
  // Starts a pulse that answers reply when it ends; strong pull-up or programming pulse.
  void StartPulse(bool pullUp, uint8_t reply, std::string& out);
  void EndPulse(std::string& out);
  void RunDue(std::string& out);
  int64_t NowUs() const;

  OneWireBus& bus_;
  bool calibrated_ = false;
  bool dataMode_ = false;
  bool pendingEscape_ = false;
  bool accelerator_ = false;
  bool armed_ = false;
  int revision_ = 3;
  bool resetBit5_ = false;
  uint8_t parameters_[8] = {};
  Pulse pulse_ = Pulse::None;
  bool pulseIsPullUp_ = false;
  uint8_t pulseReply_ = 0;
  int64_t pulseEndUs_ = 0;
  std::string held_;  // bytes that came during a timed pulse
};

}  // namespace sim::onewire
