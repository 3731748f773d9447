// MotorDriveSim: a test double of an axis drive behind MotorXYInterface, for the tests of
// the linear motor axes, the XY drive, the heads and the machines (orvix-sim's axes are
// servo drives on the simulated ring instead).
// It keeps position, power, calibration, activity and an error code, and records every
// move it is given. How a move ends is the completion mode:
// - Immediate: WaitComplete returns true at once and the position is the target.
// - Gated: WaitComplete blocks (real time, at most its time-out) until CompleteMove()
//   lets the move end; a gate opened before the wait ends the next wait at once.
// - Never: WaitComplete returns false at once, as if its whole time-out had passed;
//   the position stays where it was. The time-outs it was given are recorded.
// - Timed: a move runs at its commanded speed (micrometres per second = axis speed x
//   50 / 3; a move without speed at the drive's own speed) in the time of whoever steps
//   the drive, the simulated world (through DrivenWorld.h): it reads the move with TimedState() and
//   reports the position, and the arrival, with ReportTimed(). WaitComplete returns true
//   on arrival, false once the process clock has passed its time-out (clock time, see
//   platform/Clock.h).
// Thread-safe: the owner's threads and an axis's positioning thread call it together.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>
#include "fieldio/Motor.h"

class MotorDriveSim final : public Motor {
 public:
  enum class Completion { Immediate, Gated, Never, Timed };

  struct Move {
    double position = 0.0;
    int32_t speed = 0;  // -1: the drive's own speed (SetPosition without speed)
    int32_t mode = 0;
    std::chrono::steady_clock::time_point at;  // when the drive was given the move
  };

  explicit MotorDriveSim(Completion completion = Completion::Immediate, int32_t position = 0);
  ~MotorDriveSim() override;

  using Motor::SetPosition;

  bool IsPosReady() override;
  int32_t GetErrorCode() override;
  // Clears the error code.
  void Reset() override;
  bool IsMotorCalibrated() override;
  int32_t GetCurrentPos() override;
  int32_t GetVMax() override;
  int32_t GetSMVersion() override;
  void SetPosition(double position, int32_t speed, int32_t mode) override;
  bool SetPosition(double position, int32_t mode) override;
  void SetActive(bool active) override;
  bool GetIsActive() override;
  bool GetPower() override;
  void SetPower(bool on) override;
  // Calibrates at once (when calibrationWorks, else stays uncalibrated).
  void Calibrate() override;
  bool WaitComplete(int32_t timeoutMs) override;
  // "drive error <code>".
  std::string GetErrorText(int32_t code) override;
  // As an Interbus drive (the default machine's): no speed-change parameters, false,
  // and no step time, 0 (a head then has no feed rate to give the pre-bump).
  bool GetSpeedChangeParameter(int32_t, int32_t&, int32_t&) override { return false; }
  double GetStepTime(double, double) override { return 0.0; }
  void GetStateDescription(std::string& text) override;

  // ---- the timed completion -----------------------------------------------------------
  // Micrometres per second of an axis speed.
  static double UmPerSecond(int32_t axisSpeed) { return axisSpeed * 50.0 / 3.0; }
  struct TimedMove {
    uint64_t serial = 0;  // counts the moves given; 0 before the first
    bool moving = false;
    double target = 0.0;
    double speedUmPerS = 0.0;
    double position = 0.0;  // as last reported (or set)
  };
  TimedMove TimedState() const;
  // The position now; arrived ends the move with that serial (a newer one goes on).
  void ReportTimed(uint64_t serial, double position, bool arrived);
  // The speed of moves given without one (default 100,000 um/s).
  void SetOwnSpeed(double umPerS);

  // ---- knobs and records for the tests ----------------------------------------------
  void SetCompletion(Completion completion);
  // Gated: lets the move being waited for (or the next one) complete.
  void CompleteMove();
  void SetCalibrated(bool calibrated);
  void SetCalibrationWorks(bool works);
  void SetErrorCode(int32_t code);
  void SetCurrentPos(int32_t position);
  std::vector<Move> Moves() const;
  size_t MoveCount() const;
  // Waits (real time, at most timeoutMs) until at least count moves were started.
  bool WaitForMoves(size_t count, int64_t timeoutMs) const;
  // Waits (real time, at most timeoutMs) until a Gated wait is blocked in WaitComplete.
  bool WaitForWaiter(int64_t timeoutMs) const;
  std::vector<int32_t> WaitTimeouts() const;
  // The power switch history (true on, false off), in order.
  std::vector<bool> PowerCalls() const;
  int ResetCount() const;
  int CalibrateCount() const;

 private:
  bool WaitArrivalLocked(std::unique_lock<std::mutex>& lock, int32_t timeoutMs);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Completion completion_;
  int32_t position_;
  double exactPosition_;  // Timed: what the stepping side reported
  double target_ = 0.0;
  double speedUmPerS_ = 0.0;
  double ownSpeedUmPerS_ = 100'000.0;
  uint64_t serial_ = 0;
  bool moving_ = false;
  bool gateOpen_ = false;
  bool waiting_ = false;
  bool calibrated_ = true;
  bool calibrationWorks_ = true;
  bool power_ = false;
  bool active_ = true;
  int32_t errorCode_ = 0;
  std::vector<Move> moves_;
  std::vector<int32_t> waitTimeouts_;
  std::vector<bool> powerCalls_;
  int resets_ = 0;
  int calibrations_ = 0;
};
