// Simulated 1-Wire devices: the DS2409 coupler, the DS1822 thermometer and the DS2450
// four-channel A/D converter, each answering at the byte level as the real part does:
// reset and presence, the ROM commands (read 0x33, match 0x55, skip 0xCC, search 0xF0;
// conditional search 0xEC finds nobody), and their function commands with the CRCs the
// parts send. Written from the devices' behaviour, not from any host code.
//
// A device takes part in the wire's time slots (SlotDrive: whether it leaves the line
// high; SlotSeen: the level the line had). Inside it frames the slots since its reset
// into bytes: Drive (what it pulls the line to in the coming eight slots: 0xFF where it
// leaves the line alone) and Receive (the byte the line actually carried); the ROM
// search runs bit by bit (bit, complement, the host's direction). All of it runs under
// the bus's lock; the setters for tests take that lock themselves.
//
// Faults for tests: Silent (the device no longer answers anything: no presence, no
// search, reads 0xFF) and BadCheck (every CRC or confirmation byte it sends is wrong).
#pragma once
#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/Clock.h"

namespace sim::onewire {

using Rom = std::array<uint8_t, 8>;

// The 1-Wire CRC-8 (x^8 + x^5 + x^4 + 1) and CRC-16 (x^16 + x^15 + x^2 + 1), LSB first.
uint8_t Crc8(const uint8_t* bytes, size_t count, uint8_t crc = 0);
uint16_t Crc16(const uint8_t* bytes, size_t count, uint16_t crc = 0);
// Family code, the 48-bit serial (low byte first) and the CRC-8 of the seven.
Rom MakeRom(uint8_t family, uint64_t serial);

enum class Fault { None, Silent, BadCheck };
enum class Level { Normal, StrongPullUp };

class Coupler;

class Device {
 public:
  enum class Line { Main, Aux };

  Device(std::recursive_mutex& lock, Rom rom, Coupler* parent, Line line);
  virtual ~Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const Rom& GetRom() const { return rom_; }
  Coupler* Parent() const { return parent_; }
  Line ParentLine() const { return line_; }

  void SetFault(Fault fault);
  Fault GetFault() const;

  // --- The network's side (its lock held) ---
  bool Answers() const { return fault_ != Fault::Silent; }
  // A reset pulse reached the device: it answers with presence (when not silent) and
  // waits for a ROM command.
  void OnReset();
  // The device's line was cut or reconnected: it waits for the next reset.
  void Disconnect();
  uint8_t Drive();
  void Receive(uint8_t line);
  // One time slot: false when the device pulls the line low in it; then the line's level.
  bool SlotDrive();
  void SlotSeen(bool line);
  // Search: whether the device takes part, its bit at position 0..63, and the bit the
  // host wrote there (a device whose bit differs drops out; after the last it is selected).
  bool Searching() const { return state_ == State::Search; }
  bool SearchBit(int position) const;
  void SearchWritten(int position, bool bit);
  virtual void OnLevel(Level) {}

 protected:
  // The device was selected: its function command comes next.
  virtual void BeginFunction() = 0;
  virtual uint8_t FunctionDrive() = 0;
  virtual void FunctionReceive(uint8_t line) = 0;
  // Any transfer or reset reached the device (before Drive/OnReset); thermometers use
  // it to notice that a conversion went without its strong pull-up.
  virtual void OnActivity() {}
  // Ends the function phase: the device ignores the line until the next reset.
  void Deselect() { state_ = State::Idle; }
  bool BadCheck() const { return fault_ == Fault::BadCheck; }

  std::recursive_mutex& lock_;

 private:
  enum class State { Idle, RomCommand, ReadRom, MatchRom, Search, Function };

  Rom rom_;
  Coupler* parent_;
  Line line_;
  Fault fault_ = Fault::None;
  State state_ = State::Idle;
  int index_ = 0;
  // Slot framing: the slot within the byte, the byte being driven and the one seen; in a
  // search the ROM position and which of its three slots comes next.
  int slot_ = 0;
  uint8_t driving_ = 0xFF;
  uint8_t seen_ = 0;
  int searchPosition_ = 0;
  int searchSlot_ = 0;
};

// DS2409 MicroLAN coupler (family 0x1F): a main and an auxiliary line that it connects
// to the segment it sits on. Commands: 0x66 all lines off, 0xA5 direct-on main, 0xCC
// smart-on main (a reset stimulus byte, during which it resets the main line, a
// presence byte, 0x00 when a device answered there and 0xFF when none did, then the
// confirmation; the line is connected after the confirmation), 0x33 smart-on aux,
// 0x99 discharge lines (both lines pulled low, then off; confirmed like 0x66), 0x5A status read/write (a control byte,
// then the status byte, repeated). The switch commands send their command byte as
// confirmation once. Status byte: bit 0 main line on, bit 1 aux line on.
class Coupler final : public Device {
 public:
  Coupler(std::recursive_mutex& lock, Rom rom, Coupler* parent, Line line,
          std::vector<Device*>* all);

  bool MainOn() const;
  bool AuxOn() const;
  bool LineOn(Line line) const { return line == Line::Main ? MainOn() : AuxOn(); }
  // Every switch command (0x66, 0xA5, 0xCC, 0x33, 0x99) received so far.
  int SwitchCommands() const;

 protected:
  void BeginFunction() override;
  uint8_t FunctionDrive() override;
  void FunctionReceive(uint8_t line) override;

