// The machine's head operations: it picks the head, checks the index and the
// preconditions and orders the steps; the heads move and check collisions themselves.
#include <algorithm>
#include <climits>
#include <string>

#include "app/Error.h"
#include "app/interfaces/CoolerProxyInterface.h"
#include "machine/CameraManager.h"
#include "machine/Cover.h"
#include "machine/ExternalPreBump.h"
#include "machine/Flatbed.h"
#include "machine/Machine.h"
#include "machine/MachineHeadInterface.h"
#include "platform/DrivePacer.h"

namespace {

constexpr int64_t kLampOffLogicWaitMs = 2000;
constexpr int64_t kWarmupLogicOffWaitMs = 500;
constexpr int64_t kWarmupSecondLightMs = 1000;
constexpr int64_t kWarmupNotReadyMs = 10000;
constexpr int64_t kWarmupResetReadyMs = 100;
constexpr int64_t kWarmupResetSettleMs = 1000;
constexpr int64_t kWarmupRetryMs = 1000;
constexpr int64_t kDmdCheckMs = 1000;

// Runs one step of a stop that must go on whatever the step does.
template <class F>
void Guarded(F&& step) {
  try {
    step();
  } catch (const Error&) {
    // Reported when it was made; the next step still runs.
  } catch (const std::exception& e) {
    Error(2029, e.what(), Error::WARNING);
  }
}

}  // namespace

MachineHeadInterface* Machine::HeadAt(int32_t head) const {
  if (head < 0 || head >= HeadCountOf()) return nullptr;
  return heads_[static_cast<size_t>(head)];
}

MachineHeadInterface* Machine::RequireHead(int32_t head, const char* firstText, const char* secondText,
                                           bool secondOnOneHead703, const char* otherText) const {
  if (head == 0) {
    if (HeadAt(0) == nullptr) throw Error(1800, firstText, Error::FATAL);
    return HeadAt(0);
  }
  if (head == 1) {
    if (secondOnOneHead703 && HeadCountOf() < 2) throw Error(703, "SetPosition", Error::FATAL);
    if (HeadAt(1) == nullptr) throw Error(1800, secondText, Error::FATAL);
    return HeadAt(1);
  }
  throw Error(10000, otherText, Error::FATAL);
}

void Machine::Sleep(int64_t ms) {
  (headsPart_.pacer_ != nullptr ? *headsPart_.pacer_ : platform::DrivePacer::Default()).SleepMs(ms);
}

void Machine::ReportEmergency() {
  if (!IsEmergencyButtonOk()) Error(756, "", Error::FATAL);
}

void Machine::CoolerOn() {
  if (CoolerProxyInterface* cooler = GetCooler()) cooler->SwitchPower(true);
}

void Machine::PowerUp(MachineHeadInterface& head) {
  if (!head.IsMotorPowered()) head.SwitchMotorPower(true);
}

bool Machine::MoveHead(int32_t head, POSITIONSTRUCT& position, bool wait, const char* firstText,
                       const char* secondText) {
  RequireHead(head, firstText, secondText, true, "Machine::SetPosition")->MoveTo(position, wait);
  return true;
}

bool MachineHeads::SetPosition(int32_t head, int32_t x, int32_t y, bool wait) {
  POSITIONSTRUCT position(x, y);
  return machine_.MoveHead(head, position, wait, "SetPosition First (3dpos)", "SetPosition Second (3dpos)");
}

bool MachineHeads::SetPosition(int32_t head, POSITIONSTRUCT position, bool wait) {
  return machine_.MoveHead(head, position, wait, "SetPosition First (3dpos)", "SetPosition Second (3dpos)");
}

bool MachineHeads::SetPosition(int32_t head, int32_t positionId, bool wait) {
  MachineHeadInterface* h =
      machine_.RequireHead(head, "SetPosition First", "SetPosition Second", true, "Machine::SetPosition");
  POSITIONSTRUCT position;
  h->GetCoordinates(positionId, position.x, position.y);
  position.positionId = positionId;
  h->MoveTo(position, wait);
  return true;
}

bool MachineHeads::WaitPosition(int32_t head) {
  return machine_.RequireHead(head, "WaitPosition First", "WaitPosition Second", false, "Machine::WaitPosition")
      ->WaitPosition(static_cast<int>(Machine::kWaitPositionMs));
}

