// TriggerCardSim: a simulated PCI trigger card, a TR8 or an older TR card, under one of
// the kernel-device names "\\.\Triggercard1" and "\\.\Triggercard2". It stores what is
// written, answers reads and executes its instruction ring through a CardEngine (see
// CardEngine.h for the execution registers and the model) when the simulated world
// steps it; nothing runs until the host makes CONTROL active and Running.
//
// Registers by number. TR8 (32): 23 the position (set by the test or moved by the
// world), 24 the time counter, 25 the I/O word (inputs bits 0-15, outputs 16-31), 31 the
// input selection; the index input shows at its pin in register 25 only while register
// 31 holds 0xF301, else the pin reads like any other input. Register 9 moves only when an
// instruction completes. TR (13): 9 the time counter, which moves on every read even
// while the clock stands still, 10 the Y position, 11 Z, 12 the I/O word with the index
// input always at its pin and input 15 read inverted. Other registers keep what was
// written (0 at first). Numbers beyond the map: EINVAL.
//
// Device file: the instruction memory (4 MiB, 1,048,576 words) followed by the
// registers; words written there behave as register writes. Transfers reaching outside
// the file: EINVAL.
//
// The index input names a head: level low for the first, high for the second. A stopped
// counter (SetClockRate(0)) still moves on a TR's reads.
//
// Thread-safe (see SimCardCore.h).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include "platform/Clock.h"
#include "sim/trigger/SimCard.h"

namespace sim::trigger {

class TriggerCardSim final : public SimCard {
 public:
  enum class Kind { TR8, TR };
  static constexpr const char* kFirstName = "\\\\.\\Triggercard1";
  static constexpr const char* kSecondName = "\\\\.\\Triggercard2";
  static constexpr uint32_t kMemoryWords = 0x100000;

  struct Config {
    Kind kind = Kind::TR8;
    std::string deviceName = kFirstName;
    int32_t indexHead = 0;  // the head the index input names
    int32_t indexPin = 15;  // input line 0-15
    double clockHz = 34'000'000.0;
    uint32_t counterStart = 0;
    const platform::Clock* clock = nullptr;  // null: the process clock
  };

  explicit TriggerCardSim(const Config& config);
  ~TriggerCardSim() override;

  Kind GetKind() const;
  uint32_t RegisterCount() const;
  // Test controls.
  void SetPosition(int32_t counts);  // a standing position
  void SetPositionZ(int32_t counts);  // TR
  void SetInputs(uint16_t inputs);  // the input lines (the index pin aside)
  // Read-back without a request.
  uint32_t StoredRegister(uint32_t number) const;  // 0 beyond the map
  uint16_t Outputs() const;

  class Core;

 private:
  TriggerCardSim(std::shared_ptr<Core> core, const std::string& name);
  std::shared_ptr<Core> core_;
};

}  // namespace sim::trigger
