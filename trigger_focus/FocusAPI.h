// FocusAPI: the hardware API of a head's focus (Z) drive, one of the HwAPIs its HwManager
// paces. The update thread turns each exposure strip into a focus record (focus value
// with the direction offset, light coverage) in a FIFO of its own; the command thread
// takes the records in order and steps the controller to each strip's focus. With the
// focus-shift compensation on, the focus instead follows the light put into the plate
// with a first-order lag. Also the head's focus service operations and the wait after
// an automatic Z calibration.
//
// Threads: Upd_* on the update thread, Cmd_* and OnStripStarted on the command thread,
// CompensateFocusShift on the HwManager's thread, the service operations on the callers'.
// The record of the strip just exposed goes from the command thread to the compensation
// under a small lock, so the FIFO keeps one reader.
#pragma once
#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>

#include "exposure_hw/HwManagerApis.h"
#include "strips/RealFifoBufferTempl.h"
#include "trigger_focus/FocusCommands.h"

class IOEngine;

struct FOCUSEXPSTRIPDATA {
  int32_t xPos = 0;
  int32_t endY = 0;
  int32_t focus = 0;
  int32_t positionType = 0;
  double coverage = 0.0;
  bool waitForFocus = true;
};

class FocusAPI : public FocusAPIInterface {
 public:
  static constexpr int32_t kRecordCapacity = 128;

  // The fixed waits; tests shorten them. A null pacer is the process's default.
  struct Options {
    FocusCommands::Options commands;
    uint32_t calDurationMs = 30000;  // the give-up comes after ten of them
  };

  // Throws what HwAPI's and FocusCommands' constructors throw.
  FocusAPI(int headIndex, ExposureStripFifoInterface* stripFifo, std::shared_ptr<HwEventSet> events, IOEngine& io);
  FocusAPI(int headIndex, ExposureStripFifoInterface* stripFifo, std::shared_ptr<HwEventSet> events, IOEngine& io,
           Options options);
  ~FocusAPI() override;

  // HwAPI
  bool GetIsActive() override;
  void SetInstalledHardware(HwType installed) override;
  bool ResetForNextExposure() override;
  bool DoPreCondition(EXPOSUREJOBSTRUCT job) override;
  void ExecuteCommand(uint32_t command) override;
  bool WaitForMinimumUpload(uint32_t timeoutMs) override;
  bool WaitForUploadAllowed(uint32_t timeoutMs) override;
  void OnStripStarted() override;
  bool Upd_DoPreCondition() override;
  bool Upd_UpdateStrip(ExposureStrip strip) override;
  bool Upd_DoPostCondition() override;
  bool Cmd_DoPreCondition() override;
  bool Cmd_ExposeStrip() override;
  bool Cmd_IsExposureReady(bool& ready) override;
  bool Cmd_DoPostCondition() override;
  bool Cnc_Stop() override;
  bool Cnc_Clear() override;

  // FocusAPIInterface
  void CompensateFocusShift() override;
  bool DoPostCondition() override;
  bool GetFocusConfig(FOCUSCONFIGSTRUCT& config) override;
  bool SetConfig(uint32_t index, uint32_t value) override;
  bool TestCommunication(uint32_t code, uint32_t value) override;
  int32_t GetFocusMode() override;

  bool PowerOn();
  void PowerOff();

  FocusCommands& Commands() { return *commands_; }
  RealFifoBufferTempl<FOCUSEXPSTRIPDATA>& Records() { return *records_; }
  int32_t LastCommanded() const { return lastCommanded_.load(); }
  double LastFocus() const { return lastFocus_; }
  double Rate() const { return rate_; }
  int32_t Duration() const { return duration_; }
  int32_t UsableDMDLines() const { return usableDMDLines_; }

 private:
  template <class Step>
  bool Guarded(const char* step, Step body);
  // The next strip sends its focus again; a raised error flag is cleared.
  void ForgetLastFocus();
  void ReadSettings();
  void ZCalibrationWait();
  bool IsSpecialJob() const;
  const PLATETYPEBLOCK& HeadBlock() const;
  std::string HeadKeyName() const;
  // Appends text to the day's compensation log.
  void AppendLog(const std::string& text);
  bool TransportOpen();

  std::atomic<int32_t> lastCommanded_{INT_MIN};
  std::unique_ptr<FocusCommands> commands_;
  std::unique_ptr<RealFifoBufferTempl<FOCUSEXPSTRIPDATA>> records_;
  std::atomic<bool> powered_{false};
  std::atomic<bool> errorFlag_{false};
  std::atomic<int64_t> calStart_{0};
  uint32_t calDuration_ = 30000;
  int32_t usableDMDLines_ = 768;
  double rate_ = 0.0;
  int32_t duration_ = 0;
  int64_t lastTime_ = 0;
  int32_t timeConstant_ = 30000;
  float focusShiftConstant_ = 0.0f;
  bool compensationActive_ = false;
  double lastFocus_ = 0.0;
  int32_t minFocusCompensation_ = 5;
  bool logActivity_ = false;
  std::atomic<bool> testConnectionAfterCal_{false};
  int32_t toTop_ = 0;
  int32_t toBottom_ = 0;
  bool waitNonFirst_ = true;
  platform::DrivePacer* pacer_ = nullptr;
  // The strip just exposed, handed from the command thread to the compensation.
  std::mutex exposedMutex_;
  FOCUSEXPSTRIPDATA exposed_;
  bool exposedValid_ = false;
  uint32_t exposedIndex_ = 0;
};
