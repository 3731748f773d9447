#include "trigger_focus/triggercard/TriggerCardDevice.h"

#include <algorithm>
#include <vector>

#include "platform/Thread.h"
#include "trigger_focus/triggercard/TriggerCardFormats.h"
#include "trigger_focus/triggercard/TriggerDriver.h"

using namespace triggercard;

namespace {

constexpr int32_t kOpenFailed = 10000;
constexpr int32_t kNotFound = 13001;
constexpr int32_t kReadFailed = 13003;
constexpr int32_t kWriteFailed = 13004;

constexpr uint32_t kZeroWords = 0x40000;  // 1 MiB per write while clearing
constexpr int64_t kMeasureMs = 1000;
constexpr int64_t kClosingGraceMs = 100;

platform::Event& ContinueUpdateEvent() {
  static platform::Event event(platform::Event::Reset::Auto, false, TriggerCardDevice::kContinueEventName);
  return event;
}

const std::vector<uint32_t>& ZeroBuffer() {
  static const std::vector<uint32_t> zeros(kZeroWords, 0);
  return zeros;
}

}  // namespace

// Counts a call while it runs, so the destructor can wait until none is left.
class TriggerCardDevice::ActiveCall {
 public:
  explicit ActiveCall(std::atomic<int>& count) : count_(count) { ++count_; }
  ~ActiveCall() {
    if (--count_ == 0) count_.notify_all();
  }
  ActiveCall(const ActiveCall&) = delete;
  ActiveCall& operator=(const ActiveCall&) = delete;

 private:
  std::atomic<int>& count_;
};

TriggerCardDevice::TriggerCardDevice(int32_t headIndex, int32_t indexPin, bool simulation, platform::DrivePacer* pacer)
    : headIndex_(headIndex),
      simulation_(simulation),
      pacer_(pacer != nullptr ? *pacer : platform::DrivePacer::Default()),
      indexBit_(indexPin >= 0 && indexPin < 16 ? 1u << indexPin : 0u),
      continueEvent_(ContinueUpdateEvent()) {
  if (simulation_) return;
  try {
    if (!OpenAndIdentify()) {
      deviceName_ = kSecondDeviceName;
      if (!OpenAndIdentify()) throw kNotFound;
    }
    MeasureClock();
  } catch (int32_t) {
    handle_.reset();
    throw kOpenFailed;
  }
}

TriggerCardDevice::~TriggerCardDevice() {
  closing_ = true;
  if (uploadPaused_) {
    try {
      pacer_.SleepMs(kClosingGraceMs);
    } catch (const platform::ThreadExit&) {
      // The exit request stays set; the thread's next alertable wait ends it.
    }
  }
  // A writer polling the pause, or a call inside the driver, must be out before the
  // members go.
  for (int n = activeCalls_.load(); n != 0; n = activeCalls_.load()) activeCalls_.wait(n);
}

bool TriggerCardDevice::OpenAndIdentify() {
  handle_ = platform::OpenKernelDevice(deviceName_);
  if (!handle_) throw kNotFound;
  // Register 9 is the TR card's free-running counter and moves between two reads; on a
  // TR8 card it is a debug register that stands still.
  uint32_t first = 0;
  uint32_t second = 0;
  uint32_t third = 0;
  ReadRegister(TR8_DEBUG_TRTIME, first);
  ReadRegister(TR8_DEBUG_TRTIME, second);
  bool trCard = false;
  if (first != second) {
    ReadRegister(TR8_DEBUG_TRTIME, third);
    trCard = third != second;
  }
  trCard_ = trCard;
  uint32_t input = 0;
  if (trCard_) {
    registerCount_ = kTrRegisterCount;
    ReadRegister(TR_ACTUAL_IO, input);
    input ^= kTrInvertedInput;
  } else {
    registerCount_ = kTr8RegisterCount;
    // The index input shows in the I/O word only while it is selected.
    WriteRegister(TR8_PIPE_INPUTSE, kInputSelectIndex);
    const bool read = handle_ != nullptr && DriverReadRegister(*handle_, TR8_ACTUAL_IO, input);
    WriteRegister(TR8_PIPE_INPUTSE, kInputSelectNormal);
    ThrowUnless(read, kReadFailed);
  }
  const int32_t servedHead = (input & indexBit_) != 0 ? 1 : 0;
  if (indexBit_ != 0 && servedHead == headIndex_) return true;
  handle_.reset();
  return false;
}

void TriggerCardDevice::MeasureClock() {
  // The free-running counter: register 9 on a TR card, register 24 on a TR8 card.
  const uint32_t counter = trCard_ ? static_cast<uint32_t>(TR_ACTUAL_TIME) : static_cast<uint32_t>(TR8_ACTUAL_TIME);
  uint32_t before = 0;
  ReadRegister(counter, before);
  const int64_t usBefore = pacer_.NowUs();

  for (uint32_t at = 0; at < kMemorySize / 4; at += kZeroWords) WriteMemory(ZeroBuffer(), at);

  pacer_.SleepMs(kMeasureMs);
  uint32_t after = 0;
  ReadRegister(counter, after);
  const int64_t usAfter = pacer_.NowUs();
  const double hz = ClockHzFromReadings(before, after, usBefore, usAfter, kNominalClockHz);
  // A counter that stood still for a second would leave every time instruction 0 ticks long.
  if (hz <= 0.0) throw kOpenFailed;
  clockHz_ = hz;
}

int32_t TriggerCardDevice::GetCardType() const { return trCard_ ? kCardTypeTR : kCardTypeTR8; }

bool TriggerCardDevice::Bound(uint32_t wordIndex, size_t& words) const {
  const uint64_t endWords = uint64_t{kMemorySize} / 4 + registerCount_;
  if (wordIndex >= endWords) return false;
  words = static_cast<size_t>(std::min<uint64_t>(words, endWords - wordIndex));
  return words != 0;
}

void TriggerCardDevice::ReadRegister(uint32_t number, uint32_t& value) {
  ActiveCall call(activeCalls_);
  if (Idle()) return;
  uint32_t read = 0;
  ThrowUnless(handle_ != nullptr && DriverReadRegister(*handle_, number, read), kReadFailed);
  value = read;
}

void TriggerCardDevice::WriteRegister(uint32_t number, uint32_t value) {
  ActiveCall call(activeCalls_);
  if (Idle()) return;
  ThrowUnless(handle_ != nullptr && DriverWriteRegister(*handle_, number, value), kWriteFailed);
}

void TriggerCardDevice::ReadMemory(std::span<uint32_t> buffer, uint32_t wordIndex) {
  ActiveCall call(activeCalls_);
  if (Idle()) return;
  size_t words = buffer.size();
  if (!Bound(wordIndex, words)) return;
  ThrowUnless(handle_ != nullptr && DriverReadWords(*handle_, uint64_t{wordIndex} * 4, buffer.first(words)), kReadFailed);
}

void TriggerCardDevice::WriteMemory(std::span<const uint32_t> buffer, uint32_t wordIndex) {
  ActiveCall call(activeCalls_);
  if (simulation_) return;
  while (uploadPaused_ && !closing_) pacer_.SleepMs(kPausePollMs);
  if (closing_) return;
  size_t words = buffer.size();
  if (!Bound(wordIndex, words)) return;
  ThrowUnless(handle_ != nullptr && DriverWriteWords(*handle_, uint64_t{wordIndex} * 4, buffer.first(words)),
          kWriteFailed);
}
