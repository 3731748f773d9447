#include "sim/trigger/FpgaCardSim.h"

#include <algorithm>
#include <array>
#include <cerrno>


namespace sim::trigger {

namespace {

constexpr uint32_t kBlockRegisters = 32;
constexpr uint32_t kPosition = 23;
constexpr uint32_t kTime = 24;
constexpr uint32_t kIo = 25;
constexpr uint32_t kMemoryWords = 2 * FpgaCardSim::kHeadMemoryWords;

}  // namespace

class FpgaCardSim::Core final : public SimCardCore {
 public:
  explicit Core(const Config& config)
      : SimCardCore(config.clock != nullptr ? *config.clock : platform::GetClock(), config.clockHz,
                    config.counterStart, kMemoryWords),
        version_(config.version) {}

  struct Block {
    std::array<uint32_t, kBlockRegisters> registers{};
    int32_t position = 0;
    uint16_t outputs = 0;
  };

  uint32_t version_;
  uint32_t size_ = kMemoryWords * 4;
  uint32_t global_ = 0;
  std::array<Block, 2> blocks_;

 protected:
  uint32_t ReadRegisterLocked(uint32_t address, uint32_t& value) override {
    if (address == kGlobalRegister) {
      value = global_;
      return 0;
    }
    int head = 0;
    uint32_t number = 0;
    if (!Locate(address, head, number)) return EINVAL;
    const Block& b = blocks_[head];
    switch (number) {
      case kPosition: value = static_cast<uint32_t>(b.position); break;
      case kTime: value = counter_.Value(); break;
      case kIo: value = uint32_t{b.outputs} << 16; break;
      default: value = b.registers[number]; break;
    }
    return 0;
  }

  uint32_t WriteRegisterLocked(uint32_t address, uint32_t value) override {
    if (address == kGlobalRegister) {
      global_ = value;
      return 0;
    }
    int head = 0;
    uint32_t number = 0;
    if (!Locate(address, head, number)) return EINVAL;
    blocks_[head].registers[number] = value;
    if (number == kIo) blocks_[head].outputs = static_cast<uint16_t>(value >> 16);
    return 0;
  }

  uint32_t QueryLocked(Request request, uint32_t& value) override {
    value = request == Request::Size ? size_ : version_;
    return 0;
  }

  uint32_t TransferLocked(bool write, uint64_t wordOffset, std::span<uint32_t> words) override {
    if (wordOffset > kMemoryWords || words.size() > kMemoryWords - wordOffset) return EINVAL;
    if (write)
      std::copy(words.begin(), words.end(), memory_.begin() + static_cast<ptrdiff_t>(wordOffset));
    else
      std::copy_n(memory_.begin() + static_cast<ptrdiff_t>(wordOffset), words.size(), words.begin());
    return 0;
  }

 private:
  static bool Locate(uint32_t address, int& head, uint32_t& number) {
    if (address % 4 != 0) return false;
    for (int h = 0; h < 2; ++h) {
      if (address >= kBlockBase[h] && address < kBlockBase[h] + kBlockRegisters * 4) {
        head = h;
        number = (address - kBlockBase[h]) / 4;
        return true;
      }
    }
    return false;
  }
};

FpgaCardSim::FpgaCardSim(const Config& config) : FpgaCardSim(std::make_shared<Core>(config)) {}

FpgaCardSim::FpgaCardSim(std::shared_ptr<Core> core) : SimCard(core, kName), core_(std::move(core)) {}

FpgaCardSim::~FpgaCardSim() = default;

void FpgaCardSim::SetPosition(int head, int32_t counts) {
  std::lock_guard<std::mutex> g(core_->Lock());
  core_->blocks_.at(static_cast<size_t>(head)).position = counts;
}

void FpgaCardSim::SetVersion(uint32_t version) {
  std::lock_guard<std::mutex> g(core_->Lock());
  core_->version_ = version;
}

void FpgaCardSim::SetSizeAnswer(uint32_t bytes) {
  std::lock_guard<std::mutex> g(core_->Lock());
  core_->size_ = bytes;
}

uint32_t FpgaCardSim::StoredRegister(int head, uint32_t number) const {
  std::lock_guard<std::mutex> g(core_->Lock());
  return number < kBlockRegisters ? core_->blocks_.at(static_cast<size_t>(head)).registers[number] : 0;
}

uint32_t FpgaCardSim::GlobalRegister() const {
  std::lock_guard<std::mutex> g(core_->Lock());
  return core_->global_;
}

}  // namespace sim::trigger