bool MachineHeads::AreHeadsInPosition(bool passErrors) {
  for (MachineHeadInterface* head : machine_.heads_) {
    if (head == nullptr) continue;
    bool inPosition = false;
    if (passErrors) {
      inPosition = head->WaitPosition(0);
    } else {
      try {
        inPosition = head->WaitPosition(0);
      } catch (const Error& e) {
        if (e.GetCode() != MachineHeadInterface::kPositionFault) return false;
        Error(2029, "Ignoring the ERR_HEAD_WAITPOSFAULT error", Error::WARNING);
        inPosition = true;
      }
    }
    if (!inPosition) return false;
  }
  return true;
}

void Machine::NestInOrder(MachineHeadInterface* afterFirst) {
  // Whichever head's nest is free goes first, so the other cannot block it.
  MachineHeadInterface* first = HeadAt(0);
  MachineHeadInterface* second = HeadAt(1);
  auto nest = [](MachineHeadInterface* head) {
    POSITIONSTRUCT position;
    head->GetCoordinates(MachineHeadInterface::kNest, position.x, position.y);
    position.positionId = MachineHeadInterface::kNest;
    head->MoveTo(position, true);
  };
  if (second == nullptr) {
    if (first != nullptr) nest(first);
    if (first == afterFirst && first != nullptr) first->SwitchMotorPower(false);
    return;
  }
  if (first == nullptr) {
    nest(second);
    return;
  }
  if (first->CheckPosition(MachineHeadInterface::kNest)) {
    nest(first);
    if (afterFirst == first) first->SwitchMotorPower(false);
    nest(second);
  } else {
    nest(second);
    nest(first);
    if (afterFirst == first) first->SwitchMotorPower(false);
  }
}

bool MachineHeads::MoveHeadsToNest() {
  machine_.CoolerOn();
  for (MachineHeadInterface* head : machine_.heads_)
    if (head != nullptr) machine_.PowerUp(*head);
  machine_.NestInOrder(nullptr);
  return true;
}

void MachineHeads::MoveHeadsToPark() {
  CoverInterface* cover = machine_.GetCover();
  if (cover != nullptr && !cover->IsClosed()) throw Error(713, "", Error::FATAL);
  CoverLockScope lock(cover);
  machine_.SwitchHeadPower(true);
  try {
    for (MachineHeadInterface* head : machine_.heads_) {
      if (head == nullptr) continue;
      POSITIONSTRUCT position;
      head->GetCoordinates(MachineHeadInterface::kPark, position.x, position.y);
      position.positionId = MachineHeadInterface::kPark;
      head->MoveTo(position, true);
    }
  } catch (const Error&) {
    // A refused park leaves no motor powered behind an unlocked cover.
    Guarded([this] { machine_.SwitchHeadPower(false); });
    throw;
  }
  machine_.SwitchHeadPower(false);
}

void MachineHeads::PositionHeadsForMode(int32_t mode) {
  headMode_ = mode;
  MachineHeadInterface* first = machine_.HeadAt(0);
  MachineHeadInterface* second = machine_.HeadAt(1);
  if ((mode == 0 || mode == 8) && second != nullptr) {
    POSITIONSTRUCT nest;
    second->GetCoordinates(MachineHeadInterface::kNest, nest.x, nest.y);
    POSITIONSTRUCT target(nest.x, second->GetDrivingArea().top);
    second->MoveTo(target, true);
  } else if ((mode == 1 || mode == 9) && first != nullptr) {
    POSITIONSTRUCT nest;
    first->GetCoordinates(MachineHeadInterface::kNest, nest.x, nest.y);
    POSITIONSTRUCT target(nest.x, first->GetDrivingArea().bottom);
    first->MoveTo(target, true);
  }
  machine_.Sleep(0);
}

bool MachineHeads::MoveToUnloadPos(int32_t xLimitUm) {
  machine_.CoolerOn();
  for (MachineHeadInterface* head : machine_.heads_) {
    if (head == nullptr) continue;
    machine_.PowerUp(*head);
    POSITIONSTRUCT nest;
    head->GetCoordinates(MachineHeadInterface::kNest, nest.x, nest.y);
    POSITIONSTRUCT target(std::min(xLimitUm, head->GetDrivingArea().right), nest.y);
    try {
      head->MoveTo(target, false);
    } catch (const Error&) {
      return false;
    }
  }
  for (int32_t i = 0; i < machine_.HeadCountOf(); ++i)
    if (machine_.HeadAt(i) != nullptr) machine_.WaitPosition(i);
  return true;
}

