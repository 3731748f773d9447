// SimEcoDrive: a positioning drive whose parameters are read and written over PCP.
// Positions are signed 32-bit drive units, sent as a high and a low data word.
//   0x201E firmware version, 16 characters (read)
//   0x2031 / 0x2032 maximum / minimum position (read, write)
//   0x2033 current position (read)
//   0x2034 current position preset (write); command word 0x300C written with 3 takes it
//   0x3FA6 target position table: subindex word 0x0900 answers the number of entries
//          (2 bytes), 0x0A00 + n * 0x100 segment n of up to 16 entries; past the table
//          the read is refused. A write of six bytes (entry index, high, low word) sets
//          one entry.
// Motion runs as on the drive: a move to a table entry or a reference run (the machine
// starts them on the drive's own inputs; here StartMove / StartReference) executes only
// with the power stage on and the drive enabled, and is refused otherwise. A reference
// run makes the current position the preset.
#pragma once
#include <array>
#include <string>

#include "sim/interbus/SimPcpDevice.h"

namespace interbus_sim {

class SimEcoDrive final : public SimPcpDevice {
 public:
  static constexpr int kTableSize = 64;
  static constexpr int kSegmentEntries = 16;

  explicit SimEcoDrive(int communicationReference);

  void SetVersionText(const std::string& text);  // cut or padded with blanks to 16
  void SetCurrentPosition(int32_t raw);
  void SetLimits(int32_t minimum, int32_t maximum);
  void SetTargetEntry(int index, int32_t raw);
  // How many table entries the drive holds (0 to 64).
  void SetTableLength(int entries);

  void SetPower(bool on);
  void SetEnabled(bool on);
  // False, and nothing moves, when the drive is not powered and enabled or the entry is
  // outside the table.
  bool StartMove(int entry);
  bool StartReference();
  bool Referenced() const;
  uint32_t Refused() const;

  int32_t CurrentPosition() const;
  int32_t Preset() const;
  int32_t Minimum() const;
  int32_t Maximum() const;
  int32_t TargetEntry(int index) const;
  std::vector<uint16_t> CommandWords() const;
  // Reads of the table so far (subindex words).
  std::vector<uint16_t> TableReads() const;

 protected:
  std::optional<std::vector<uint8_t>> ReadObject(uint16_t index, uint16_t subindexWord) override;
  bool WriteObject(uint16_t index, uint16_t lengthWord, const std::vector<uint8_t>& data) override;

 private:
  std::string version_ = "ECODRIVE03 FGP03";
  int32_t current_ = 0;
  int32_t preset_ = 0;
  int32_t minimum_ = -1'000'000;
  int32_t maximum_ = 1'000'000;
  std::array<int32_t, kTableSize> table_{};
  int tableLength_ = kTableSize;
  std::vector<uint16_t> commandWords_;
  std::vector<uint16_t> tableReads_;
  bool power_ = false;
  bool enabled_ = false;
  bool referenced_ = false;
  uint32_t refused_ = 0;
};

}  // namespace interbus_sim
