/*
 * Drives a camera evaluation over digital outputs while the heads stand at measuring points, and
 * reads the verdict back from inputs. DoPreCondition loads a list of points for a head; TestStep
 * moves to the nearest front point and has OnPosReached take it for both heads; WaitForProcessing
 * and IsAlignmentOK then wait for the outcome. The lists and first-point flags are shared under
 * mutex_, which is not held during waits or output changes. A new job puts a new list in place, so
 * after a wait OnPosReached compares pointers to learn whether its job still stands.
 */
#include "machine/CameraAlignmentTester.h"

#include <algorithm>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "fieldio/DigitalIn.h"
#include "fieldio/DigitalOut.h"
#include "fieldio/IOEngine.h"
#include "machine/Machine.h"
#include "platform/DrivePacer.h"
#include "platform/StringFormat.h"

namespace {

constexpr const char kTestKey[] = "Automation\\AlignmentTest\\";
constexpr const char kOutGroup[] = "Automation\\AlignmentTester\\Out\\";
constexpr const char kInGroup[] = "Automation\\AlignmentTester\\In\\";
constexpr int32_t kAutomaticMode = 2;
constexpr int32_t kMinXYPositionId = 8;
constexpr int64_t kBusyPollMs = 10;
constexpr int64_t kResultPollMs = 50;
constexpr int64_t kMaxProcessingStepMs = 200;

bool PointExists(const std::string& group, const std::string& name) {
  return RegistryAccess().KeyExists(std::string(IOEngine::kIOConfigKey) + group + name);
}

// A DWORD of the test's settings; missing: written back with its default, 702 INFO.
uint32_t ReadSetting(RegistryAccess& registry, const std::string& keyName, const char* name, uint32_t fallback) {
  const std::string key = std::string(kRegistryRootKey) + keyName;
  uint32_t value = fallback;
  if (!registry.ReadDword(key, name, value, true)) {
    value = fallback;
    registry.WriteDword(key, name, fallback);
    Error(702, keyName + name, Error::INFO);
  }
  return value;
}

// A timing; out of range it is set to the limit (reported by the bounded read).
uint32_t ReadTiming(RegistryAccess& registry, const char* name, uint32_t fallback, uint32_t maximum) {
  const std::string keyName = std::string(kTestKey) + "Timing\\";
  const std::string key = std::string(kRegistryRootKey) + keyName;
  uint32_t value = fallback;
  if (!registry.ReadDwordBounded(key, name, value, 0, maximum)) {
    value = fallback;
    registry.WriteDword(key, name, fallback);
    Error(702, keyName + name, Error::INFO);
  }
  return value;
}

}  // namespace

CameraAlignmentTester::CameraAlignmentTester(IOEngine& engine, Machine* machine)
    : CameraAlignmentTester(engine, machine, platform::DrivePacer::Default()) {}

CameraAlignmentTester::CameraAlignmentTester(IOEngine& engine, Machine* machine, platform::DrivePacer& pacer)
    : engine_(engine), machine_(machine), pacer_(pacer) {
  ReadSettings();
  InstallPoints();
}

CameraAlignmentTester::~CameraAlignmentTester() = default;

void CameraAlignmentTester::ReadSettings() {
  RegistryAccess registry;
  maxImageTime_ = ReadTiming(registry, "MaxImageTime[ms]", 1000, 180000);
  minImageTime_ = ReadTiming(registry, "MinImageTime[ms]", 100, 10000);
  beforeImageTime_ = ReadTiming(registry, "BeforeImageTime[ms]", 3000, 10000);
  resultTimeout_ = ReadTiming(registry, "ResultTimeout[ms]", 1000, 10000);
  const std::string reaction = std::string(kTestKey) + "ErrorReaction\\";
  flashRed_ = ReadSetting(registry, reaction, "FlashRed[bool]", 0) != 0;
  flashYellow_ = ReadSetting(registry, reaction, "FlashYellow[bool]", 0) != 0;
  testModus_ = ReadSetting(registry, kTestKey, "TestModusActive[bool]", 0) != 0;
}

