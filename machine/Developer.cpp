#include "machine/Developer.h"

#include <atomic>
#include <mutex>
#include <string>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "app/ThreadHelpers.h"
#include "fieldio/DigitalIn.h"
#include "fieldio/IOEngine.h"
#include "platform/DrivePacer.h"
#include "platform/Thread.h"

namespace {

constexpr const char kKeyName[] = "Automation\\Developer\\";
constexpr int64_t kPollMs = 100;
constexpr int64_t kEndBoundMs = 1000;

struct Texts {
  const char* program;
  const char* description;
  const char* condition;
};

constexpr Texts kSwitchedOff{"Switched off", "", "Waiting for \"Ready\" signal"};
constexpr Texts kReady{"Ready", "Waiting", ""};
constexpr Texts kWorking{"Working", "Busy", ""};
constexpr Texts kStopped{"Stopped", "Error", "Waiting for user action"};

std::string Key() { return std::string(kRegistryRootKey) + kKeyName; }

// A missing switch is written back as 0 with a debug note.
uint32_t ReadSwitch(RegistryAccess& registry, const char* name, const char* info) {
  uint32_t value = 0;
  if (!registry.ReadDword(Key(), name, value, true)) {
    value = 0;
    registry.WriteDword(Key(), name, 0);
    Error(702, std::string(kKeyName) + info, Error::DEBUG);
  }
  return value;
}

}  // namespace

// What the thread uses. module is cleared (under lock) by the destructor; after that a
// pass that is still running reads no input and writes nothing.
struct Developer::State {
  State(IOEngine& e, platform::DrivePacer& p, bool on)
      : engine(e), pacer(p), active(on), ready(!on) {}

  IOEngine& engine;
  platform::DrivePacer& pacer;
  const bool active;
  std::unique_ptr<DigitalIn> readyIn;
  std::unique_ptr<DigitalIn> busyIn;
  std::unique_ptr<DigitalIn> faultIn;
  std::atomic<bool> ready;
  std::atomic<bool> busy{false};
  std::atomic<bool> fault{false};

  std::mutex mutex;
  AutomationModul* module = nullptr;

  bool Released() {
    std::lock_guard lock(mutex);
    return module == nullptr;
  }

  bool Read(DigitalIn& input) { return !Released() && engine.GetDigital(input.GetHandle()); }

  // One poll: the flags and the texts of the latest row that applies.
  void Pass() {
    bool isReady = true;
    bool isBusy = false;
    bool isFault = false;
    Texts texts = kReady;
    if (active) {
      isReady = Read(*readyIn);
      texts = isReady ? kReady : kSwitchedOff;
      isBusy = Read(*busyIn);
      if (isBusy) texts = kWorking;
      isFault = Read(*faultIn);
      if (isFault) texts = kStopped;
    }
    std::lock_guard lock(mutex);
    if (module == nullptr) return;
    ready = isReady;
    busy = isBusy;
    fault = isFault;
    module->SetTexts(texts.program, texts.description, texts.condition);
  }

  int Run() {
    try {
      for (;;) {
        Pass();
        pacer.SleepMs(kPollMs);
      }
    } catch (const Error&) {
      // Reported when it was made; the thread ends.
    } catch (...) {
      platform::RethrowIfThreadExit();
      Error(10001, "DeveloperThread", Error::FATAL);
    }
    return 0;
  }
};

Developer::Developer(IOEngine& engine) : Developer(engine, platform::DrivePacer::Default()) {}

Developer::Developer(IOEngine& engine, platform::DrivePacer& pacer) {
  auto readyIn = std::make_unique<DigitalIn>(engine, "ready", kKeyName);
  auto busyIn = std::make_unique<DigitalIn>(engine, "busy", kKeyName);
  auto faultIn = std::make_unique<DigitalIn>(engine, "fault", kKeyName);

  RegistryAccess registry;
  if (!registry.ReadDword(Key(), "IsActive", active_, false))
    throw Error(702, std::string(kKeyName) + "IsActive", Error::FATAL);
  warnIfBusy_ = ReadSwitch(registry, "WarnIfBusy[bool]", "WarnIfBusy");
  warnIfError_ = ReadSwitch(registry, "WarnIfError[bool]", "WarnIfError");

  SetModuleName("Processor");
  const Texts& first = active_ != 0 ? kSwitchedOff : kReady;
  SetTexts(first.program, first.description, first.condition);

  state_ = std::make_shared<State>(engine, pacer, active_ != 0);
  state_->readyIn = std::move(readyIn);
  state_->busyIn = std::move(busyIn);
  state_->faultIn = std::move(faultIn);
  state_->module = this;
  std::shared_ptr<State> state = state_;
  thread_ = std::make_unique<platform::Thread>("DeveloperThread", [state] { return state->Run(); });
  if (!thread_->Started()) {
    thread_.reset();
    state_->module = nullptr;
    throw Error(706, "DeveloperThread", Error::FATAL);
  }
}

Developer::~Developer() {
  {
    std::lock_guard lock(state_->mutex);
    state_->module = nullptr;
  }
  if (!thread_) return;
  thread_->RequestExit();
  if (!JoinWithinClockMs(*thread_, kEndBoundMs)) Error(526, " Developer", Error::FATAL);
  thread_.reset();
}

bool Developer::IsReady() const { return state_->ready.load(); }
bool Developer::IsBusy() const { return state_->busy.load(); }
bool Developer::IsError() const { return state_->fault.load(); }