void MachineHeads::GetFinishPos(int32_t head, EXPOSUREJOBSTRUCT& job) {
  MachineHeadInterface* h = machine_.HeadAt(head);
  if (h == nullptr) throw Error(1800, "Machine::GetFinishPos", Error::FATAL);
  int32_t nestX = 0;
  int32_t nestY = 0;
  h->GetCoordinates(MachineHeadInterface::kNest, nestX, nestY);
  const RECT area = h->GetDrivingArea();
  // With an alignment tester the head does not return after the job.
  job.endPositionX = machine_.GetAlignmentTester() != nullptr ? INT32_MAX : nestX;
  job.endPositionY = head == 0 ? area.bottom : area.top;
}

int32_t MachineHeads::GetCurrentHeadX() {
  MachineHeadInterface* head = machine_.HeadAt(0);
  MachineHeadInterface* second = machine_.HeadAt(1);
  if (machine_.HeadCountOf() >= 2 && second != nullptr && second->IsExposing() && (head == nullptr || !head->IsExposing()))
    head = second;
  if (head == nullptr) return 0;
  int32_t x = 0;
  int32_t y = 0;
  head->GetXYPosition(x, y, false);
  return x;
}

float MachineHeads::GetExposureProgress() {
  if (!machine_.IsExposureRunning()) return 0;
  float sum = 0;
  int count = 0;
  try {
    for (MachineHeadInterface* head : machine_.heads_) {
      if (head == nullptr) continue;
      const float value = head->GetExposureProgress();
      if (value < 0) continue;
      sum += value;
      ++count;
    }
  } catch (const Error&) {
    return 0;
  }
  return count == 0 ? 0 : sum / static_cast<float>(count);
}

void MachineHeads::GetHeadPosition(POSITIONSTRUCT& out, int32_t head, int32_t positionId) {
  out = POSITIONSTRUCT(0, 0);
  if (MachineHeadInterface* h = machine_.HeadAt(head)) h->GetCoordinates(positionId, out.x, out.y);
}

RECT MachineHeads::GetHeadSize(int32_t head) {
  MachineHeadInterface* h = machine_.HeadAt(head);
  if (h == nullptr) throw Error(1800, "Machine::GetHeadSize() for unknown Head", Error::FATAL);
  return h->GetHeadSize();
}

bool MachineHeads::StartTestMoves(const std::array<int32_t, 10>& values, int32_t head) {
  if (machine_.IsExposureRunning()) return false;
  if (head != 0 && head != 1) return false;
  MachineHeadInterface* h = machine_.HeadAt(head);
  if (h == nullptr) throw Error(1800, head == 0 ? "StartTestMoves First" : "StartTestMoves Second", Error::FATAL);
  return h->StartTestMoves(values);
}

void MachineHeads::StartTestMoves(const TestMoveRecord& p) {
  const std::array<int32_t, 10> values{p.backAndForth ? 1 : 0, p.head, p.p1, p.p2, p.p3, p.p4, p.p5, p.p6,
                                       p.p7 ? 1 : 0, p.p8};
  machine_.StartTestMoves(values, p.head);
}

void MachineHeads::StopTestMoves() {
  for (MachineHeadInterface* head : machine_.heads_)
    if (head != nullptr) head->StopTestMoves();
}

void MachineHeads::SwitchHeadPower(bool on) {
  if (on) machine_.CoolerOn();
  for (MachineHeadInterface* head : machine_.heads_)
    if (head != nullptr) head->SwitchMotorPower(on);
}

bool MachineHeads::CalibrateHeads(bool force) {
  CoverInterface* cover = machine_.GetCover();
  if (cover != nullptr && !cover->IsClosed()) {
    Error(2029, "Start Calibrate Cover not Closed", Error::DEBUG);
    return true;
  }
  CoverLockScope lock(cover);
  try {
    if (Flatbed* flatbed = machine_.parts_.flatbed) {
      flatbed->LowerAllPins();
      if (!flatbed->WaitPinsDown()) throw Error(715, "Kommunikator", Error::FATAL);
    }
    machine_.CoolerOn();
    for (MachineHeadInterface* head : machine_.heads_)
      if (head != nullptr && (force || !head->AreMotorsCalibrated())) head->CalibrateMotors();
    for (MachineHeadInterface* head : machine_.heads_)
      if (head != nullptr) head->CalibrateTriggerLogic();
    for (MachineHeadInterface* head : machine_.heads_)
      if (head != nullptr) head->SwitchMotorPower(true);
    machine_.NestInOrder(machine_.HeadAt(0));
    if (MachineHeadInterface* second = machine_.HeadAt(1)) second->SwitchMotorPower(false);
  } catch (const Error& e) {
    if (e.GetCode() == 715) throw;
    return false;
  }
  return true;
}