// A point without a registry key stays null, so a camera may have any subset of its four points,
// and users of a point check for null first. The keys count from 1 and the array from 0:
// cameras_[0] holds TestStart1.
void CameraAlignmentTester::InstallPoints() {
  for (int c = 0; c < kCameras; ++c) {
    const std::string number = std::to_string(c + 1);
    Camera& camera = cameras_[c];
    if (PointExists(kOutGroup, "TestStart" + number))
      camera.testStart = std::make_unique<DigitalOut>(engine_, "TestStart" + number, kOutGroup);
    if (PointExists(kOutGroup, "TestStep" + number))
      camera.testStep = std::make_unique<DigitalOut>(engine_, "TestStep" + number, kOutGroup);
    if (PointExists(kInGroup, "ResultOK" + number))
      camera.resultOK = std::make_unique<DigitalIn>(engine_, "ResultOK" + number, kInGroup);
    if (PointExists(kInGroup, "StatusProcessing" + number))
      camera.statusProcessing = std::make_unique<DigitalIn>(engine_, "StatusProcessing" + number, kInGroup);
  }
  if (PointExists(kInGroup, "StatusCameraOnline"))
    statusCameraOnline_ = std::make_unique<DigitalIn>(engine_, "StatusCameraOnline", kInGroup);
  if (PointExists(kInGroup, "StatusCameraBusy"))
    statusCameraBusy_ = std::make_unique<DigitalIn>(engine_, "StatusCameraBusy", kInGroup);
}

void CameraAlignmentTester::Trace(const std::string& text) const {
  if (testModus_) Error(2029, text, Error::DEBUG);
}

bool CameraAlignmentTester::Read(const DigitalIn& input) const { return engine_.GetDigital(input.GetHandle()); }

void CameraAlignmentTester::Switch(DigitalOut* output, bool on) {
  if (output != nullptr) output->Set(on);
}

// Hands out a shared pointer, so the list outlives a reset by another thread. It may be out of
// date as soon as the lock is gone; whoever changes the list must compare it with lists_ again
// under the lock.
CameraAlignmentTester::ListPtr CameraAlignmentTester::ListOf(HEADUNIT head) {
  if (head < 0 || head >= kHeads) return nullptr;
  std::lock_guard lock(mutex_);
  return lists_[head];
}

// Prepares one head for a job and returns whether it will be tested. Without a machine the mode
// counts as 0, so then just the test mode lets a job through.
bool CameraAlignmentTester::DoPreCondition(HEADUNIT head, EXPOSUREJOBSTRUCT job) {
  Trace(platform::StringPrintf("CameraAlignmentTester::DoPreCondition(HEADUNIT id: %d)", static_cast<int>(head)));
  if (head < 0 || head >= kHeads) return false;
  {
    std::lock_guard lock(mutex_);
    // Dropped before the mode is checked, so a refused job does not leave the points of the one
    // before it.
    lists_[head].reset();
  }
  const int32_t mode = machine_ != nullptr ? machine_->GetAutomationMode() : 0;
  if (mode != kAutomaticMode && !testModus_) return false;

  auto list = std::make_shared<MeasurementPointList>();
  // Loaded before the lock is taken, so other threads do not wait for it.
  list->Load(job.dockpoint);
  std::lock_guard lock(mutex_);
  // One test per dock: the first head's list runs it.
  if (head == kSecondHead && lists_[kFirstHead] && lists_[kFirstHead]->dock == job.dockpoint) list->active = false;
  lists_[head] = std::move(list);
  return true;
}

void CameraAlignmentTester::OnExposureStart() {
  Trace("CameraAlignmentTester::OnExposureStart()");
  {
    std::lock_guard lock(mutex_);
    for (ListPtr& list : lists_) list.reset();
    // Makes the next point of each camera a first one again, which raises TestStart rather than
    // TestStep.
    firstPoint_ = {true, true};
  }
  for (Camera& camera : cameras_) {
    Switch(camera.testStart.get(), false);
    Switch(camera.testStep.get(), false);
  }
}

