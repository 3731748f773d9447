// FocusCommands: the focus procedures of one head on top of its FocusControlOverSerial:
// power-on (first connection, firmware, error flags), stepping the Z drive to an encoder
// position or handing over to automatic focus at a value and waiting until it is there,
// the steps around an exposure (pre-position, table handling, error flags) and the
// controller's parameter table as the service screens see it.
//
// Procedures answer bool and report their own failures; only the constructor throws.
// Every wait and the time go through the pacer, so tests step them.
//
// Threads: the focus API's update, command and service threads call in (the transport
// serialises the commands); OnTableHandlingError runs on the transport's reader thread.
#pragma once
#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "app/JobRecords.h"
#include "app/MachineRecords.h"
#include "platform/DrivePacer.h"
#include "trigger_focus/FocusAsyncSink.h"
#include "trigger_focus/FocusControlOverSerial.h"

class IOEngine;

// The focus controller's configuration as the service screens see it: every function's
// last value (-1 when it may not be read) and the names of the readable ones.
struct FOCUSCONFIGSTRUCT {
  static constexpr int kFunctions = 100;
  static constexpr int kNameLength = 256;
  int32_t values[kFunctions] = {};
  char names[kFunctions][kNameLength] = {};
};

struct FocusFunctionEntry {
  std::string name;
  bool canRead = false;
  bool canWrite = false;
};

class FocusCommands : public FocusAsyncSink {
 public:
  static constexpr int kFunctions = FOCUSCONFIGSTRUCT::kFunctions;
  static constexpr uint32_t kErrorMask = 0xE1F;
  static constexpr uint32_t kResultMask = 0x8;

  // The fixed waits; tests shorten them. A null pacer is the process's default.
  struct Options {
    int32_t versionTimeoutMs = 30000;
    int32_t encoderWaitTimeoutMs = 5000;
    platform::DrivePacer* pacer = nullptr;
  };

  // Settings in order, then the function table. A missing "PrePosition[steps]" throws
  // Error 302 FATAL; a failing controller constructor throws what it throws.
  FocusCommands(HEADUNIT headId, IOEngine& io);
  FocusCommands(HEADUNIT headId, IOEngine& io, Options options);
  ~FocusCommands() override;
  FocusCommands(const FocusCommands&) = delete;
  FocusCommands& operator=(const FocusCommands&) = delete;

  bool SetPower(bool on);
  bool ReadVersion();
  void SetJob(const EXPOSUREJOBSTRUCT& job);
  bool DoPreCondition();
  // Nonzero when the flags after the exposure carry 0x8.
  int32_t DoPostCondition();
  bool StepToEncoderValue(int value, bool wait);
  bool StepToFocusValue(int value, bool wait);
  bool WaitForFocusReached();
  bool CheckPrePosition();
  bool SwitchFocus(bool on);
  bool FixFocus(bool fixed);
  bool CommandW();
  bool CommandX();
  void ReadAllFunctions();
  bool GetConfig(FOCUSCONFIGSTRUCT& config);
  std::string GetFunctionName(int index) const;
  void LogEncoderValue();
  // Reports every error flag; answers the flags masked with 0x8.
  int32_t ReportErrorFlags(int32_t flags);
  virtual void ExecuteCommand(int command);

  // FocusAsyncSink
  void OnTableHandlingError(uint32_t code) override;

  FocusControlOverSerial& Controller() { return *focus_; }
  const FocusFunctionEntry& Function(int index) const { return functionTable_[static_cast<size_t>(index)]; }
  bool FunctionsBusy() const { return functionsBusy_.load(); }
  int32_t PrePosition() const { return prePosition_; }
  int32_t PrePositionOffset() const { return prePositionOffset_; }
  int32_t FocusTimeoutMs() const { return focusTimeout_; }
  bool FocusErrorsFatal() const { return focusErrorsFatal_; }
  platform::DrivePacer& Pacer() const { return *pacer_; }

 private:
  void ReadFunctionTable(const std::string& subkey);
  std::string HeadName() const;  // "FirstHead" or "SecondHead"
  std::string Key() const;       // the head's "FocusControl\" key
  int32_t T() const { return tableValueOffset_; }
  // Reports the flags once more and 340/341/303 "Head: %s: error: %d".
  void ReportFlagError(int32_t code, int32_t flags, bool fatal);

  HEADUNIT headId_;
  std::unique_ptr<FocusControlOverSerial> focus_;
  int32_t versionTimeout_ = 30000;
  int32_t encoderWaitTimeout_ = 5000;
  int32_t focusTimeout_ = 500;
  EXPOSUREJOBSTRUCT job_;
  std::atomic<bool> functionsBusy_{true};
  std::mutex valuesMutex_;
  std::array<int32_t, kFunctions> values_;
  int32_t prePosition_ = INT_MIN;
  int32_t prePositionOffset_ = 0;
  std::array<FocusFunctionEntry, kFunctions> functionTable_;
  bool focusErrorsFatal_ = true;
  bool stepToPrePositionAfterExpose_ = true;
  int32_t tableValueOffset_ = 20;
  platform::DrivePacer* pacer_ = nullptr;
};
