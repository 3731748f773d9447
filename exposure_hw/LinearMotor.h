// LinearMotor: one linear axis of an exposure head ("MotorX" or "MotorY"; the motor
// test machine makes its own), on a drive reached through the motor interface (the
// head passes its MotorXYProxy). On top of the bare drive it keeps the travel limits
// with the head's relocation, a positioning thread that performs one asynchronous move
// at a time and signals its end through an event, the movement time-out, power and
// calibration bookkeeping, and the axis' odometer.
//
// Settings (read by the constructor), "Area\" + path + ... below the root key:
//   <axis>\"Max[um]", "Min[um]"      text, parsed like atol; missing: 1710 FATAL thrown
//   <axis>\"MovementTimeout[ms]"     DWORD 10000..300000, default 30000 written back
//   Relocation\"X[um]" or "Y[um]"    text; missing: 1710 FATAL thrown
//   RelocationOffset\"X[um]" / "Y[um]" text; missing: 1710 FATAL thrown
//   <axis>\"Distance[um]"            the odometer (app/Odometer.h; missing: 4201 thrown)
// max and min are Max[um] and Min[um] plus the relocation plus the relocation offset.
//
// Threads: the owner's threads call SetPosAsync and read the returned event; only the
// positioning thread moves the drive. One move at a time is the caller's rule (the XY
// drive refuses a new exposure move while one is pending). All members that both
// sides touch are atomic or under the axis' lock, so any owner thread may call.
//
// Ending: the destructor requests the positioning thread's exit and joins it. The thread
// leaves at once from its wait; inside a move it leaves after the drive's WaitComplete
// returns, which is bounded by the movement time-out, so the destructor waits for that
// too (1716 DEBUG when the first 1000 ms pass). Only a drive that never returns leaves
// the thread detached with a report (736); it then runs on its own share of the state.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include "app/interfaces/ExposureStatusLog.h"
#include "app/interfaces/MachinePort.h"
#include "fieldio/MotorXYInterface.h"
#include "platform/Event.h"
#include "platform/Thread.h"

class ParameterTable;

class LinearMotor {
 public:
  static constexpr int64_t kThreadBoundMs = 1000;
  static constexpr uint32_t kDefaultMovementTimeoutMs = 30000;

  // REQUIRES: motor not null and outliving the axis. axisName contains "MotorX" or
  // "MotorY" (else 10000 FATAL "LinearMotor reuse" is thrown); path is the owner's
  // registry path below "Area\" ("Heads\FirstHead\"). Resets the drive and switches its
  // power off, reads the settings and starts the positioning thread (failure: 1701
  // "Set"). Throws the settings' Errors (1710, 4201) before any thread is started.
  // statusLog is the machine's log, written after a move's time-out (default: no machine).
  LinearMotor(MotorXYInterface* motor, const std::string& axisName, const std::string& path,
              MachinePort<ExposureStatusLog> statusLog = {});
  virtual ~LinearMotor();
  LinearMotor(const LinearMotor&) = delete;
  LinearMotor& operator=(const LinearMotor&) = delete;

  // Starts a move to pos (micrometres) at speed (below 1: the drive's own speed) with
  // the move type of the XY drive, and returns the reached event, which the positioning
  // thread signals when the drive has completed the move (a move that times out leaves
  // it unsignalled). A move that finds the power off when its turn comes is reported
  // (1709), signals the event at once with LastMoveFailed() set, and the thread goes on.
  // An inactive drive gets no move: the event is signalled at once.
  // Throws 1708 (not calibrated), 1709 (not powered), 1705 (drive error other than 0
  // and 1), 1711 (positioning thread stopped), 1702 / 1703 (beyond max / min); then
  // nothing moves.
  platform::Event* SetPosAsync(double pos, int32_t speed, int32_t type);
  // The drive's position into *out (and lastPos); true. Throws 1708 when the axis is not
  // calibrated while the drive is active.
  bool GetPos(int32_t* out);
  // The drive's reference run, then calibrated from the drive; returns it.
  bool Calibrate();
  // calibrated from the drive; returns it.
  bool UpdateCalibrated();
  // On: an uncalibrated axis is calibrated first. Then the drive's power; off also saves
  // the odometer (its failure 4202 is thrown). True.
  bool SetPower(bool on);
  // The drive's reset, then both events reset.
  void Reset();
  // The drive's error code, also into *out when out is not null.
  int32_t GetErrorCode(int32_t* out = nullptr);

  // Forwarded unchanged to the drive.
  std::string GetErrorText(int32_t code);
  void SetActive(bool active);
  bool GetIsActive();
  bool GetMotorParameterTable(ParameterTable& table);
  bool SetMotorParamAtIndex(int32_t row, std::string_view valueText, ParameterTable& table);
  int32_t SetMotorTableOnline(bool online, ParameterTable& table);
  int32_t SaveMotorParameterTable(ParameterTable& table);
  int32_t SaveAsMotorParameterTable(std::string_view fileName, ParameterTable& table);
  double GetStepTime(double distance, double speed);
  bool GetSpeedChangeParameter(int32_t value, int32_t& first, int32_t& second);
  void GetStateDescription(std::string& text);

  int32_t GetMax() const;
  int32_t GetMin() const;
  uint32_t GetMovementTimeout() const;
  // path + axis name, the text of every message.
  const std::string& GetName() const;
  bool IsCalibrated() const;
  bool IsPowered() const;
  // Set when the positioning thread has left its loop after an error.
  bool IsThreadStopped() const;
  // True when the latest move's event was signalled without the drive moving.
  bool LastMoveFailed() const;
  int32_t GetLastPos() const;
  // The drive the axis moves (as given to the constructor).
  MotorXYInterface* GetDrive() const;
  uint64_t GetDistance() const;
  const platform::Event& ReachedPosEvent() const;

  struct State;  // what the positioning thread shares with the axis (LinearMotor.cpp)

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<platform::Thread> thread_;
};
