#include "sim/trigger/TriggerCardSim.h"

#include <cerrno>

namespace sim::trigger {

namespace {

// Register numbers the card gives a meaning of its own.
constexpr uint32_t kTr8Count = 32;
constexpr uint32_t kTr8Position = 23;
constexpr uint32_t kTr8Time = 24;
constexpr uint32_t kTr8Io = 25;
constexpr uint32_t kTr8InputSelect = 31;
constexpr uint32_t kTr8SelectIndex = 0xF301;

constexpr uint32_t kTrCount = 13;
constexpr uint32_t kTrTime = 9;
constexpr uint32_t kTrPosition = 10;
constexpr uint32_t kTrIo = 12;
constexpr uint32_t kTrInvertedInput = 0x8000;

}  // namespace

class TriggerCardSim::Core final : public SimCardCore {
 public:
  explicit Core(const Config& config)
      : SimCardCore(config.clock != nullptr ? *config.clock : platform::GetClock(), config.clockHz,
                    config.counterStart, kMemoryWords),
        kind_(config.kind),
        indexBit_(config.indexPin >= 0 && config.indexPin < 16 ? 1u << config.indexPin : 0u),
        indexHigh_(config.indexHead != 0),
        registers_(config.kind == Kind::TR8 ? kTr8Count : kTrCount, 0) {}

  const Kind kind_;
  const uint32_t indexBit_;
  const bool indexHigh_;
  uint32_t reads_ = 0;  // TR: time-counter reads, each moves it on
  int32_t position_ = 0;
  uint16_t inputs_ = 0;
  uint16_t outputs_ = 0;
  std::vector<uint32_t> registers_;

 protected:
  uint32_t ReadRegisterLocked(uint32_t address, uint32_t& value) override {
    if (address >= registers_.size()) return EINVAL;
    value = kind_ == Kind::TR8 ? ReadTr8(address) : ReadTr(address);
    return 0;
  }

  uint32_t WriteRegisterLocked(uint32_t address, uint32_t value) override {
    if (address >= registers_.size()) return EINVAL;
    registers_[address] = value;
    if (address == (kind_ == Kind::TR8 ? kTr8Io : kTrIo)) outputs_ = static_cast<uint16_t>(value >> 16);
    return 0;
  }

  uint32_t TransferLocked(bool write, uint64_t wordOffset, std::span<uint32_t> words) override {
    const uint64_t end = uint64_t{kMemoryWords} + registers_.size();
    if (wordOffset > end || words.size() > end - wordOffset) return EINVAL;
    for (size_t i = 0; i < words.size(); ++i) {
      const uint64_t at = wordOffset + i;
      if (at < kMemoryWords) {
        if (write)
          memory_[at] = words[i];
        else
          words[i] = memory_[at];
      } else {
        const uint32_t number = static_cast<uint32_t>(at - kMemoryWords);
        if (write)
          WriteRegisterLocked(number, words[i]);
        else
          ReadRegisterLocked(number, words[i]);
      }
    }
    return 0;
  }

 private:
  // The input lines with the index line at its pin.
  uint32_t InputsWithIndex() const {
    return (inputs_ & ~indexBit_) | (indexHigh_ ? indexBit_ : 0u);
  }

  uint32_t ReadTr8(uint32_t number) {
    switch (number) {
      case kTr8Position: return static_cast<uint32_t>(position_);
      case kTr8Time: return counter_.Value();
      case kTr8Io: {
        const uint32_t in = registers_[kTr8InputSelect] == kTr8SelectIndex ? InputsWithIndex() : inputs_;
        return in | (uint32_t{outputs_} << 16);
      }
      default: return registers_[number];
    }
  }

  uint32_t ReadTr(uint32_t number) {
    switch (number) {
      case kTrTime: return counter_.Value() + ++reads_;
      case kTrPosition: return static_cast<uint32_t>(position_);
      case kTrIo: return (InputsWithIndex() ^ kTrInvertedInput) | (uint32_t{outputs_} << 16);
      default: return registers_[number];
    }
  }
};

TriggerCardSim::TriggerCardSim(const Config& config) : TriggerCardSim(std::make_shared<Core>(config), config.deviceName) {}

TriggerCardSim::TriggerCardSim(std::shared_ptr<Core> core, const std::string& name)
    : SimCard(core, name), core_(std::move(core)) {}

TriggerCardSim::~TriggerCardSim() = default;

TriggerCardSim::Kind TriggerCardSim::GetKind() const { return core_->kind_; }

uint32_t TriggerCardSim::RegisterCount() const { return static_cast<uint32_t>(core_->registers_.size()); }

void TriggerCardSim::SetPosition(int32_t counts) {
  std::lock_guard<std::mutex> g(core_->Lock());
  core_->position_ = counts;
}

void TriggerCardSim::SetInputs(uint16_t inputs) {
  std::lock_guard<std::mutex> g(core_->Lock());
  core_->inputs_ = inputs;
}

uint32_t TriggerCardSim::StoredRegister(uint32_t number) const {
  std::lock_guard<std::mutex> g(core_->Lock());
  return number < core_->registers_.size() ? core_->registers_[number] : 0;
}

uint16_t TriggerCardSim::Outputs() const {
  std::lock_guard<std::mutex> g(core_->Lock());
  return core_->outputs_;
}

}  // namespace sim::trigger
