// TriggerAPI: the hardware API (HwAPI, kind Trigger) of a head's trigger card. Its update
// thread builds each strip's instruction list (the hand-over before the strip, one
// formatter trigger per scroll line at the line's Y, the focus-fix changes of the
// strip's flags, the hand-over after it) and uploads it in chunks as the card frees
// memory; its command thread gives the software triggers that let the card pass the
// hand-over waits. The head's HwManager paces it through TriggerAPIInterface: pausing
// the upload while a strip is exposed, the last trigger of a pass.
//
// Settings under "Heads\<head>\Trigger\", read by the constructor (missing: the default
// written back, 402 WARNING): "LineOffset[um]" and "SignalDelay[ms]" (decimal texts,
// read in the C locale; a text that is no number is reported and read as 0),
// "VerifyUpload[bool]", "PauseUpdateAllowed[bool]"; "LogActivity[bool]" at every
// Upd_DoPreCondition; per job the plate type's "PlateTypeLineOffset[um]\<plate type>"
// (missing: "0" written, 402 INFO).
//
// Refused strips (Upd_UpdateStrip false, FATAL naming the head and the strip): a list
// that did not fit the card's list, a strip without line period (speed 0), a line or
// flag position that is not finite or beyond the card's 32-bit counts. A card write that
// fails ends the upload with false and its code as the API's error.
//
// Threads: as HwAPI. The upload holds the access mutex; the software triggers do not.
// The command thread's waits poll every 30 ms and end on "hCmdCancelReq/"; the upload's
// on "hUpdCancelReq/"; the last trigger's on the cancel its caller hands it. Every sleep
// goes through the pacer.
//
// A software trigger the card keeps past its bound (TriggerCommands: what the card waits
// for) fails the API: with 440 FATAL naming the head's producer (StarvedHead.h) when the
// head's strip FIFO is empty then and has not ended, since the card waits for strips that
// never came; else with 4108 FATAL.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "exposure_hw/HwManagerApis.h"
#include "platform/DrivePacer.h"
#include "trigger_focus/TriggerCommands.h"

class ExposerDebugOptionsInterface;
class PosConvertInterface;

class TriggerAPI : public TriggerAPIInterface {
 public:
  static constexpr int64_t kUploadSleepMs = 100;
  static constexpr int32_t kBusyUploadSlots = 100;  // more than this in one call: no sleep
  static constexpr int64_t kTriggerPollMs = 30;
  static constexpr double kTimeTestDurationMs = 5000.0;
  static constexpr double kTimeTestPeriodMs = 0.14;
  static constexpr int32_t kMiddleDmdLine = 384;

  struct Settings {
    double lineOffsetUp = 0.0;
    double lineOffsetDown = 0.0;
    double signalDelay = 0.0;
    double plateTypeOffsetUp = 0.0;
    double plateTypeOffsetDown = 0.0;
    bool verifyUpload = false;
    bool pauseUpdateAllowed = false;
  };

  // head 0 or 1; stripFifo and events as HwAPI; converter and debugOptions belong to the
  // head and outlive the API (null: identity conversion, no option bits); pacer null: the
  // process default. Throws what HwAPI and TriggerCommands throw (401, 4108); no thread
  // is left running then. heads go to the command layer (TriggerCommands::Options).
  TriggerAPI(int headIndex, ExposureStripFifoInterface* stripFifo, std::shared_ptr<HwEventSet> events,
             PosConvertInterface* converter, ExposerDebugOptionsInterface* debugOptions, platform::DrivePacer* pacer,
             MachinePort<HeadSource> heads = {});
  ~TriggerAPI() override;

  // ---- HwAPI ----
  bool SetJobID(int32_t id) override;
  bool GetIsActive() override;
  // Time-paced lines when the trigger card is installed without the XY drive.
  void SetInstalledHardware(HwType installed) override;
  bool DoPreCondition(EXPOSUREJOBSTRUCT job) override;
  bool GetStatusText(std::string& text) override;
  // 813 time test trigger until 814; 1015 reset with laser; 1016 Cnc_Clear; others the
  // card's service tests.
  void ExecuteCommand(uint32_t command) override;
  bool WaitForMinimumUpload(uint32_t timeoutMs) override;
  bool Upd_DoPreCondition() override;
  bool Upd_UpdateStrip(ExposureStrip strip) override;
  bool Upd_DoPostCondition() override { return true; }
  bool Cmd_DoPreCondition() override;
  bool Cmd_ExposeStrip() override;
  bool Cmd_IsExposureReady(bool& ready) override;
  bool Cmd_DoPostCondition() override { return true; }
  bool Cnc_Stop() override;
  bool Cnc_Clear() override;

  // ---- TriggerAPIInterface ----
  void SetLastTrigger(platform::Waitable* cancel) override;
  void PauseInstructionUpload() override;
  void ContinueInstructionUpload() override;
  int32_t GetPosition() override;
  int32_t GetPositionOffset(int32_t yPosition) override;

  // The strip's list for job, not uploaded; false when the strip is refused (reported,
  // the list emptied). appended: the instructions added.
  bool BuildStripList(ExposureStrip& strip, const EXPOSUREJOBSTRUCT& job, int32_t& appended);
  TriggerCommands& Commands() { return *commands_; }
  // The head calibrates the card through it on its first power-on.
  TriggerCommands* GetTriggerCommands() override { return commands_.get(); }
  const Settings& GetSettings() const { return settings_; }
  bool IsTestTriggerRunning() const { return testTriggerRunning_.load(); }

 private:
  enum class Upload { Done, Cancelled, Failed };
  void ReadSettings();
  double ReadNumberSetting(const std::string& key, const char* name, uint32_t level);
  void WriteActivityLine();
  // The upload loop of a list (the caller's texts on a cancel).
  Upload UploadList(bool stripTexts, int32_t appended);
  bool CancelRequested(platform::Event* event);
  // Waits every 30 ms until no software trigger is pending; false on a cancel or when the
  // card never takes it (the API's error then).
  bool WaitTriggerTaken();
  // A software trigger; its waits end on cancel (null: none). False on the cancel or at
  // the bound (the API's error then).
  bool Trigger(bool waitConsumed, platform::Waitable* cancel);
  // The head's strip FIFO is empty and has not ended.
  bool Starving();
  void ReportStarving();
  int32_t MotorY(double y, double x);
  void RunTimeTest();

  std::unique_ptr<TriggerCommands> commands_;
  PosConvertInterface* const converter_;
  ExposerDebugOptionsInterface* const debugOptions_;
  platform::DrivePacer& pacer_;
  Settings settings_;
  std::atomic<bool> testTriggerRunning_{false};
  bool motorYRefused_ = false;  // a strip position MotorY could not convert
};
