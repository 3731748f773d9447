// FocusControlOverSerial: the command vocabulary of one head's focus (Z) controller.
// Each operation builds one command, sends it through the head's FocusTransLayer (owned)
// and reads the answer. Holds the controller's settings under
// "Heads\<head>\FocusControl\", its firmware version once read and the focus mode last
// commanded. Operations answer false (INT_MIN for reads) when no good answer came; the
// transport has reported why. Only the constructor throws.
//
// Threads: operations from the focus users' threads (the transport serialises them);
// OnAsyncMessage runs on the transport's reader thread.
#pragma once
#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>

#include "app/MachineRecords.h"
#include "trigger_focus/FocusAsyncSink.h"
#include "trigger_focus/FocusTransLayer.h"

class IOEngine;

class FocusControlOverSerial {
 public:
  enum FocusMode { FOCUSOFF = 0, FOCUSON = 1, FOCUSFIXED = 2, FOCUSUNSET = 3 };
  enum ControlMode { AUTOCTRL = 0, ENCCTRL = 1 };
  static constexpr int32_t kNoVersion = INT_MIN;
  static constexpr int32_t kTableHandlingVersion = 700;

  // The port from io.InstallComPort(head); the settings in order (302 reports; a missing
  // "IsActive[bool]" or "Port" is FATAL). Any failure: 318 FATAL thrown.
  FocusControlOverSerial(HEADUNIT headId, IOEngine& io);
  virtual ~FocusControlOverSerial();
  FocusControlOverSerial(const FocusControlOverSerial&) = delete;
  FocusControlOverSerial& operator=(const FocusControlOverSerial&) = delete;

  bool SetCommands(FocusAsyncSink* commands);
  bool OpenPort();
  bool ClosePort();

  // 'u': the function's value, INT_MIN when the read failed or the answer is no value.
  int32_t ReadFunction(int function, int timeout = 0);
  int32_t GetVersion(int timeout = 0, bool force = false);
  int32_t ReadErrorFlags();
  bool WriteFunction(int function, int value);
  bool SetControlMode(int mode);
  bool SetEncoderValue(int value);
  bool SetFocusValue(int value);
  bool SetFocusMode(int request);
  int32_t GetFocusMode() const { return focusMode_.load(); }
  bool StartTableHandling();
  bool StopTableHandling();
  bool CommandW();
  bool CommandX();
  bool CommandR();
  bool StartZCalibration();

  // Reader thread: an "E" or "K" message's number goes to the commands' table handling.
  void OnAsyncMessage(const std::string& portName, const FocusCmd& message);

  bool IsActive() const { return active_; }
  HEADUNIT HeadId() const { return headId_; }
  const std::string& PortName() const { return portName_; }
  int32_t TableValueOffset() const { return tableValueOffset_; }
  bool TransferFocusAsHex() const { return transferFocusAsHex_; }
  int32_t CommandTimeout() const { return commandTimeout_; }
  FocusTransLayer& Transport() { return *trans_; }

 private:
  // Sends letter with data; the payload in *answer. False when SendCmd failed.
  bool Send(char letter, const std::string& data, int timeout, std::string* answer);
  // True only for the payload "ok".
  bool SendForOk(char letter, const std::string& data = {});
  int32_t ValueOf(const std::string& payload) const;
  std::string HeadName() const;

  bool active_ = false;
  HEADUNIT headId_;
  std::string portName_;
  int32_t commandTimeout_ = FocusTransLayer::kDefaultCommandTimeoutMs;
  std::atomic<int32_t> focusMode_{FOCUSUNSET};
  std::atomic<int32_t> version_{kNoVersion};
  std::unique_ptr<FocusTransLayer> trans_;
  std::atomic<FocusAsyncSink*> commands_{nullptr};
  int32_t tableValueOffset_ = 20;
  bool transferFocusAsHex_ = false;
};
