// FpgaCardSim: the simulated FPGA trigger card under "\\.\ZenqFPGA", at register level.
// One card carries both heads: a register block of 32 TR8-style registers per head at
// byte address 0xA00 (first head) and 0xC00 (second head), the card-wide register at
// byte address 20, and an instruction memory of 0x200000 words per head, the first
// head's at word 0 and the second's at word 0x200000. It answers the size request with
// its memory size in bytes (unless the test sets another answer) and the version request
// with 0x010000 (settable). Any number of handles may be open at once.
//
// In each block: register 24 the card's time counter; the execution registers (23 the
// head's position, 25 its I/O word, CONTROL, the pointers, ...) belong to the head's
// CardEngine, which runs the head's ring when the simulated world steps it (see
// CardEngine.h; an instruction written into registers 0-5 runs when register 5 is
// written); the others keep what was written. Addresses outside the blocks and the
// card-wide register, and transfers outside the memory: EINVAL.
//
// Thread-safe (see SimCardCore.h).
#pragma once
#include <cstdint>
#include <memory>
#include <vector>
#include "platform/Clock.h"
#include "sim/trigger/SimCard.h"

namespace sim::trigger {

class FpgaCardSim final : public SimCard {
 public:
  static constexpr const char* kName = "\\\\.\\ZenqFPGA";
  static constexpr uint32_t kHeadMemoryWords = 0x200000;
  static constexpr uint32_t kBlockBase[2] = {0xA00, 0xC00};
  static constexpr uint32_t kGlobalRegister = 20;

  struct Config {
    double clockHz = 34'000'000.0;
    uint32_t counterStart = 0;
    uint32_t version = 0x010000;
    const platform::Clock* clock = nullptr;  // null: the process clock
  };

  explicit FpgaCardSim(const Config& config);
  ~FpgaCardSim() override;

  // Test controls.
  void SetPosition(int head, int32_t counts);  // a standing position
  void SetInputs(int head, uint16_t inputs);
  uint16_t Outputs(int head) const;
  void SetVersion(uint32_t version);
  void SetSizeAnswer(uint32_t bytes);
  // Read-back without a request (Memory() indexes the whole card memory).
  uint32_t StoredRegister(int head, uint32_t number) const;
  uint32_t GlobalRegister() const;

  class Core;

 private:
  FpgaCardSim(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace sim::trigger
