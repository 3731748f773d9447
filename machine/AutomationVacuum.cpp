#include "machine/AutomationVacuum.h"

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "app/ThreadHelpers.h"
#include "fieldio/DigitalIn.h"
#include "fieldio/IOEngine.h"
#include "machine/Flatbed.h"
#include "platform/DrivePacer.h"
#include "platform/Event.h"
#include "platform/Thread.h"

namespace {

constexpr int64_t kWaitingPollMs = 200;
constexpr int64_t kIdleSleepMs = 1000;
constexpr int64_t kStopBoundMs = 2000;
constexpr int32_t kPlateHandlingMode = 2;

}  // namespace

struct AutomationVacuum::State {
  State(IOEngine& e, Flatbed& f, platform::DrivePacer& p) : engine(e), flatbed(f), pacer(p) {}

  IOEngine& engine;
  Flatbed& flatbed;
  platform::DrivePacer& pacer;
  AlignObserver* observer = nullptr;
  std::vector<std::unique_ptr<DigitalIn>> sensors;
  bool active = true;
  std::array<std::atomic<bool>, kMaxSensorId + 1> inUse{};
  std::atomic<bool> allAligned{false};
  std::atomic<int32_t> mode{0};
  std::atomic<uint64_t> generation{0};
  std::atomic<bool> stop{false};
  platform::Event stopEvent{platform::Event::Reset::Manual};
  std::function<void()> walkHook;

  // Guards registered, the changes of the flags against the thread's decision, and every
  // flatbed call of the thread.
  std::mutex mutex;
  bool registered = false;

  bool Read(size_t n) { return engine.GetDigital(sensors[n - 1]->GetHandle()); }

  // Attaches when not yet attached; false once stop is set.
  bool Attach() {
    std::lock_guard lock(mutex);
    if (stop) return false;
    if (!registered) {
      flatbed.AttachObserver(observer);
      registered = true;
    }
    return true;
  }

  void Sleep(int64_t ms) { pacer.WaitMs(stopEvent, ms); }

  void Loop() {
    while (!stop && active) {
      if (!Attach()) break;
      if (!allAligned) {
        const uint64_t seen = generation.load();
        bool some = false;
        bool all = true;
        for (size_t id = 1; id <= kMaxSensorId; ++id) {
          if (!inUse[id]) continue;
          some = true;
          if (id > sensors.size() || !Read(id)) all = false;
        }
        if (walkHook) walkHook();
        if (some && !all) {
          Sleep(kWaitingPollMs);
          continue;
        }
        if (some && mode != kPlateHandlingMode) {
          std::lock_guard lock(mutex);
          if (stop) break;
          if (generation.load() != seen) continue;  // the sensor set changed during the walk
          Error(2029, "Alignment for all plates completed. Starting vacuum.", Error::DEBUG);
          allAligned = true;
          flatbed.SwitchVacuum(true, 0);
        }
      }
      Sleep(kIdleSleepMs);
    }
  }

  int Run() {
    try {
      Loop();
    } catch (...) {
      platform::RethrowIfThreadExit();
      Error(10001, "System error in vacuum automation thread.", Error::FATAL);
    }
    return 0;
  }
};

AutomationVacuum::AutomationVacuum(IOEngine& engine, Flatbed& flatbed)
    : AutomationVacuum(engine, flatbed, platform::DrivePacer::Default()) {}

AutomationVacuum::AutomationVacuum(IOEngine& engine, Flatbed& flatbed, platform::DrivePacer& pacer)
    : state_(std::make_shared<State>(engine, flatbed, pacer)) {
  state_->observer = this;
  RegistryAccess registry;
  for (uint32_t n = 1; n <= kMaxSensors; ++n) {
    const std::string name = "AlignmentSensor" + std::to_string(n);
    if (!registry.KeyExists(std::string(IOEngine::kIOConfigKey) + "AutomationVacuum\\" + name)) break;
    state_->sensors.push_back(std::make_unique<DigitalIn>(engine, name, "AutomationVacuum\\"));
  }
  const std::string key = std::string(kRegistryRootKey) + "Automation\\";
  uint32_t active = 1;
  if (!registry.ReadDword(key, "VacuumAutomationActive[bool]", active, true)) {
    active = 1;
    registry.WriteDword(key, "VacuumAutomationActive[bool]", 1);
    Error(702, "Automation\\VacuumAutomationActive[bool]", Error::WARNING);
  }
  state_->active = active != 0;
}

AutomationVacuum::~AutomationVacuum() {
  try {
    StopThread();
  } catch (const Error&) {
    // 718 is reported; the thread was let go with its state.
  }
  std::lock_guard lock(state_->mutex);
  if (state_->registered) state_->flatbed.DetachObserver(this);
  state_->registered = false;
}

bool AutomationVacuum::StartThread() {
  State& s = *state_;
  if (!s.active) return true;
  if (thread_ && !thread_->Ended()) return true;
  thread_.reset();
  s.stop = false;
  s.stopEvent.Reset();
  if (!s.Attach()) return true;
  std::shared_ptr<State> state = state_;
  thread_ = std::make_unique<platform::Thread>("AutomationVacuumThread", [state] { return state->Run(); });
  if (!thread_->Started()) {
    thread_.reset();
    throw Error(706, "AutomationVacuumThread", Error::FATAL);
  }
  return true;
}

void AutomationVacuum::StopThread() {
  state_->stop = true;
  state_->stopEvent.Set();
  if (!thread_) return;
  const bool ended = JoinWithinClockMs(*thread_, kStopBoundMs);
  thread_.reset();
  if (!ended) throw Error(718, "Timeout for stopping \"Vacuum Automation\" thread.", Error::FATAL);
}

void AutomationVacuum::ResetAlignment() {
  std::lock_guard lock(state_->mutex);
  for (auto& flag : state_->inUse) flag = false;
  state_->allAligned = false;
  ++state_->generation;
}

void AutomationVacuum::OnAlignmentSensor(uint32_t sensorId, bool inUse) {
  if (sensorId > kMaxSensorId) return;
  std::lock_guard lock(state_->mutex);
  if (inUse) state_->allAligned = false;
  state_->inUse[sensorId] = inUse;
  ++state_->generation;
}

bool AutomationVacuum::GetAlignmentSensor(int32_t n) {
  if (n < 1 || static_cast<size_t>(n) > state_->sensors.size()) return false;
  return state_->Read(static_cast<size_t>(n));
}

void AutomationVacuum::SetAutomationMode(int32_t mode) { state_->mode = mode; }
size_t AutomationVacuum::GetSensorCount() const { return state_->sensors.size(); }
bool AutomationVacuum::IsActive() const { return state_->active; }
bool AutomationVacuum::IsAllAligned() const { return state_->allAligned; }
void AutomationVacuum::SetWalkHook(std::function<void()> hook) { state_->walkHook = std::move(hook); }
