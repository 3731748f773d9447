#include "sim/trigger/TriggerCardSim.h"

#include <algorithm>
#include <cerrno>

namespace sim::trigger {

namespace {

// Register numbers the card gives a meaning of its own (the execution registers are the
// engine's).
constexpr uint32_t kTr8Count = 32;
constexpr uint32_t kTr8Time = 24;
constexpr uint32_t kTr8Io = 25;
constexpr uint32_t kTr8InputSelect = 31;
constexpr uint32_t kTr8SelectIndex = 0xF301;

constexpr uint32_t kTrCount = 13;
constexpr uint32_t kTrTime = 9;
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
        registers_(config.kind == Kind::TR8 ? kTr8Count : kTrCount, 0),
        engine_(config.kind == Kind::TR8 ? CardLayout::Tr8 : CardLayout::Tr, memory_, 0,
                config.kind == Kind::TR8 ? kMemoryWords / 8 : kMemoryWords / 2, counter_) {}

  const Kind kind_;
  const uint32_t indexBit_;
  const bool indexHigh_;
  uint32_t reads_ = 0;  // TR: time-counter reads, each moves it on
  std::vector<uint32_t> registers_;
  CardEngine engine_;

  int EngineCount() const override { return 1; }
  CardEngine& Engine(int) override { return engine_; }
  int64_t NowUs() const { return Clock().NowUs(); }

 protected:
  uint32_t ReadRegisterLocked(uint32_t address, uint32_t& value) override {
    if (address >= registers_.size()) return EINVAL;
    value = kind_ == Kind::TR8 ? ReadTr8(address) : ReadTr(address);
    return 0;
  }

  uint32_t WriteRegisterLocked(uint32_t address, uint32_t value) override {
    if (address >= registers_.size()) return EINVAL;
    registers_[address] = value;
    engine_.RegisterWritten(address, registers_, NowUs());
    return 0;
  }

  uint32_t TransferLocked(bool write, uint64_t wordOffset, std::span<uint32_t> words) override {
    const uint64_t end = uint64_t{kMemoryWords} + registers_.size();
    if (wordOffset > end || words.size() > end - wordOffset) return EINVAL;
    if (write && wordOffset < kMemoryWords)
      engine_.MemoryWritten(wordOffset, std::min<uint64_t>(words.size(), kMemoryWords - wordOffset));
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
    return (engine_.Inputs() & ~indexBit_) | (indexHigh_ ? indexBit_ : 0u);
  }

  uint32_t ReadTr8(uint32_t number) {
    switch (number) {
      case kTr8Time: return counter_.Value();
      case kTr8Io: {
        const uint32_t in = registers_[kTr8InputSelect] == kTr8SelectIndex ? InputsWithIndex() : engine_.Inputs();
        return in | (uint32_t{engine_.Outputs()} << 16);
      }
      default: {
        uint32_t value = 0;
        return engine_.ReadRegister(number, NowUs(), value) ? value : registers_[number];
      }
    }
  }

  uint32_t ReadTr(uint32_t number) {
    switch (number) {
      case kTrTime: return counter_.Value() + ++reads_;
      case kTrIo: return (InputsWithIndex() ^ kTrInvertedInput) | (uint32_t{engine_.Outputs()} << 16);
      default: {
        uint32_t value = 0;
        return engine_.ReadRegister(number, NowUs(), value) ? value : registers_[number];
      }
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
  core_->engine_.SetStaticPosition(counts, core_->NowUs());
}

void TriggerCardSim::SetPositionZ(int32_t counts) {
  std::lock_guard<std::mutex> g(core_->Lock());
  core_->engine_.SetPositionZ(counts);
}

void TriggerCardSim::SetInputs(uint16_t inputs) {
  std::lock_guard<std::mutex> g(core_->Lock());
  core_->engine_.SetInputs(inputs);
}

uint32_t TriggerCardSim::StoredRegister(uint32_t number) const {
  std::lock_guard<std::mutex> g(core_->Lock());
  return number < core_->registers_.size() ? core_->registers_[number] : 0;
}

uint16_t TriggerCardSim::Outputs() const {
  std::lock_guard<std::mutex> g(core_->Lock());
  return core_->engine_.Outputs();
}

}  // namespace sim::trigger
