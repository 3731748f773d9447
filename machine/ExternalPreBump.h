// ExternalPreBump: the optional unit that runs along X over the flatbed on a Lenze ECS
// drive and bumps the plate ahead of the exposure heads, at a speed from the bump
// program of the job's plate type. Every machine has one; it does nothing unless
// "Installed[bool]" is set under "BumpExternal\".
//
// Positions are the drive's profiles: 1 first init position, 2 end of the bump run (a
// nest), 3 Veltrum position, 4 nest, 5 Veltrum position fast, 6 start of a bump run. The
// drive counts degrees; one turn moves the unit "FeedRate[um]". The unit's centre in
// machine X is Relocation - travel and it covers SizeBump around it.
//
// Threads. The machine's exposure thread calls StartBump and WaitBumpRunning, the
// machine types DoPreCondition and DoPostCondition, the GUI ExecuteCommand, the
// collision judge GetBlockedArea and IsBumpWaiting (under its own lock). The bump run
// happens on the thread "ExecuteBumpThread", one at a time. Drive calls are serialised
// by one lock; flags are atomic. Polls of the caller's thread sleep through the pacer;
// the bump thread and WaitBumpRunning wait in clock time.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/Geometry.h"
#include "app/JobList.h"
#include "heads/judges/ExternalPreBumpInterface.h"

class CanBusManager;
class IOEngine;
class LenzeECSInterface;
class SetPosJudge;
namespace platform {
class DrivePacer;
}

// One bump program ("BumpExternal\ProgramNN").
struct BUMPSTRUCT {
  std::string PlateType;
  bool IsActive = false;
  int32_t BumpSpeed = 0;  // um/s
  bool UseFixBumpSpeed = false;
  int32_t ExposureDelay = 30000;  // ms
  bool UseFixedExposureDelay = false;
};

class ExternalPreBump : public ExternalPreBumpInterface {
 public:
  static constexpr int kBumpVeltrumFast = 5;
  static constexpr int32_t kAutomaticMode = 2;
  static constexpr int64_t kThreadEndMs = 2000;

  // The owner's operation that moves the heads into their nest (false: they are not).
  using NestMover = std::function<bool()>;

  // Reads "Installed[bool]" and, when installed, the settings, the drive ("Simulate[bool]":
  // LenzeSimModule; else a LenzeCANModule on "CANNode" when canManager, or the process's
  // manager when null, is initialised), the programs, and registers with judge (may be
  // null). A missing I/O point throws 203.
  ExternalPreBump(IOEngine* engine, SetPosJudge* judge, NestMover moveHeadsToNest, platform::DrivePacer& pacer,
                  CanBusManager* canManager = nullptr);
  // Ends the bump thread (2000 ms; else 736 FATAL and its state stays for it) and
  // unregisters from the judge. Switches nothing.
  ~ExternalPreBump() override;
  ExternalPreBump(const ExternalPreBump&) = delete;
  ExternalPreBump& operator=(const ExternalPreBump&) = delete;

  // Starts profile id. With wait, answers whether the unit arrived within
  // "MovementTimeout[ms]"; without, whether the profile started. Not installed: true;
  // no drive: false.
  bool SetPosition(int id, bool wait);
  // Waits in 100 ms steps until the drive rests at the last profile started; false once
  // the steps add up to timeoutMs (fatal: drive stopped and 2701 "Bump unit movement
  // timeout.").
  bool WaitPosition(int64_t timeoutMs, bool fatal);
  // Profiles 1 then 4, then "on" on the command port. True when both moves and the
  // port succeeded.
  bool InitPosition();
  bool MoveToNest();
  // Mode 2 (automatic) sends the unit to profile 5 (throws 2701 when it fails).
  void SetAutoMode(int32_t mode);
  // Copies the jobs and starts the bump thread, after the previous one ended. False
  // (401 FATAL "ExecuteBumpThread") when the thread cannot start.
  bool StartBump(int32_t xAxisSpeed, const JobList& jobs, int32_t exposureOffset);
  // True once the unit is far enough ahead of the exposure end, false at the time-out,
  // at once when the bump thread ended without setting the bump event, or within a poll
  // of stopped turning true (the exposure's cancel or abort).
  bool WaitBumpRunning(int64_t timeoutMs, const std::function<bool()>& stopped = {});
  // Before and after an exposure; throw 2701 when the unit does not get into place.
  void DoPreCondition();
  void DoPostCondition();
  // GUI bump commands 100101..100213; any other throws 10000 FATAL.
  bool ExecuteCommand(int32_t code, const std::string& text);

  // ExternalPreBumpInterface.
  bool IsBumpWaiting() override;
  RECT GetBlockedArea() override;

  bool IsInstalled() const;
  bool IsSimulated() const;
  double GetSpeedScale() const;
  uint32_t GetMovementTimeoutMs() const;
  int GetLastPositionId() const;
  const std::vector<BUMPSTRUCT>& GetPrograms() const;
  // The drive (null when not installed or when none could be made).
  LenzeECSInterface* GetDrive() const;

  class Unit;

 private:
  std::shared_ptr<Unit> unit_;
  SetPosJudge* judge_;
  bool registered_ = false;
};