bool MachineHeads::CalibrateHead(int32_t head) {
  MachineHeadInterface* h = machine_.HeadAt(head);
  if (h == nullptr) return false;
  CoverInterface* cover = machine_.GetCover();
  if (cover != nullptr && !cover->IsClosed()) return false;
  CoverLockScope lock(cover);
  if (Flatbed* flatbed = machine_.parts_.flatbed) {
    flatbed->LowerAllPins();
    if (!flatbed->WaitPinsDown()) throw Error(715, "Kommunikator", Error::FATAL);
  }
  machine_.CoolerOn();
  h->CalibrateMotors();
  h->CalibrateTriggerLogic();
  h->SwitchMotorPower(false);
  return true;
}

void MachineHeads::OffInCaseOfChaos() {
  machine_.OffInCaseOfChaosWithoutShutters();
  for (MachineHeadInterface* head : machine_.heads_)
    if (head != nullptr) Guarded([head] { head->SetShutterClosed(true, false); });
}

void Machine::OffInCaseOfChaosWithoutShutters() {
  Guarded([this] {
    if (Flatbed* flatbed = parts_.flatbed) flatbed->SwitchVacuum(false, 0);
  });
  for (MachineHeadInterface* head : heads_) {
    if (head == nullptr) continue;
    Guarded([head] { head->StopMotors(); });
    Guarded([head] { head->SwitchMotorPower(false); });
  }
  Guarded([this] {
    if (CoverInterface* cover = GetCover()) cover->Unlock();
  });
}

bool MachineHeads::HeadCommandAll(int32_t code, const ParameterTriple& parameters) {
  machine_.ReportEmergency();
  for (MachineHeadInterface* head : machine_.heads_)
    if (head != nullptr && !head->ExecuteMotorCommand(code, -1, "", parameters)) return false;
  return true;
}

bool MachineHeads::HeadCommand(int32_t code, int32_t head, int32_t value, const std::string& text,
                          const ParameterTriple& parameters) {
  machine_.ReportEmergency();
  if (head < 0 || head >= machine_.HeadCountOf()) return false;
  MachineHeadInterface* h = machine_.HeadAt(head);
  if (h == nullptr) return true;
  return h->ExecuteMotorCommand(code, value, text, parameters);
}

bool MachineHeads::GetHeadData(int32_t code, int32_t head, std::string& text) {
  machine_.ReportEmergency();
  for (int32_t i = 0; i < machine_.HeadCountOf(); ++i) {
    MachineHeadInterface* h = machine_.HeadAt(i);
    if (h != nullptr && (head == i || head == Machine::kBothHeads)) return h->ExecuteStatusCommand(code, text);
  }
  return true;
}

bool MachineHeads::SetHeadData(int32_t code, int32_t head, HeadDataRecord* data) {
  machine_.ReportEmergency();
  for (int32_t i = 0; i < machine_.HeadCountOf(); ++i) {
    MachineHeadInterface* h = machine_.HeadAt(i);
    if (h != nullptr && (head == i || head == Machine::kBothHeads)) return h->ExecuteCommand(code, data);
  }
  return true;
}

bool MachineHeads::SetHeadData(int32_t code, int32_t head) { return machine_.SetHeadData(code, head, nullptr); }

bool MachineHeads::ExecuteFocusCmd(int32_t head, int32_t command, int32_t value) {
  machine_.ReportEmergency();
  if (head != 0 && head != 1) return true;
  MachineHeadInterface* h = machine_.HeadAt(head);
  return h == nullptr ? true : h->ExecuteFocusCommand(command, value);
}

bool MachineHeads::SetFocusParameter(int32_t head, int32_t a, int32_t b) {
  machine_.ReportEmergency();
  MachineHeadInterface* h = (head == 0 || head == 1) ? machine_.HeadAt(head) : nullptr;
  if (h == nullptr) return false;
  h->SetFocusConfiguration(a, b);
  return true;
}

bool MachineHeads::ExecuteBumpCommand(int32_t id, const std::string& text) {
  machine_.ReportEmergency();
  ExternalPreBump* preBump = machine_.parts_.preBump;
  if (preBump == nullptr) return false;
  return preBump->ExecuteCommand(id, text);
}

CameraManager& MachineHeads::GetCameraManager() {
  std::lock_guard lock(cameraMutex_);
  if (!machine_.cameraManager_) machine_.cameraManager_ = std::make_unique<CameraManager>(machine_);
  return *machine_.cameraManager_;
}