// Takes the points at the front of the list for as long as they hold the position, one image each.
// With three points on a camera, the first raises TestStart, the second and third pulse TestStep,
// and TestStart falls after the third. Blocks for the whole time; a head without a list returns at
// once.
bool CameraAlignmentTester::OnPosReached(HEADUNIT head, double currentPos) {
  Trace(platform::StringPrintf("CameraAlignmentTester::OnPosReached(HEADUNIT id: %d, double currentPos: %0.2f) ",
                               static_cast<int>(head), currentPos));
  const ListPtr list = ListOf(head);
  if (!list) return true;
  const std::string headKey = HeadUnitKeyName(head);
  for (;;) {
    int32_t index = 0;
    {
      std::lock_guard lock(mutex_);
      // Check and removal share one lock, so a point is taken once. front() relies on TakesPart
      // being false for an empty list.
      if (lists_[head] != list || !list->TakesPart() || !list->points.front().Holds(currentPos)) break;
      list->points.pop_front();
      index = list->cameraIndex;
    }
    pacer_.SleepMs(beforeImageTime_);

    Camera& camera = cameras_[index];
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      // The flag belongs to the camera and not to the head: two heads that share a camera raise
      // TestStart once between them.
      first = firstPoint_[index];
      firstPoint_[index] = false;
    }
    if (first) {
      if (camera.testStart) {
        Trace(platform::StringPrintf("%s CameraAlignmentTester::OnPosReached Camera: %d 'TestStart->Set(true)'",
                                     headKey.c_str(), static_cast<int>(index)));
        camera.testStart->Set(true);
      }
    } else if (camera.testStep) {
      Trace(platform::StringPrintf("%s CameraAlignmentTester::OnPosReached Camera: %d 'TestStep->Set(true)'",
                                   headKey.c_str(), static_cast<int>(index)));
      camera.testStep->Set(true);
    }

    // Taken before the minimum wait, so the maximum includes it: with 100 and 1000 ms, the busy
    // input can prolong the image by about 900 ms. Without that input the minimum is the whole
    // image time.
    const int64_t imageStart = pacer_.NowMs();
    pacer_.SleepMs(minImageTime_);
    if (statusCameraBusy_ && Read(*statusCameraBusy_)) {
      while (pacer_.NowMs() - imageStart < static_cast<int64_t>(maxImageTime_) && Read(*statusCameraBusy_))
        pacer_.SleepMs(kBusyPollMs);
    }

    if (camera.testStep) {
      Error(2029,
            platform::StringPrintf("%s CameraAlignmentTester::OnPosReached Camera: %d 'TestStep->Set(false)'",
                                   headKey.c_str(), static_cast<int>(index)),
            Error::DEBUG);
      // Comes before the check for a replaced list, so the step output is not left on when the
      // loop ends there.
      camera.testStep->Set(false);
    }
    bool empty = false;
    {
      std::lock_guard lock(mutex_);
      if (lists_[head] != list) break;  // a new exposure or job took over the head
      empty = list->points.empty();
    }
    if (empty && camera.testStart) {
      Trace(platform::StringPrintf("%s CameraAlignmentTester::OnPosReached Camera: %d 'TestStart->Set(false)'",
                                   headKey.c_str(), static_cast<int>(index)));
      camera.testStart->Set(false);
    }
  }
  return true;
}

// Cuts a move to x short at the next point not yet reached, and marks that point so the following
// call goes on. With points at 100 and 250 and a target of 300, three calls give 100, 250 and 300.
// Points are just marked here; OnPosReached removes them.
double CameraAlignmentTester::LimitPosition(HEADUNIT head, double x) {
  if (head < 0 || head >= kHeads) return x;
  std::lock_guard lock(mutex_);
  const ListPtr& list = lists_[head];
  if (!list) return x;
  for (MEASUREMENT_POINT& point : list->points)
    if (point.Holds(x)) point.reached = true;
  const auto next = std::find_if(list->points.begin(), list->points.end(),
                                 [](const MEASUREMENT_POINT& point) { return !point.reached; });
  if (next == list->points.end() || x <= next->position) return x;
  const double limit = next->position;
  for (MEASUREMENT_POINT& point : list->points)
    if (point.Holds(limit)) point.reached = true;
  return limit;
}

// Compares the front points alone, as those are the ones OnPosReached can take next. When it
// returns false, position is unchanged.
bool CameraAlignmentTester::SmallestFirstPoint(double& position) {
  std::lock_guard lock(mutex_);
  bool found = false;
  for (const ListPtr& list : lists_) {
    if (!list || !list->TakesPart()) continue;
    const double first = list->points.front().position;
    if (!found || first < position) position = first;
    found = true;
  }
  return found;
}

// Also counts lists that take no part; RunRemainingTests compares two totals, so a constant share
// does no harm.
int CameraAlignmentTester::TotalPoints() {
  std::lock_guard lock(mutex_);
  int total = 0;
  for (const ListPtr& list : lists_)
    if (list) total += static_cast<int>(list->points.size());
  return total;
}

bool CameraAlignmentTester::TestStep() {
  double position = 0;
  if (machine_ == nullptr || !SmallestFirstPoint(position)) return false;
  POSITIONSTRUCT minimum;
  machine_->GetHeadPosition(minimum, kFirstHead, kMinXYPositionId);
  // Just x follows the point; y comes from the stored position. The move drops the fraction, so
  // 1234.7 is approached as 1234, while OnPosReached gets 1234.7 and still matches the point.
  machine_->SetPosition(kFirstHead, static_cast<int32_t>(position), minimum.y, true);
  OnPosReached(kFirstHead, position);
  OnPosReached(kSecondHead, position);
  return true;
}

