// MachineHeadInterface: the services of one exposure head that the machine orders when
// it moves, calibrates, switches and commands its heads. The machine chooses the head,
// checks the index and the preconditions and orders the steps; the head does the
// moving, the collision check and the hardware work, and serialises itself.
//
// Called from GUI command threads, automation threads and the exposure thread at the
// same time. Operations that fail throw Error (a refused move, a failed calibration).
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include "app/Geometry.h"
#include "app/JobRecords.h"
#include "app/MachineRecords.h"

class ExposureHeadInterface;

class MachineHeadInterface {
 public:
  // Named positions (GetCoordinates).
  static constexpr int32_t kNest = 0;
  static constexpr int32_t kPark = 1;
  static constexpr int32_t kLoad = 2;
  static constexpr int32_t kNestToo = 3;
  static constexpr int32_t kLampChange = 4;
  static constexpr int32_t kMaxXMaxY = 7;
  static constexpr int32_t kMinXMinY = 8;
  // The code a head's position wait throws on a position fault.
  static constexpr int32_t kPositionFault = 426;

  virtual ~MachineHeadInterface() = default;

  // The head as the GUI side sees it; never null.
  virtual ExposureHeadInterface* GetInterface() = 0;

  // Moves to target with the head's collision check; waits when asked.
  virtual void MoveTo(POSITIONSTRUCT& target, bool wait) = 0;
  // True when the head reached its target within timeoutMs; throws the head's faults.
  virtual bool WaitPosition(int timeoutMs) = 0;
  // True when the head can reach the named position now.
  virtual bool CheckPosition(int32_t positionId) = 0;
  virtual void GetCoordinates(int32_t positionId, int32_t& x, int32_t& y) = 0;
  // left X minimum, top Y maximum, right X maximum, bottom Y minimum (micrometres).
  virtual RECT GetDrivingArea() = 0;
  // The head's own size rectangle.
  virtual RECT GetHeadSize() = 0;
  virtual void GetXYPosition(int32_t& x, int32_t& y, bool refresh) = 0;

  // Either motor powered / both motors switched.
  virtual bool IsMotorPowered() = 0;
  virtual void SwitchMotorPower(bool on) = 0;
  virtual bool AreMotorsCalibrated() = 0;
  virtual void CalibrateMotors() = 0;
  virtual bool CalibrateTriggerLogic() = 0;
  virtual void StopMotors() = 0;
  virtual void SetShutterClosed(bool closed, bool test) = 0;

  // The exposure's frame on the head: before a run the light source's reset (its result
  // is not used) and the head's exposure result cleared; after it the head's
  // end-of-exposure thread for the heads mode, and the wait for it. A head without these
  // steps does nothing.
  virtual void ResetLightSource() {}
  virtual void ClearExposureResult() {}
  virtual void StartEndExposureThread(int32_t /*headsMode*/) {}
  virtual void WaitEndExposureThread() {}

  // Light source, electronics and the head logic.
  virtual bool IsLightSourceOn() = 0;
  virtual bool IsLightSourceReady() = 0;
  virtual void SwitchLightSource(bool on, bool wait) = 0;
  virtual void SwitchHeadElectronics(bool on) = 0;
  virtual bool IsHeadElectronicsOn() = 0;
  virtual void SwitchHeadLogic(bool on) = 0;
  // The head's ready check after the logic is on (its projector answers).
  virtual bool IsHeadLogicReady() = 0;
  virtual bool IsDmdTooHot() = 0;
  // Built from laser modules, and its first and last module number (0, 0 for a lamp).
  virtual bool IsLaserLight() = 0;
  virtual int32_t GetFirstLaserModule() = 0;
  virtual int32_t GetLastLaserModule() = 0;

  // Exposure state.
  virtual bool IsExposing() = 0;
  // The current job's file name; false without a current job.
  virtual bool GetCurrentJobFile(std::string& fileName) = 0;
  // Percent; negative when the head has nothing to report.
  virtual float GetExposureProgress() = 0;

  // The command operations of the head; false when the head refuses. A motor command
  // takes the GUI's value and text where its number uses them (a row and its value text,
  // a file name); the others get -1 and an empty text.
  virtual bool ExecuteMotorCommand(int32_t code, int32_t value, const std::string& text, const ParameterTriple& p) = 0;
  virtual bool ExecuteStatusCommand(int32_t code, std::string& text) = 0;
  virtual bool ExecuteCommand(int32_t code, HeadDataRecord* data) = 0;
  virtual bool ExecuteFocusCommand(int32_t command, int32_t value) = 0;
  virtual void SetFocusConfiguration(int32_t a, int32_t b) = 0;
  virtual bool StartTestMoves(const std::array<int32_t, 10>& values) = 0;
  virtual void StopTestMoves() = 0;
};
