// XYDriverHw: what actually moves a head's two LinearMotor axes. It converts strip and
// position targets into motor coordinates (the head's PosConvertInterface), asks
// the collision judge before every move, starts both axes asynchronously, remembers
// the pending moves and answers whether the head has reached its target. It keeps the
// head's activity log of all moves, "logs\XYDrive_1st.log" or "logs\XYDrive_2nd.log".
//
// Settings under "Heads\<head>\XYDrive\", read by the constructor:
//   "LogActivity[bool]"  missing: 402 WARNING, written back as 0; set: the log is opened
//   "IsActive[bool]"     0: the drive is off (1109 WARNING): moves only record their
//                        targets; missing: 1109 FATAL, then 4760 WARNING, and off.
//
// Move types (the XY drive API's follow mode), logged and handed to the axes:
// 0 "DOUBLEHEAD", 1 "SINGLEHEAD_SECOND", 2 "SINGLEHEAD_FIRST", 3 "MANUALMOTORDRIVE",
// -1 "UNKNOWN"; other values are logged as "??".
//
// Threads: the XY drive API's command thread, the hardware manager's thread and the
// head's threads call in; one lock keeps the pending moves, targets, positions and the
// log consistent. No call holds the lock while it waits, so IsPositionReached never
// blocks behind a WaitPosition. A pending move is confirmed when both axes' reached
// events have come (each event is taken once and its axis marked done), by
// IsPositionReached, WaitPosition or a waiting head move.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include "app/LogFile.h"
#include "app/MachineRecords.h"
#include "app/interfaces/SetPosJudgeInterface.h"
#include "exposure_hw/LinearMotor.h"
#include "exposure_hw/PosConvertInterface.h"
#include "platform/Event.h"

class XYDriverHw {
 public:
  // The bounds of the waits that the moves do themselves; tests pass shorter ones.
  struct WaitBounds {
    int64_t exposureMoveMs = 10000;   // SetPosition with wait
    int64_t yMoveMs = 30000;          // SetPositionY with wait
    int64_t headMoveMs = 10000;       // SetHeadPosition with wait, speedX 0
    int64_t slowHeadMoveMs = 120000;  // SetHeadPosition with wait, speedX given
  };

  // The text of a move type ("DOUBLEHEAD", ...; "??" for unknown values).
  static const char* MoveTypeText(int32_t type);

  // REQUIRES: the axes, the converter and the judge outlive the object (the head owns
  // them). A null converter leaves coordinates as they are; a null judge refuses every
  // move (419). Reads the settings, opens the log, and takes the calibrated axes'
  // positions as current and target position. Without bounds the defaults above hold.
  XYDriverHw(int head, LinearMotor* axisX, LinearMotor* axisY, PosConvertInterface* converter,
             SetPosJudgeInterface* judge, WaitBounds bounds);
  XYDriverHw(int head, LinearMotor* axisX, LinearMotor* axisY, PosConvertInterface* converter,
             SetPosJudgeInterface* judge);
  virtual ~XYDriverHw();
  XYDriverHw(const XYDriverHw&) = delete;
  XYDriverHw& operator=(const XYDriverHw&) = delete;

  // When logging: a line end, the time stamp and "Start exposure". True.
  virtual bool LogStartExposure();

  // The exposure move of a strip: Y to yEnd (direction 1) or yStart (else), X to x, Y at
  // speed (micrometres per second; the axis gets speed x 3 / 50), X at its own speed.
  // False, with a report, when a move is still pending (425), the judge refuses (419),
  // an axis refuses (its Error) or returns no event (417), or, with wait, the move does
  // not end within its bound (424). Never throws an Error.
  bool SetPosition(double yStart, double yEnd, double x, int32_t speed, int32_t direction, int32_t type, bool wait);
  // The same with the Y axis only.
  bool SetPositionY(double yStart, double yEnd, double x, int32_t speed, int32_t direction, int32_t type, bool wait);
  // A positioning move of the head. Throws 419 (judge), 425 (a move still pending), 417,
  // the axes' Errors, and with wait 424 when either axis has not arrived in time.
  void SetHeadPosition(POSITIONSTRUCT& pos, bool manual, bool wait);
  // The head's name for the same move.
  void SetPosition(POSITIONSTRUCT& pos, bool manual, bool wait) { SetHeadPosition(pos, manual, wait); }

  // Whether the last move has ended (an inactive drive: always). Never blocks.
  bool IsPositionReached();
  // True once the pending move has ended, waiting at most ms (real time) for it.
  bool WaitPosition(int64_t ms);
  // The current X and Y; refresh first reads the calibrated axes' positions.
  void GetPosition(int32_t out[2], bool refresh);

  bool IsInactive() const { return inactive_; }
  bool IsLogging() const;
  int GetHead() const { return head_; }
  // The code of the last failed exposure move (0 after a successful one).
  int32_t GetLastFailureCode() const;
  // The target of the last commanded move, in drive coordinates.
  void GetTarget(int32_t out[2]) const;
  // The Linux path of the activity log (also when logging is off).
  std::string LogPath() const;

 private:
  enum class Axes { Both, YOnly };
  bool ExposureMove(double yStart, double yEnd, double x, int32_t speed, int32_t direction, int32_t type, bool wait,
                    Axes axes, int64_t waitMs);
  // Collision checks; the text of the refusal, or null when the move may go.
  const char* CollisionRefusal();
  // REQUIRES: mutex_ held. Takes the reached events that have come; true when nothing
  // is pending any more (then the current position is the target).
  bool ConfirmLocked();
  // Waits at most ms for the pending move; true when it has ended.
  bool WaitPending(int64_t ms);
  // REQUIRES: mutex_ held. The time stamp that begins each log line.
  std::string TimeStamp(bool colon) const;
  void WriteLogLocked(const std::string& line);
  void Fail(int32_t code);

  const int head_;
  LinearMotor* const axisX_;
  LinearMotor* const axisY_;
  PosConvertInterface* const converter_;
  SetPosJudgeInterface* const judge_;
  const WaitBounds bounds_;
  bool inactive_ = false;

  mutable std::recursive_mutex mutex_;
  bool logging_ = false;
  int32_t lineCounter_ = 0;
  std::unique_ptr<LogFile> log_;
  platform::Event* pendingX_ = nullptr;
  platform::Event* pendingY_ = nullptr;
  int32_t targetX_ = 0;
  int32_t targetY_ = 0;
  int32_t currentX_ = 0;
  int32_t currentY_ = 0;
  int32_t lastFailure_ = 0;
};
