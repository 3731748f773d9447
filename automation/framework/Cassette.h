// Cassette: one plate container of a magazine, kept in memory and written through to its
// registry key. Every operation that changes a value writes that one value at once (one
// store transaction each), so the registry always holds the current counts and flags;
// Refresh takes up values that others wrote there.
//
// The key is Automation\Magazine\Cassette<n>\ below the root key; a standard cassette
// mirrors "Moved In" as "Key-1" in Backup\Automation\3584<n>\. Both are full paths below
// HKEY_LOCAL_MACHINE ending in a backslash.
//
// Construction reads nothing: the creator (the magazine) calls ReadConfiguration once,
// and a thrown Error (523 for a required value that is missing or of the wrong type)
// means the cassette is not usable. Numbers stored as text are read like the Windows
// atol; a value of another type than expected counts as missing.
//
// Threads: a cassette has no lock. It is used by the thread that holds the owning
// automation's lock (its scan thread or a GUI command handler) or through its magazine,
// whose lock serialises its own calls. The registry access given at construction must
// outlive the cassette and is used under the same rule.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/MachineRecords.h"

class RegistryAccess;

class Cassette {
 public:
  // Longest text a cassette stores for its name or plate layout: the registry reads text
  // into 260 bytes with the terminator.
  static constexpr size_t kMaxText = 259;
  static constexpr int64_t kYearSeconds = 365 * 86400;

  // Stores the keys and the number; reads nothing.
  Cassette(std::string key, std::string backupKey, int32_t index, RegistryAccess& registry);
  Cassette(const Cassette&) = delete;
  Cassette& operator=(const Cassette&) = delete;

  // The moved-in flag and "Moved In" (0 or 1), then its mirror "Key-1". A failed write
  // throws 524 FATAL "Moved In" (for either value); the flag has changed already. Moving
  // out then clears the empty report (SetEmpty (false, 0)).
  virtual void SetMovedIn(bool movedIn);
  virtual bool GetEmpty(int32_t stack);
  // The empty flag and "PlatesEmpty[bool]"; a failed write throws 524 FATAL.
  virtual void SetEmpty(bool empty, int32_t stack);
  virtual int32_t GetAutoProgram(int32_t stack);
  // A cassette without stacks has no settable auto program: reports 10000 FATAL and
  // changes nothing.
  virtual void SetAutoProgram(std::string_view text, int32_t stack);
  virtual int32_t GetDockIndex();
  virtual int32_t GetIndex();
  virtual int32_t GetPlatesLowWarningLevel();
  virtual std::string GetPlateLayout(int32_t stack);
  // Writes "Platelayout" into the cassette key and keeps the text; a text longer than
  // kMaxText is cut to it, so that the next reading finds what is held.
  virtual void SetPlateLayout(std::string_view text);
  virtual int32_t GetPlateCount(int32_t stack) = 0;
  virtual void DecrementPlateCount(int32_t stack) = 0;
  virtual void SetPlateCount(int32_t count, int32_t stack) = 0;
  // Sets the plate count of a stack from a record; nothing for a cassette without stacks.
  virtual void FillPlateStack(int32_t stack, PLATESTACK_STRUCT record);
  // Reads again the values that the GUI or another object may have changed.
  virtual void Refresh() = 0;
  virtual ~Cassette();
  // Reads the cassette key (and the mirror key) in a fixed order; missing optional values
  // are written back with their defaults and reported (523 WARNING with the value name).
  // A missing required value throws 523 FATAL with the value name; what was read before
  // it stays.
  virtual void ReadConfiguration();

  std::string GetName() const { return name_; }
  bool IsSelected() const { return selected_; }
  void SetSelected(bool selected) { selected_ = selected; }
  // The active start time becomes now and is written as "ActiveStartTime" (local time);
  // reports 2029 AUTOMATION "Setting cassette <n> active. (<key>)".
  void SetActive();

  // Members that the magazines read directly.
  bool GetMovedIn() const { return movedIn_; }
  bool GetMovedInSensorActive() const { return movedInSensorActive_; }
  int32_t GetMovedInSensorID() const { return movedInSensorID_; }
  int32_t GetAutomationModule() const { return automationModule_; }
  bool GetNoPaper() const { return noPaper_; }
  int64_t GetActiveStartTime() const { return activeStartTime_; }  // seconds since 1970
  const std::string& GetKey() const { return key_; }
  const std::string& GetBackupKey() const { return backupKey_; }

 protected:
  RegistryAccess& Registry() { return registry_; }

  // Required values of key: a missing one throws 523 FATAL with info.
  int32_t ReadRequiredLong(const std::string& key, const char* name, const std::string& info);
  uint32_t ReadRequiredDword(const std::string& key, const char* name, const std::string& info);
  std::string ReadRequiredString(const std::string& key, const char* name, const std::string& info);
  // "Key-1" of the mirror key against the "Moved In" value just read: created when
  // missing; when it differs, 545 is reported and "Moved In" and the flag follow it.
  void CheckMirror(uint32_t movedInValue);
  // "ActiveStartTime": fourteen digits of local time; a missing value gives one year
  // before now, written back; a shorter or invalid one gives the same, not written.
  void ReadActiveStartTime();
  // Writes seconds as "ActiveStartTime" in local time ("%Y%m%d%H%M%S").
  bool WriteActiveStartTime(int64_t seconds);
  // A write that must persist: failure throws 524 FATAL with the value name as info.
  void WriteDwordOrThrow(const std::string& key, const char* name, uint32_t value, const char* info);
  void WriteTextOrThrow(const std::string& key, const char* name, std::string_view text, const char* info);
  // A write the caller asked for whose failure the caller cannot act on: a failure is
  // reported as 524 FATAL with the value name, not thrown.
  void WriteTextOrReport(const std::string& key, const char* name, std::string_view text);
  void WriteDwordOrReport(const std::string& key, const char* name, uint32_t value);

  static int64_t NowSeconds();
  static std::string TimeText(int64_t seconds);

  int32_t index_;
  std::string name_;
  std::string plateLayout_;
  int32_t platesLowWarningLevel_ = 0;
  int32_t autoProgram_ = -1;
  int32_t dockIndex_ = -1;
  bool movedInSensorActive_ = false;  // off until read
  int32_t movedInSensorID_ = 0;
  std::string key_;
  std::string backupKey_;
  int32_t automationModule_ = 0;  // 0 until read
  bool movedIn_ = false;
  bool platesEmpty_ = false;
  bool selected_ = false;
  bool noPaper_ = false;
  int64_t activeStartTime_ = 0;
  bool stackExists_[2] = {true, false};  // used by multi-stack cassettes

 private:
  RegistryAccess& registry_;
};
