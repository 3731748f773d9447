/*
 * Moves a motorised bump unit between numbered drive profiles and runs it along with the exposure
 * of a plate. StartBump stores the jobs and starts a worker thread; BumpRun picks the plate's
 * program, places the unit, starts profile 2 and sets bumpEvent_, while WaitBumpRunning waits for
 * that event and then for the unit to clear the exposed area. DoPreCondition clears a stale event
 * before a run, and DoPostCondition ends the run before moving the unit away. The outer class
 * forwards to a shared Unit that the worker also holds. driveMutex_ covers drive calls,
 * threadMutex_ the thread handle and the replacement of jobs.
 */
#include "machine/ExternalPreBump.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <mutex>
#include <string>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "fieldio/DigitalIn.h"
#include "fieldio/DigitalOut.h"
#include "fieldio/IOEngine.h"
#include "fieldio/can/CanBusManager.h"
#include "fieldio/can/LenzeCANModule.h"
#include "fieldio/can/LenzeSimModule.h"
#include "fieldio/serial/ExternalBumpPort.h"
#include "heads/judges/SetPosJudge.h"
#include "platform/Clock.h"
#include "platform/ClockWait.h"
#include "platform/DrivePacer.h"
#include "platform/Event.h"
#include "platform/Numbers.h"
#include "platform/StringFormat.h"
#include "platform/Thread.h"

