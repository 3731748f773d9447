// MachineHeads: the head side of the machine: the bodies of the head operations (the
// machine's slots forward here), the camera manager and the switches the construction
// and the tests set from the settings.
//
// Owns the switches, the heads' mode, the pacer of the machine's own waits and the camera
// lock; the camera manager itself is the machine's, which ends it before its parts go. It
// is a member of its machine and lives exactly as long. A head operation that needs
// another one calls the machine's slot, so a machine type's override takes effect. The
// switches are atomics, read by the head operations on any thread; GetCameraManager builds
// the manager once under the camera lock. Bodies: MachineHeads.cpp.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>
#include "app/interfaces/MachineInterface.h"

class CameraManager;
class Machine;
namespace platform {
class DrivePacer;
}

class MachineHeads {
 public:
  explicit MachineHeads(Machine& machine) : machine_(machine) {}
  MachineHeads(const MachineHeads&) = delete;
  MachineHeads& operator=(const MachineHeads&) = delete;

  // The machine's head operations (Machine.h).
  bool SetPosition(int32_t head, int32_t x, int32_t y, bool wait);
  bool SetPosition(int32_t head, POSITIONSTRUCT position, bool wait);
  bool SetPosition(int32_t head, int32_t positionId, bool wait);
  bool WaitPosition(int32_t head);
  bool AreHeadsInPosition(bool passErrors);
  bool MoveHeadsToNest();
  void MoveHeadsToPark();
  void PositionHeadsForMode(int32_t mode);
  bool MoveToUnloadPos(int32_t xLimitUm);
  void GetFinishPos(int32_t head, EXPOSUREJOBSTRUCT& job);
  int32_t GetCurrentHeadX();
  float GetExposureProgress();
  void GetHeadPosition(POSITIONSTRUCT& out, int32_t head, int32_t positionId);
  RECT GetHeadSize(int32_t head);
  bool StartTestMoves(const std::array<int32_t, 10>& values, int32_t head);
  void StartTestMoves(const TestMoveRecord& parameters);
  void StopTestMoves();
  void SwitchHeadPower(bool on);
  bool CalibrateHeads(bool force);
  bool CalibrateHead(int32_t head);
  void OffInCaseOfChaos();
  bool HeadCommandAll(int32_t code, const ParameterTriple& parameters);
  bool HeadCommand(int32_t code, int32_t head, int32_t value, const std::string& text,
                   const ParameterTriple& parameters);
  bool GetHeadData(int32_t code, int32_t head, std::string& text);
  bool SetHeadData(int32_t code, int32_t head, HeadDataRecord* data);
  bool SetHeadData(int32_t code, int32_t head);
  bool ExecuteFocusCmd(int32_t head, int32_t command, int32_t value);
  bool SetFocusParameter(int32_t head, int32_t a, int32_t b);
  bool ExecuteBumpCommand(int32_t id, const std::string& text);
  bool ExecuteCameraCommand(const CAMERACOMMANDSTRUCT& command);
  bool StartCameraExposure(int32_t head, int32_t camera);
  bool GetCameraMacros(std::vector<CAMERA_MACRO>& macros);
  bool LampOff();
  bool Warmup();
  bool IsHeadControlEnabledWhileExposing() const { return headControlWhileExposing_.load(); }
  bool GetCheckDMDTempBeforeWarmup() const { return checkDmdTemp_.load(); }

  // The machine's camera manager: the construction builds it (and takes the assistant
  // with "CameraPresent[bool]"); a machine built from parts gets one without an assistant
  // at its first use.
  CameraManager& GetCameraManager();
  void SetHeadControlEnabledWhileExposing(bool on);
  void SetCheckDMDTempBeforeWarmup(bool on);
  void SetHeadLogicResetWhileWarmup(bool on);

 private:
  friend class Machine;  // sets the pacer and reads the pacer and the mode
  Machine& machine_;
  platform::DrivePacer* pacer_ = nullptr;
  std::atomic<int32_t> headMode_{-1};
  std::atomic<bool> headControlWhileExposing_{false};
  std::atomic<bool> checkDmdTemp_{false};
  std::atomic<bool> headLogicResetWhileWarmup_{false};
  std::mutex cameraMutex_;
};