// True also when there was no point to test.
bool CameraAlignmentTester::RunFirstTest() {
  TestStep();
  return true;
}

bool CameraAlignmentTester::RunRemainingTests() {
  // Each step takes at least the point it moved to; one that takes none (a list
  // replaced meanwhile) ends the run rather than moving there for ever.
  int before = TotalPoints();
  while (TestStep()) {
    const int now = TotalPoints();
    // Totals of 3, 2, 1 and 0 end the run through TestStep; a total that stays at 3 ends it here.
    if (now >= before) break;
    before = now;
  }
  return true;
}

// One start time serves both heads, so timeoutMs bounds the whole call and not each head. A head
// without a processing input counts as finished.
bool CameraAlignmentTester::WaitForProcessing(int32_t timeoutMs) {
  const int64_t start = pacer_.NowMs();
  // A tenth of the timeout, kept between 1 and 200 ms: 1000 gives 100, 5000 gives 200, and 5 gives
  // 1, so the loop below sleeps on every turn.
  const int64_t step = std::max<int64_t>(1, std::min<int64_t>(timeoutMs / 10, kMaxProcessingStepMs));
  for (HEADUNIT head = 0; head < kHeads; ++head) {
    const ListPtr list = ListOf(head);
    if (!list || !list->active || !list->HasCamera()) continue;
    const DigitalIn* processing = cameras_[list->cameraIndex].statusProcessing.get();
    if (processing == nullptr || !Read(*processing)) continue;
    while (pacer_.NowMs() < start + timeoutMs && Read(*processing)) pacer_.SleepMs(step);
    // Read once more, so processing that ends just at the limit still counts as finished.
    if (Read(*processing)) return false;
  }
  return true;
}

// True unless a result that can be read stays away; a dock without a list, or a camera without a
// result input, passes. The timeout starts anew for each head, so two heads at 1000 ms can take
// about 2000.
bool CameraAlignmentTester::IsAlignmentOK(int32_t dock, int32_t) {
  for (HEADUNIT head = 0; head < kHeads; ++head) {
    const ListPtr list = ListOf(head);
    if (!list || list->dock != dock) continue;
    // The output numbered after the head, as the evaluation unit is wired.
    if (cameras_[head].testStart) {
      Trace(platform::StringPrintf("CameraAlignmentTester::IsAlignmentOK Dock: %d Camera: %d 'TestStart->Set(false)'",
                                   static_cast<int>(dock), static_cast<int>(head)));
      cameras_[head].testStart->Set(false);
    }
    if (!list->active || !list->hasPoints || !list->HasCamera()) continue;
    const DigitalIn* result = cameras_[list->cameraIndex].resultOK.get();
    if (result == nullptr) continue;
    const int64_t start = pacer_.NowMs();
    while (!Read(*result)) {
      if (pacer_.NowMs() - start >= static_cast<int64_t>(resultTimeout_)) {
        // Stays set through later good results until ResetTestError.
        testError_ = true;
        return false;
      }
      pacer_.SleepMs(kResultPollMs);
    }
  }
  return true;
}

// Asks hasPoints and not the list itself, because OnPosReached empties the list as the test goes
// on.
bool CameraAlignmentTester::HasTestPoints() {
  std::lock_guard lock(mutex_);
  for (const ListPtr& list : lists_)
    if (list && list->hasPoints) return true;
  return false;
}

// Lowers the start outputs alone; the lists and the test error stay as they are.
bool CameraAlignmentTester::StopTest() {
  for (int c = 0; c < kCameras; ++c) {
    if (!cameras_[c].testStart) continue;
    Trace(platform::StringPrintf("CameraAlignmentTester::StopTest Camera: %d 'TestStart->Set(false)'", c));
    cameras_[c].testStart->Set(false);
  }
  return true;
}

// The red and yellow reactions are configured separately, so one error can flash both, one or
// neither.
bool CameraAlignmentTester::IsFlashRed() { return testError_ && flashRed_; }
bool CameraAlignmentTester::IsFlashYellow() { return testError_ && flashYellow_; }
void CameraAlignmentTester::SetTestError() { testError_ = true; }
void CameraAlignmentTester::ResetTestError() { testError_ = false; }
