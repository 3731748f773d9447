#include "sim/trigger/FpgaCardSim.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>


namespace sim::trigger {

namespace {

constexpr uint32_t kBlockRegisters = 32;
constexpr uint32_t kTime = 24;
constexpr uint32_t kMemoryWords = 2 * FpgaCardSim::kHeadMemoryWords;
constexpr uint32_t kHeadSlots = FpgaCardSim::kHeadMemoryWords / 8;

}  // namespace

class FpgaCardSim::Core final : public SimCardCore {
 public:
  explicit Core(const Config& config)
      : SimCardCore(config.clock != nullptr ? *config.clock : platform::GetClock(), config.clockHz,
                    config.counterStart, kMemoryWords),
        version_(config.version),
        engines_{std::make_unique<CardEngine>(CardLayout::Fpga, memory_, 0, kHeadSlots, counter_),
                 std::make_unique<CardEngine>(CardLayout::Fpga, memory_, kHeadMemoryWords, kHeadSlots, counter_)} {}

  uint32_t version_;
  uint32_t size_ = kMemoryWords * 4;
  uint32_t global_ = 0;
  std::array<std::array<uint32_t, kBlockRegisters>, 2> registers_{};
  std::array<std::unique_ptr<CardEngine>, 2> engines_;

  int EngineCount() const override { return 2; }
  CardEngine& Engine(int index) override { return *engines_.at(static_cast<size_t>(index)); }
  int64_t NowUs() const { return Clock().NowUs(); }

 protected:
  uint32_t ReadRegisterLocked(uint32_t address, uint32_t& value) override {
    if (address == kGlobalRegister) {
      value = global_;
      return 0;
    }
    int head = 0;
    uint32_t number = 0;
    if (!Locate(address, head, number)) return EINVAL;
    if (number == kTime)
      value = counter_.Value();
    else if (!engines_[head]->ReadRegister(number, NowUs(), value))
      value = registers_[head][number];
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
    registers_[head][number] = value;
    engines_[head]->RegisterWritten(number, registers_[head], NowUs());
    return 0;
  }

  uint32_t QueryLocked(Request request, uint32_t& value) override {
    value = request == Request::Size ? size_ : version_;
    return 0;
  }

  uint32_t TransferLocked(bool write, uint64_t wordOffset, std::span<uint32_t> words) override {
    if (wordOffset > kMemoryWords || words.size() > kMemoryWords - wordOffset) return EINVAL;
    if (write) {
      std::copy(words.begin(), words.end(), memory_.begin() + static_cast<ptrdiff_t>(wordOffset));
      for (auto& engine : engines_) engine->MemoryWritten(wordOffset, words.size());
    } else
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
  core_->Engine(head).SetStaticPosition(counts, core_->NowUs());
}

void FpgaCardSim::SetInputs(int head, uint16_t inputs) {
  std::lock_guard<std::mutex> g(core_->Lock());
  core_->Engine(head).SetInputs(inputs);
}

uint16_t FpgaCardSim::Outputs(int head) const {
  std::lock_guard<std::mutex> g(core_->Lock());
  return core_->Engine(head).Outputs();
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
  return number < kBlockRegisters ? core_->registers_.at(static_cast<size_t>(head))[number] : 0;
}

uint32_t FpgaCardSim::GlobalRegister() const {
  std::lock_guard<std::mutex> g(core_->Lock());
  return core_->global_;
}

}  // namespace sim::trigger
