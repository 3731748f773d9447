// OneWireKit: the 1-Wire driver functions on top of a line adapter
// (OneWireAdapterInterface): reset, byte and block transfers, device selection by ROM
// id, the ROM search (also limited to one family), the line level, and the device
// helpers the sensor network needs: the DS2409 coupler switch, the DS2450 A/D converter
// set-up, conversion and read-out, and the DS1822 thermometer scratchpad. Failures push
// a driver error number onto a stack of ten (newest first), which the access layer hands
// on to its callers.
//
// Protocol facts the helpers rely on (the devices' own behaviour):
// - ROM ids are 8 bytes: family code, 48-bit serial number, CRC-8 (x^8 + x^5 + x^4 + 1)
//   of the first seven; a scratchpad's ninth byte is the same CRC of the first eight.
// - DS2450 memory commands answer with the inverted CRC-16 (x^16 + x^15 + x^2 + 1),
//   least significant byte first.
//
// Threads: one caller at a time (the network controller's bus lock).
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include "fieldio/onewire/OneWireAdapterInterface.h"

using OneWireRom = std::array<uint8_t, 8>;

namespace OneWireFamily {
inline constexpr uint8_t DS2409 = 0x1F;  // coupler
inline constexpr uint8_t DS1822 = 0x22;  // thermometer
inline constexpr uint8_t DS2450 = 0x20;  // four-channel A/D converter
}  // namespace OneWireFamily

// Driver error numbers (0 to 104; the unlisted ones are not used).
namespace OneWireKitError {
inline constexpr int kNone = 0;
inline constexpr int kOpenPortFailed = 1;
inline constexpr int kPortOutOfRange = 2;
inline constexpr int kResetFailed = 3;
inline constexpr int kNoPresence = 4;
inline constexpr int kWriteByteFailed = 5;
inline constexpr int kWriteEchoWrong = 6;
inline constexpr int kReadByteFailed = 7;
inline constexpr int kSearchFailed = 8;
inline constexpr int kRomCrcFailed = 9;
inline constexpr int kLevelFailed = 10;
inline constexpr int kScratchpadCrcFailed = 11;
inline constexpr int kCouplerConfirmationWrong = 12;
inline constexpr int kMemoryCrcFailed = 13;
inline constexpr int kMemoryReadBackWrong = 14;
inline constexpr int kConversionNotFinished = 15;
inline constexpr int kWrongArgument = 16;
inline constexpr int kMaxNumber = 104;
}  // namespace OneWireKitError

class OneWireKit {
 public:
  using LineLevel = OneWireAdapterInterface::LineLevel;

  static constexpr int kPorts = 16;
  static constexpr int kErrorStackSize = 10;
  // Read slots a DS2450 conversion may take before it counts as failed (a conversion of
  // four 16-bit channels takes about 5 ms; a read slot byte about 0.5 ms).
  static constexpr int kConversionPolls = 200;

  // DS2409 switch commands of SetSwitch1F.
  static constexpr int kAllLinesOff = 0;
  static constexpr int kDirectOnMain = 1;
  static constexpr int kSmartOnMain = 2;
  static constexpr int kStatusReadWrite = 3;

  // A null adapter behaves as one whose ports never open.
  explicit OneWireKit(std::shared_ptr<OneWireAdapterInterface> adapter);
  OneWireKit(const OneWireKit&) = delete;
  OneWireKit& operator=(const OneWireKit&) = delete;

  // Port 0..15. False (error pushed) when the adapter cannot open it.
  bool Acquire(int port, const std::string& portName);
  void Release(int port);

  // A reset pulse; true when a device answered. Pushes kResetFailed or kNoPresence.
  bool Reset(int port);
  // Writes a byte; false (pushed) when the adapter failed or the line did not carry it.
  bool WriteByte(int port, uint8_t byte);
  // Reads a byte (eight read slots); -1 (pushed) when the adapter failed.
  int ReadByte(int port);
  // Transfers the bytes in place, after a reset when doReset (which must see a presence).
  bool Block(int port, bool doReset, std::span<uint8_t> bytes);
  // Reset, then selects one device: match ROM (0x55) and its id.
  bool Access(int port, const OneWireRom& rom);
  bool SetLevel(int port, LineLevel level);

  // ROM search. First starts over, Next continues; each is true with the id of the
  // device found in GetSerialNum, false when no (further) device answered or the search
  // failed (pushed). FamilySearchSetup makes the next Next start at that family.
  bool First(int port);
  bool Next(int port);
  void FamilySearchSetup(int port, uint8_t family);
  OneWireRom GetSerialNum(int port) const;
  // Searches the devices of one family on the connected segment; fills at most
  // out.size() ids and returns how many.
  int FindFamily(int port, uint8_t family, std::span<OneWireRom> out);

  // DS2409: selects the coupler and sends command 0 (all lines off), 1 (direct-on main),
  // 2 (smart-on main) or 3 (status read/write with the control byte `info`), then reads
  // its reply: one byte plus numExtra. The reply must confirm the command (0, 1: the
  // command byte; 2: the third byte 0xCC; 3: the status byte twice). info receives the
  // second reply byte when there is one.
  bool SetSwitch1F(int port, const OneWireRom& rom, int command, int numExtra, uint8_t& info);

  // DS2450 control and alarm block for memory addresses 8 to 23: every channel at 16
  // bits, its output transistor on when outputsOn, the 5.12 V input range when range512
  // (else 2.56 V), alarms off with thresholds 0x00 and 0xFF.
  static void SetupAtoD(bool outputsOn, bool range512, uint8_t control[16]);
  // Writes the block to addresses 8 to 23, checking each byte's CRC-16 and read-back.
  bool WriteAtoD(int port, const OneWireRom& rom, const uint8_t control[16]);
  // Converts all four channels (command 0x3C) and waits until the converter is done.
  bool DoAtoDConversion(int port, const OneWireRom& rom);
  // Reads the results (page 0, CRC-16 checked) in volts, by the block's resolution and range.
  bool ReadAtoDResults(int port, const OneWireRom& rom, const uint8_t control[16],
                       std::span<float, 4> volts);

  // DS1822: reads the scratchpad (0xBE, nine bytes); false (pushed) on a CRC mismatch.
  bool ReadScratchpad1822(int port, const OneWireRom& rom, uint8_t pad[9]);
  // Degrees Celsius of a scratchpad: the 16-bit two's-complement value at 0.0625 °C
  // per step, with the bits the configured resolution (9 to 12 bits) leaves undefined cleared.
  static double Temperature1822(const uint8_t pad[9]);

  // Error stack: newest first, at most ten kept (the oldest falls out).
  void PushError(int number);
  // Takes the newest number off the stack; 0 when it is empty.
  int PopError();
  // The driver's text for numbers 0 to 104; null for any other number.
  static const char* ErrorText(int number);

  static uint8_t Crc8(std::span<const uint8_t> bytes, uint8_t crc = 0);
  static uint16_t Crc16(std::span<const uint8_t> bytes, uint16_t crc = 0);

 private:
  struct SearchState {
    OneWireRom rom{};
    int lastDiscrepancy = 0;  // bit position 1..64 of the last branch taken as 0
    bool lastDevice = false;
  };

  bool PortOk(int port);
  // Reads the inverted CRC-16 that a DS2450 sends and compares it with crc.
  bool CheckCrc16(int port, uint16_t crc);

  std::shared_ptr<OneWireAdapterInterface> adapter_;
  std::array<SearchState, kPorts> search_{};
  std::array<int, kErrorStackSize> errors_{};
  int errorCount_ = 0;
};