bool MachineHeads::ExecuteCameraCommand(const CAMERACOMMANDSTRUCT& command) {
  return GetCameraManager().ExecuteCameraCommand(command);
}
bool MachineHeads::StartCameraExposure(int32_t head, int32_t camera) {
  return GetCameraManager().StartCameraExposure(head, camera);
}
bool MachineHeads::GetCameraMacros(std::vector<CAMERA_MACRO>& macros) {
  return GetCameraManager().GetCameraMacros(macros);
}

bool MachineHeads::LampOff() {
  if (machine_.IsExposureRunning()) {
    Error(1802, "LampOff while exposing", Error::WARNING);
    return false;
  }
  for (int32_t i = 0; i < machine_.HeadCountOf(); ++i) {
    if (machine_.HeadAt(i) == nullptr) throw Error(Error::FATAL, 1800, -1, "theMachine->head[%d].head", i);
    machine_.HeadAt(i)->SwitchHeadLogic(false);
  }
  machine_.Sleep(kLampOffLogicWaitMs);
  for (MachineHeadInterface* head : machine_.heads_) head->SwitchLightSource(false, true);
  return true;
}

bool MachineHeads::Warmup() {
  if (machine_.IsExposureRunning()) {
    Error(1802, "Warmup while exposing", Error::WARNING);
    return false;
  }
  bool allReady = true;
  for (int32_t i = 0; i < machine_.HeadCountOf(); ++i) {
    MachineHeadInterface* head = machine_.HeadAt(i);
    if (head == nullptr) throw Error(Error::FATAL, 1800, -1, "theMachine->head[%d].head", i);
    if (head->IsLightSourceOn()) {
      Error(1802, "HeadLogic was on while warmup", Error::WARNING);
      head->SwitchHeadLogic(false);
      machine_.Sleep(kWarmupLogicOffWaitMs);
    }
    if (!head->IsLightSourceReady()) allReady = false;
  }
  CoolerProxyInterface* cooler = machine_.GetCooler();
  if (cooler != nullptr && !cooler->SwitchPower(true)) throw Error(1802, "Cooler Fail. Cooling liquid low?", Error::FATAL);
  if (checkDmdTemp_.load()) {
    bool reported = false;
    for (;;) {
      bool hot = false;
      for (MachineHeadInterface* head : machine_.heads_) hot = hot || head->IsDmdTooHot();
      if (!hot) break;
      if (!reported) {
        Error(728, "DMD temperature too high. Start waiting for DMD operating temperature.", Error::WARNING);
        reported = true;
      }
      machine_.Sleep(kDmdCheckMs);
    }
  }
  if (machine_.HeadCountOf() >= 2) {
    machine_.HeadAt(0)->SwitchLightSource(true, false);
    machine_.Sleep(kWarmupSecondLightMs);
    machine_.HeadAt(1)->SwitchLightSource(true, true);
  } else if (machine_.HeadCountOf() == 1) {
    machine_.HeadAt(0)->SwitchLightSource(true, true);
  }
  if (!allReady) machine_.Sleep(kWarmupNotReadyMs);
  if (headLogicResetWhileWarmup_.load()) {
    for (MachineHeadInterface* head : machine_.heads_) head->SwitchHeadElectronics(true);
    machine_.Sleep(allReady ? kWarmupResetReadyMs : kWarmupNotReadyMs);
    for (MachineHeadInterface* head : machine_.heads_) head->SwitchHeadElectronics(false);
    machine_.Sleep(kWarmupResetSettleMs);
  }
  for (MachineHeadInterface* head : machine_.heads_) head->SwitchHeadElectronics(true);
  for (MachineHeadInterface* head : machine_.heads_) head->SwitchHeadLogic(true);
  for (MachineHeadInterface* head : machine_.heads_) {
    if (head->IsHeadElectronicsOn() && !head->IsHeadLogicReady()) {
      head->SwitchHeadLogic(false);
      machine_.Sleep(kWarmupRetryMs);
      head->SwitchHeadLogic(true);
    }
  }
  return true;
}

void MachineHeads::SetHeadControlEnabledWhileExposing(bool on) { headControlWhileExposing_ = on; }
void MachineHeads::SetCheckDMDTempBeforeWarmup(bool on) { checkDmdTemp_ = on; }
void MachineHeads::SetHeadLogicResetWhileWarmup(bool on) { headLogicResetWhileWarmup_ = on; }
