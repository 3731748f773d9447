// MachineHeads: the head side of the machine beyond its slots: the camera manager and
// the switches the construction and the tests set from the settings.
//
// Owns nothing: the flags and the camera manager are the machine's, which ends the
// camera manager before its parts go; it lives exactly as long as its machine. The
// flags are atomics, read by the head operations on any thread; GetCameraManager
// builds the manager once under the machine's camera lock. Bodies: MachineHeads.cpp.
#pragma once

class CameraManager;
class Machine;

class MachineHeads {
 public:
  explicit MachineHeads(Machine& machine) : machine_(machine) {}
  MachineHeads(const MachineHeads&) = delete;
  MachineHeads& operator=(const MachineHeads&) = delete;

  // The machine's camera manager: the construction builds it (and takes the assistant
  // with "CameraPresent[bool]"); a machine built from parts gets one without an assistant
  // at its first use.
  CameraManager& GetCameraManager();
  void SetHeadControlEnabledWhileExposing(bool on);
  void SetCheckDMDTempBeforeWarmup(bool on);
  void SetHeadLogicResetWhileWarmup(bool on);

 private:
  Machine& machine_;
};