 private:
  void Connect(Line line, bool on);
  // Resets the devices below one line; true when one answered.
  bool ResetLine(Line line);

  std::vector<Device*>* all_;  // every device of the network, for the lines below
  bool main_ = false;
  bool aux_ = false;
  uint8_t command_ = 0;
  int phase_ = 0;
  bool presence_ = false;
  int switchCommands_ = 0;
};

// DS1822 thermometer (family 0x22). 0x44 converts; a conversion takes 93.75 ms at 9
// bits, doubling per bit to 750 ms at 12, on the bus's clock. A parasite-powered part
// only finishes when the strong pull-up follows the command before anything else happens
// on the line and stays on for the whole conversion (ended early, the register keeps its
// value); an externally powered one finishes by itself, and a scratchpad read before
// then shows the old register. 0xBE reads the scratchpad (temperature LSB and
// MSB, TH, TL, configuration, 0xFF, 0x0C, 0x10, CRC-8); 0x4E writes TH, TL and the
// configuration (resolution bits 5 and 6); 0xB4 reads the power supply. The temperature
// register holds 0x0550 (85 °C) until the first conversion. At resolutions below 12 bits
// the low bits of the register are undefined: this part leaves the 12-bit reading there.
class Thermometer final : public Device {
 public:
  // clock may be null: conversions then take no time.
  Thermometer(std::recursive_mutex& lock, Rom rom, Coupler* parent, Line line,
              const platform::Clock* clock = nullptr);
  // The conversion time at the configured resolution, in microseconds.
  int64_t ConversionUs() const;

  // The temperature the next conversion measures, in degrees (rounded to 1/16) or as
  // the raw 16-bit register value.
  void SetTemperature(double celsius);
  void SetRawTemperature(uint16_t raw);
  // Resolution 9 to 12 bits (configuration register), as a host would write it.
  void SetResolution(int bits);
  void SetParasitePowered(bool parasite);
  // Conversions finished / conversions lost for want of the strong pull-up.
  int Conversions() const;
  int FailedConversions() const;
  uint16_t Register() const;

  void OnLevel(Level level) override;

 protected:
  void BeginFunction() override;
  uint8_t FunctionDrive() override;
  void FunctionReceive(uint8_t line) override;
  void OnActivity() override;

 private:
  enum class Conversion { None, WaitingForPower, Powered, Running };
  void FinishConversion();
  // Ends a conversion whose time has passed (externally powered) or whose power ended.
  void Settle(bool powerEnded);
  int64_t NowUs() const;
  void FillScratchpad();

  uint16_t measured_ = 0x0190;  // 25 °C
  uint16_t register_ = 0x0550;
  uint8_t th_ = 0x4B;
  uint8_t tl_ = 0x46;
  uint8_t config_ = 0x7F;
  bool parasite_ = true;
  const platform::Clock* clock_;
  Conversion conversion_ = Conversion::None;
  int64_t conversionStartUs_ = 0;
  int conversions_ = 0;
  int failedConversions_ = 0;
  uint8_t command_ = 0;
  int index_ = 0;
  uint8_t pad_[9] = {};
};

// DS2450 quad A/D converter (family 0x20), 32 bytes of memory: page 0 the conversion
// results (16 bits a channel, left-aligned, LSB first; read-only), page 1 per channel a
// control byte (bits 0-3 resolution, 0 meaning 16; bit 6 output control; bit 7 output
// enable) and a range byte (bit 0: 5.12 V instead of 2.56 V; alarm bits; bit 7 power-on
// flag), page 2 alarm thresholds, page 3 calibration (read-only but for 0x1C).
// 0xAA reads memory from an address to the end of each page, each page followed by the
// inverted CRC-16 (of command, address and data for the first page, of the data for the
// next ones). 0x55 writes memory: after each data byte the inverted CRC-16 (of command,
// address and data for the first byte, of the incremented address and data for the
// next ones), then the byte read back. 0x3C converts the channels of the input mask
// (readout control byte next), answers the inverted CRC-16 of the three bytes and holds
// the line low (reads 0x00) for a few slots while it converts. Power-on: 8 bits,
// 2.56 V range, power-on flag set.
class AtoDConverter final : public Device {
 public:
  AtoDConverter(std::recursive_mutex& lock, Rom rom, Coupler* parent, Line line);

  void SetVoltage(int channel, double volts);
  uint8_t Memory(int address) const;
  int Conversions() const;
  // Read slots the line is held low after a convert command (default 2).
  void SetBusyReads(int reads);

 protected:
  void BeginFunction() override;
  uint8_t FunctionDrive() override;
  void FunctionReceive(uint8_t line) override;

 private:
  bool Writable(int address) const;
  void Convert(uint8_t mask);
  uint16_t Inverted(uint16_t crc) const;

  std::array<uint8_t, 32> memory_{};
  std::array<double, 4> volts_{};
  int busyReads_ = 2;
  int conversions_ = 0;

  // Function phase.
  uint8_t command_ = 0;
  int phase_ = 0;
  uint16_t address_ = 0;
  uint16_t crc_ = 0;
  uint8_t data_ = 0;
  uint8_t mask_ = 0;
  int busyLeft_ = 0;
  std::vector<uint8_t> out_;  // bytes queued to send
};

}  // namespace sim::onewire
