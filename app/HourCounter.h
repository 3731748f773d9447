// HourCounter: seconds of operation (machine running, lamp on) kept in the registry so
// that they survive restarts and crashes. The machine counts up; a lamp counts down from
// a preset lifetime. A second copy under "Backup\" detects a damaged or edited value.
//
// Registry (below the root key "Software\Corvane\Halvane\"):
//   counter key  <path><name>\            DWORD "Hours" (low 32 bits of the seconds),
//                                         DWORD "InitialCounterUpdate", DWORD "ResetValue"
//   backup key   Backup\<path><backupName>\  DWORD "Value" (the same seconds)
// path is empty (machine) or a head's key ending in a backslash; texts are cut to 259
// characters.
//
// Reading the counter takes "Hours" and "Value"; when they differ the backup wins: 3004
// FATAL is reported (not thrown) and the backup value is written to both places.
// Missing values are configuration faults: 3002 FATAL is thrown and the object is not
// usable. A write failure throws 3003 FATAL. A count-down counter never goes below 0:
// an interval or preset that would take it past zero stops it at 0 and reports 3001
// WARNING once per interval, instead of wrapping round to a huge value.
//
// Intervals are measured with the process clock's steady milliseconds, so a change of
// the wall clock neither adds nor takes away operating time.
//
// Not locked: one owner thread (the machine, the light source) drives a counter;
// GetValue may be read by the status poll meanwhile only through the owner.
#pragma once
#include <cstdint>
#include <string>

class HourCounter {
 public:
  // REQUIRES non-null texts: a null one throws 3000 FATAL "HourCounter parameters".
  // Reads "InitialCounterUpdate" and the counter (see above); not running.
  HourCounter(const char* path, const char* name, const char* backupName, bool countDown);
  // Stops a running counter (a failed write is reported, not thrown).
  ~HourCounter();
  HourCounter(const HourCounter&) = delete;
  HourCounter& operator=(const HourCounter&) = delete;

  // Ignored while running. Re-reads the counter, charges the initial update once when
  // asked (subtracted when counting down, added when counting up) and starts counting.
  void Start(bool applyInitialUpdate);
  // Ignored while not running. Adds (or subtracts) the interval and writes the counter.
  void Stop();
  // Ignored while not running. Writes the current value; counter, start time and
  // state stay as they are, so a later Stop gives the same result as without Save.
  void Save();
  // The counter, plus or minus the running interval while running.
  uint64_t GetValue() const;
  // Counter := "ResetValue" (throws 3002 when missing), written at once. The running
  // state and start time stay unchanged.
  void Reset();

  bool IsRunning() const { return running_; }
  bool IsCountDown() const { return countDown_; }
  uint32_t GetInitialUpdate() const { return initialUpdate_; }

 private:
  std::string CounterKey() const;
  std::string BackupKey() const;
  // The counter with the running interval (when running) applied; sets clamped when a
  // count-down would have gone below zero.
  uint64_t Current(bool* clamped) const;
  void ReadCounter();
  void WriteCounter(uint64_t value);
  void ReportClamp();

  std::string path_;
  std::string name_;
  std::string backupName_;
  uint64_t counter_ = 0;       // seconds
  int64_t startMs_ = 0;        // steady ms at the start of the running interval
  uint32_t initialUpdate_ = 0; // "InitialCounterUpdate", seconds
  bool running_ = false;
  bool countDown_ = false;
  bool clampReported_ = false;
};