namespace {

// Serves both as the settling time between enabling the drive and reading its error, and as the
// polling step of WaitPosition.
constexpr int64_t kStepMs = 100;
// With a stop condition given, this bounds how long WaitBumpRunning sleeps before it looks at the
// condition again.
constexpr int64_t kRunningPollMs = 200;
constexpr double kHeadClearanceUm = 22000.0;
constexpr int32_t kFarAway = 2147483647;
// Written as a subtraction because the literal 2147483648 does not fit an int, so the lowest
// 32-bit value cannot be spelled directly.
constexpr int32_t kFarAwayBottom = -2147483647 - 1;
constexpr uint32_t kMinMovementTimeout = 10000;
constexpr uint32_t kMaxMovementTimeout = 1200000;
constexpr double kMinSpeedScale = 0.5;
constexpr double kMaxSpeedScale = 5.0;
const char* const kPositionError = "ExternalPreBump::DoPreCondition aborted after bump position error";

std::string BumpKey() { return std::string(kRegistryRootKey) + "BumpExternal\\"; }

// True on the bump thread: its waits run in clock time instead of through the pacer.
thread_local bool onBumpThread = false;

// Text of blanks only gives an empty result, as begin then runs up to end. The casts to unsigned
// char are needed because isspace is undefined for negative char values.
std::string Trimmed(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

// The size test must come first: the three-iterator std::equal takes the length from a and would
// read past the end of a shorter b.
bool SameIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Holds all state of the bump unit, apart from the judge registration. It is owned through
// shared_ptr so that a run still going can keep it alive after the ExternalPreBump object is gone.
// The engine and the pacer are only referenced and must outlive it.
class ExternalPreBump::Unit {
 public:
  Unit(IOEngine* engine, NestMover moveHeadsToNest, platform::DrivePacer& pacer, CanBusManager* canManager);

  // Being installed is not enough: without an engine the constructor returns before creating a
  // drive. Methods that use Drive, enable_ or start_ must pass this test or an equivalent one
  // first.
  bool Active() const { return installed_ && engine_ != nullptr && drive_ != nullptr; }

  void Trace(const std::string& text) const {
    if (logActivity_) Error(2700, text, Error::INFO);
  }
  // Sleeps of the caller's thread go through the pacer, those of the bump thread through
  // the clock (the pacer belongs to the thread that built the unit).
  void Pause(int64_t ms) {
    if (onBumpThread)
      platform::SleepOnClock(ms, true);
    else
      pacer_.SleepMs(ms);
  }

  // Holds the lock for one callable only, so two Drive calls in a row can have another thread's
  // call between them; steps that belong together go into one callable. The mutex is recursive, so
  // a callable may use Drive again on the same thread. drive_ must not be null.
  template <class F>
  auto Drive(F f) {
    std::lock_guard<std::recursive_mutex> lock(driveMutex_);
    return f(*drive_);
  }
  // The value is in degrees of drive rotation: 360 of them equal feedRate_ micrometres of travel.
  double Position() {
    return Drive([](LenzeECSInterface& d) { return static_cast<double>(d.GetActualPosition()); });
  }
  // Relocation - travel at the drive's position, in micrometres.
  double CentreUm() { return static_cast<double>(relocation_) - Position() * feedRate_ / 360.0; }

  // Drops the start bit in the drive before both outputs go off. WaitPosition uses it when a fatal
  // wait runs out of time.
  void StopDrive() {
    Drive([](LenzeECSInterface& d) { return d.SetStartBit(false); });
    enable_->Set(false);
    start_->Set(false);
  }
  // Clears the start bit and any old drive error before the outputs go on, so an error read
  // afterwards belongs to this attempt.
  void EnableDrive() {
    Drive([](LenzeECSInterface& d) {
      d.SetStartBit(false);
      return d.ResetError();
    });
    enable_->Set(true);
    start_->Set(true);
  }

  bool SetPosition(int id, bool wait);
  bool WaitPosition(int64_t timeoutMs, bool fatal);
  bool InitPosition();
  void SetAutoMode(int32_t mode);
  bool StartBump(std::shared_ptr<Unit> self, int32_t xAxisSpeed, const JobList& jobs, int32_t exposureOffset);
  bool WaitBumpRunning(int64_t timeoutMs, const std::function<bool()>& stopped);
  void DoPreCondition();
  void DoPostCondition();
  bool ExecuteCommand(int32_t code);
  bool IsBumpWaiting();
  RECT GetBlockedArea();
  bool EndThread();
  void BumpRun();

  void ReadSettings();
  void InitDrive(CanBusManager* canManager);
  void ReadPrograms();
  // Opens the command port and sends; false when it does not open.
  static bool SendPortCommand(bool on);
  // The move of DoPreCondition and DoPostCondition: off, profile 5 (automatic) or 4, on.
  bool MoveOutOfTheWay(bool onAfterEither);

  IOEngine* const engine_;
  const NestMover moveHeadsToNest_;
  platform::DrivePacer& pacer_;
  std::recursive_mutex driveMutex_;
  std::unique_ptr<LenzeECSInterface> drive_;
  std::unique_ptr<DigitalIn> collisionSensor_, inPositionByWire_, safetyStop_;
  std::unique_ptr<DigitalOut> enable_, start_;
  bool installed_ = false;
  bool simulate_ = false;
  // Auto reset: a successful wait consumes the event, so one run releases one waiter. An event
  // nobody waited for stays set, which is why it is reset before a new run.
  platform::Event bumpEvent_{platform::Event::Reset::Auto};
  // Filled in the constructor and not changed afterwards, so BumpRun can read it without a lock
  // and keep a pointer to an element.
  std::vector<BUMPSTRUCT> programs_;
  // Guards thread_. StartBump and DoPostCondition join the worker while holding it, so nothing
  // that runs on the worker may take this mutex, or both would wait for each other.
  std::mutex threadMutex_;
  std::shared_ptr<platform::Thread> thread_;
  // Read by the worker without a lock. That works because StartBump joins the previous run before
  // replacing it.
  JobList jobs_;
  // Atomic fields are shared between the worker and the callers' threads; plain settings such as
  // feedRate_ are written only during construction.
  std::atomic<int32_t> xAxisSpeed_{0};
  int64_t feedRate_ = 0;
  // True only after WaitPosition has seen profile 3 or 5 arrive. SetPosition clears it before each
  // move, and profiles 1 and 6 leave it false.
  std::atomic<bool> inVeltrum_{false};
  int64_t sizeBump_ = 85000;
  int64_t relocation_ = 950000;
  // Exposure offset plus the largest left edge of all jobs, in micrometres.
  std::atomic<int64_t> exposureEnd_{0};
  std::atomic<int> lastPositionId_{0};
  std::atomic<int64_t> exposureOffset_{0};
  uint32_t movementTimeout_ = 120000;
  bool logActivity_ = true;
  std::atomic<int32_t> autoMode_{0};
  double speedScale_ = 1.0;
  std::atomic<bool> busy_{false};
};

// A missing "Installed" value is written back as 0, so an unconfigured machine runs without the
// unit. In that case, or without an engine, construction stops before InitDrive, drive_ stays null
// and the methods that test Active do nothing.
ExternalPreBump::Unit::Unit(IOEngine* engine, NestMover moveHeadsToNest, platform::DrivePacer& pacer,
                            CanBusManager* canManager)
    : engine_(engine), moveHeadsToNest_(std::move(moveHeadsToNest)), pacer_(pacer) {
  RegistryAccess registry;
  const std::string key = BumpKey();
  uint32_t installed = 0;
  if (!registry.ReadDword(key, "Installed[bool]", installed, true)) {
    registry.WriteDword(key, "Installed[bool]", 0);
    Error(510, key + "Installed[bool]", Error::INFO);
  }
  installed_ = installed != 0;
  if (!installed_ || engine_ == nullptr) return;
  ReadSettings();
  InitDrive(canManager);
  ReadPrograms();
  Error(2700, "External bump installed.", Error::INFO);
}

void ExternalPreBump::Unit::ReadSettings() {
  RegistryAccess registry;
  const std::string key = BumpKey();
  // A missing flag takes its default and is also written to the registry, where it can then be
  // found and edited.
  const auto flag = [&](const char* name, bool fallback) {
    uint32_t value = fallback ? 1 : 0;
    if (!registry.ReadDword(key, name, value, true)) {
      value = fallback ? 1 : 0;
      registry.WriteDword(key, name, value);
      Error(510, key + name, Error::INFO);
    }
    return value != 0;
  };
  // Unlike flag, a missing value is reported as fatal and not written back, so the report returns
  // at each start until someone enters it. Loading goes on with the fallback.
  const auto required = [&](const char* name, uint32_t fallback) {
    uint32_t value = fallback;
    if (!registry.ReadDword(key, name, value, true)) {
      value = fallback;
      Error(510, key + name, Error::FATAL);
    }
    return value;
  };
  simulate_ = flag("Simulate[bool]", false);
  // The cast through int32_t restores negative numbers from the unsigned registry value:
  // 0xFFFFFFFF becomes -1, not 4294967295. The fallback 0 makes BumpRun refuse to bump, as it
  // divides by this value.
  feedRate_ = static_cast<int32_t>(required("FeedRate[um]", 0));
  sizeBump_ = required("SizeBump[um]", 85000);
  relocation_ = static_cast<int32_t>(required("Relocation[um]", 950000));
  uint32_t timeout = 120000;
  // When the bounded read fails, the timeout becomes 120000 ms instead of moving to the nearest
  // limit.
  if (!registry.ReadDwordBounded(key, "MovementTimeout[ms]", timeout, kMinMovementTimeout, kMaxMovementTimeout)) {
    timeout = 120000;
    Error(510, key + "MovementTimeout[ms]", Error::FATAL);
  }
  movementTimeout_ = timeout;
  logActivity_ = flag("LogActivity[bool]", true);

  std::string scale;
  if (!registry.ReadString(key, "SpeedScale", scale, true)) {
    scale = "1.0";
    registry.WriteString(key, "SpeedScale", scale);
    Error(402, key + "SpeedScale", Error::WARNING);
  }
  speedScale_ = platform::WinAtof(scale);
  // Written as a negated comparison so that a NaN, for which every ordered comparison is false,
  // also ends at the minimum.
  if (!(speedScale_ >= kMinSpeedScale)) {
    speedScale_ = kMinSpeedScale;
    Error(402, "Parmeter 'SpeedScale' is below minimum '0.5'. Value set to '0.5'", Error::WARNING);
  } else if (speedScale_ > kMaxSpeedScale) {
    speedScale_ = kMaxSpeedScale;
    Error(402, "Parmeter 'SpeedScale' is above maximum '5.0'. Value set to '5.0'", Error::WARNING);
  }
}

// Runs during construction, before any worker exists, so it calls the drive without driveMutex_.
void ExternalPreBump::Unit::InitDrive(CanBusManager* canManager) {
  collisionSensor_ = std::make_unique<DigitalIn>(*engine_, "CollisionSensor", "BumpExternal\\In\\");
  inPositionByWire_ = std::make_unique<DigitalIn>(*engine_, "InPosition_by_wire", "BumpExternal\\In\\");
  safetyStop_ = std::make_unique<DigitalIn>(*engine_, "SafetyStop", "BumpExternal\\In\\");
  enable_ = std::make_unique<DigitalOut>(*engine_, "DriveEnableS1", "BumpExternal\\Out\\");
  start_ = std::make_unique<DigitalOut>(*engine_, "DriveStartS2", "BumpExternal\\Out\\");

  CanBusManager* manager = nullptr;
  // The shared manager is fetched only when not simulating, so a simulation does not touch the CAN
  // bus. manager stays null then, and the order of the branches below keeps it from being
  // dereferenced.
  if (!simulate_) manager = canManager != nullptr ? canManager : &CanBusManager::GetInstance();
  if (simulate_) {
    Error(2701, "'External Bump' started in simulation modus.", Error::FATAL);
    drive_ = std::make_unique<LenzeSimModule>();
  } else if (manager->IsInitialized()) {
    RegistryAccess registry;
    const std::string key = ExternalBumpPort::kKey;
    uint32_t node = 12;
    if (!registry.ReadDword(key, "CANNode", node, true)) {
      node = 12;
      registry.WriteDword(key, "CANNode", node);
      Error(510, key + "CANNode", Error::INFO);
    }
    drive_ = std::make_unique<LenzeCANModule>(engine_, static_cast<int>(node), *manager);
  } else {
    Error(2701, "CAN Bus is not running. 'External Bump' is only for CAN Bus machines.", Error::FATAL);
    // The simulated drive stands in here too, so drive_ is set and the unit counts as active,
    // while simulate_ stays false.
    drive_ = std::make_unique<LenzeSimModule>();
  }
  if (!drive_) {
    Error(2701, "Lenze Drive: Init failed.", Error::FATAL);
    return;
  }
  std::string text = "Lenze Drive: " + drive_->GetDriveInfo();
  const int error = drive_->ReadDriveError();
  if (error != 0) text += platform::StringPrintf(" Drive Error: %d", error);
  Error(2700, text, Error::INFO);
}

// Reads Program01, Program02 and so on, and stops at the first missing key: with 01, 02 and 04
// present, 04 is not loaded. The order matters, because BumpRun takes the first program that
// matches.
void ExternalPreBump::Unit::ReadPrograms() {
  RegistryAccess registry;
  for (int n = 1; n <= 99; ++n) {
    const std::string key = BumpKey() + platform::StringPrintf("Program%02d", n);
    if (!registry.KeyExists(key)) break;
    BUMPSTRUCT program;
    const auto dword = [&](const char* name, uint32_t fallback) {
      uint32_t value = fallback;
      if (!registry.ReadDword(key, name, value, false)) {
        value = fallback;
        Error(702, key + "\\" + name, Error::FATAL);
      }
      return value;
    };
    program.IsActive = dword("IsActive[bool]", 0) != 0;
    program.BumpSpeed = static_cast<int32_t>(dword("BumpSpeed[\xB5m/s]", 0));
    program.UseFixBumpSpeed = dword("UseFixBumpSpeed[bool]", 0) != 0;
    program.ExposureDelay = static_cast<int32_t>(dword("ExposureDelay[ms]", 30000));
    program.UseFixedExposureDelay = dword("UseFixedExposureDelay[bool]", 0) != 0;
    if (!registry.ReadString(key, "PlateType", program.PlateType, false)) {
      program.PlateType.clear();
      Error(702, key + "\\PlateType", Error::FATAL);
    }
    programs_.push_back(std::move(program));
  }
  if (logActivity_)
    Error(Error::DEBUG, 2700, -1, "Bump program count: %d", static_cast<int>(programs_.size()));
}

// Opens and closes the port around a single command, so no connection is held between calls.
bool ExternalPreBump::Unit::SendPortCommand(bool on) {
  ExternalBumpPort port;
  if (!port.Open()) return false;
  const bool sent = port.SendCommand(on);
  port.Close();
  return sent;
}

// Starts a profile and optionally waits for it. A unit that is not installed counts as success, so
// callers need no special case; an installed one without a drive fails. The id is remembered only
// once the drive has accepted the start, because WaitPosition compares the active profile with it.
bool ExternalPreBump::Unit::SetPosition(int id, bool wait) {
  if (!installed_) return true;
  if (!drive_) return false;
  Trace(platform::StringPrintf("Function 'ExternalPreBump::SetPosition' called. Position ID: %d %s", id,
                               wait ? "with waiting" : "without waiting"));
  inVeltrum_ = false;
  EnableDrive();
  Pause(kStepMs);
  const int error = Drive([](LenzeECSInterface& d) { return d.ReadDriveError(); });
  if (error != 0) {
    Error(Error::FATAL, 2701, -1, "Failed to reset Bump drive error %d", error);
    return false;
  }
  if (!Drive([id](LenzeECSInterface& d) { return d.StartProfile(id); })) {
    // Waiting now would watch the previous profile and could call a failed start a success.
    Error(Error::FATAL, 2701, -1, "Failed to start profile %d", id);
    return false;
  }
  lastPositionId_ = id;
  if (wait) return WaitPosition(movementTimeout_, true);
  Trace(platform::StringPrintf("Function 'ExternalPreBump::SetPosition'. Position ID: %d skip waiting", id));
  return true;
}

// Waits until the drive reports the last started profile as active and no longer busy. With fatal
// set, a timeout stops the drive and reports an error; otherwise the unit just keeps moving, which
// BumpRun uses as a plain delay.
bool ExternalPreBump::Unit::WaitPosition(int64_t timeoutMs, bool fatal) {
  if (!installed_) return true;
  if (!drive_) return false;
  const int id = lastPositionId_.load();
  Trace(platform::StringPrintf("Function 'ExternalPreBump::WaitPosition' called. Last position ID: %d. Timeout %d%s",
                               id, static_cast<int>(timeoutMs), fatal ? " (fatal)" : ""));
  // Time is counted in pauses, not read from a clock, and the limit is tested before the drive is
  // asked. A timeout of 120000 ms therefore gives 1199 checks, the last after 119900 ms, and one
  // of 100 ms or less gives none.
  int64_t slept = 0;
  for (;;) {
    Pause(kStepMs);
    slept += kStepMs;
    if (slept >= timeoutMs) break;
    const bool arrived = Drive([id](LenzeECSInterface& d) { return d.GetActiveProfile() == id && !d.IsBusy(); });
    if (!arrived) continue;
    // Profiles 2 and 4 end in the nest, 3 and 5 at Veltrum. A new profile that ends at either
    // place must be added here, or IsBumpWaiting will not see it.
    if (id == 2 || id == 4) {
      inVeltrum_ = false;
      Trace("WaitPosition: Nest position reached.");
    } else if (id == 3 || id == 5) {
      inVeltrum_ = true;
      Trace("WaitPosition: Veltrum position reached.");
    }
    Trace(platform::StringPrintf("Function 'ExternalPreBump::WaitPosition' returns 'true'. Last position ID: %d.", id));
    return true;
  }
  if (fatal) {
    StopDrive();
    Error(2701, "Bump unit movement timeout.", Error::FATAL);
  }
  Trace(platform::StringPrintf(
      "Function 'ExternalPreBump::WaitPosition' returns 'false' after timeout. Last position ID: %d. Timeout: %d", id,
      static_cast<int>(timeoutMs)));
  return false;
}

bool ExternalPreBump::Unit::InitPosition() {
  if (!installed_) return true;
  if (!drive_) return false;
  EnableDrive();
  const bool first = SetPosition(1, true);
  const bool nest = SetPosition(4, true);
  const bool sent = SendPortCommand(true);
  // All three steps have already run by now; a failed one changes the answer but does not keep the
  // later ones from being tried.
  return first && nest && sent;
}

void ExternalPreBump::Unit::SetAutoMode(int32_t mode) {
  if (!Active()) return;
  Trace("Function 'ExternalPreBump::SetAutoMode' called.");
  if (mode == kAutomaticMode) {
    Trace("Function 'ExternalPreBump::SetAutoMode'. Call 'SetPosition(BUMP_VELTRUM_FAST)'");
    if (!SetPosition(kBumpVeltrumFast, true)) throw Error(2701, kPositionError, Error::FATAL);
    bumpEvent_.Reset();
  }
  // Stored last: if the move to Veltrum fails, the exception leaves the old mode in force. BumpRun
  // relies on this, as it skips that move in automatic mode.
  autoMode_ = mode;
}

// Asks the worker to exit and waits a limited time. On failure thread_ is kept, so a later call
// can try again. On success the handle is moved out and released after the mutex.
bool ExternalPreBump::Unit::EndThread() {
  std::shared_ptr<platform::Thread> thread;
  {
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (!thread_) return true;
    thread_->RequestExit();
    if (!thread_->Join(kThreadEndMs)) return false;
    thread = std::move(thread_);
  }
  return true;
}

// Waits without limit for the previous run, then hands the new data to a fresh worker. All inputs
// must be set before the thread is created, since BumpRun reads them at once.
bool ExternalPreBump::Unit::StartBump(std::shared_ptr<Unit> self, int32_t xAxisSpeed, const JobList& jobs,
                                      int32_t exposureOffset) {
  if (!Active()) return false;
  Trace("ExternalPreBump::StartBump");
  std::lock_guard<std::mutex> lock(threadMutex_);
  // One run at a time: the previous run ends before its jobs are replaced.
  if (thread_) {
    if (!thread_->Join(platform::kInfinite)) return false;
    thread_.reset();
  }
  jobs_ = jobs;
  xAxisSpeed_ = xAxisSpeed;
  exposureOffset_ = exposureOffset;
  int64_t largest = 0;
  // Lets the first job set the maximum even when it is negative: left edges -500 and -200 give
  // -200, where starting from 0 would give 0. Without jobs the maximum stays 0.
  bool any = false;
  for (const EXPOSUREJOBSTRUCT& job : jobs_.Snapshot()) {
    largest = any ? std::max<int64_t>(largest, job.plateRect.left) : job.plateRect.left;
    any = true;
  }
  exposureEnd_ = static_cast<int64_t>(exposureOffset) + largest;
  // The captured shared_ptr keeps the unit alive for as long as the run needs it. The flag set
  // first makes every Pause on this thread use the clock instead of the pacer.
  auto thread = std::make_shared<platform::Thread>("ExecuteBumpThread", [self] {
    onBumpThread = true;
    try {
      self->BumpRun();
    } catch (const Error&) {
      // Reported where it was raised; the run ends without the bump event.
    }
    return 0;
  });
  if (!thread->Started()) {
    Error(401, "ExecuteBumpThread", Error::FATAL);
    return false;
  }
  // Stored only after the start succeeded, so later joins never meet a thread that did not start.
  thread_ = std::move(thread);
  return true;
}

// Body of the worker. With an active program it places the unit, starts the bump and sets the
// event after the exposure delay; otherwise it parks the unit in the nest and sets the event
// there. Every early return or exception leaves the event unset, and WaitBumpRunning then
// recognises the failure by the thread's end.
void ExternalPreBump::Unit::BumpRun() {
  Trace("Bump thread: Code-Line 10 reached.");
  const std::vector<EXPOSUREJOBSTRUCT> jobs = jobs_.Snapshot();
  const BUMPSTRUCT* program = nullptr;
  if (!jobs.empty()) {
    // Only the first job decides the program for the whole run. The job's name is trimmed but the
    // program's is not, so blanks around a PlateType in the registry prevent a match.
    const std::string plateType = Trimmed(jobs.front().plateTypeName);
    for (const BUMPSTRUCT& candidate : programs_) {
      if (SameIgnoringCase(candidate.PlateType, plateType)) {
        program = &candidate;
        break;
      }
    }
  }
  Trace("Bump thread: Code-Line 20 reached.");
  if (program != nullptr && program->IsActive) {
    if (feedRate_ <= 0) {
      Error(2701, "Bump run refused: \"FeedRate[um]\" is not set.", Error::FATAL);
      return;
    }
    if (autoMode_.load() != kAutomaticMode && !SetPosition(kBumpVeltrumFast, true)) {
      Error(2701, "ExternalPreBump::ExecuteBumpThreadRoutine aborted after bump position error", Error::FATAL);
      return;
    }
    SendPortCommand(true);
    const int64_t travel = static_cast<int64_t>(std::trunc(Position() * static_cast<double>(feedRate_) / 360.0));
    // Upper edge of the unit. For example, relocation 950000, size 85000, feed rate 100000 and
    // position 720 give a travel of 200000 and a front of 792500.
    const int64_t front = relocation_ + sizeBump_ / 2 - travel;
    const int64_t offset = exposureOffset_.load();
    const int64_t end = exposureEnd_.load();
    // end - offset is the largest left edge of the jobs. If the front lies below it, the unit has
    // to start further up. With an edge of 800000 the 792500 above is too low; startTravel becomes
    // 192500 and the target 693 degrees, which puts the front exactly at 800000.
    if (front < end - offset) {
      const int64_t startTravel = offset + relocation_ + sizeBump_ / 2 - end;
      const double target = std::trunc(360.0 * static_cast<double>(startTravel) / static_cast<double>(feedRate_));
      // The target has to be written into profile 6 before SetPosition starts that profile.
      Drive([target](LenzeECSInterface& d) { return d.SetProfilePosition(6, static_cast<float>(target)); });
      Error(2700, "Moving to start position", Error::INFO);
      if (!SetPosition(6, true)) {
        Error(2701, "ExternalPreBump::ExecuteBumpThreadRoutine aborted after bump position error", Error::FATAL);
        return;
      }
    }
    Trace("Bump thread: Code-Line 30 reached.");
    const int32_t xSpeed = xAxisSpeed_.load();
    double speed = 0.0;
    // An X-axis speed of 0 gives nothing to follow, so the program's own speed is used then as
    // well. Micrometres per second become degrees per second: 50000 at a feed rate of 100000 and
    // scale 1.0 gives 180.
    if (xSpeed == 0 || program->UseFixBumpSpeed) {
      Error(Error::INFO, 2700, -1, "Starting bump for plate type \"%s\" with fixed speed %d [\xB5m/s] (X-Axis speed: %d [\xB5m/s])",
            program->PlateType.c_str(), static_cast<int>(program->BumpSpeed), static_cast<int>(xSpeed));
      speed = speedScale_ * program->BumpSpeed * 360.0 / static_cast<double>(feedRate_);
    } else {
      Error(Error::INFO, 2700, -1, "Starting bump for plate type \"%s\" with variable speed %d [\xB5m/s]",
            program->PlateType.c_str(), static_cast<int>(xSpeed));
      speed = speedScale_ * xSpeed * 360.0 / static_cast<double>(feedRate_);
    }
    Drive([speed](LenzeECSInterface& d) { return d.SetProfileVelocity(2, static_cast<float>(speed)); });
    if (!SetPosition(2, false)) throw Error(2701, kPositionError, Error::FATAL);
    Trace("Bump thread: Code-Line 40 reached.");
    // The result is ignored on purpose, since running out of time is the normal case: with a delay
    // of 30000 ms the exposure is released while the unit is still moving. Arriving earlier ends
    // the delay early.
    WaitPosition(std::min<int64_t>(movementTimeout_, program->ExposureDelay), false);
    Trace("Bump thread: Code-Line 50 reached.");
    bumpEvent_.Set();
  } else {
    SendPortCommand(false);
    Error(2700, "Exposing without bump.", Error::INFO);
    Trace("Bump thread: Code-Line 100 reached.");
    if (!SetPosition(4, false)) throw Error(2701, kPositionError, Error::FATAL);
    Trace("Bump thread: Code-Line 101 reached.");
    // Here the event waits for the real arrival in the nest, so exposure without a bump is not
    // released while the unit is still on its way.
    if (!WaitPosition(movementTimeout_, true)) throw Error(2701, "Failed to move bump to nest position", Error::FATAL);
    bumpEvent_.Set();
    SendPortCommand(true);
    Trace("Bump thread: Code-Line 102 reached.");
  }
  Trace("Bump thread: Code-Line 60 reached.");
}

// Waits in two stages under one deadline: first for the event of the run, then until the unit has
// moved clear of the exposure end. A cancel, or a run that ended without the event, gives false.
bool ExternalPreBump::Unit::WaitBumpRunning(int64_t timeoutMs, const std::function<bool()>& stopped) {
  if (!Active()) return true;
  Trace("Function 'ExternalPreBump::WaitBumpRunning': Start waiting for exposure delay.");
  platform::Clock& clock = platform::GetClock();
  const int64_t deadline = clock.NowMs() + timeoutMs;
  std::shared_ptr<platform::Thread> thread;
  {
    std::lock_guard<std::mutex> lock(threadMutex_);
    // The copied handle keeps the thread object and its end event valid during the wait, without
    // holding the mutex all that time.
    thread = thread_;
  }
  platform::Waitable* threadEnd = thread ? &thread->EndEvent() : nullptr;
  const auto cancelled = [&] {
    if (!stopped || !stopped()) return false;
    Trace("Leaving function 'ExternalPreBump::WaitBumpRunning' cancelled (5).");
    return true;
  };
  // The end of the run counts only when it came without the event (lowest index wins).
  // With a stop condition the wait goes in polls, so a cancel ends it.
  platform::WaitResult result{};
  for (;;) {
    const int64_t left = std::max<int64_t>(0, deadline - clock.NowMs());
    // For 500 ms with a stop condition the slices are 200, 200 and 100; the last one equals the
    // time left and ends the loop.
    const int64_t slice = stopped ? std::min(left, kRunningPollMs) : left;
    result = threadEnd != nullptr ? platform::WaitAnyOnClock({&bumpEvent_, threadEnd}, slice, true)
                                  : platform::WaitAnyOnClock({&bumpEvent_}, slice, true);
    if (result.status == platform::WaitStatus::Object || left <= slice) break;
    if (cancelled()) return false;
  }
  if (result.status == platform::WaitStatus::Object && result.index == 1) {
    Trace("Leaving function 'ExternalPreBump::WaitBumpRunning' bump thread ended without event (4).");
    return false;
  }
  if (result.status != platform::WaitStatus::Object) {
    Trace("Leaving function 'ExternalPreBump::WaitBumpRunning' undefined event (3).");
    return true;
  }
  for (;;) {
    // Lower edge of the unit minus the head clearance. A centre of 750000 with size 85000 gives
    // 685500, so an exposure end of 680000 may go ahead and one of 700000 has to wait. The value
    // rises as the drive position falls.
    const double clearance = CentreUm() - static_cast<double>(sizeBump_ / 2) - kHeadClearanceUm;
    if (static_cast<double>(exposureEnd_.load()) <= clearance) {
      Trace("Leaving function 'ExternalPreBump::WaitBumpRunning' success (2).");
      return true;
    }
    if (clock.NowMs() > deadline) {
      Trace("Leaving function 'ExternalPreBump::WaitBumpRunning' timeout (1).");
      return false;
    }
    if (cancelled()) return false;
    platform::SleepOnClock(kRunningPollMs, true);
  }
}

// Uses one port connection for both commands around the move. A port that does not open skips the
// commands but not the move. Outside automatic mode, DoPreCondition leaves the port switched off
// after the nest move, and BumpRun later sends the command its branch needs.
bool ExternalPreBump::Unit::MoveOutOfTheWay(bool onAfterEither) {
  ExternalBumpPort port;
  const bool open = port.Open();
  if (open) port.SendCommand(false);
  bool ok = false;
  if (autoMode_.load() == kAutomaticMode) {
    ok = SetPosition(kBumpVeltrumFast, true);
    if (open) port.SendCommand(true);
  } else {
    ok = SetPosition(4, true);
    if (open && onAfterEither) port.SendCommand(true);
  }
  if (open) port.Close();
  return ok;
}

void ExternalPreBump::Unit::DoPreCondition() {
  if (!Active()) return;
  // Clears the flag on every way out, including the exceptions below; otherwise IsBumpWaiting
  // would answer false from then on.
  struct Busy {
    explicit Busy(std::atomic<bool>& flag) : flag_(flag) { flag_ = true; }
    ~Busy() { flag_ = false; }
    std::atomic<bool>& flag_;
  } busy(busy_);
  Trace("ExternalPreBump::DoPreCondition.");
  const int at = Drive([](LenzeECSInterface& d) { return d.GetActiveProfile(); });
  // At profile 5 or 3 the unit is already at Veltrum and stays there; only the event is reset.
  if (at != kBumpVeltrumFast && at != 3) {
    Trace("ExternalPreBump::DoPreCondition. Bump not in Veltrum position");
    if (moveHeadsToNest_) (void)moveHeadsToNest_();
    if (!MoveOutOfTheWay(false)) throw Error(2701, kPositionError, Error::FATAL);
  }
  Trace("Leaving ExternalPreBump::DoPreCondition.");
  bumpEvent_.Reset();
}

// Joins the worker before anything moves, so that two threads do not start profiles against each
// other. The heads must then be confirmed in the nest; having no mover counts as a failure too.
void ExternalPreBump::Unit::DoPostCondition() {
  if (!Active()) return;
  Trace("Entering function 'ExternalPreBump::DoPostCondition'.");
  {
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (thread_) {
      platform::WaitOne(thread_->EndEvent(), platform::kInfinite, true);
      thread_->Join(platform::kInfinite);
      thread_.reset();
    }
  }
  Trace("Function 'ExternalPreBump::DoPostCondition': Start moving to Veltrum.");
  if (!moveHeadsToNest_ || !moveHeadsToNest_())
    throw Error(2701, "Error moving external bump unit. The exposure heads are not in nest position.", Error::FATAL);
  if (!MoveOutOfTheWay(true))
    throw Error(2701, "ExternalPreBump::DoPostCondition aborted after bump position error", Error::FATAL);
}

// Maps service codes to port commands, profiles and jogging. True means only that the code is
// known: a failed move is reported by SetPosition itself, and an unknown code throws.
bool ExternalPreBump::Unit::ExecuteCommand(int32_t code) {
  if (!Active()) return true;
  Trace("Function 'ExternalPreBump::ExecuteCommand' called.");
  switch (code) {
    case 100101:
      SendPortCommand(true);
      break;
    case 100102:
      SendPortCommand(false);
      break;
    case 100201:
      SetPosition(1, true);
      break;
    case 100202:
      SetPosition(2, true);
      break;
    case 100203:
      SetPosition(4, true);
      break;
    case 100204:
      SetPosition(3, true);
      break;
    case 100205:
      Trace("Function 'ExternalPreBump::ExecuteCommand'. Call 'SetPosition(BUMP_VELTRUM_FAST)'");
      SetPosition(kBumpVeltrumFast, true);
      break;
    case 100211:
      Drive([](LenzeECSInterface& d) { return d.StartJog(false); });
      break;
    case 100212:
      Drive([](LenzeECSInterface& d) { return d.StartJog(true); });
      break;
    case 100213:
      Drive([](LenzeECSInterface& d) { return d.StopJog(); });
      break;
    default:
      throw Error(Error::FATAL, 10000, -1, "unknown bump command: %i", static_cast<int>(code));
  }
  return true;
}

// A unit that is absent counts as waiting, so it does not hold up the caller. During
// DoPreCondition the answer is false even if the unit stands at Veltrum.
bool ExternalPreBump::Unit::IsBumpWaiting() {
  if (!Active()) return true;
  return !busy_.load() && inVeltrum_.load();
}

// The area is limited only in X; top and bottom take the extreme values and so cover the full Y
// range. A centre of 750000 with size 85000 gives 707500 to 792500. Without an active unit, left
// and right both lie at the far end, which leaves no width.
RECT ExternalPreBump::Unit::GetBlockedArea() {
  RECT area;
  area.top = kFarAway;
  area.bottom = kFarAwayBottom;
  if (!Active()) {
    area.left = area.right = kFarAway;
    return area;
  }
  const double centre = CentreUm();
  const double half = static_cast<double>(sizeBump_ / 2);
  const auto clamp32 = [](double v) {
    // Clamping happens in double, before the cast, because converting an out-of-range double to
    // int32_t is undefined.
    return static_cast<int32_t>(std::clamp(std::trunc(v), static_cast<double>(kFarAwayBottom), static_cast<double>(kFarAway)));
  };
  area.left = clamp32(centre - half);
  area.right = clamp32(centre + half);
  return area;
}

// Registers with the judge last, when the unit is complete. The judge must outlive this object,
// because the destructor unregisters from it.
ExternalPreBump::ExternalPreBump(IOEngine* engine, SetPosJudge* judge, NestMover moveHeadsToNest,
                                 platform::DrivePacer& pacer, CanBusManager* canManager)
    : unit_(std::make_shared<Unit>(engine, std::move(moveHeadsToNest), pacer, canManager)), judge_(judge) {
  if (unit_->Active() && judge_ != nullptr) {
    judge_->RegisterExternalBump(*this);
    registered_ = true;
  }
}

ExternalPreBump::~ExternalPreBump() {
  // Unregistering comes first, so the judge no longer refers to this object while the worker is
  // being ended.
  if (registered_) judge_->UnregisterExternalBump(*this);
  if (!unit_->EndThread()) {
    // The run still holds its unit; it stays alive for it.
    Error(736, "ExecuteBumpThread in ~ExternalPreBump", Error::FATAL);
  }
}

bool ExternalPreBump::SetPosition(int id, bool wait) { return unit_->SetPosition(id, wait); }
bool ExternalPreBump::WaitPosition(int64_t timeoutMs, bool fatal) { return unit_->WaitPosition(timeoutMs, fatal); }
bool ExternalPreBump::InitPosition() { return unit_->InitPosition(); }

bool ExternalPreBump::MoveToNest() {
  if (!unit_->Active()) return true;
  unit_->Trace("Function 'ExternalPreBump::MoveToNest' called.");
  // SetPosition with wait already waited for the nest; its answer is the wait's.
  return unit_->SetPosition(4, true);
}

void ExternalPreBump::SetAutoMode(int32_t mode) { unit_->SetAutoMode(mode); }

bool ExternalPreBump::StartBump(int32_t xAxisSpeed, const JobList& jobs, int32_t exposureOffset) {
  // Passes unit_ itself, so the worker gets its own share in the unit.
  return unit_->StartBump(unit_, xAxisSpeed, jobs, exposureOffset);
}

bool ExternalPreBump::WaitBumpRunning(int64_t timeoutMs, const std::function<bool()>& stopped) {
  return unit_->WaitBumpRunning(timeoutMs, stopped);
}
void ExternalPreBump::DoPreCondition() { unit_->DoPreCondition(); }
void ExternalPreBump::DoPostCondition() { unit_->DoPostCondition(); }
bool ExternalPreBump::ExecuteCommand(int32_t code, const std::string&) { return unit_->ExecuteCommand(code); }
bool ExternalPreBump::IsBumpWaiting() { return unit_->IsBumpWaiting(); }
RECT ExternalPreBump::GetBlockedArea() { return unit_->GetBlockedArea(); }
// Tells only the registry setting; Active also requires an engine and a drive.
bool ExternalPreBump::IsInstalled() const { return unit_->installed_; }
bool ExternalPreBump::IsSimulated() const { return unit_->simulate_; }
double ExternalPreBump::GetSpeedScale() const { return unit_->speedScale_; }
uint32_t ExternalPreBump::GetMovementTimeoutMs() const { return unit_->movementTimeout_; }
int ExternalPreBump::GetLastPositionId() const { return unit_->lastPositionId_.load(); }
const std::vector<BUMPSTRUCT>& ExternalPreBump::GetPrograms() const { return unit_->programs_; }
// The unit keeps ownership, and the pointer is null when no drive was created. Calls made through
// it do not take driveMutex_.
LenzeECSInterface* ExternalPreBump::GetDrive() const { return unit_->drive_.get(); }
