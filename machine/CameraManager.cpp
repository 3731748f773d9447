#include "machine/CameraManager.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "app/ThreadHelpers.h"
#include "machine/COptivaneLoader.h"
#include "machine/Machine.h"
#include "platform/Numbers.h"
#include "platform/StringFormat.h"

namespace {

constexpr char kNotInitialized[] = "Camera not initialized";
constexpr char kExposureRunning[] = "Camera command rejected. Camera exposure is running.";
constexpr char kNotFinite[] = "Camera command rejected. Text %d is not a finite number.";

std::string ReadLibraryPath() {
  RegistryAccess registry;
  std::string path;
  if (!registry.ReadString(kRegistryRootKey, CameraManager::kLibrarySetting, path, true)) {
    path.clear();
    registry.WriteString(kRegistryRootKey, CameraManager::kLibrarySetting, std::string_view());
    Error(702, CameraManager::kLibrarySetting, Error::INFO);
  }
  return path;
}

// Toward zero, held inside the 32-bit range (a text like "1e30" must not overflow).
int32_t TruncateToInt32(double value) {
  if (!std::isfinite(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (value <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

}  // namespace

// What the camera thread shares with the manager. machine is cleared (under the lock)
// when the manager lets a thread go that did not end in time.
struct CameraManager::ThreadState {
  ThreadState(Machine& m, std::shared_ptr<IOptivaneInterface> a) : machine(&m), assistant(std::move(a)) {}

  void SwitchHeadPower(bool on) {
    std::lock_guard lock(machineMutex);
    if (machine != nullptr) machine->SwitchHeadPower(on);
  }

  std::mutex machineMutex;
  Machine* machine;
  std::shared_ptr<IOptivaneInterface> assistant;
  CameraExposureParameters result;  // the third record of the second step
};

CameraManager::CameraManager(Machine& machine)
    : machine_(machine), loader_(std::make_shared<COptivaneLoader>(ReadLibraryPath())) {}

CameraManager::~CameraManager() { EndCameraThread(); }

bool CameraManager::Init() {
  std::lock_guard lock(mutex_);
  IOptivaneInterface* raw = loader_->GetAssistant();
  if (raw == nullptr) return false;
  // The reference keeps the loader, and so the library, alive until it is released.
  assistant_ = std::shared_ptr<IOptivaneInterface>(raw, [loader = loader_](IOptivaneInterface* a) { a->Release(); });
  Error(Error::DEBUG, 2029, -1, "Camera Assitant Version: %i  %s", static_cast<int>(assistant_->GetVersion()),
        assistant_->GetName() != nullptr ? assistant_->GetName() : "");
  return true;
}

void CameraManager::CheckRefusals() {
  if (machine_.IsExposureRunning()) throw Error(2029, "Camera command rejected. Machine is exposing.", Error::FATAL);
  if (machine_.GetAutomationMode() == 2) {
    throw Error(2029, "Camera command rejected. Machine is in automatic mode.", Error::FATAL);
  }
}

CameraCommandRecord CameraManager::BuildCommandRecord(const CAMERACOMMANDSTRUCT& command) {
  // texts[0] is text 1.
  const auto& t = command.texts;
  CameraCommandRecord record;
  record.commandId = command.commandId;

  std::string_view text10 = t[9];
  if (text10.size() >= CameraCommandRecord::kTextSize) {
    text10 = text10.substr(0, CameraCommandRecord::kTextSize - 1);
    Error(Error::WARNING, 2029, -1, "Camera command text cut to %zu characters", text10.size());
  }
  std::memcpy(record.text, text10.data(), text10.size());

  record.text1 = platform::WinAtol(t[0]);
  record.text3 = platform::WinAtol(t[2]);
  record.text7 = platform::WinAtol(t[6]);
  record.text11 = platform::WinAtol(t[10]);
  record.text6 = platform::WinAtol(t[5]) != 0;

  // "nan" and "inf" read as numbers; the record carries only finite values.
  for (const int number : {2, 4, 5, 8})
    if (!std::isfinite(platform::WinAtof(t[static_cast<size_t>(number - 1)])))
      throw Error(2029, platform::StringPrintf(kNotFinite, number), Error::FATAL);
  const double text2 = platform::WinAtof(t[1]);
  const double text4 = platform::WinAtof(t[3]);
  const double text8 = platform::WinAtof(t[7]);
  bool valueSet = false;
  if (text2 != 0.0) {
    record.value = text2;
    record.valueKind = CameraCommandRecord::kValueFromText2;
    valueSet = true;
  } else if (text4 != 0.0) {
    record.value = text4;
    record.valueKind = CameraCommandRecord::kValueFromText4;
    record.text5 = TruncateToInt32(platform::WinAtof(t[4]));
    valueSet = true;
  }
  if (valueSet && text8 != 0.0) {
    record.value = text8;
    record.valueKind = CameraCommandRecord::kValueFromText8;
  }
  return record;
}

bool CameraManager::ExecuteCameraCommand(CAMERACOMMANDSTRUCT command) {
  std::lock_guard lock(mutex_);
  CheckRefusals();
  // Switching the heads off would cut their motor power under a running camera exposure.
  if (thread_ && !thread_->Ended()) throw Error(2029, kExposureRunning, Error::FATAL);
  // Built for an assistant that takes commands; none does yet, so it goes nowhere.
  [[maybe_unused]] const CameraCommandRecord record = BuildCommandRecord(command);
  machine_.SwitchHeadPower(true);
  machine_.SwitchHeadPower(false);
  return true;
}

bool CameraManager::StartCameraExposure(int32_t head, int32_t camera) {
  std::lock_guard lock(mutex_);
  try {
    CheckRefusals();
    if (!assistant_) throw Error(2029, kNotInitialized, Error::FATAL);
    // Two threads on one assistant would run its steps side by side.
    if (thread_ && !thread_->Ended()) {
      throw Error(2029, kExposureRunning, Error::FATAL);
    }
    thread_.reset();
    threadState_.reset();
    if (!assistant_->InitCamera(camera, head)) throw Error(2029, "Camera init failed", Error::FATAL);
    camera_ = camera;
    if (head != kFirstHead && head != kSecondHead) {
      throw Error(2029, "Invalid head selection for camera exposure. Only one-head exposure is allowed.",
                  Error::FATAL);
    }
    head_ = head;
    auto state = std::make_shared<ThreadState>(machine_, assistant_);
    auto thread = std::make_unique<platform::Thread>("Camera thread", [state] { return RunCameraThread(state); });
    if (!thread->Started()) throw Error(706, "Camera thread", Error::FATAL);
    thread_ = std::move(thread);
    threadState_ = std::move(state);
    return true;
  } catch (const Error&) {
    return false;
  } catch (...) {
    CaughtErrorCode();
    Error(10001, "", Error::FATAL);
    return false;
  }
}

int CameraManager::RunCameraThread(const std::shared_ptr<ThreadState>& state) {
  try {
    CameraThreadRoutine(*state);
  } catch (const Error&) {
    // Reported where it was made.
  } catch (...) {
    CaughtErrorCode();
    Error(10001, "CameraManager::CameraThreadRoutine", Error::FATAL);
  }
  // The library may be unloaded here when the manager is gone already.
  state->assistant.reset();
  return 0;
}

void CameraManager::CameraThreadRoutine(ThreadState& state) {
  if (!state.assistant) throw Error(2029, kNotInitialized, Error::FATAL);
  state.SwitchHeadPower(true);
  try {
    CameraExposureParameters parameters;
    CameraCommandRecord command;
    if (state.assistant->ExposeFirstStep(parameters, command)) {
      CameraExposureParameters second;
      state.assistant->ExposeSecondStep(second, command, state.result);
    }
  } catch (...) {
    platform::RethrowIfThreadExit();
    // Leave no motor powered after a failed step; the failure itself goes on.
    try {
      state.SwitchHeadPower(false);
    } catch (const Error&) {
    }
    throw;
  }
  state.SwitchHeadPower(false);
}

bool CameraManager::GetCameraMacros(std::vector<CAMERA_MACRO>& macros) {
  std::lock_guard lock(mutex_);
  if (!assistant_) {
    Error(2029, kNotInitialized, Error::FATAL);
    return false;
  }
  macros.clear();
  CAMERA_MACRO entry;
  bool more = assistant_->GetFirstMacro(entry);
  while (more) {
    if (macros.size() >= kMaxMacros) {
      Error(Error::WARNING, 2029, -1, "Camera macro list cut after %zu entries", kMaxMacros);
      break;
    }
    macros.push_back(entry);
    more = assistant_->GetNextMacro(entry);
  }
  return true;
}

bool CameraManager::IsCameraThreadRunning() {
  std::lock_guard lock(mutex_);
  return thread_ && !thread_->Ended();
}

void CameraManager::EndCameraThread() {
  std::unique_ptr<platform::Thread> thread;
  std::shared_ptr<ThreadState> state;
  {
    std::lock_guard lock(mutex_);
    thread = std::move(thread_);
    state = std::move(threadState_);
  }
  if (!thread) return;
  if (!JoinWithinClockMs(*thread, kThreadEndMs)) {
    Error(736, "Camera thread", Error::FATAL);
    std::lock_guard lock(state->machineMutex);
    state->machine = nullptr;
  }
  // A thread still running is let go with its state.
  thread.reset();
}
