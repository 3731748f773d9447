// MotorDriveSim: a simulated axis drive behind MotorXYInterface, for the tests of the
// linear motor axes, the XY drive and the heads, and for a demo machine without buses.
// It keeps position, power, calibration, activity and an error code, and records every
// move it is given. How a move ends is the completion mode:
// - Immediate: WaitComplete returns true at once and the position is the target.
// - Gated: WaitComplete blocks (real time, at most its time-out) until CompleteMove()
//   lets the move end; a gate opened before the wait ends the next wait at once.
// - Never: WaitComplete returns false at once, as if its whole time-out had passed;
//   the position stays where it was. The time-outs it was given are recorded.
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
  enum class Completion { Immediate, Gated, Never };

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
  void GetStateDescription(std::string& text) override;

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
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Completion completion_;
  int32_t position_;
  double target_ = 0.0;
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
