// XYDriverAPI: the hardware API (HwAPI, kind XYDrive) of a head's two linear axes, X
// across the plate and Y along the scroll. For every strip that reaches the head's
// "XYDrive" actor FIFO the update thread turns the strip into one move record
// (XYDRIVERSTARTDATA) in the API's start-data FIFO; the command thread takes the records
// one by one and starts each move when the hardware manager starts the strip, so that
// the scroll of Y runs under the projector's picture. With two heads on one job and the
// simple hand-shake, the heads meet in the position judge before every scroll and the
// following head starts a little later.
//
// Settings under "Heads\Handshake\" (read by the constructor, missing ones written back):
//   "UseSimpleHandhake[bool]"  default 0
//   "FollowingHeadDelay[ms]"   default 10, 0 to 10000 (clamped)
//
// A move that cannot be made (refused by the collision judge, a move still pending, an
// axis fault, a time-out) makes Cmd_ExposeStrip fail with the move's code recorded as
// the API's error, so the strip is never counted as exposed.
//
// Threads: Upd_* on the update thread (writer of the start-data FIFO), Cmd_* and Cnc_*
// on the command thread (its reader); the hardware manager and the head reach the
// XYDriverHw through Hw() for WaitPosition and GetPosition.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include "app/interfaces/AlignmentTesterSource.h"
#include "app/interfaces/MachinePort.h"
#include "app/interfaces/SetPosJudgeInterface.h"
#include "exposure_hw/ExposerDebugOptionsInterface.h"
#include "exposure_hw/HwAPI.h"
#include "exposure_hw/LinearMotor.h"
#include "exposure_hw/PosConvertInterface.h"
#include "exposure_hw/XYDriverCommands.h"
#include "strips/RealFifoBufferTempl.h"

// One move of a strip.
struct XYDRIVERSTARTDATA {
  static constexpr int32_t kPositioningSpeed = 650000;  // moves that only position
  // followMode, also the move type of the axes
  static constexpr int32_t DOUBLEHEAD = 0;
  static constexpr int32_t SINGLEHEAD_SECOND = 1;
  static constexpr int32_t SINGLEHEAD_FIRST = 2;
  static constexpr int32_t MANUALMOTORDRIVE = 3;
  static constexpr int32_t UNKNOWN = -1;

  double yStart = 0.0;  // micrometres: Y where the movement starts
  double yEnd = 0.0;    // Y where it ends
  double x = 0.0;       // the strip's next X
  int32_t speed = 0;    // Y speed, micrometres per second
  int32_t direction = 0;  // 1 upward, 2 downward
  int32_t followMode = UNKNOWN;
  uint8_t waitFlag = 0;  // 1: the move waits for its end
  int32_t reserved[3] = {};
};

// The first five fields of the last started move.
struct XYDRIVERMOVE {
  double yStart = 0.0;
  double yEnd = 0.0;
  double x = 0.0;
  int32_t speed = 0;
  int32_t direction = 0;
};

class XYDriverAPI : public HwAPI {
 public:
  static constexpr int32_t kStartDataCapacity = 128;

  // REQUIRES: everything passed outlives the API (the head and its HwManager own it).
  // converter is the head's position converter, handed on to the XY drive. A null
  // options source counts as no debug option set; bounds go to the XYDriverHw; alignment
  // is where each reached position is reported (default: no machine).
  // Throws as HwAPI's constructor.
  XYDriverAPI(int headIndex, ExposureStripFifoInterface* stripFifo, std::shared_ptr<HwEventSet> events,
              LinearMotor* axisX, LinearMotor* axisY, PosConvertInterface* converter, SetPosJudgeInterface* judge,
              ExposerDebugOptionsInterface* options, XYDriverHw::WaitBounds bounds = {},
              MachinePort<AlignmentTesterSource> alignment = {});
  ~XYDriverAPI() override;

  // HwAPI
  bool GetIsActive() override;
  bool ResetForNextExposure() override;
  bool Upd_DoPreCondition() override;
  bool Upd_UpdateStrip(ExposureStrip strip) override;
  bool Upd_DoPostCondition() override;
  bool Cmd_DoPreCondition() override;
  bool Cmd_ExposeStrip() override;
  bool Cmd_IsExposureReady(bool& ready) override;
  bool Cmd_DoPostCondition() override;
  bool Cnc_Stop() override;
  bool Cnc_Clear() override;

  XYDriverCommands& Commands() { return commands_; }
  XYDriverHw& Hw() { return commands_.Hw(); }
  RealFifoBufferTempl<XYDRIVERSTARTDATA>& StartDataFifo() { return startDataFifo_; }
  XYDRIVERMOVE GetLastMove() const;
  bool GetSimpleHandshake() const { return simpleHandshake_; }
  uint32_t GetFollowingHeadDelayMs() const { return followingHeadDelayMs_; }

  // The strip time of a move: (yEnd - yStart) / speed x 1000 ms in single precision,
  // truncated; 1 for speed 0; 0 for a move that runs backwards.
  static uint32_t StripTimeMs(const XYDRIVERSTARTDATA& record);

 private:
  bool Move(const XYDRIVERSTARTDATA& record, bool yOnly, bool wait);
  // Inside a catch handler: reports 10001 for the operation, whatever was caught, and makes
  // the caught Error's code (10001 for anything else) the API's error. ThreadExit passes.
  void SetCaughtError(const char* operation);

  XYDriverCommands commands_;
  RealFifoBufferTempl<XYDRIVERSTARTDATA> startDataFifo_;
  mutable std::mutex lastMoveMutex_;
  XYDRIVERMOVE lastMove_;
  bool simpleHandshake_ = false;
  uint32_t followingHeadDelayMs_ = 10;
  SetPosJudgeInterface* const judge_;
  const MachinePort<AlignmentTesterSource> alignment_;
  ExposerDebugOptionsInterface* const options_;
};
