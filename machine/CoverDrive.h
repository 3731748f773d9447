// CoverDrive: the motor of a motorised cover: limit inputs for open and closed, the
// drive's power state, and the direction and power outputs. It opens and closes the
// cover and uses the machine's Cover for the closed test and the lock.
//
// Owned by the machine types with a motorised cover. No lock of its own; a move blocks
// its caller up to the time-out plus the settle times. The polls sleep through the
// pacer given at construction (alertable with the default pacer).
#pragma once
#include <cstdint>

#include "fieldio/DigitalIn.h"
#include "fieldio/DigitalOut.h"

class Cover;
class IOEngine;
namespace platform {
class DrivePacer;
}

class CoverDrive {
 public:
  static constexpr int64_t kDefaultTimeoutMs = 20000;
  static constexpr int64_t kPollMs = 100;
  static constexpr int64_t kPowerPulseMs = 500;

  // Installs the points, reads "CoverTimeOut[sec]" (10 to 60 s; anything else 20 s;
  // missing: 20 s with 510 FATAL, not written) and "WaitAfterCoverMove[ms]" (200 to 5000,
  // default 400 written back with 510 DEBUG) under "Automation\AutoCover\", then
  // closes the cover with Close(true).
  CoverDrive(IOEngine& engine, Cover& cover, platform::DrivePacer& pacer);
  CoverDrive(const CoverDrive&) = delete;
  CoverDrive& operator=(const CoverDrive&) = delete;

  // Drives closed and locks. True once the close limit and the cover switch are set
  // (after the settle time); with fatal, the close limit alone is enough (the cover is
  // locked anyway, twice the settle time). False when the power drops during the move
  // (742 FATAL) or at the time-out (no report: the callers report).
  bool Close(bool fatal);
  // Unlocks and drives open. True at the open limit; false as Close.
  bool Open();
  bool IsOnPower();
  // The open limit.
  bool IsOpen();

  int64_t GetTimeoutMs() const { return timeoutMs_; }
  int64_t GetSettleMs() const { return settleMs_; }

 private:
  bool Read(DigitalIn& in);
  // Without power at the start of a move: 741 at level and a power pulse. Answers
  // whether the drive had power.
  bool CheckPower(uint32_t level);
  // Reads the power state; true (742 FATAL reported) when it was there at the last
  // reading and is gone now.
  bool PowerLost(bool& hadPower);

  int64_t timeoutMs_ = kDefaultTimeoutMs;
  int64_t settleMs_ = 400;
  Cover& cover_;
  platform::DrivePacer& pacer_;
  IOEngine& engine_;
  DigitalIn openLimit_;
  DigitalIn closeLimit_;
  DigitalIn onPower_;
  DigitalOut direction_;
  DigitalOut power_;
  const bool openLevel_ = true;
};
