// AutoCoverUnit: what the machines with a motorised cover add to a machine: the cover
// drive (built on the machine's engine and cover; its construction closes the cover),
// the jobs of the running exposure, the automatic-cover setting in the registry, and
// the cover's part of the status and of the shut-down.
//
// Owned by Machine6663F9 and Machine66X6 (and their subclasses). The flag itself is the
// machine's; the unit reads and writes its registry value. Commands arrive on GUI
// command threads, the status on socket threads; the drive blocks its caller.
#pragma once
#include <atomic>
#include <optional>
#include <string>

#include "app/JobList.h"
#include "app/StatusRecords.h"
#include "machine/CoverDrive.h"

class Cover;
class IOEngine;
namespace platform {
class DrivePacer;
}

class AutoCoverUnit {
 public:
  static constexpr const char kKey[] = "Automation\\AutoCover";
  static constexpr const char kValue[] = "AutoCoverModeOn[bool]";

  AutoCoverUnit(IOEngine& engine, Cover& cover, platform::DrivePacer& pacer, std::atomic<bool>& flag);
  AutoCoverUnit(const AutoCoverUnit&) = delete;
  AutoCoverUnit& operator=(const AutoCoverUnit&) = delete;

  // The stored setting (key created when absent); missing: 702 FATAL with the full key
  // path and value name, nothing written, no value.
  static std::optional<bool> ReadSetting();
  // Reads the setting and, when there is one, sets the flag with it (written back).
  void LoadSetting();
  // Stores the flag and writes it at once (0/1); a failed write reports 702 FATAL
  // "\AutoCoverModeOn[bool]" and keeps the new flag.
  void SetAutoCover(bool on);
  bool IsAutoCover() const { return flag_.load(); }
  // True after the drive opened or closed; 739 or 740 FATAL thrown otherwise.
  bool OpenCover();
  bool CloseCover();
  // The open limit input.
  bool IsCoverOpen();
  // The cover drive is powered (the status record's cover-power field).
  bool IsCoverOnPower();
  // Before the machine's shut-down: a cover that is not closed is closed; a drive that
  // does not close reports 740 FATAL and the shut-down goes on.
  void CloseForShutdown();

  CoverDrive& Drive() { return drive_; }
  JobList& Jobs() { return jobs_; }

 private:
  Cover& cover_;
  std::atomic<bool>& flag_;
  CoverDrive drive_;
  JobList jobs_;
};
